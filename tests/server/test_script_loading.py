"""Loading script files as modules at child start: module names, failures,
and reloading a file that changed between two entries naming it."""

import hashlib
import os
import re
import threading
import time

import pytest

from httpd import (eventually, http_get, line_number, recorded, records, the_child,
                   wait_for_records)

LOADING = "vornel (pid=%d, process='', application='%s'): Loading Python script file '%s'."
RELOADING = "vornel (pid=%d, process='', application='%s'): Reloading WSGI script '%s'."


def module_name(path):
    return "_vornel_" + hashlib.md5(path.encode()).hexdigest()


def appending_script(server, name, body, out="runs"):
    """A script whose `note(value)` records the value under `out`; returns the
    script's path."""
    prelude = server.recorder + "\ndef note(value):\n    record(%r, value)\n" % out
    return server.script(name, prelude + body)


def notes(server, out="runs"):
    return [r.value for r in records(server, out)]


def wait_for_notes(server, count, out="runs", timeout=30):
    return [r.value for r in wait_for_records(server, out, count, timeout)]


def loader_messages(server, pid):
    """(level, message) of one process's loading, reloading and failure messages."""
    pattern = re.compile(r"vornel \(pid=%d[,)].*(Loading Python script|Reloading WSGI script|"
                         r"Could not read/compile|Failed to exec|SystemExit).*" % pid)
    return [(e.level, e.message) for e in server.read_log()
            if e.pid == pid and e.module == "vornel" and pattern.fullmatch(e.message)]


def write_bytes(server, name, data):
    path = server.script(name, "")
    with open(path, "wb") as f:
        f.write(data)
    return path


# -- module names ----------------------------------------------------------------

@pytest.mark.parametrize("group, application", [("%{GLOBAL}", ""), ("alpha", "alpha")])
def test_script_becomes_module_named_after_digest_of_its_path(apache, group, application):
    server = apache()
    probe = appending_script(server, "probe.py", """
import vornel
note({"name": __name__, "file": __file__, "group": vornel.application_group})
""")
    check = appending_script(server, "check.py", """
import sys
import vornel
loaded = sys.modules.get(%r)
note({"group": vornel.application_group, "found": loaded is not None,
      "name": getattr(loaded, "__name__", None), "mtime": getattr(loaded, "__mtime__", None)})
""" % module_name(os.path.join(server.root, "scripts", "probe.py")))
    server.write_config("WSGIImportScript %s application-group=%s\n"
                        "WSGIImportScript %s application-group=other\n"
                        "WSGIImportScript %s application-group=%s"
                        % (probe, group, probe, check, group))
    server.start()
    pid = the_child(server)
    runs = wait_for_notes(server, 3)

    stat = os.stat(probe)
    assert runs == [
        {"name": module_name(probe), "file": probe, "group": application},
        # One path in two groups gives two independent modules.
        {"name": module_name(probe), "file": probe, "group": "other"},
        {"group": application, "found": True, "name": module_name(probe),
         "mtime": stat.st_mtime_ns // 1000},
    ]
    assert loader_messages(server, pid) == [
        ("info", LOADING % (pid, application, probe)),
        ("info", LOADING % (pid, "other", probe)),
        ("info", LOADING % (pid, application, check)),
    ]


ALIAS_CASES = [
    ("WSGIScriptAlias /app {script} application-group=%{{GLOBAL}}", ""),
    ("WSGIScriptAlias /app {script} application-group=beta", "beta"),
    ("WSGIScriptAliasMatch ^/app(.*) {script} application-group=beta", "beta"),
    ("WSGIScriptAlias /app {script}", None),
    ("WSGIScriptAlias /app {script} application-group=%{{SERVER}}", None),
    ("WSGIScriptAliasMatch ^/(app)$ {scripts}/$1.wsgi application-group=beta", None),
]


@pytest.mark.parametrize("alias, application", ALIAS_CASES,
                         ids=["global", "named", "match", "no-group", "expanded-group",
                              "match-reference"])
def test_script_aliases_with_a_fixed_group_are_loaded_at_child_start(apache, alias,
                                                                     application):
    server = apache()
    script = appending_script(server, "app.wsgi", """
import vornel
note(vornel.application_group)
application = None
""")
    server.write_config(alias.format(script=script, scripts=os.path.dirname(script)))
    server.start()
    pid = the_child(server)
    if application is None:
        server.stop()
        assert notes(server) == []
        assert loader_messages(server, pid) == []
    else:
        assert wait_for_notes(server, 1) == [application]
        assert loader_messages(server, pid) == [("info", LOADING % (pid, application, script))]


# -- failures --------------------------------------------------------------------

BROKEN_CASES = {
    # name: (source or None for a missing file, summary, check of the traceback lines)
    "syntax-error": (b"x = 1\ndef broken(:\n    pass\n",
                     "vornel (pid={pid}, process='', application='alpha'): Could not "
                     "read/compile source file '{path}'.",
                     lambda lines, path: (lines[0] == '  File "%s", line 2' % path
                                          and lines[-1].startswith("SyntaxError: "))),
    "missing-file": (None,
                     "vornel (pid={pid}, process='', application='alpha'): Could not "
                     "read/compile source file '{path}'.",
                     lambda lines, path: lines == [
                         "FileNotFoundError: [Errno 2] No such file or directory: '%s'"
                         % path]),
    "exec-raises": (b"import os\nraise ValueError('boom')\n",
                    "vornel (pid={pid}): Failed to exec Python script file '{path}'.",
                    lambda lines, path: (
                        lines[0] == "Traceback (most recent call last):"
                        and '  File "%s", line 2, in <module>' % path in lines
                        and lines[-1] == "ValueError: boom")),
    "system-exit": (b"import sys\nsys.exit(3)\n",
                    "vornel (pid={pid}): SystemExit exception raised when doing exec of "
                    "Python script file '{path}'.",
                    None),
}


def entries_after(server, pid, message, count):
    """The `count` entries of one process that follow the entry with `message`."""
    own = [e for e in server.read_log() if e.pid == pid]
    start = [i for i, e in enumerate(own) if e.message == message][0]
    return own[start + 1:start + 1 + count]


def traceback_after(server, pid, message, last):
    """Entries of one process after `message`, up to the first matching `last`."""
    own = [e for e in server.read_log() if e.pid == pid]
    start = [i for i, e in enumerate(own) if e.message == message][0]
    lines = []
    for entry in own[start + 1:]:
        lines.append(entry)
        if re.match(last, entry.message):
            return lines
    raise AssertionError("no %r after %r:\n%s" % (last, message, server.log_text()))


@pytest.mark.parametrize("case", list(BROKEN_CASES))
def test_broken_script_is_reported_left_unloaded_and_start_up_goes_on(apache, case):
    source, summary, check = BROKEN_CASES[case]
    server = apache()
    if source is None:
        broken = os.path.join(server.root, "scripts", "missing.py")
        server.script("placeholder.py", "")
    else:
        broken = write_bytes(server, "broken.py", source)
    after = appending_script(server, "after.py", """
import sys
note(%r in sys.modules)
""" % module_name(broken))
    server.write_config("WSGIImportScript %s application-group=alpha\n"
                        "WSGIImportScript %s application-group=alpha\n"
                        "WSGIImportScript %s application-group=alpha" % (broken, broken, after))
    server.allow(".*%s.*" % re.escape(broken))
    server.start()
    pid = the_child(server)
    # The failed load left no module, so the second entry loaded it anew.
    assert wait_for_notes(server, 1) == [False]
    text = summary.format(pid=pid, path=broken)
    assert loader_messages(server, pid) == [
        ("info", LOADING % (pid, "alpha", broken)), ("error", text),
        ("info", LOADING % (pid, "alpha", broken)), ("error", text),
        ("info", LOADING % (pid, "alpha", after)),
    ]
    if check is None:
        # SystemExit is cleared without a traceback.
        assert entries_after(server, pid, text, 1)[0].message == LOADING % (pid, "alpha",
                                                                             broken)
        assert [e for e in server.read_log() if "Traceback" in e.message] == []
        return
    last = {"syntax-error": "SyntaxError: ", "missing-file": "FileNotFoundError: ",
"exec-raises": "ValueError: "}[case]
    lines = traceback_after(server, pid, text, last)
    assert all((e.level, e.module) == ("error", "vornel") for e in lines)
    messages = [e.message for e in lines]
    assert messages[0] == ("vornel (pid=%d): Exception occurred processing WSGI script '%s'."
                           % (pid, broken))
    assert check(messages[1:], broken), messages
    server.allow_texts(messages)


# Loaded first in the group: from then on the loader's files named unreadable.py
# open, but fail to be read.
UNREADABLE = """
import io

_open = io.open


class Unreadable:
    def __init__(self, file):
        self.file = file

    def read(self):
        raise OSError(5, "Input/output error")

    def close(self):
        self.file.close()


def opening(path, *args, **options):
    file = _open(path, *args, **options)
    return Unreadable(file) if path.endswith("/unreadable.py") else file


io.open = opening
"""


def test_script_that_cannot_be_read_reports_the_read_error(apache):
    server = apache()
    patch = server.script("patch.py", UNREADABLE)
    broken = server.script("unreadable.py", "x = 1\n")
    server.write_config("WSGIImportScript %s application-group=alpha\n"
                        "WSGIImportScript %s application-group=alpha" % (patch, broken))
    summary = ("vornel (pid=%d, process='', application='alpha'): Could not read/compile "
               "source file '%s'.")
    server.allow(".*%s.*" % re.escape(patch))
    server.allow(".*%s.*" % re.escape(broken))
    server.start()
    pid = the_child(server)
    server.wait_for(re.escape(summary % (pid, broken)), level="error")
    server.stop()
    lines = [e.message for e in traceback_after(server, pid, summary % (pid, broken),
                                                r"\w+Error: ")]
    assert lines == [
        "vornel (pid=%d): Exception occurred processing WSGI script '%s'." % (pid, broken),
        "Traceback (most recent call last):",
        '  File "%s", line %d, in read' % (
            patch, line_number(patch, 'raise OSError(5, "Input/output error")')),
        '    raise OSError(5, "Input/output error")',
        "OSError: [Errno 5] Input/output error",
    ]
    assert [e for e in server.read_log() if "SystemError" in e.message] == []
    server.allow_texts(lines)


def test_script_is_compiled_only_up_to_a_nul_byte(apache):
    server = apache()
    path = write_bytes(server, "nul.py", server.recorder.encode()
                       + b"record('nul', 'ran')\n\0this is not Python(\n")
    server.write_config("WSGIImportScript %s application-group=alpha" % path)
    server.start()
    pid = the_child(server)
    server.wait_for(re.escape(LOADING % (pid, "alpha", path)))
    assert recorded(server, "nul") == "ran"
    server.stop()
    assert loader_messages(server, pid) == [("info", LOADING % (pid, "alpha", path))]


# -- reloading -------------------------------------------------------------------

CHANGES = {
    "none": "",
    "touch": "os.utime(path)\n",
    "rewrite": ("with open(path) as f:\n"
                "    text = f.read()\n"
                "with open(path, 'w') as f:\n"
                "    f.write(text.replace('VERSION = \"first\"', 'VERSION = \"second\"'))\n"),
}

RELOAD_CASES = [
    # change, directive, group, runs noted, reloaded
    ("none", "", "alpha", ["first"], False),
    ("rewrite", "", "alpha", ["first", "second"], True),
    ("rewrite", "", "%{GLOBAL}", ["first", "second"], True),
    ("touch", "WSGIScriptReloading On", "alpha", ["first", "first"], True),
    ("rewrite", "WSGIScriptReloading Off", "alpha", ["first"], False),
    ("touch", "WSGIScriptReloading Off", "%{GLOBAL}", ["first"], False),
]


@pytest.mark.parametrize("change, directive, group, runs, reloaded", RELOAD_CASES,
                         ids=["unchanged", "rewritten", "rewritten-main", "touched",
                              "rewritten-reloading-off", "touched-reloading-off"])
def test_import_script_named_twice_runs_again_only_when_changed(apache, change, directive,
                                                                group, runs, reloaded):
    server = apache()
    path = appending_script(server, "twice.py", """
VERSION = "first"
# A fresh module each run: nothing of an earlier run's namespace survives.
note([VERSION, globals().get("state")])
state = "set"
""")
    os.chmod(path, 0o666)    # the script between the two entries changes it
    changer = server.script("change.py", "import os\npath = %r\n" % path + CHANGES[change])
    server.write_config("%s\nWSGIImportScript %s application-group=%s\n"
                        "WSGIImportScript %s application-group=%s\n"
                        "WSGIImportScript %s application-group=%s"
                        % (directive, path, group, changer, group, path, group))
    server.start()
    pid = the_child(server)
    application = "" if group == "%{GLOBAL}" else group
    server.wait_for(re.escape(LOADING % (pid, application, changer)))
    server.stop()
    assert notes(server) == [[version, None] for version in runs]
    expected = [("info", LOADING % (pid, application, path)),
                ("info", LOADING % (pid, application, changer))]
    if reloaded:
        expected.append(("info", RELOADING % (pid, application, path)))
    assert loader_messages(server, pid) == expected


@pytest.mark.parametrize("sensitivity", ["On", "Off", None])
def test_case_sensitivity_on_folds_two_spellings_into_one_module(apache, sensitivity):
    server = apache()
    real = appending_script(server, "probe.py", """
note([__name__, __file__])
""")
    spelling = os.path.join(os.path.dirname(real), "Probe.py")
    os.symlink("probe.py", spelling)
    directives = ["WSGIImportScript %s application-group=alpha" % spelling,
                  "WSGIImportScript %s application-group=alpha" % real]
    if sensitivity:
        directives.insert(0, "WSGICaseSensitivity %s" % sensitivity)
    server.write_config("\n".join(directives))
    server.start()
    pid = the_child(server)
    if sensitivity == "On":
        wait_for_notes(server, 1)
        server.stop()
        assert spelling.lower() == real
        assert notes(server) == [[module_name(real), spelling]]
        assert loader_messages(server, pid) == [("info", LOADING % (pid, "alpha", spelling))]
    else:
        wait_for_notes(server, 2)
        server.stop()
        assert notes(server) == [[module_name(spelling), spelling], [module_name(real), real]]
        assert loader_messages(server, pid) == [("info", LOADING % (pid, "alpha", spelling)),
                                                ("info", LOADING % (pid, "alpha", real))]


NAMED = """
import sys

def application(environ, start_response):
    start_response("200 OK", [("Content-Type", "text/plain")])
    return [("%s %s" % (__name__, sys.modules.get(__name__) is sys.modules[__name__])).encode()]
"""


@pytest.mark.parametrize("sensitivity", ["On", "Off"])
def test_requests_find_the_module_of_their_script_path_until_it_changes(apache,
                                                                        sensitivity):
    server = apache()
    real = server.script("probe.wsgi", NAMED)
    spelling = os.path.join(os.path.dirname(real), "Probe.wsgi")
    os.symlink("probe.wsgi", spelling)
    server.write_config("WSGICaseSensitivity %s\n"
                        "WSGIScriptAlias /real %s application-group=%%{GLOBAL}\n"
                        "WSGIScriptAlias /spelling %s application-group=%%{GLOBAL}"
                        % (sensitivity, real, spelling))
    server.start()
    names = {"/real": module_name(real),
             "/spelling": module_name(spelling.lower() if sensitivity == "On" else spelling)}

    def served():
        return {uri: http_get(server.port, uri)[1].decode() for uri in names for _ in range(3)}

    expected = {uri: "%s True" % name for uri, name in names.items()}
    assert served() == expected
    os.utime(real, (time.time() + 10, time.time() + 10))
    assert served() == expected
    pid = the_child(server)
    server.stop()
    loaded = [("info", LOADING % (pid, "", real))]
    reloaded = [("info", RELOADING % (pid, "", real))]
    if sensitivity == "Off":
        loaded.append(("info", LOADING % (pid, "", spelling)))
        reloaded.append(("info", RELOADING % (pid, "", spelling)))
    assert loader_messages(server, pid) == loaded + reloaded


def test_script_whose_path_is_not_utf8_loads(apache):
    # File names are bytes; a Latin-1 name must load and reach the environ
    # unchanged as SCRIPT_FILENAME.
    server = apache()
    scripts = os.path.dirname(server.script("placeholder.py", ""))
    path = os.path.join(scripts.encode(), b"caf\xe9.wsgi")
    with open(path, "wb") as f:
        f.write(b"def application(environ, start_response):\n"
                b"    start_response('200 OK', [])\n"
                b"    return [environ['SCRIPT_FILENAME'].encode('utf-8', 'surrogateescape')]\n")
    os.chmod(path, 0o644)
    with open(server.conf_path, "ab") as f:
        f.write(b"WSGIScriptAlias /cafe " + path + b"\n")
    server.start()
    assert http_get(server.port, "/cafe") == (200, path)


# -- reloading under load --------------------------------------------------------

STAMPED = '''
import random
import time

# Loading takes a while, so that requests pile up behind it.
time.sleep(0.1)


def application(environ, start_response):
    # Busy with the GIL held: requests wait for it before they reach the
    # loader, and reach it in another order than they looked at the file.
    end = time.perf_counter() + random.random() * 0.01
    while time.perf_counter() < end:
        pass
    start_response("200 OK", [("Content-Type", "text/plain")])
    return [str(globals()["__mtime__"]).encode()]
'''


def test_each_change_of_a_script_under_load_costs_one_reload(apache):
    # A request that looked at the file before a change must not load the
    # module back after another request loaded the changed file.
    clients, changes = 12, 5
    server = apache(threads=25)
    script = server.script("stamped.wsgi", STAMPED)
    server.write_config("WSGIScriptAlias /stamped %s" % script)
    server.start()
    first = int(http_get(server.port, "/stamped", timeout=30)[1])
    assert first == os.stat(script).st_mtime_ns // 1000

    served, failures = [], []
    stop = threading.Event()

    def client():
        while not stop.is_set():
            try:
                status, body = http_get(server.port, "/stamped", timeout=30)
            except OSError as error:
                failures.append(repr(error))
                continue
            if status != 200:
                failures.append((status, body))
            else:
                served.append(int(body))

    threads = [threading.Thread(target=client) for _ in range(clients)]
    for thread in threads:
        thread.start()
    later = []      # what was served once each change had reached every client
    try:
        for change in range(1, changes + 1):
            stamp = (first // 1000000 + 10 * change) * 1000000
            os.utime(script, (stamp / 1e6, stamp / 1e6))
            eventually(lambda: served[-clients:].count(stamp) == clients, 30, interval=0.01,
                       message=lambda: repr(served[-clients:]))
            settled = len(served)
            time.sleep(0.3)     # requests keep coming after the change
            later.append((stamp, set(served[settled:])))
    finally:
        stop.set()
        for thread in threads:
            thread.join(30)
    assert failures == []
    assert [seen for _, seen in later] == [{stamp} for stamp, _ in later]
    pid = the_child(server)
    server.stop()
    group = "127.0.0.1:%d|/stamped" % server.port
    assert loader_messages(server, pid) == [("info", LOADING % (pid, group, script))] + [
        ("info", RELOADING % (pid, group, script))] * changes
