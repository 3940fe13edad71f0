"""Apache in the foreground: its output copied to the terminal, its start
awaited, stop requests (Ctrl-C, SIGHUP, SIGTERM) turned into graceful or
immediate stops, and the exit status of `vornel serve`."""

import os
import re
import signal
import subprocess
import sys
import threading
import time

from .configuration import url_host
from .errors import APP_FAILED, SERVER_FAILED, STOPPED, STOPPED_AT_ONCE
from .options import LOG_LEVELS
from .watcher import Watcher


def answers(host, port):
    """A child has started (and loaded the application) and answers."""
    import http.client
    connection = http.client.HTTPConnection(host, port, timeout=2)
    try:
        connection.request("GET", "/.vornel-ready")
        return connection.getresponse().status == 200
    except (OSError, http.client.HTTPException):
        return False
    finally:
        connection.close()


def group_alive(pgid):
    try:
        os.killpg(pgid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    # Children killed with their parent stay zombies until init reaps them:
    # the group is alive while a member that is not a zombie is left.
    try:
        names = os.listdir("/proc")
    except OSError:
        return True
    for name in names:
        try:
            with open("/proc/%s/stat" % name) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            continue
        if len(fields) > 2 and fields[2] == str(pgid) and fields[0] != "Z":
            return True
    return False


# Apache's notices that this command says in its own words (stopping,
# restarting) or that name the generated server root: shown from --log-level
# notice on.
APACHE_OWN_NOTICES = re.compile(
    r"\] AH00(094|169|491|492|493): (Command line|caught SIG|SIGUSR1 received)")


# An error log line: time, module and level, process, the client if any, then the text.
LOG_LINE = re.compile(r"((?:\[[^]]*\] ){3}(?:\[client [^]]*\] )?)(.*)", re.S)
TRACEBACK = "Traceback (most recent call last):"


class LoaderHidden:
    """The error log as the user of MODULE:CALLABLE reads it: the loader this
    command writes into the server root is named as the user typed it, and its
    frame is left out of tracebacks (a traceback of that frame alone loses its
    first line too, leaving the exception)."""

    def __init__(self, loader, typed):
        self.loader, self.typed = loader, typed
        self.frame = '  File "%s", line ' % loader
        self.header = None  # a traceback's first line, held until what follows it is known
        self.dropped = False  # the held traceback has lost the loader's frame
        self.in_frame = False  # the lines of the loader's frame (source, markers) go too

    def lines(self, line):
        """The lines to show for one line of the log, in order."""
        m = LOG_LINE.fullmatch(line)
        text = m.group(2) if m else line
        if self.in_frame:
            if text.startswith("    "):
                return []
            self.in_frame = False
        if text.startswith(self.frame):
            self.in_frame = self.dropped = True
            return []
        shown = []
        if self.header is not None:
            # Kept unless the loader's frame was the traceback's only one.
            if not self.dropped or text.startswith("  File "):
                shown.append(self.header)
            self.header, self.dropped = None, False
        if text.rstrip("\n") == TRACEBACK:
            self.header = line
            return shown
        return shown + [line.replace(self.loader, self.typed)]

    def flush(self):
        """What is held back, once no more lines come."""
        held, self.header = self.header, None
        return [held] if held else []


class Server:
    """Apache in the foreground, its stderr and stdout copied through pipes."""

    def __init__(self, apache, root, config_path, log_level, loader=None):
        self.quiet = LOG_LEVELS.index(log_level) < LOG_LEVELS.index("notice")
        self.loader = loader  # a LoaderHidden for the error log, or None
        self.process = subprocess.Popen(
            [apache, "-d", root, "-f", config_path, "-DFOREGROUND"], stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
        self.errors = []
        self.copiers = [threading.Thread(target=self.copy, args=(pipe, out, keep), daemon=True)
                        for pipe, out, keep in ((self.process.stderr, sys.stderr, True),
                                                (self.process.stdout, sys.stdout, False))]
        for copier in self.copiers:
            copier.start()

    def copy(self, pipe, out, keep):
        loader = self.loader if keep else None
        for line in iter(pipe.readline, b""):
            text = line.decode("utf-8", "replace")
            for text in loader.lines(text) if loader else [text]:
                self.show(text, out, keep)
        for text in loader.flush() if loader else []:
            self.show(text, out, keep)

    def show(self, text, out, keep):
        if keep:
            self.errors.append(text)
            del self.errors[:-200]
            if self.quiet and APACHE_OWN_NOTICES.search(text):
                return
        try:
            out.write(text)
            out.flush()
        except (OSError, ValueError):
            pass  # the terminal is gone: keep draining so Apache never blocks

    def signal(self, signum):
        if self.process.poll() is None:
            try:
                os.kill(self.process.pid, signum)
            except ProcessLookupError:
                pass

    def kill(self):
        """Every process of the server, at once."""
        try:
            os.killpg(self.process.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass

    def finish(self, at_once=False):
        # Children still finishing requests after their parent ended.
        deadline = time.monotonic() + (0 if at_once else 20)
        while group_alive(self.process.pid) and time.monotonic() < deadline:
            time.sleep(0.1)
        if group_alive(self.process.pid):
            self.kill()
            while group_alive(self.process.pid) and time.monotonic() < deadline + 2:
                time.sleep(0.01)
        for copier in self.copiers:
            copier.join(timeout=2)


def requests_in_flight(root):
    """Requests begun and not ended, from the forensic log."""
    begun = set()
    try:
        with open(os.path.join(root, "run", "requests.log"), errors="replace") as f:
            for line in f:
                if line.startswith("+"):
                    begun.add(line[1:].split("|", 1)[0])
                elif line.startswith("-"):
                    begun.discard(line[1:].strip())
    except OSError:
        pass
    return len(begun)


def configuration_error(output, config_path):
    """apache2 -t's complaint about the generated file, without naming that file."""
    with open(config_path) as f:
        generated = f.read().splitlines()

    def named(m):
        number = int(m.group(1))
        text = generated[number - 1].strip() if 0 < number <= len(generated) else ""
        return "in the generated line %r" % text

    return re.sub(r"on line (\d+) of %s" % re.escape(config_path), named, output)


def say(text):
    """A line on stderr, which may be a terminal that has gone away."""
    try:
        sys.stderr.write(text + "\n")
        sys.stderr.flush()
    except (OSError, ValueError):
        pass


LOAD_FAILED = re.compile(r"vornel \(pid=\d+[^)]*\): (Failed to exec Python script file|"
                         r"Cannot acquire interpreter)")


def run_server(options, apache, root, config_path, application):
    loader = LoaderHidden(application, options.application) if options.module_form else None
    server = Server(apache, root, config_path, options.log_level, loader)
    requests = []  # the stop signals received, in order
    kill_at = []  # when a server stopped at once is killed if still there
    watcher = Watcher(root, application) if options.watch else None

    def stop(signum, frame):
        requests.append(signum)
        count = requests_in_flight(root)
        in_flight = "%d request%s" % (count, "" if count == 1 else "s")
        if len(requests) == 1 or signum != signal.SIGINT:
            if len(requests) == 1:
                say("vornel: stopping%s; Ctrl-C again to stop now" % (
                    ", waiting for " + in_flight if count else ""))
            # Graceful: children finish their requests, then Python is finalised.
            server.signal(signal.SIGWINCH)
        elif not kill_at:
            say("vornel: stopping at once, %s in flight" % in_flight)
            # Apache's own stop waits ten seconds for busy children: they
            # get half a second, then every process of the server is killed.
            server.signal(signal.SIGTERM)
            kill_at.append(time.monotonic() + 0.5)

    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, stop)

    announced = False
    load_failed = False
    process = server.process
    while process.poll() is None:
        if not announced and not requests and answers(options.host, options.port):
            failed = [line for line in server.errors if LOAD_FAILED.search(line)]
            if failed:
                requests.append(None)
                server.signal(signal.SIGWINCH)
                load_failed = True
                continue
            say("vornel: serving %s at http://%s:%d%s (Ctrl-C stops)" % (
                options.application if application.startswith(root) else application,
                url_host(options.host), options.port,
                "/" if options.mount == "/" else options.mount + "/"))
            announced = True
        if watcher and announced and not requests:
            changed = watcher.changed()
            if changed:
                say("vornel: %s changed, restarting the children" % changed)
                server.signal(signal.SIGUSR1)
        if kill_at and time.monotonic() >= kill_at[0]:
            server.kill()
        try:
            process.wait(timeout=0.1 if not announced or kill_at else 0.5)
        except subprocess.TimeoutExpired:
            pass
    status = process.returncode
    server.finish(at_once=bool(kill_at))
    if load_failed:
        say("vornel: error: the application failed to load in the server "
            "(the error log above has the reason)")
        return APP_FAILED
    if len([r for r in requests if r == signal.SIGINT]) > 1:
        return STOPPED_AT_ONCE
    if requests:
        return STOPPED
    reason = "".join(server.errors[-5:]).strip()
    say("vornel: Apache ended by itself (status %s)%s" % (
        status, "" if reason else ", with nothing in its error log"))
    return SERVER_FAILED
