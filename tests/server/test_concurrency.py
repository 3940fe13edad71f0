"""Many server threads at once: the first requests of a new application group,
requests of one script running side by side, reloading while requests run, and
a sub-interpreter used by many threads ending cleanly."""

import http.client
import json
import os
import re
import sys
import threading
import time

import pytest

from httpd import MEMORY_CHECKED, eventually, http_get, records, resident_kib, the_child

THREADS = 25
CLIENT_TIMEOUT = 30     # seconds a client waits while many threads are busy

CREATE = "vornel (pid=%d): Create interpreter '%s'."
DESTROY = "vornel (pid=%d): Destroy interpreter '%s'."
END = "vornel (pid=%d): End interpreter '%s'."
LOADING = "vornel (pid=%d, process='', application='%s'): Loading Python script file '%s'."
RELOADING = "vornel (pid=%d, process='', application='%s'): Reloading WSGI script '%s'."


def concurrently(count, action, timeout=60):
    """Runs action(index) on `count` client threads released together; returns
    their results, an exception standing for a failed call."""
    start = threading.Barrier(count)
    results = [None] * count

    def run(index):
        try:
            start.wait(timeout=10)
            results[index] = action(index)
        except Exception as error:  # kept as the result, asserted by the caller
            results[index] = error

    threads = [threading.Thread(target=run, args=(index,)) for index in range(count)]
    for thread in threads:
        thread.start()
    deadline = time.monotonic() + timeout
    for thread in threads:
        thread.join(max(0, deadline - time.monotonic()))
    assert not any(thread.is_alive() for thread in threads), "client threads still running"
    return results


def group_of(server, mount):
    return "127.0.0.1:%d|%s" % (server.port, mount)


def messages(server, text):
    """Levels of the vornel entries whose message is exactly `text`."""
    return [e.level for e in server.entries(text=text) if e.module == "vornel"]


THREAD_REPORT = '''
import json
import time

import pytest

time.sleep({load_delay})


def application(environ, start_response):
    body = json.dumps({{"thread": environ["vornel.thread_id"], "group": environ[
        "vornel.application_group"]}}).encode()
    start_response("200 OK", [("Content-Type", "application/json")])
    return [body]
'''


def test_concurrent_first_requests_create_the_group_once_and_all_succeed(apache):
    server = apache(threads=THREADS)
    script = server.script("first.wsgi", THREAD_REPORT.format(load_delay=0.5))
    server.write_config("WSGIScriptAlias /first %s" % script)
    server.start()
    count = 20
    results = concurrently(count, lambda index: http_get(server.port, "/first",
                                                         timeout=CLIENT_TIMEOUT))

    group = group_of(server, "/first")
    statuses = [result[0] if isinstance(result, tuple) else result for result in results]
    assert statuses == [200] * count
    reports = [json.loads(body) for _, body in results]
    assert {report["group"] for report in reports} == {group}
    # Every request waited for the one load on a server thread of its own.
    assert len({report["thread"] for report in reports}) == count
    pid = the_child(server)
    assert messages(server, CREATE % (pid, group)) == ["info"]
    assert messages(server, LOADING % (pid, group, script)) == ["info"]
    assert len(server.entries(r"vornel \(pid=\d+\): Create interpreter '.*'\.")) == 1


INTERPRETER_REPORT = '''
import json

import vornel

# Set in each interpreter when the script first loads there.
LOADED_IN = vornel.application_group


def application(environ, start_response):
    body = json.dumps({"asked": environ["vornel.application_group"],
                       "interpreter": vornel.application_group, "loaded_in": LOADED_IN,
                       "thread": environ["vornel.thread_id"]}).encode()
    start_response("200 OK", [("Content-Type", "application/json")])
    return [body]
'''


def test_threads_taking_turns_at_groups_made_at_once_each_run_in_their_own(apache):
    # The first requests of all groups come at once, and every server thread
    # then serves one group after another: each request runs in its own
    # group's interpreter, and each interpreter is made once.
    groups, clients, rounds = 10, 24, 3
    server = apache(threads=THREADS)
    script = server.script("which.wsgi", INTERPRETER_REPORT)
    server.write_config("\n".join(
        ["WSGIScriptAlias /main %s application-group=%%{GLOBAL}" % script]
        + ["WSGIScriptAlias /g%d %s application-group=g%d" % (n, script, n)
           for n in range(groups)]))
    server.start()
    expected = {"/main": ""}
    expected.update(("/g%d" % n, "g%d" % n) for n in range(groups))
    paths = list(expected)

    def walk(index):
        # Each client starts at another group.
        order = paths[index % len(paths):] + paths[:index % len(paths)]
        return [(path, http_get(server.port, path, timeout=CLIENT_TIMEOUT))
                for _ in range(rounds) for path in order]

    results = concurrently(clients, walk)
    assert [result for result in results if not isinstance(result, list)] == []
    seen = [(path, status, json.loads(body)) for result in results
            for path, (status, body) in result]
    assert len(seen) == clients * rounds * len(paths)
    wrong = [(path, status, report) for path, status, report in seen
             if status != 200 or {report["asked"], report["interpreter"],
                                  report["loaded_in"]} != {expected[path]}]
    assert wrong == []
    groups_of_thread = {}
    for _, _, report in seen:
        groups_of_thread.setdefault(report["thread"], set()).add(report["interpreter"])
    assert max(len(served) for served in groups_of_thread.values()) > 1
    pid = the_child(server)
    for n in range(groups):
        assert messages(server, CREATE % (pid, "g%d" % n)) == ["info"]
    assert len(server.entries(r"vornel \(pid=\d+\): Create interpreter '.*'\.")) == groups


SIDE_BY_SIDE = '''
import json
import threading
import time

import pytest

PARTIES = {parties}
together = threading.Barrier(PARTIES, timeout=10)


def application(environ, start_response):
    if environ["QUERY_STRING"] == "warm":
        outcome = "warm"
    else:
        try:
            together.wait()
            outcome = "together"
        except threading.BrokenBarrierError:
            outcome = "alone"
        time.sleep(0.5)
    body = json.dumps({{"outcome": outcome, "thread": environ["vornel.thread_id"]}}).encode()
    start_response("200 OK", [("Content-Type", "application/json")])
    return [body]
'''


def test_requests_for_one_script_run_side_by_side_and_the_interpreter_ends_cleanly(apache):
    parties = 10
    server = apache(threads=THREADS)
    script = server.script("together.wsgi", SIDE_BY_SIDE.format(parties=parties))
    server.write_config("WSGIScriptAlias /together %s" % script)
    server.start()
    assert http_get(server.port, "/together?warm", timeout=CLIENT_TIMEOUT)[0] == 200

    began = time.monotonic()
    results = concurrently(parties, lambda index: http_get(server.port, "/together",
                                                           timeout=CLIENT_TIMEOUT))
    elapsed = time.monotonic() - began

    statuses = [result[0] if isinstance(result, tuple) else result for result in results]
    assert statuses == [200] * parties
    reports = [json.loads(body) for _, body in results]
    # Each request waited for all the others inside the application.
    assert [report["outcome"] for report in reports] == ["together"] * parties
    assert len({report["thread"] for report in reports}) == parties
    # Ten half-second requests one after the other would take five seconds.
    assert elapsed < 3, elapsed

    pid = the_child(server)
    group = group_of(server, "/together")
    server.stop()
    assert messages(server, DESTROY % (pid, group)) == ["info"]
    assert messages(server, END % (pid, group)) == ["info"]
    ending = [e.message for e in server.read_log() if e.pid == pid and e.module == "vornel"
              and re.fullmatch(r"vornel \(pid=\d+\): (Destroy|End|Cleanup) interpreter .*|"
                               r"vornel \(pid=\d+\): Python has shutdown\.", e.message)]
    assert ending == [DESTROY % (pid, group), END % (pid, group),
                      "vornel (pid=%d): Cleanup interpreter ''." % pid,
                      "vornel (pid=%d): Python has shutdown." % pid]


VERSIONED = '''
import time

import pytest

VERSION = {version!r}
COMPLETE = False
# Loading takes a while, so that requests arrive while it runs.
time.sleep(0.2)


def application(environ, start_response):
    body = ("%s %s" % (VERSION, "complete" if COMPLETE else "half-loaded")).encode()
    start_response("200 OK", [("Content-Type", "text/plain")])
    return [body]


COMPLETE = True
'''


def test_touched_script_reloads_under_load_and_no_response_sees_half_a_module(apache):
    clients = 8
    server = apache(threads=THREADS)
    script = server.script("versioned.wsgi", VERSIONED.format(version="v1"))
    server.write_config("WSGIScriptAlias /versioned %s" % script)
    server.start()
    assert http_get(server.port, "/versioned", timeout=CLIENT_TIMEOUT) == (200, b"v1 complete")

    results = []
    lock = threading.Lock()
    stop = threading.Event()

    def client(index):
        for _ in range(300):
            if stop.is_set():
                break
            try:
                outcome = http_get(server.port, "/versioned", timeout=15)
            except Exception as error:  # recorded and asserted below
                outcome = (None, repr(error).encode())
            with lock:
                results.append(outcome)

    def wait_for_results(predicate, timeout=15):
        def met():
            with lock:
                return predicate(list(results))
        return eventually(met, timeout, message=lambda: "%d results" % len(results))

    threads = [threading.Thread(target=client, args=(index,)) for index in range(clients)]
    for thread in threads:
        thread.start()
    try:
        assert wait_for_results(lambda found: len(found) >= 40)
        # A new version, moved into place whole, with a new modification time.
        before = os.stat(script).st_mtime
        fresh = server.script("versioned.new", VERSIONED.format(version="v2"))
        os.replace(fresh, script)
        os.utime(script, (before + 5, before + 5))
        assert wait_for_results(
            lambda found: sum(body == b"v2 complete" for _, body in found) >= 40)
    finally:
        stop.set()
        for thread in threads:
            thread.join(30)
    assert not any(thread.is_alive() for thread in threads)

    bodies = set(body for _, body in results)
    assert [status for status, _ in results] == [200] * len(results), bodies
    assert bodies == {b"v1 complete", b"v2 complete"}
    assert http_get(server.port, "/versioned", timeout=CLIENT_TIMEOUT) == (200, b"v2 complete")

    pid = the_child(server)
    group = group_of(server, "/versioned")
    assert messages(server, LOADING % (pid, group, script)) == ["info"]
    reloads = messages(server, RELOADING % (pid, group, script))
    # Requests that had looked at the file before it changed may reload once
    # more each; there are never more of them than clients.
    assert 1 <= len(reloads) <= clients + 1
    assert set(reloads) == {"info"}


RELOAD_EVERY_TIME = '''
import uuid

TOKEN = uuid.uuid4().hex


def reload_required(resource):
    record("reload_required", [TOKEN, resource])
    return True


def application(environ, start_response):
    start_response("200 OK", [("Content-Type", "text/plain")])
    return [TOKEN.encode()]
'''


def test_module_asking_for_reload_is_loaded_anew_for_every_request(apache):
    count = 12
    server = apache(threads=THREADS)
    script = server.script("every.wsgi", server.recorder + RELOAD_EVERY_TIME)
    server.write_config("WSGIScriptAlias /every %s" % script)
    server.start()

    results = concurrently(count, lambda index: http_get(server.port, "/every",
                                                         timeout=CLIENT_TIMEOUT))
    assert [result[0] if isinstance(result, tuple) else result for result in results] == [
        200] * count
    tokens = [body.decode() for _, body in results]
    assert len(set(tokens)) == count

    # Every request but the first asked the module it found, and each module
    # was asked once, with the script's file name.
    asked = [r.value for r in records(server, "reload_required")]
    assert len(asked) == count - 1
    assert {resource for _, resource in asked} == {script}
    assert len({token for token, _ in asked}) == count - 1
    assert {token for token, _ in asked} < set(tokens)

    pid = the_child(server)
    group = group_of(server, "/every")
    assert messages(server, LOADING % (pid, group, script)) == ["info"]
    assert messages(server, RELOADING % (pid, group, script)) == ["info"] * (count - 1)

    # One more, alone: asked again and loaded again.
    status, body = http_get(server.port, "/every", timeout=CLIENT_TIMEOUT)
    assert status == 200 and body.decode() not in tokens
    assert len(messages(server, RELOADING % (pid, group, script))) == count


PATH_REPORT = '''
import json
import sys


def application(environ, start_response):
    body = json.dumps({"group": environ["vornel.application_group"], "path": sys.path,
                       "thread": environ["vornel.thread_id"]}).encode()
    start_response("200 OK", [("Content-Type", "application/json")])
    return [body]
'''


def test_new_threads_beside_interpreters_being_set_up_keep_every_path_intact(apache):
    # Each server thread's first request makes its thread record while other
    # threads set up sub-interpreters with a long WSGIPythonPath; both used
    # to allocate from the one process pool, which is not safe for that.
    processes, threads, groups, rounds = 3, 64, 12, 3
    server = apache(mpm="worker", processes=processes, threads=threads)
    directories = []
    for index in range(40):
        directories.append(os.path.join(server.root, "site%02d" % index))
        os.mkdir(directories[-1])
        os.chmod(directories[-1], 0o755)
    script = server.script("path.wsgi", PATH_REPORT)
    server.write_config("\n".join(
        ["WSGIPythonPath %s" % ";".join(directories)]
        + ["WSGIScriptAlias /g%d %s application-group=g%d" % (n, script, n)
           for n in range(groups)]))
    server.start()
    count = processes * threads
    for _ in range(rounds):
        results = concurrently(count, lambda index: http_get(
            server.port, "/g%d" % (index % groups), timeout=CLIENT_TIMEOUT))
        statuses = [result[0] if isinstance(result, tuple) else result for result in results]
        assert statuses == [200] * count
        for index, (_, body) in enumerate(results):
            report = json.loads(body)
            assert report["group"] == "g%d" % (index % groups)
            assert report["path"][:len(directories)] == directories
        server.graceful_restart()
    added = server.entries(r"vornel \(pid=\d+\): Adding '.*' to path\.")
    assert {re.fullmatch(r".*Adding '(.*)' to path\.", e.message)[1] for e in added} == set(
        directories)


FORKING = '''
import json
import os
import signal
import time
import warnings

import pytest


def application(environ, start_response):
    start_response("200 OK", [("Content-Type", "application/json")])
    # Python warns that forking a threaded process may deadlock (shown by
    # default in a debug build); the child here only returns.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        copy = os.fork()
    if copy == 0:
        return [b"from the copy"]
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        pid, status = os.waitpid(copy, os.WNOHANG)
        if pid:
            return [json.dumps({"copy": copy, "exit": os.waitstatus_to_exitcode(status)}).encode()]
        time.sleep(0.02)
    os.kill(copy, signal.SIGKILL)
    os.waitpid(copy, 0)
    return [json.dumps({"copy": copy, "exit": "still running"}).encode()]
'''


@pytest.mark.parametrize("mpm", ["event", "prefork"])
def test_process_forked_by_the_application_ends_when_it_returns(apache, mpm):
    server = apache(mpm=mpm)
    script = server.script("fork.wsgi", FORKING)
    # Only the main interpreter can fork.
    server.write_config("WSGIScriptAlias /fork %s application-group=%%{GLOBAL}" % script)
    server.start()
    child = the_child(server)
    for _ in range(3):
        status, body = http_get(server.port, "/fork", timeout=CLIENT_TIMEOUT)
        assert status == 200
        report = json.loads(body)
        assert report["exit"] == 1
        ended = server.entries(
            text="vornel (pid=%d): Process forked from child %d returned from the WSGI "
                 "application, ending it." % (report["copy"], child))
        assert [(e.level, e.pid) for e in ended] == [("error", report["copy"])]
        server.allow_texts([ended[0].message])
        # The child itself goes on serving.
        assert server.child_pids() == [child]


BUSY = '''
import time


def application(environ, start_response):
    # Pure Python: the GIL goes from thread to thread only at switch points.
    deadline = time.monotonic() + float(environ["QUERY_STRING"])
    total = 0
    while time.monotonic() < deadline:
        total += sum(range(100))
    start_response("200 OK", [("Content-Type", "text/plain")])
    return [b"busy"]
'''


@pytest.mark.parametrize("mpm", ["event", "worker"])
def test_messages_of_threads_outside_python_beside_a_busy_application(apache, mpm):
    # Server threads that log without holding the GIL (a refused script name
    # here) while another thread runs Python must leave that thread's GIL alone.
    server = apache(mpm=mpm, threads=THREADS)
    script = server.script("busy.wsgi", BUSY)
    server.write_config("WSGIScriptAlias /busy %s\nWSGIScriptAlias /gone %s"
                        % (script, os.path.join(os.path.dirname(script), "gone.wsgi")))
    server.start()
    refusal = "Target WSGI script not found or unable to stat: %s" % os.path.join(
        os.path.dirname(script), "gone.wsgi")
    server.allow_texts([refusal])

    def client(index):
        if index < 2:
            return http_get(server.port, "/busy?2", timeout=CLIENT_TIMEOUT)
        time.sleep(0.2)
        return [http_get(server.port, "/gone", timeout=CLIENT_TIMEOUT)[0] for _ in range(30)]

    results = concurrently(8, client)
    assert results[:2] == [(200, b"busy")] * 2
    assert results[2:] == [[404] * 30] * 6
    assert len(server.entries(text=refusal, level="error")) == 180


HELLO = '''
def application(environ, start_response):
    start_response("200 OK", [("Content-Type", "text/plain")])
    return [b"Hello World!\\n"]
'''


@pytest.mark.skipif(MEMORY_CHECKED, reason="a sanitizer's quarantine grows the children")
@pytest.mark.parametrize("names", ["repeated", "fresh"])
@pytest.mark.parametrize("group", ["%{GLOBAL}", "many"])
def test_child_memory_stays_flat_under_keep_alive_requests_on_many_threads(apache, group, names):
    # Each request's environ must leave nothing behind in the malloc arenas
    # of the threads that served it; many header names make many environ keys,
    # and fresh names on every request (a client's choice) more than a child
    # keeps.
    clients = 16
    # Spare workers: the event MPM closes a keep-alive connection whose next
    # request finds none idle.
    server = apache(threads=clients + 8)
    script = server.script("hello.wsgi", HELLO)
    server.write_config("MaxKeepAliveRequests 0\nWSGIScriptAlias /hello %s application-group=%s"
                        % (script, group))
    server.start()
    pid = the_child(server)
    def headers(client_index, request_index):
        if names == "repeated":
            return {"X-Padding-%d" % number: "x" for number in range(60)}
        return {"X-Padding-%d-%d-%d" % (client_index, request_index, number): "x"
                for number in range(60)}

    def client(index, count):
        connection = http.client.HTTPConnection("127.0.0.1", server.port, timeout=CLIENT_TIMEOUT)
        try:
            bodies = set()
            for request_index in range(count):
                connection.request("GET", "/hello", headers=headers(index, request_index))
                response = connection.getresponse()
                bodies.add((response.status, response.read()))
            return bodies
        finally:
            connection.close()

    answered = [{(200, b"Hello World!\n")}] * clients
    assert concurrently(clients, lambda index: client(index, 100)) == answered
    before = resident_kib(pid)
    assert concurrently(clients, lambda index: client(index + clients, 800)) == answered
    assert resident_kib(pid) - before < 1024


SPINNING = '''
import time


def application(environ, start_response):
    # "?seconds" computes in pure Python for that long; no query says which
    # group answered, at once.
    seconds = environ["QUERY_STRING"]
    if seconds:
        deadline = time.monotonic() + float(seconds)
        total = 0
        while time.monotonic() < deadline:
            total += sum(range(100))
    body = b"spun" if seconds else environ["vornel.application_group"].encode()
    start_response("200 OK", [("Content-Type", "text/plain")])
    return [body]
'''

SPIN_SECONDS = 4
SHORT_BOUND = 0.5   # seconds a short request may take beside the computing one


# Before 3.13 Python asks only the threads of a waiter's own interpreter
# to give the GIL up. Before 3.12 a server thread waits as the interpreter
# of the server thread it finds holding the GIL, which covers most waits
# beside a request computing in another interpreter but not all: a waiter
# that finds a short request of its own interpreter still holding the GIL
# waits as that one, and is not heard once the computing thread takes the
# GIL back (seen as a 3 s stall in one run of many). On 3.12, where turning
# from one thread state to another takes the GIL anew, it cannot be done.
OTHER_GROUP = pytest.mark.skipif(sys.version_info[:2] < (3, 13),
                                 reason="a wait is heard only in its own interpreter")


@pytest.mark.parametrize("busy, short, clients", [
    ("/main", "/main", 4),
    ("/one", "/one", 4),
    pytest.param("/one", "/two", 1, marks=OTHER_GROUP),
    pytest.param("/one", "/main", 1, marks=OTHER_GROUP),
    pytest.param("/main", "/one", 1, marks=OTHER_GROUP),
], ids=["main", "sub-interpreter", "other-sub-interpreter", "sub-then-main", "main-then-sub"])
@pytest.mark.parametrize("mpm", ["event", "worker", "prefork"])
def test_short_requests_answer_at_once_beside_one_that_computes(apache, mpm, busy, short,
                                                               clients):
    # The thread computing must give the GIL up at every switch interval to
    # a thread waiting for it, whichever interpreter either runs in. Prefork
    # is the measure: there each request has a process of its own.
    server = apache(mpm=mpm, processes=2 if mpm == "prefork" else 1, threads=8)
    script = server.script("spinning.wsgi", SPINNING)
    server.write_config("\n".join([
        "WSGIScriptAlias /main %s" % script,
        "WSGIScriptAlias /one %s" % script,
        "WSGIScriptAlias /two %s" % script,
        "<Location /main>\nWSGIApplicationGroup %{GLOBAL}\n</Location>"]))
    server.start()
    groups = {"/main": "", "/one": group_of(server, "/one"), "/two": group_of(server, "/two")}
    for path in (busy, short):
        assert http_get(server.port, path) == (200, groups[path].encode())

    spun = []
    spinning = threading.Thread(
        target=lambda: spun.append(http_get(server.port, busy + "?%d" % SPIN_SECONDS,
                                            timeout=CLIENT_TIMEOUT)))
    spinning.start()
    time.sleep(0.5)

    def client(index):
        latencies = []
        for _ in range(10):
            began = time.monotonic()
            assert http_get(server.port, short, timeout=CLIENT_TIMEOUT) == (
                200, groups[short].encode())
            latencies.append(time.monotonic() - began)
            time.sleep(0.1)
        return latencies

    # With several clients at once the GIL also goes from one short request
    # to another while the computing one waits.
    results = concurrently(clients, client)
    still_spinning = spinning.is_alive()
    spinning.join(CLIENT_TIMEOUT)
    latencies = [latency for result in results for latency in result]
    assert max(latencies) < SHORT_BOUND, ["%.3f" % latency for latency in latencies]
    assert still_spinning, "the short requests did not run beside the computing one"
    assert spun == [(200, b"spun")]


SLEEPING = '''
import time


def application(environ, start_response):
    # "?seconds" waits in Python for that long, with the GIL given up.
    seconds = environ["QUERY_STRING"]
    if seconds:
        time.sleep(float(seconds))
    start_response("200 OK", [("Content-Type", "text/plain")])
    return [b"slept" if seconds else b"at once"]
'''


@pytest.mark.parametrize("group", ["%{GLOBAL}", "sleepers"])
@pytest.mark.parametrize("mpm", ["event", "worker"])
def test_short_requests_answer_at_once_beside_one_that_waits_in_python(apache, mpm, group):
    # A request waiting in Python gives the GIL up but not its turn at it:
    # the others must still be let through while it waits.
    server = apache(mpm=mpm, processes=1, threads=8)
    script = server.script("sleeping.wsgi", SLEEPING)
    server.write_config("WSGIScriptAlias /sleep %s application-group=%s" % (script, group))
    server.start()
    assert http_get(server.port, "/sleep") == (200, b"at once")

    slept = []
    sleeping = threading.Thread(
        target=lambda: slept.append(http_get(server.port, "/sleep?%d" % SPIN_SECONDS,
                                             timeout=CLIENT_TIMEOUT)))
    sleeping.start()
    time.sleep(0.5)

    def client(index):
        latencies = []
        for _ in range(10):
            began = time.monotonic()
            assert http_get(server.port, "/sleep", timeout=CLIENT_TIMEOUT) == (200, b"at once")
            latencies.append(time.monotonic() - began)
        return latencies

    results = concurrently(4, client)
    still_sleeping = sleeping.is_alive()
    sleeping.join(CLIENT_TIMEOUT)
    latencies = [latency for result in results for latency in result]
    assert max(latencies) < SHORT_BOUND, ["%.3f" % latency for latency in latencies]
    assert still_sleeping, "the short requests did not run beside the waiting one"
    assert slept == [(200, b"slept")]




SLEEPERS = 64
SLEEPS = 30           # requests each client sends one after another
SLEEPERS_BOUND = 2.5  # seconds for all of them; one client's 30 sleeps of 20 ms take 0.6


@pytest.mark.parametrize("group", ["%{GLOBAL}", "sleepers"])
@pytest.mark.parametrize("mpm", ["event", "worker"])
def test_requests_waiting_in_python_on_every_thread_wait_side_by_side(apache, mpm, group):
    # Each request gives the GIL up while it sleeps: with a request on every
    # server thread the sleeps overlap, and the whole run takes little more
    # than one client's sleeps in a row, not one sleep per request.
    server = apache(mpm=mpm, processes=1, threads=SLEEPERS)
    # A client's next connection can come while its last one is still closed.
    server.allow(r"AH00(?:286|484): server reached MaxRequestWorkers setting.*")
    script = server.script("sleeping.wsgi", SLEEPING)
    server.write_config("WSGIScriptAlias /sleep %s application-group=%s" % (script, group))
    server.start()
    assert http_get(server.port, "/sleep") == (200, b"at once")

    def client(index):
        return [http_get(server.port, "/sleep?0.02", timeout=CLIENT_TIMEOUT)
                for _ in range(SLEEPS)]

    began = time.monotonic()
    results = concurrently(SLEEPERS, client)
    took = time.monotonic() - began
    assert results == [[(200, b"slept")] * SLEEPS] * SLEEPERS
    assert took < SLEEPERS_BOUND, "%d requests took %.2f s" % (SLEEPERS * SLEEPS, took)

# -- hand-overs of the GIL per request ----------------------------------------

GIL_TAKINGS_APP = """
def application(environ, start_response):
    case = environ["PATH_INFO"][1:]
    write = start_response("200 OK", [("Content-Type", "text/plain")])
    if case == "error-line":
        environ["wsgi.errors"].write("a line\\n")
    elif case == "read":
        environ["wsgi.input"].read()
    elif case == "write":
        write(b"written;")
    elif case == "blocks":
        return iter([b"x" * 65536, b"y" * 65536])
    return [b"hello"]
"""

# Each server call made with the GIL released (a log entry, a read, a pass
# down the filters) costs the request one more taking of the GIL; a small
# body is copied into the server's buffer without one.
GIL_TAKINGS = [
    pytest.param("hello", "GET", 1, id="hello"),
    pytest.param("error-line", "GET", 2, id="error-line"),
    pytest.param("read", "POST", 2, id="read-body"),
    pytest.param("write", "GET", 2, id="write-call"),
    pytest.param("blocks", "GET", 3, id="two-large-blocks"),
]


@pytest.mark.parametrize("mpm, group", [("event", "%{GLOBAL}"), ("event", "alpha"),
                                        ("prefork", "%{GLOBAL}")])
@pytest.mark.parametrize("case, method, takings", GIL_TAKINGS)
def test_verbose_debugging_logs_how_often_a_request_took_the_gil(apache, mpm, group, case,
                                                                 method, takings):
    server = apache(mpm=mpm, log_level="warn vornel:debug")
    script = server.script("takings.wsgi", GIL_TAKINGS_APP)
    server.write_config("WSGIVerboseDebugging On\n"
                        "WSGIScriptAlias /takings %s application-group=%s" % (script, group))
    server.allow_texts(["a line"])
    server.start()
    text = r"vornel \(pid=\d+\): The request took the GIL (\d+) time\(s\)\."
    # The first request loads the script; the next ones are what a request costs.
    for _ in range(3):
        conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=CLIENT_TIMEOUT)
        conn.request(method, "/takings/" + case, body=b"b" * 100 if method == "POST" else None)
        response = conn.getresponse()
        assert response.status == 200
        response.read()
        conn.close()
    entries = server.wait_for(text, count=3, level="debug")
    assert [int(re.fullmatch(text, e.message)[1]) for e in entries[1:]] == [takings] * 2
