"""The error-log streams behind sys.stdout and sys.stderr, and tracebacks.

Requests are not needed: import scripts run in every child at start-up and
write through the interpreter's streams. `sys.stdout.buffer` and
`sys.stderr.buffer` are the `vornel.Log` objects themselves.
"""

import json
import re

import pytest

from httpd import (CALL_OUTCOME, http_request, line_number, recorded, records, the_child,
                   wait_for_records, with_import_scripts)

MPMS = ["event", "prefork"]
INIT = r"vornel \(pid=\d+\): Initializing Python\."


# -- local helpers -------------------------------------------------------------

def own_entries(server, pid):
    return [e for e in server.read_log() if e.pid == pid and e.module == "vornel"]


def between(entries, first, last):
    """Entries strictly between the entry with message `first` and the next
    one with message `last`."""
    messages = [e.message for e in entries]
    start = messages.index(first)
    end = messages.index(last, start + 1)
    return entries[start + 1:end]


# -- line splitting and buffering ---------------------------------------------

# Each case runs between "mark start" and "mark end" lines written to
# sys.stderr; `log` is the Log behind sys.stdout, whose held text is
# independent of sys.stderr's, so the marks show when held text comes out.
LINE_CASES = [
    pytest.param('log.write(b"abc")\nlog.write(b"def\\n")', ["abcdef"], id="bytes-joined"),
    pytest.param('log.write("abc")\nlog.write("def\\n")', ["abcdef"], id="text-joined"),
    pytest.param('log.write(b"a\\nb\\nc")\nmark(1)\nlog.write(b"d\\n")',
                 ["a", "b", "mark 1", "cd"], id="held-until-newline"),
    pytest.param('log.write(b"a\\nb\\nc")\nmark(1)\nlog.flush()\nmark(2)\nlog.flush()',
                 ["a", "b", "mark 1", "c", "mark 2"], id="held-until-flush"),
    pytest.param('log.write(b"a\\nb\\nc")\nmark(1)\nlog.close()\nmark(2)',
                 ["a", "b", "mark 1", "c", "mark 2"], id="held-until-close"),
    pytest.param('del log\nraw = sys.stdout.detach()\nsys.stdout = sys.stderr\n'
                 'raw.write(b"c")\nmark(1)\ndel raw\nmark(2)',
                 ["mark 1", "c", "mark 2"], id="held-until-destroyed"),
    pytest.param('log.write(b"")\nlog.write("")\nmark(1)\nlog.write(b"x\\n")',
                 ["mark 1", "x"], id="empty-writes"),
    pytest.param('log.write(b"\\n\\n")', ["", ""], id="bare-newlines"),
    pytest.param('log.write(b"ab\\x00cd\\nef\\n")', ["ab", "ef"], id="nul-ends-entry"),
    pytest.param('log.writelines([b"one", "two\\n", b"three\\n"])\n'
                 'log.writelines(x for x in ["four\\n"])',
                 ["onetwo", "three", "four"], id="writelines"),
    pytest.param('print("caf\\udce9")', ["caf?"], id="unencodable-replaced"),
]


@pytest.mark.parametrize("code, expected", LINE_CASES)
def test_complete_lines_become_entries_and_the_rest_is_held(apache, code, expected):
    source = "\n".join([
        "import sys",
        "def mark(text):",
        "    sys.stderr.write('mark %s\\n' % text)",
        "log = sys.stdout.buffer",
        "mark('start')",
        code,
        "mark('end')",
        ""])
    server, _ = with_import_scripts(apache, [("lines.py", "%{GLOBAL}", source)])
    server.allow_texts(["mark start", "mark end", "mark 1", "mark 2"] + expected)
    server.start()
    pid = the_child(server)
    server.stop()
    entries = own_entries(server, pid)
    case = between(entries, "mark start", "mark end")
    assert [e.message for e in case] == expected
    assert {(e.level, e.module) for e in case} == {("error", "vornel")}


@pytest.mark.parametrize("mpm", MPMS)
def test_print_and_stderr_lines_are_separate_error_entries_of_each_child(apache, mpm):
    server, _ = with_import_scripts(apache, [("output.py", "%{GLOBAL}", """
        import sys
        print("mark start", file=sys.stderr)
        print("one")
        print("two", "three")
        sys.stderr.write("four\\nfive\\n")
        print()
        sys.stdout.write("six")
        sys.stderr.write("seven\\n")
        sys.stdout.write("\\n")
        print("mark end", file=sys.stderr)
    """)], mpm=mpm, processes=2)
    expected = ["one", "two three", "four", "five", "", "seven", "six"]
    server.allow_texts(["mark start", "mark end"] + expected)
    server.start()
    server.wait_for(INIT, count=2)
    children = server.child_pids()
    assert len(children) == 2
    server.stop()
    for pid in children:
        case = between(own_entries(server, pid), "mark start", "mark end")
        assert [(e.level, e.message) for e in case] == [("error", m) for m in expected]


# -- the Log object's interface ------------------------------------------------

LOG_INTERFACE = """
    import io, json, os, sys

    def assign(target, name, value):
        setattr(target, name, value)

    def caught_as(call, *classes):
        try:
            call()
        except Exception as error:
            return [isinstance(error, c) for c in classes]

    out, err = sys.stdout.buffer, sys.stderr.buffer
    seen = {
        "type": [type(err).__module__, type(err).__name__],
        "same type": type(out) is type(err),
        "construct": outcome(lambda: type(err)())[0],
        "subclass": outcome(lambda: type("Sub", (type(err),), {}))[0],
        "wrappers": [[type(s).__name__, s.encoding, s.errors, s.line_buffering,
                      s.write_through] for s in (sys.stdout, sys.stderr)],
        "names": [out.name, err.name],
        "attributes": [err.closed, err.encoding, err.errors],
        "set name": outcome(lambda: assign(err, "name", "x"))[0],
        "set other": outcome(lambda: assign(err, "anything", 1))[0],
        "queries": [err.isatty(), err.readable(), err.seekable(), err.writable()],
        "fileno": outcome(err.fileno),
        "wrapper fileno": outcome(sys.stderr.fileno),
        # The standard library's own checks (traceback colouring asks
        # os.isatty(stream.fileno())) catch io.UnsupportedOperation.
        "fileno caught as": caught_as(sys.stderr.fileno, OSError, io.UnsupportedOperation),
        "write result": outcome(lambda: err.write(b"written\\n")),
        "flush result": outcome(err.flush),
        "write int": outcome(lambda: err.write(5))[0],
        "write nothing": outcome(lambda: err.write())[0],
        "write keyword": outcome(lambda: err.write(data=b"keyword\\n"))[0],
        "writelines int": outcome(lambda: err.writelines(5)),
        "writelines bad item": outcome(lambda: err.writelines([b"kept\\n", 5, b"lost\\n"])),
        "close": outcome(out.close),
        "write after close": outcome(lambda: out.write(b"late\\n")),
        "writelines after close": outcome(lambda: out.writelines([b"late\\n"])),
        "writelines int after close": outcome(lambda: out.writelines(5)),
        "print after close": outcome(lambda: print("late")),
        "flush after close": outcome(out.flush),
        "closed after close": out.closed,
        "close again": outcome(out.close),
    }
    record("log", seen)
"""


def test_log_object_interface_and_errors(apache):
    server, _ = with_import_scripts(apache, [("log.py", "%{GLOBAL}", LOG_INTERFACE)],
                                    prelude=CALL_OUTCOME)
    server.allow_texts(["written", "kept"])
    server.start()
    pid = the_child(server)
    server.stop()
    seen = recorded(server, "log")
    expired = ["RuntimeError", "log object has expired"]
    no_descriptor = ["UnsupportedOperation",
                     "Apache/vornel log object is not associated with a file descriptor."]
    not_lines = ["TypeError", "argument must be sequence of strings"]
    assert seen == {
        "type": ["vornel", "Log"],
        "same type": True,
        "construct": "TypeError",
        "subclass": "TypeError",
        "wrappers": [["TextIOWrapper", "utf-8", "replace", True, True]] * 2,
        "names": ["<stdout>", "<stderr>"],
        "attributes": [False, "utf-8", "replace"],
        "set name": "AttributeError",
        "set other": "AttributeError",
        "queries": [False, False, False, True],
        "fileno": no_descriptor,
        "wrapper fileno": no_descriptor,
        "fileno caught as": [True, True],
        "write result": ["returned", None],
        "flush result": ["returned", None],
        "write int": "TypeError",
        "write nothing": "TypeError",
        "write keyword": "TypeError",
        "writelines int": not_lines,
        "writelines bad item": not_lines,
        "close": ["returned", None],
        "write after close": expired,
        "writelines after close": expired,
        "writelines int after close": expired,
        "print after close": expired,
        "flush after close": ["returned", None],
        "closed after close": False,
        "close again": ["returned", None],
    }
    # Only what was accepted reached the log: writelines stopped at the bad item.
    written = [e for e in own_entries(server, pid) if e.level == "error"]
    assert [e.message for e in written] == ["written", "kept"]


# -- tracebacks ---------------------------------------------------------------

RAISES = """
    def inner():
        raise ValueError("boom")
    inner()
"""
EXITS = """
    raise SystemExit(3)
"""
BROKEN = """
    x = 1
    def broken(:
        pass
"""

# (group, source, head messages, first traceback line, lines the traceback
# shows in order, pattern of its last line); {text} stands for the number of
# the script's line that is text.
FAILING_SCRIPTS = [
    pytest.param(
        "%{GLOBAL}", RAISES,
        ["vornel (pid={pid}): Failed to exec Python script file '{path}'.",
         "vornel (pid={pid}): Exception occurred processing WSGI script '{path}'."],
        "Traceback (most recent call last):",
        ['  File "{path}", line {inner()}, in <module>', "    inner()",
         '  File "{path}", line {raise ValueError("boom")}, in inner',
         '    raise ValueError("boom")'],
        "ValueError: boom", id="exception-main-interpreter"),
    pytest.param(
        "alpha", RAISES,
        ["vornel (pid={pid}): Failed to exec Python script file '{path}'.",
         "vornel (pid={pid}): Exception occurred processing WSGI script '{path}'."],
        "Traceback (most recent call last):",
        ['  File "{path}", line {inner()}, in <module>',
         '  File "{path}", line {raise ValueError("boom")}, in inner'],
        "ValueError: boom", id="exception-named-group"),
    pytest.param(
        "%{GLOBAL}", EXITS,
        ["vornel (pid={pid}): SystemExit exception raised when doing exec of Python "
         "script file '{path}'."],
        None, [], None, id="system-exit"),
    pytest.param(
        "alpha", BROKEN,
        ["vornel (pid={pid}, process='', application='alpha'): Could not read/compile "
         "source file '{path}'.",
         "vornel (pid={pid}): Exception occurred processing WSGI script '{path}'."],
        '  File "{path}", line {def broken(:}', [], r"SyntaxError: .+", id="syntax-error"),
]


@pytest.mark.parametrize("group, source, head, first, shown, last", FAILING_SCRIPTS)
def test_failing_import_script_is_logged_with_its_traceback(apache, group, source, head,
                                                            first, shown, last):
    server, paths = with_import_scripts(apache, [
        ("failing.py", group, source),
        ("after.py", group, """
            record("after", True)
        """),
    ])
    path = paths["failing.py"]
    server.start()
    pid = the_child(server)
    server.stop()

    def fill(text):
        text = text.replace("{pid}", str(pid)).replace("{path}", path)
        return re.sub(r"\{([^}]+)\}", lambda m: str(line_number(path, m.group(1))), text)

    server.allow_texts(fill(text) for text in head)
    server.allow_traceback(file=path)
    server.allow(r"ValueError: boom|SyntaxError: .*")
    expected_head = [fill(h) for h in head]
    entries = own_entries(server, pid)
    messages = [e.message for e in entries]
    start = messages.index(expected_head[0])
    assert messages[start:start + len(head)] == expected_head
    # The head and every traceback line are separate error entries, up to the
    # next script being loaded.
    following = entries[start:]
    end = next(i for i, e in enumerate(following)
               if "Loading Python script file '%s'" % paths["after.py"] in e.message)
    reported = following[:end]
    assert {e.level for e in reported} == {"error"}
    traceback = [e.message for e in reported[len(head):]]
    if first is None:
        assert traceback == []
    else:
        assert len(traceback) >= 2
        assert traceback[0] == fill(first)
        assert re.fullmatch(last, traceback[-1]), traceback[-1]
        positions = [traceback.index(fill(line)) for line in shown]
        assert positions == sorted(positions)
    # The failure is reported once, and start-up went on with the next script.
    assert messages.count(expected_head[0]) == 1
    assert [(r.pid, r.value) for r in records(server, "after")] == [(pid, True)]


# -- a request's "wsgi.errors" -------------------------------------------------

# What a request does to its stream after writing a line and the start of
# another; the next request of the same server thread must still get a
# stream as made, whose lines are entries against it.
STREAM_CHANGES = [
    pytest.param("pass", id="unchanged"),
    pytest.param("errors.close()", id="closed"),
    pytest.param("errors.detach()", id="detached"),
    pytest.param("errors.reconfigure(write_through=False, line_buffering=False)",
                 id="reconfigured"),
    pytest.param('errors.reconfigure(encoding="latin-1", errors="strict")', id="re-encoded"),
    pytest.param("errors.close = lambda: None", id="close-replaced"),
    pytest.param("errors.note = 1", id="attribute-set"),
]

ERRORS_APP = """
import json, threading

def written_after_the_request(log):
    # The Log refuses even an empty write once its request has ended.
    for _ in range(1000):
        try:
            log.write(b"")
        except RuntimeError:
            break
        threading.Event().wait(0.01)
    record("late", outcome(lambda: log.write(b"late line\\n")))

def application(environ, start_response):
    errors = environ["wsgi.errors"]
    if environ["PATH_INFO"] == "/change":
        errors.write("first line\\nunfinished")
        threading.Thread(target=written_after_the_request, args=(errors.buffer,)).start()
        exec(environ["HTTP_X_CHANGE"])
        seen = None
    else:
        errors.write("%s line\\n" % environ["PATH_INFO"][1:])
        seen = [type(errors).__module__ + "." + type(errors).__name__, errors.encoding,
                errors.errors, errors.line_buffering, errors.write_through,
                type(errors.buffer).__name__, errors.buffer.name, vars(errors)]
    start_response("200 OK", [("Content-Type", "application/json")])
    return [json.dumps(seen).encode()]
"""


@pytest.mark.parametrize("group", ["%{GLOBAL}", "alpha"])
@pytest.mark.parametrize("change", STREAM_CHANGES)
def test_each_request_of_a_thread_gets_its_own_open_stream(apache, group, change):
    server = apache(threads=1)
    script = server.script("errors.wsgi", server.recorder + CALL_OUTCOME + ERRORS_APP)
    server.write_config("\n".join([
        "WSGIScriptAlias /errors %s application-group=%s" % (script, group),
        # Entries against a request of this location are not logged.
        "<Location /errors/quiet>", "LogLevel crit", "</Location>"]))
    server.start()
    expected = ["first line", "unfinished", "second line", "fourth line"]
    server.allow_texts(expected)
    # One thread serves every request.
    server.allow(r"AH00484: server reached MaxRequestWorkers setting.*")
    as_made = ["_io.TextIOWrapper", "utf-8", "replace", True, True, "Log", "<wsgi.errors>", {}]
    response, body = http_request(server.port, "/errors/change", headers={"X-Change": change})
    assert (response.status, json.loads(body)) == (200, None)
    # The thread the first request started saw its stream expire.
    late = wait_for_records(server, "late", timeout=20)
    assert [r.value for r in late] == [
        ["RuntimeError", "log object has expired"]]
    for path in ("/errors/second", "/errors/quiet/third", "/errors/fourth"):
        response, body = http_request(server.port, path)
        assert (response.status, json.loads(body)) == (200, as_made)
    server.wait_for(text="fourth line")
    written = [e for e in server.entries(module="vornel") if e.level == "error"]
    assert [e.message for e in written] == expected
