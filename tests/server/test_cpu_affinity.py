"""WSGIChildCPUAffinity: each child, every thread of it, runs on one of the
CPUs the server was started on, the child in scoreboard slot N on the N-th;
without the directive children keep every CPU of the server's."""

import http.client
import json
import os
import re
import signal
import subprocess
import threading
import time

import pytest

from httpd import (eventually, established_connections, free_port, http_get, make_certificate,
                   tls_virtual_host)

BOUND = r"vornel \(pid=(\d+)\): The child in scoreboard slot (\d+) runs on CPU (\d+)\."

APP = '''\
import http.client
import json
import os
import re
import signal
import subprocess
import threading
import time


def application(environ, start_response):
    time.sleep(0.2)
    started = {}
    thread = threading.Thread(target=lambda: started.update(cpus=sorted(os.sched_getaffinity(0))))
    thread.start()
    thread.join()
    body = json.dumps({"pid": os.getpid(), "cpus": sorted(os.sched_getaffinity(0)),
                       "started": started["cpus"]}).encode()
    start_response("200 OK", [("Content-Type", "application/json")])
    return [body]
'''


@pytest.fixture
def server_cpus():
    """Up to three of the CPUs this process may use; the servers started
    meanwhile inherit them as theirs."""
    allowed = sorted(os.sched_getaffinity(0))
    if len(allowed) < 2:
        pytest.skip("one CPU: a bound child and a free one look alike")
    chosen = allowed[-3:]
    os.sched_setaffinity(0, chosen)
    yield chosen
    os.sched_setaffinity(0, allowed)


def answers_of_every_child(server, count):
    """{pid: answer} once every child has answered; concurrent requests, so
    that busy children leave connections to the others."""
    answers = {}
    lock = threading.Lock()

    def ask():
        status, body = http_get(server.port, "/")
        assert status == 200
        answer = json.loads(body)
        with lock:
            answers[answer["pid"]] = answer

    deadline = time.monotonic() + 20
    while len(answers) < count and time.monotonic() < deadline:
        threads = [threading.Thread(target=ask) for _ in range(3 * count)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    assert len(answers) == count, "children answering: %s" % sorted(answers)
    return answers


def bindings(server):
    """(pid, slot, cpu) of each child's binding line so far."""
    return [tuple(int(x) for x in re.fullmatch(BOUND, entry.message).groups())
            for entry in server.entries(BOUND, level="info")]


def thread_cpus(pid):
    """The CPUs of each live thread of process `pid`."""
    found = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            found[int(tid)] = sorted(os.sched_getaffinity(int(tid)))
        except ProcessLookupError:
            pass
    return found


def serve(apache, mpm, count, directives=""):
    server = apache(mpm=mpm, processes=count, threads=4)
    script = server.script("cpus.wsgi", APP)
    server.write_config("WSGIScriptAlias / %s\n%s" % (script, directives))
    server.start()
    return server


@pytest.mark.parametrize("mpm", ["event", "worker", "prefork"])
def test_each_child_runs_on_the_cpu_of_its_slot(apache, server_cpus, mpm):
    count = len(server_cpus)
    server = serve(apache, mpm, count, "WSGIChildCPUAffinity On")
    answers = answers_of_every_child(server, count)
    server.wait_for(BOUND, count=count, level="info")
    slots = {slot: (pid, cpu) for pid, slot, cpu in bindings(server)}
    # Children started together fill the slots from 0, each on its own CPU.
    assert sorted(slots) == list(range(count))
    assert [cpu for _, cpu in (slots[s] for s in range(count))] == server_cpus
    for pid, cpu in slots.values():
        assert answers[pid]["cpus"] == [cpu]
        assert answers[pid]["started"] == [cpu], "a thread started in a request"
        # The server's own threads too: listener, workers, the ones started
        # before the first connection.
        assert set(map(tuple, thread_cpus(pid).values())) == {(cpu,)}


def test_children_keep_every_cpu_without_the_directive(apache, server_cpus):
    count = len(server_cpus)
    server = serve(apache, "event", count)
    answers = answers_of_every_child(server, count)
    for pid, answer in answers.items():
        assert answer["cpus"] == server_cpus
        assert answer["started"] == server_cpus
        assert set(map(tuple, thread_cpus(pid).values())) == {tuple(server_cpus)}
    assert server.entries(BOUND) == []


HOLDING_APP = '''\
import os
import time

MARKER = "MARKER_PATH"


def application(environ, start_response):
    # /hold/PID keeps that child's request for a while; any other child
    # turns it away, so that the client tries again.
    path = environ["PATH_INFO"]
    wanted = int(path[len("/hold/"):]) if path.startswith("/hold/") else None
    if wanted and wanted != os.getpid():
        start_response("409 Conflict", [("Content-Type", "text/plain")])
        return [b"not this child"]
    if wanted:
        open(MARKER, "w").close()
        time.sleep(8)
    start_response("200 OK", [("Content-Type", "text/plain")])
    return [b"%d" % os.getpid()]
'''


def test_a_child_given_a_slot_past_a_leaving_one_takes_the_free_cpu(apache, server_cpus):
    # Two children on two CPUs, slots 0 and 1. The child in slot 1 keeps a
    # request through a graceful restart, so the new children get slots 0
    # and 2, and slot 2's own CPU is slot 0's: one of them must take the
    # CPU the leaving child runs on, and the leaving child must not count.
    cpus = server_cpus[:2]
    os.sched_setaffinity(0, cpus)
    server = apache(mpm="event", processes=2, threads=4)
    # Where the server's user may write.
    shared = os.path.join(server.root, "shared")
    os.mkdir(shared)
    os.chmod(shared, 0o777)
    marker = os.path.join(shared, "held")
    script = server.script("hold.wsgi", HOLDING_APP.replace("MARKER_PATH", marker))
    server.write_config("ServerLimit 3\nMaxRequestWorkers 12\nMinSpareThreads 8\n"
                        "MaxSpareThreads 12\n"
                        "WSGIChildCPUAffinity On\nWSGIScriptAlias / %s" % script)
    server.start()
    first = {}
    deadline = time.monotonic() + 20
    while len(first) < 2 and time.monotonic() < deadline:
        threads = [threading.Thread(target=http_get, args=(server.port, "/")) for _ in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        first = {slot: (pid, cpu) for pid, slot, cpu in bindings(server)}
    assert {slot: cpu for slot, (_, cpu) in first.items()} == {0: cpus[0], 1: cpus[1]}
    leaving = first[1][0]

    held = []

    def hold():
        while time.monotonic() < deadline:
            status, body = http_get(server.port, "/hold/%d" % leaving)
            if status == 200:
                held.append(int(body))
                return

    holder = threading.Thread(target=hold)
    holder.start()
    eventually(lambda: os.path.exists(marker), message="the child in slot 1 took the held request")
    server.graceful_restart()

    def new_children_bound():
        # A child binds itself at its first connection.
        for _ in range(4):
            http_get(server.port, "/")
        return len(bindings(server)) >= 4

    eventually(new_children_bound, message="both new children had a connection")
    assert holder.is_alive(), "the child in slot 1 left before the new ones were bound"
    new = {slot: cpu for _, slot, cpu in bindings(server)[2:]}
    holder.join()
    assert held == [leaving]
    assert sorted(new) == [0, 2]
    assert sorted(new.values()) == cpus


SPREAD = (r"vornel \(pid=(\d+)\): The child in scoreboard slot (\d+) holds (\d+) of the (\d+) "
          r"connections of 2 children: this one closes after its response\.")

PID_APP = '''\
import os


def application(environ, start_response):
    body = b"%d" % os.getpid()
    start_response("200 OK", [("Content-Type", "text/plain"),
                              ("Content-Length", str(len(body)))])
    return [body]
'''


def stop_child(pid):
    """Stops child `pid`, and returns once every thread of it has stopped:
    none of them is left waiting for a connection."""
    os.kill(pid, signal.SIGSTOP)

    def stopped():
        for tid in os.listdir("/proc/%d/task" % pid):
            try:
                with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                    if f.read().rsplit(")", 1)[1].split()[0] not in "tT":
                        return False
            except FileNotFoundError:
                pass
        return True

    eventually(stopped, message="the child stopped")


def open_connections(port, count, child):
    """`count` connections, once `child` (the only one accepting) holds them
    all. No request yet: the child counts them from the first on."""
    connections = [http.client.HTTPConnection("127.0.0.1", port, timeout=10)
                   for _ in range(count)]
    for connection in connections:
        connection.connect()
    eventually(lambda: established_connections(port, [child]).get(child) == count,
               message="the child accepted the connections")
    return connections


def ask_on(connection):
    """(pid of the child that answered, whether it closes the connection)."""
    connection.request("GET", "/")
    response = connection.getresponse()
    body = response.read()
    assert response.status == 200
    return int(body), response.getheader("Connection", "").lower() == "close"


@pytest.mark.parametrize("bound", [True, False], ids=["bound", "unbound"])
def test_connections_gathered_on_one_child_spread_to_the_other(apache, server_cpus, bound):
    # Six kept-alive connections, all accepted by one child while the other
    # is stopped, before any request. Bound, a child uses one CPU at most:
    # the crowded one closes connections after their responses until it
    # holds no more than its share (3 of 6), and the clients' new
    # connections go to the other child. Unbound, no connection is closed.
    cpus = server_cpus[:2]
    os.sched_setaffinity(0, cpus)
    server = apache(mpm="event", processes=2, threads=8, log_level="info vornel:debug")
    script = server.script("pid.wsgi", PID_APP)
    # Only the module closes connections here; connections are accepted
    # before their first request.
    server.write_config("MaxKeepAliveRequests 0\nAcceptFilter http none\n%s"
                        "WSGIScriptAlias / %s"
                        % ("WSGIChildCPUAffinity On\n" if bound else "", script))
    server.start()
    # The crowded child takes its first connections in the burst, if the
    # start-up check went to the other: those that come while the first
    # binds the child count too.
    first_bound = {pid for pid, _, _ in bindings(server)}
    crowded, other = sorted(server.child_pids(), key=lambda pid: pid in first_bound)
    try:
        stop_child(other)
        connections = open_connections(server.port, 6, crowded)
    finally:
        os.kill(other, signal.SIGCONT)
    holder = [crowded] * 6
    closes = []

    def spread():
        return holder.count(crowded) == holder.count(other)

    # A request on each connection in turn, a pause after each round.
    deadline = time.monotonic() + (10 if bound else 2)
    while not spread() and time.monotonic() < deadline:
        for i, connection in enumerate(connections):
            pid, closing = ask_on(connection)
            assert pid == holder[i]
            if closing:
                closes.append(holder.count(pid))
                connection.close()
                holder[i] = ask_on(connection)[0]
                if spread():
                    break
        time.sleep(0.06)
    for connection in connections:
        connection.close()
    if not bound:
        assert closes == []
        assert holder == [crowded] * 6
        assert server.entries(SPREAD) == []
        return
    # Only a child holding more than three of the six closed one.
    assert closes and all(held > 3 for held in closes), closes
    assert holder.count(crowded) == holder.count(other) == 3, holder
    logged = [tuple(int(x) for x in re.fullmatch(SPREAD, e.message).groups())
              for e in server.entries(SPREAD, level="debug")]
    assert len(logged) == len(closes)
    # The child's own figures may lag the client's by a connection it has
    # yet to start on, or one it is still finishing with.
    assert all(pid == crowded and 2 * held > total for pid, _, held, total in logged), logged


def test_http2_streams_keep_their_connection_on_a_crowded_child(apache, server_cpus):
    # Three kept-alive HTTP/1.1 connections and one HTTP/2 connection over
    # TLS, all on one of two bound children: that child holds more than its
    # share, yet the HTTP/2 connection carries all its streams to the end;
    # the next HTTP/1.1 request is the one closed.
    cpus = server_cpus[:2]
    os.sched_setaffinity(0, cpus)
    server = apache(mpm="event", processes=2, threads=8, log_level="info vornel:debug",
                    modules=("socache_shmcb", "ssl", "http2"))
    cert, key = make_certificate(server.root)
    script = server.script("pid.wsgi", PID_APP)
    tls_port = free_port()
    server.write_config("MaxKeepAliveRequests 0\nAcceptFilter http none\n"
                        "WSGIChildCPUAffinity On\nWSGIScriptAlias / %s\n" % script
                        + tls_virtual_host(server, tls_port, cert, key))
    server.start()
    crowded, other = server.child_pids()
    try:
        stop_child(other)
        connections = open_connections(server.port, 3, crowded)
        # Ten streams, 100 ms apart: each comes after the child's last look
        # at its share.
        url = "https://127.0.0.1:%d/" % tls_port
        result = subprocess.run(
            ["curl", "-sS", "--http2", "--cacert", cert, "--rate", "10/s", "--max-time", "30",
             "-w", r" %{http_version} %{num_connects} %{http_code}\n"] + [url] * 10,
            capture_output=True, text=True, check=True, timeout=60)
        time.sleep(0.06)
        after = ask_on(connections[0])
    finally:
        os.kill(other, signal.SIGCONT)
    for connection in connections:
        connection.close()
    assert result.stdout.splitlines() == ["%d 2 %d 200" % (crowded, 1 if i == 0 else 0)
                                          for i in range(10)]
    assert after == (crowded, True)
    logged = [tuple(int(x) for x in re.fullmatch(SPREAD, e.message).groups())
              for e in server.entries(SPREAD, level="debug")]
    # The one close, once curl had gone: 3 of 3.
    assert [(pid, held, total) for pid, _, held, total in logged] == [(crowded, 3, 3)]
