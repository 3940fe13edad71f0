"""A child stopping: "process_stopping" in every interpreter, the end of the
sub-interpreters with their exit functions, and the finalisation of Python."""

import re
import textwrap
import time

import pytest

from httpd import (attached_children, http_get, interpreter_records, own_messages, recorded,
                   records)

ATTACH = r"vornel \(pid=\d+\): Attach interpreter ''\."
TEARDOWN = (r"vornel \(pid=\d+\): (Destroying interpreters|Destroy interpreter '.*'|"
            r"End interpreter '.*'|Cleanup interpreter '.*'|Terminating Python|"
            r"Python has shutdown)\.")

SUBSCRIBER = '''\
import vornel


def _subscriber(via):
    def called(*args, **kwargs):
        record("stopping", {"via": via, "args": args, "kwargs": kwargs})
    return called


vornel.subscribe_events(_subscriber("events"))
vornel.subscribe_shutdown(_subscriber("shutdown"))
application = None
'''

STOPPING = [{"via": "events", "args": ["process_stopping"], "kwargs": {"shutdown_reason": ""}},
            {"via": "shutdown", "args": ["process_stopping"],
             "kwargs": {"shutdown_reason": ""}}]


def teardown_messages(pid, groups):
    """What a child logs while it ends: each sub-interpreter destroyed and ended
    (in no fixed order), then the main interpreter's object, then Python."""
    subs = [[("info", "vornel (pid=%d): Destroy interpreter '%s'." % (pid, g)),
             ("info", "vornel (pid=%d): End interpreter '%s'." % (pid, g))] for g in groups]
    return ([("info", "vornel (pid=%d): Destroying interpreters." % pid)], subs,
            [("info", "vornel (pid=%d): Cleanup interpreter ''." % pid),
             ("info", "vornel (pid=%d): Terminating Python." % pid),
             ("info", "vornel (pid=%d): Python has shutdown." % pid)])


def assert_teardown(found, pid, groups):
    head, subs, tail = teardown_messages(pid, groups)
    assert found[:1] == head and found[len(found) - len(tail):] == tail, found
    middle = found[1:len(found) - len(tail)]
    pairs = [middle[i:i + 2] for i in range(0, len(middle), 2)]
    assert sorted(pairs) == sorted(subs), found


@pytest.mark.parametrize("how, destroy", [("stop", None), ("stop", "Off"),
                                          ("graceful", None)])
def test_process_stopping_reaches_every_interpreter_once(apache, how, destroy):
    processes = 2 if how == "stop" else 1
    server = apache(processes=processes)
    script = server.script("subscriber.py", server.recorder + SUBSCRIBER)
    directives = ["WSGIImportScript %s application-group=%%{GLOBAL}" % script,
                  "WSGIImportScript %s application-group=alpha" % script,
                  "WSGIScriptAlias /beta %s application-group=beta" % script]
    if destroy:
        directives.append("WSGIDestroyInterpreter %s" % destroy)
    server.write_config("\n".join(directives))
    server.start()
    pids = attached_children(server, processes)
    if how == "stop":
        server.stop()
    else:
        server.graceful_restart()
        server.wait_for(r"vornel \(pid=%d\): Python has shutdown\." % pids[0])

    found = interpreter_records(server, "stopping")
    assert found == {(pid, group): STOPPING for pid in pids
                     for group in ("", "alpha", "beta")}
    for pid in pids:
        messages = own_messages(server, pid, TEARDOWN)
        if destroy == "Off":
            assert messages == []
        else:
            assert_teardown(messages, pid, ["alpha", "beta"])


@pytest.mark.parametrize("mpm", ["event", "prefork"])
def test_child_publishes_stopping_before_it_destroys_interpreters(apache, mpm):
    server = apache(mpm=mpm)
    script = server.script("stderr.py", """
        import sys
        import vornel

        def stopping(event, shutdown_reason):
            print("stopping", vornel.application_group or "main", file=sys.stderr)

        vornel.subscribe_shutdown(stopping)
    """)
    server.write_config("WSGIImportScript %s application-group=%%{GLOBAL}\n"
                        "WSGIImportScript %s application-group=alpha\n"
                        "WSGIImportScript %s application-group=beta" % (script, script,
                                                                       script))
    server.allow(r"stopping (main|alpha|beta)")
    server.start()
    pid = attached_children(server, 1)[0]
    server.stop()
    messages = own_messages(server, pid)
    first = messages.index(next(m for m in messages if m[1].startswith("stopping ")))
    stopping, rest = messages[first:first + 3], messages[first + 3:]
    assert sorted(stopping) == [("error", "stopping alpha"), ("error", "stopping beta"),
                                ("error", "stopping main")]
    # Nothing but the teardown follows.
    assert_teardown(rest, pid, ["alpha", "beta"])


# -- exit functions --------------------------------------------------------------

EXIT_SCRIPT = '''\
import atexit
import os
import threading
import vornel


def note(value):
    record("atexit", value)


stop = threading.Event()
worker = threading.Thread(target=stop.wait, name="application worker")
worker.start()
vornel.subscribe_shutdown(lambda event, **payload: stop.set())


def registered_first():
    note("first, worker alive: %s" % worker.is_alive())


def registered_second():
    note("second")


atexit.register(registered_first)
atexit.register(registered_second)
'''


@pytest.mark.parametrize("destroy", [None, "On", "Off"])
def test_exit_functions_run_after_application_threads_end(apache, destroy):
    server = apache()
    script = server.script("exit.py", server.recorder + EXIT_SCRIPT)
    server.write_config("%s\nWSGIImportScript %s application-group=%%{GLOBAL}\n"
                        "WSGIImportScript %s application-group=alpha\n"
                        "WSGIImportScript %s application-group=beta"
                        % ("WSGIDestroyInterpreter %s" % destroy if destroy else "",
                           script, script, script))
    server.start()
    pid = attached_children(server, 1)[0]
    server.stop()
    found = interpreter_records(server, "atexit")
    if destroy == "Off":
        # Interpreters and Python are left as they are until the process exits.
        assert found == {}
        assert own_messages(server, pid, TEARDOWN) == []
    else:
        assert found == {(pid, group): ["second", "first, worker alive: False"]
                         for group in ("", "alpha", "beta")}


def entries_from(server, pid, message):
    """One process's entries from the one with `message` on."""
    own_entries = [e for e in server.read_log() if e.pid == pid]
    start = [i for i, e in enumerate(own_entries) if e.message == message]
    assert len(start) == 1, server.log_text()
    return own_entries[start[0]:]


def traceback_lines(entries, last):
    """Messages of `entries` up to and including the first equal to `last`."""
    messages = [e.message for e in entries]
    assert last in messages, messages
    lines = entries[:messages.index(last) + 1]
    assert all((e.level, e.module) == ("error", "vornel") for e in lines), lines
    return [e.message for e in lines]


@pytest.mark.parametrize("exception, last", [
    ('ValueError("exit function failed")', "ValueError: exit function failed"),
    ("SystemExit(4)", "SystemExit: 4"),
])
def test_failing_exit_function_does_not_stop_the_others_or_the_end(apache, exception, last):
    server = apache()
    script = server.script("exit.py", server.recorder + textwrap.dedent("""
        import atexit

        def survivor():
            record("survivor", "ran")

        def boom():
            raise %s

        atexit.register(survivor)
        atexit.register(boom)
    """ % exception))
    server.write_config("WSGIImportScript %s application-group=alpha" % script)
    server.start()
    pid = attached_children(server, 1)[0]
    # Python reports a failing exit function itself, through sys.stderr.
    server.allow(r"Exception ignored in atexit callback.*")
    server.allow_traceback(last, file=script, source="raise ")
    server.stop()

    assert recorded(server, "survivor") == "ran"
    after_end = entries_from(server, pid, "vornel (pid=%d): End interpreter 'alpha'." % pid)
    report = after_end[1]
    assert report.level == "error"
    assert re.fullmatch(r"Exception ignored in atexit callback:? <function boom at "
                        r"0x[0-9a-f]+>:?", report.message), report.raw
    lines = traceback_lines(after_end[2:], last)
    assert lines[0] == "Traceback (most recent call last):"
    assert any(line.startswith('  File "%s", line ' % script) and line.endswith(", in boom")
               for line in lines), lines
    assert [m for _, m in own_messages(server, pid, TEARDOWN)][-3:] == [
        "vornel (pid=%d): Cleanup interpreter ''." % pid,
        "vornel (pid=%d): Terminating Python." % pid,
        "vornel (pid=%d): Python has shutdown." % pid]


@pytest.mark.parametrize("exception, message, last", [
    ('ValueError("runner failed")', "Exception occurred within exit functions.",
     "ValueError: runner failed"),
    ("SystemExit(5)", "SystemExit exception raised by exit functions ignored.",
     "SystemExit: 5"),
])
def test_exit_function_runner_that_raises_is_reported(apache, exception, message, last):
    # Python reports failing exit functions itself; the runner fails only when
    # an application replaces it.
    server = apache()
    script = server.script("runner.py", """
        import atexit

        def failing_runner():
            raise %s

        atexit._run_exitfuncs = failing_runner
    """ % exception)
    server.write_config("WSGIImportScript %s application-group=alpha" % script)
    server.start()
    pid = attached_children(server, 1)[0]
    text = "vornel (pid=%d): %s" % (pid, message)
    server.allow_texts([text])
    server.allow_traceback(last, file=script, source="raise ")
    server.stop()

    after_end = entries_from(server, pid, "vornel (pid=%d): End interpreter 'alpha'." % pid)
    assert (after_end[1].level, after_end[1].message) == ("error", text)
    lines = traceback_lines(after_end[2:], last)
    assert lines[0] == "Traceback (most recent call last):"
    assert '  File "%s", line 5, in failing_runner' % script in lines, lines
    # The interpreter still ends and Python is finalised.
    assert [m for _, m in own_messages(server, pid, TEARDOWN)] == [
        "vornel (pid=%d): Destroying interpreters." % pid,
        "vornel (pid=%d): Destroy interpreter 'alpha'." % pid,
        "vornel (pid=%d): End interpreter 'alpha'." % pid,
        "vornel (pid=%d): Cleanup interpreter ''." % pid,
        "vornel (pid=%d): Terminating Python." % pid,
        "vornel (pid=%d): Python has shutdown." % pid]


# -- many interpreters, many times -----------------------------------------------

APPLICATION = '''\
import os
import threading
import vornel

group = vornel.application_group
stop = threading.Event()


def serve():
    stop.wait()
    record("threads", group + " ended")


threading.Thread(target=serve, name="application " + group).start()
vornel.subscribe_shutdown(lambda event, shutdown_reason: stop.set())
'''

MAIN = '''\
import os
import threading
import time
import vornel


def spin():
    while True:
        time.sleep(0.005)


ticker = threading.Thread(target=spin, name="ticker", daemon=True)
ticker.start()


def stopping(event, shutdown_reason):
    record("main", "ticker alive: %s" % ticker.is_alive())


vornel.subscribe_shutdown(stopping)
'''

GROUPS = ["group%d" % n for n in range(10)]


def test_child_with_many_interpreters_and_threads_stops_cleanly_every_time(apache):
    server = apache(mpm="event", processes=1)
    main = server.script("main.py", server.recorder + MAIN)
    application = server.script("application.py", server.recorder + APPLICATION)
    server.write_config("\n".join(
        ["WSGIImportScript %s application-group=%%{GLOBAL}" % main]
        + ["WSGIImportScript %s application-group=%s" % (application, g) for g in GROUPS]))
    pids = []
    for cycle in range(20):
        server.start()
        pid = [e.pid for e in server.wait_for(ATTACH, count=cycle + 1)][-1]
        assert pid not in pids
        pids.append(pid)
        server.wait_for(r"vornel \(pid=%d, process='', application='group9'\): Loading "
                        r"Python script file '.*'\." % pid)
        server.stop()

        assert sorted(r.value for r in records(server, "threads")
                      if r.pid == pid) == sorted(g + " ended" for g in GROUPS)
        assert [r.value for r in records(server, "main") if r.pid == pid] == [
            "ticker alive: True"]
        assert_teardown(own_messages(server, pid, TEARDOWN), pid, GROUPS)

    text = server.log_text() + server.startup_output()
    assert "Exception ignored" not in text
    assert "Fatal Python error" not in text
    assert len(server.entries(r"vornel \(pid=\d+\): Python has shutdown\.")) == 20


# -- threads the application leaves running --------------------------------------

LEFT = "vornel (pid=%d): Interpreter '%s' left to process exit: its threads still run."
NOT_FINALISED = "vornel (pid=%d): Python left to process exit: interpreters still have threads."


def left_with_threads(pid):
    """Teardown of a child whose interpreter 'alpha' still has threads running."""
    return ["vornel (pid=%d): Destroying interpreters." % pid,
            "vornel (pid=%d): Destroy interpreter 'alpha'." % pid,
            "vornel (pid=%d): End interpreter 'alpha'." % pid,
            LEFT % (pid, "alpha"),
            "vornel (pid=%d): Cleanup interpreter ''." % pid,
            "vornel (pid=%d): Terminating Python." % pid,
            NOT_FINALISED % pid]

DAEMON = '''\
import threading
import time


def flush():
    while True:
        time.sleep(0.001)


threading.Thread(target=flush, name="flusher", daemon=True).start()


def application(environ, start_response):
    # On a server thread (not the one that made the interpreter) threads
    # are daemon threads unless the application says otherwise.
    reaper = threading.Thread(target=flush, name="reaper",
                              daemon=None if environ["wsgi.multithread"] else True)
    reaper.start()
    start_response("200 OK", [("Content-Type", "text/plain")])
    return [b"daemon: %s" % str(reaper.daemon).encode()]
'''


def own_teardown(server, pid):
    return [m for _, m in own_messages(server, pid, TEARDOWN + "|" +
                                       r"vornel \(pid=\d+\): (Interpreter .* left|Python left) .*")]


@pytest.mark.parametrize("mpm", ["event", "worker", "prefork"])
def test_daemon_threads_of_a_sub_interpreter_leave_it_to_process_exit(apache, mpm):
    server = apache(mpm=mpm, processes=2)
    script = server.script("daemon.py", DAEMON)
    server.write_config("WSGIImportScript %s application-group=alpha\n"
                        "WSGIScriptAlias /daemon %s application-group=alpha"
                        % (script, script))
    seen = 0
    for cycle in range(2):
        server.start()
        old = [e.pid for e in server.wait_for(ATTACH, count=seen + 2)][seen:]
        status, body = http_get(server.port, "/daemon")
        assert (status, body) == (200, b"daemon: True")
        # A graceful restart retires the children; the new ones are stopped.
        server.graceful_restart()
        for pid in old:
            server.wait_for(re.escape(NOT_FINALISED % pid))
        # The new generation may start with one child only.
        server.wait_for(ATTACH, count=seen + 3)
        server.stop()
        seen = len(server.entries(ATTACH))
    ended = [e.pid for e in server.entries(ATTACH)]
    assert len(set(ended)) == len(ended) >= 6
    for pid in ended:
        assert own_teardown(server, pid) == left_with_threads(pid)


STUCK = '''\
import threading
import time


def serve_forever():
    while True:
        time.sleep(0.01)


threading.Thread(target=serve_forever, name="stuck worker", daemon=False).start()
'''

NOT_WAITING = "vornel (pid=%d): Not waiting longer for threads of interpreter '%s': 'stuck worker'."


@pytest.mark.parametrize("mpm", ["event", "worker", "prefork"])
def test_non_daemon_threads_left_running_do_not_hold_a_stopping_child(apache, mpm):
    # The parent kills a child still there after GracefulShutdownTimeout.
    server = apache(mpm=mpm)
    script = server.script("stuck.py", STUCK)
    server.write_config("GracefulShutdownTimeout 2\n"
                        "WSGIImportScript %s application-group=%%{GLOBAL}\n"
                        "WSGIImportScript %s application-group=alpha" % (script, script))
    server.allow(r"vornel \(pid=\d+\): Not waiting longer for threads of interpreter "
                 r"'(alpha|)': 'stuck worker'\.")
    # The one slot stays taken while the old child waits for its threads
    # (each threaded model says so with its own message number).
    server.allow(r"%s: scoreboard is full, not at MaxRequestWorkers.*"
                 % ("AH00288" if mpm == "worker" else "AH03490"))
    server.start()
    first = attached_children(server, 1)[0]
    # A graceful restart retires the child even with one server slot.
    server.graceful_restart()
    server.wait_for(re.escape(NOT_FINALISED % first), timeout=10)
    second = [e.pid for e in server.wait_for(ATTACH, count=2)][-1]
    assert http_get(server.port, "/")[0] == 404
    started = time.monotonic()
    server.stop()
    # A second of waiting for the threads, and the parent's one-second tick.
    assert time.monotonic() - started < 3
    for pid in (first, second):
        texts = [NOT_WAITING % (pid, "alpha"), NOT_WAITING % (pid, "")]
        assert own_teardown(server, pid) == left_with_threads(pid)
        assert [e.level for e in server.entries(text=texts[0]) + server.entries(text=texts[1])
                ] == ["warn", "warn"]


PROBE = '''\
import gc
import json
import os
import sys
import threading


class Probe:
    """Notes when the namespace that holds it is freed."""
    freed = False

    def __del__(self):
        Probe.freed = True


# What ends an interpreter: its modules go, and the collector frees what
# they leave in cycles. signal.signal is a wrapper holding the function it
# wraps, whose globals are the signal module's namespace.
module = sys.modules.pop("signal")
module._probe = Probe()
del module
gc.collect()
seen = {"signal namespace freed": Probe.freed,
        # threading._shutdown is the same kind of wrapper.
        "shutdown wrapper tracked": gc.is_tracked(threading._shutdown),
        "shutdown wrapper referents": len(gc.get_referents(threading._shutdown))}
record("probe", seen)
'''


@pytest.mark.parametrize("mpm", ["event", "prefork"])
def test_wrapped_modules_can_be_collected(apache, mpm):
    server = apache(mpm=mpm)
    script = server.script("probe.py", server.recorder + PROBE)
    server.write_config("WSGIImportScript %s application-group=alpha" % script)
    server.start()
    pid = attached_children(server, 1)[0]
    assert recorded(server, "probe") == {
        "signal namespace freed": True, "shutdown wrapper tracked": True,
        "shutdown wrapper referents": 1}
    server.stop()
    assert_teardown(own_messages(server, pid, TEARDOWN), pid, ["alpha"])


def test_idle_thread_pool_workers_end_with_their_interpreter(apache):
    # Its workers are non-daemon threads that the pool's own exit function
    # stops; nothing waits the full time for them.
    server = apache()
    script = server.script("pool.py", """
        from concurrent.futures import ThreadPoolExecutor

        pool = ThreadPoolExecutor(max_workers=2)
        pool.submit(sum, [1, 2]).result()
    """)
    server.write_config("WSGIImportScript %s application-group=%%{GLOBAL}\n"
                        "WSGIImportScript %s application-group=alpha" % (script, script))
    server.start()
    pid = attached_children(server, 1)[0]
    server.wait_for(r"vornel \(pid=%d, process='', application='alpha'\): Loading Python "
                    r"script file '.*'\." % pid)
    started = time.monotonic()
    server.stop()
    assert time.monotonic() - started < 2.5
    assert_teardown(own_messages(server, pid, TEARDOWN), pid, ["alpha"])
