"""One server per processing model for all the tests of a file, and a log
window per test.

A test looks only at the entries logged while it ran, and every entry at warn
or above among them must have been expected. Once the file's tests are done,
the entries outside the windows (start-up and shutdown) must hold nothing at
warn or above either, and no process may have crashed.
"""

import os
import re
import time

import pytest

from httpd import CRASH_SIGNS, parse_log


class LogWindow:
    """The entries a shared server logged since the window opened."""

    def __init__(self, server):
        self.server = server
        self.offset = os.path.getsize(server.error_log)
        self.allowed = []           # exact messages of expected warn-or-above entries

    def read(self):
        with open(self.server.error_log, "rb") as f:
            f.seek(self.offset)
            return parse_log(f.read().decode(errors="replace"))

    def entries(self, message=None, level=None, text=None):
        """Entries whose message matches the regex `message` fully, or is
        exactly `text`."""
        pattern = re.compile(message) if message else None
        return [e for e in self.read()
                if (pattern is None or pattern.fullmatch(e.message))
                and (text is None or e.message == text)
                and (level is None or e.level == level)]

    def wait_for(self, message=None, text=None, count=1, timeout=15):
        deadline = time.monotonic() + timeout
        while True:
            found = self.entries(message, text=text)
            if len(found) >= count:
                return found
            if time.monotonic() > deadline:
                raise AssertionError("%d of %d entries %r after %ss:\n%s" % (
                    len(found), count, message or text, timeout,
                    "\n".join(e.raw for e in self.read())))
            time.sleep(0.02)

    def allow_texts(self, texts):
        self.allowed += list(texts)

    def problems(self):
        return [e.raw for e in self.read()
                if CRASH_SIGNS.search(e.raw) or e.level is None
                or (e.at_least("warn") and e.message not in self.allowed)]


def outside_windows(server):
    """Problems in the log of a stopped shared server outside the tests'
    windows (start-up and shutdown), and crash signs anywhere."""
    with open(server.error_log, "rb") as f:
        data = f.read()
    found = [e.raw for e in parse_log(data.decode(errors="replace"))
             if CRASH_SIGNS.search(e.raw)]
    kept, position = [], 0
    for start, end in sorted(server.windows):
        kept.append(data[position:start])
        position = max(position, end)
    kept.append(data[position:])
    for entry in parse_log(b"".join(kept).decode(errors="replace")):
        if entry.level is None or entry.at_least("warn"):
            found.append(entry.raw)
    return found


def shared_server_fixtures(configure):
    """The fixtures `servers` and `served` of a test file; `configure(module_path,
    mpm)` returns a configured server, which is started on first use.

    `served` gives (server, log window) of the processing model the test is
    parametrized with (see ON_EVENT_AND_PREFORK), event by default."""

    @pytest.fixture(scope="module")
    def servers(module_path):
        made = {}

        def get(mpm):
            if mpm not in made:
                server = configure(module_path, mpm)
                server.start()
                server.windows = []
                made[mpm] = server
            return made[mpm]

        yield get
        failures = []
        for server in made.values():
            server.stop()
            problems = outside_windows(server)
            if problems:
                failures.append("%s:\n  %s" % (server.error_log, "\n  ".join(problems)))
            else:
                server.cleanup()
        if failures:
            pytest.fail("unexpected log entries in\n" + "\n".join(failures), pytrace=False)

    @pytest.fixture
    def served(servers, request):
        server = servers(getattr(request, "param", "event"))
        window = LogWindow(server)
        yield server, window
        server.windows.append((window.offset, os.path.getsize(server.error_log)))
        problems = window.problems()
        if problems:
            pytest.fail("unexpected log entries:\n  " + "\n  ".join(problems), pytrace=False)

    return servers, served


ON_EVENT_AND_PREFORK = pytest.mark.parametrize("served", ["event", "prefork"], indirect=True)
