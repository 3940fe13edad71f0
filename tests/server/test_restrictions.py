"""What Python code in the children may not touch: signal handling and the
server's standard input and output.

Import scripts at child start make the calls and record what they observe in
the server's output directory.
"""

import re

import pytest

from httpd import (CALL_OUTCOME, interpreter_records, line_number, records, start_and_stop,
                   with_import_scripts)

MPMS = ["event", "prefork"]
IGNORED = "vornel (pid=%d): Callback registration for signal %d ignored."
SIGUSR2 = 12

OUTCOME = """
import json, os, signal, sys, vornel
""" + CALL_OUTCOME + """
def save(seen):
    record("saved", seen)
"""


# -- local helpers -------------------------------------------------------------

def with_outcome(apache, scripts, directives="", **options):
    """A server whose children run the import scripts `scripts` (see
    with_import_scripts); each source can use OUTPUT, outcome(call) and
    save(seen), which records `seen` under "saved"."""
    return with_import_scripts(apache, scripts, directives, prelude=OUTCOME, **options)


def saved(server, group, pid, name="saved"):
    """What the interpreter `group` ("main" for the main one) of the child
    `pid` recorded under `name`; it records once."""
    [value] = interpreter_records(server, name)[(pid, "" if group == "main" else group)]
    return value


# -- signal registration ---------------------------------------------------------

REGISTER = """
    def handler(signum, frame):
        pass

    def install():
        return signal.signal(signal.SIGUSR2, handler)

    before = signal.getsignal(signal.SIGUSR2)
    returned = install()
    after = signal.getsignal(signal.SIGUSR2)
    ignored = signal.signal(signal.SIGUSR2, signal.SIG_IGN)
    save({
        "type": [type(signal.signal).__module__, type(signal.signal).__name__],
        "returned handler": returned is handler,
        "unchanged": after is before or after == before,
        "installed": after is handler,
        "ignore returned": ignored == signal.SIG_IGN,
        "still unchanged": signal.getsignal(signal.SIGUSR2) == before,
    })
"""


@pytest.mark.parametrize("mpm", MPMS)
def test_signal_registration_is_ignored_with_a_warning_and_the_callers_stack(apache, mpm):
    server, paths = with_outcome(
        apache, [("register.py", "%{GLOBAL}", REGISTER), ("register.py", "alpha", None)],
        mpm=mpm, processes=2)
    path = paths["register.py"]
    server.allow(r"vornel \(pid=\d+\): Callback registration for signal %d ignored\."
                 % SIGUSR2)
    server.allow(r'  File "%s", line \d+, in (<module>|install)' % re.escape(path))
    server.allow(r"    (returned = install\(\)|return signal\.signal\(signal\.SIGUSR2, "
                 r"handler\)|ignored = signal\.signal\(signal\.SIGUSR2, signal\.SIG_IGN\))")
    children = start_and_stop(server, children=2)

    for pid in children:
        for group in ("main", "alpha"):
            assert saved(server, group, pid) == {
                "type": ["vornel", "SignalIntercept"],
                "returned handler": True,
                "unchanged": True,
                "installed": False,
                "ignore returned": True,
                "still unchanged": True,
            }
        own = [e for e in server.read_log() if e.pid == pid and e.module == "vornel"]
        warned = [i for i, e in enumerate(own) if e.message == IGNORED % (pid, SIGUSR2)]
        # Two registrations in each of the two interpreters.
        assert len(warned) == 4
        # The first registration of each interpreter came from install(): its
        # stack, outermost call first, follows the warning at warning level.
        for index in (warned[0], warned[2]):
            stack = own[index:index + 5]
            assert [(e.level, e.message) for e in stack] == [
                ("warn", IGNORED % (pid, SIGUSR2)),
                ("warn", '  File "%s", line %d, in <module>'
                 % (path, line_number(path, "returned = install()"))),
                ("warn", "    returned = install()"),
                ("warn", '  File "%s", line %d, in install'
                 % (path, line_number(path, "return signal.signal(signal.SIGUSR2, handler)"))),
                ("warn", "    return signal.signal(signal.SIGUSR2, handler)"),
            ]
    assert not [e for e in server.read_log() if e.level == "error"]


def test_signal_registration_goes_through_with_restrict_signal_off(apache):
    server, _ = with_outcome(apache, [
        ("register.py", "%{GLOBAL}", """
            def handler(signum, frame):
                pass

            previous = signal.signal(signal.SIGUSR2, handler)
            installed = signal.getsignal(signal.SIGUSR2) is handler
            signal.signal(signal.SIGUSR2, previous)
            save({"type": type(signal.signal).__name__, "installed": installed,
                  "restored": signal.getsignal(signal.SIGUSR2) == previous})
        """),
        # Outside the main interpreter the real function refuses.
        ("other.py", "alpha", """
            save({"type": type(signal.signal).__name__,
                  "outcome": outcome(lambda: signal.signal(signal.SIGUSR2,
                                                           signal.SIG_IGN))[0]})
        """),
    ], "WSGIRestrictSignal Off")
    [pid] = start_and_stop(server)
    assert saved(server, "main", pid) == {"type": "function", "installed": True,
                                          "restored": True}
    assert saved(server, "alpha", pid) == {"type": "function", "outcome": "ValueError"}
    assert server.entries(r".*Callback registration.*") == []


def test_signal_registration_in_a_process_forked_by_python_goes_through(apache):
    server, _ = with_outcome(apache, [("fork.py", "%{GLOBAL}", """
        def handler(signum, frame):
            pass

        child = os.fork()
        if child == 0:
            try:
                signal.signal(signal.SIGUSR2, handler)
                result = signal.getsignal(signal.SIGUSR2) is handler
                record("forked", {"installed": result})
            finally:
                os._exit(0)
        os.waitpid(child, 0)
        save({"installed here": signal.getsignal(signal.SIGUSR2) is handler})
    """)], mpm="prefork")
    [pid] = start_and_stop(server)
    assert [r.value for r in records(server, "forked")] == [{"installed": True}]
    assert saved(server, "main", pid) == {"installed here": False}
    assert server.entries(r".*Callback registration.*") == []


def test_signal_registration_with_bad_arguments_fails_before_anything_is_logged(apache):
    server, _ = with_outcome(apache, [("bad.py", "%{GLOBAL}", """
        def handler(signum, frame):
            pass

        save({
            "keywords only": outcome(lambda: signal.signal(signalnum=signal.SIGUSR2,
                                                           handler=handler))[0],
            "handler as keyword": outcome(lambda: signal.signal(signal.SIGUSR2,
                                                                handler=handler))[0],
            "one argument": outcome(lambda: signal.signal(signal.SIGUSR2))[0],
            "no argument": outcome(lambda: signal.signal())[0],
            "three arguments": outcome(lambda: signal.signal(12, handler, 1))[0],
            "number not int": outcome(lambda: signal.signal("12", handler))[0],
        })
    """)])
    [pid] = start_and_stop(server)
    assert saved(server, "main", pid) == {
        "keywords only": "TypeError",
        "handler as keyword": "TypeError",
        "one argument": "TypeError",
        "no argument": "TypeError",
        "three arguments": "TypeError",
        "number not int": "TypeError",
    }
    assert server.entries(r".*Callback registration.*") == []


# -- standard input and output -----------------------------------------------------

STREAMS = """
    def uses(stream, read):
        return {
            "type": [type(stream).__module__, type(stream).__name__],
            "truth": bool(stream),
            "repr": repr(stream).startswith("<vornel.Restricted object at 0x"),
            "method": outcome(lambda: getattr(stream, read))[:2],
            "missing": outcome(lambda: stream.no_such_attribute),
            "class": outcome(lambda: stream.__class__)[0],
            "hasattr": outcome(lambda: hasattr(stream, "flush")),
        }

    seen = {}
    if type(sys.stdout).__name__ == "Restricted":
        seen["stdout"] = uses(sys.stdout, "write")
        seen["print"] = outcome(lambda: print("printed"))
    else:
        seen["stdout"] = type(sys.stdout).__name__
        seen["print"] = outcome(lambda: print("printed"))
    if type(sys.stdin).__name__ == "Restricted":
        seen["stdin"] = uses(sys.stdin, "read")
        seen["read"] = outcome(lambda: sys.stdin.read())
    else:
        seen["stdin"] = type(sys.stdin).__name__
    seen["stderr"] = type(sys.stderr).__name__
    seen["stderr write"] = outcome(lambda: sys.stderr.write("stderr open\\n"))
    save(seen)
"""


def restricted(name):
    message = "sys.%s access restricted by vornel" % name
    return {
        "type": ["vornel", "Restricted"],
        "truth": True,
        "repr": True,
        "method": ["OSError", message],
        "missing": ["OSError", message],
        "class": "OSError",
        "hasattr": ["OSError", message],
    }


# (directives, stdout restricted, stdin restricted)
RESTRICTIONS = [
    pytest.param("", False, False, id="default"),
    pytest.param("WSGIRestrictStdout Off\nWSGIRestrictStdin Off", False, False, id="off"),
    pytest.param("WSGIRestrictStdout On", True, False, id="stdout"),
    pytest.param("WSGIRestrictStdin On", False, True, id="stdin"),
    pytest.param("WSGIRestrictStdout On\nWSGIRestrictStdin On", True, True, id="both"),
]


@pytest.mark.parametrize("directives, stdout, stdin", RESTRICTIONS)
def test_restricted_standard_streams(apache, directives, stdout, stdin):
    server, _ = with_outcome(
        apache, [("streams.py", "%{GLOBAL}", STREAMS), ("streams.py", "alpha", None)],
        directives)
    server.allow(r"stderr open|printed")
    if stdout:
        # Finalising the runtime flushes sys.stdout, which refuses.
        server.allow(r"Exception ignored (in: <vornel\.Restricted object at 0x[0-9a-f]+>"
                     r"|on flushing sys\.stdout:)")
        server.allow_texts(["OSError: sys.stdout access restricted by vornel"])
    [pid] = start_and_stop(server)

    out_message = "sys.stdout access restricted by vornel"
    in_message = "sys.stdin access restricted by vornel"
    expected = {
        "stdout": restricted("stdout") if stdout else "TextIOWrapper",
        "print": ["OSError", out_message] if stdout else ["returned", None],
        "stdin": restricted("stdin") if stdin else "TextIOWrapper",
        "stderr": "TextIOWrapper",
        "stderr write": ["returned", len("stderr open\n")],
    }
    if stdin:
        expected["read"] = ["OSError", in_message]
    for group in ("main", "alpha"):
        assert saved(server, group, pid) == expected

    own = [e for e in server.read_log() if e.pid == pid and e.module == "vornel"]
    written = [e.message for e in own if e.message in ("printed", "stderr open")]
    assert written == (["stderr open"] * 2 if stdout else ["printed", "stderr open"] * 2)


EXIT_PRINT = """
    import atexit

    def at_exit():
        seen = outcome(lambda: print("printed at exit"))
        record("exit", seen)

    atexit.register(at_exit)
"""


@pytest.mark.parametrize("directives, seen", [
    ("WSGIRestrictStdout On", ["OSError", "sys.stdout access restricted by vornel"]),
    ("", ["returned", None]),
])
def test_exit_functions_see_the_standard_streams_of_the_application(apache, directives, seen):
    server, _ = with_outcome(
        apache, [("exit.py", "%{GLOBAL}", EXIT_PRINT), ("exit.py", "alpha", None)], directives)
    server.allow_texts(["printed at exit"])
    [pid] = start_and_stop(server)
    for group in ("main", "alpha"):
        assert saved(server, group, pid, "exit") == seen
    if not directives:
        assert len(server.entries(text="printed at exit", level="error")) == 2
