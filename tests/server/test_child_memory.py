"""WSGIMaxChildMemory: a child whose resident memory passes the limit stops
taking connections, finishes its request and exits, and a fresh child takes
its place, with no request failed or cut; refused where the processing model
gives a child no way to leave gracefully, and for sizes it cannot take."""

import http.client
import re
import threading

import pytest

from httpd import eventually, http_get

MIB = 1024 * 1024
LIMIT = 64 * MIB

LEAKING_APP = '''\
import os

kept = []


def status_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field):
                return int(line.split()[1])


def application(environ, start_response):
    before = status_kib("VmRSS:")
    if environ["PATH_INFO"] == "/leak":
        block = bytearray(1 << 20)
        for i in range(0, len(block), 4096):
            block[i] = 1
        kept.append(block)
    body = b"%d" % len(kept)
    start_response("200 OK", [("Content-Type", "text/plain"),
                              ("Content-Length", str(len(body))),
                              ("X-Pid", str(os.getpid())),
                              ("X-Resident-Before", str(before * 1024)),
                              ("X-Peak", str(status_kib("VmHWM:") * 1024))])
    return [body]
'''

RETIRED = (r"vornel \(pid=(\d+)\): Resident memory (\d+\.\d) MiB is above WSGIMaxChildMemory "
           r"64M; the child stops taking connections and exits when its request in "
           r"progress is done\.")


def serve(apache, limit="64M", extra="", **options):
    options.setdefault("mpm", "prefork")
    server = apache(**options)
    script = server.script("leak.wsgi", LEAKING_APP)
    server.write_config("WSGIMaxChildMemory %s\nWSGIScriptAlias / %s\n%s" % (limit, script, extra))
    return server


def load(port, total, clients):
    """Sends `total` requests for /leak from `clients` threads, each over a
    keep-alive connection of its own (http.client opens a new one when a
    response closes it). Returns (answers, failures): answers as (pid,
    resident before, peak, Connection header), failures as texts."""
    answers, failures = [], []
    lock = threading.Lock()
    left = [total]

    def client():
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        try:
            while True:
                with lock:
                    if not left[0]:
                        return
                    left[0] -= 1
                try:
                    conn.request("GET", "/leak")
                    response = conn.getresponse()
                    body = response.read()
                except (OSError, http.client.HTTPException) as error:
                    with lock:
                        failures.append(repr(error))
                    conn.close()
                    continue
                with lock:
                    if response.status != 200 or not body.isdigit():
                        failures.append("%d %r" % (response.status, body))
                    else:
                        answers.append((int(response.getheader("X-Pid")),
                                        int(response.getheader("X-Resident-Before")),
                                        int(response.getheader("X-Peak")),
                                        response.getheader("Connection")))
        finally:
            conn.close()

    threads = [threading.Thread(target=client) for _ in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return answers, failures


def test_children_above_the_limit_retire_without_a_failed_request(apache):
    # Spare children ready for the ones that leave (the harness keeps one),
    # and none reaped as idle by Apache itself, which would close its
    # connections as a retiring child does.
    server = serve(apache, extra="MinSpareServers 8\nMaxSpareServers 16\n", processes=12)
    server.start()
    server.allow(RETIRED)

    answers, failures = load(server.port, 5000, 8)
    assert failures == []
    assert len(answers) == 5000

    by_pid = {}
    for pid, before, peak, connection in answers:
        by_pid.setdefault(pid, []).append((before, peak, connection))
    lines = server.entries(RETIRED, level="warn")
    retired = [int(re.fullmatch(RETIRED, e.message).group(1)) for e in lines]
    # Once per child, each the child that logged it.
    assert all(e.pid == int(re.fullmatch(RETIRED, e.message).group(1)) for e in lines)
    assert len(retired) == len(set(retired))
    # 5,000 MiB leaked: every child retires within about 64 of them.
    assert len(retired) >= 5000 // 64 - len(server.child_pids())
    assert set(retired) <= set(by_pid)
    for e in lines:
        # Rounded up to a tenth of a MiB.
        size = float(re.fullmatch(RETIRED, e.message).group(2)) * MIB
        assert LIMIT < size <= max(peak for _, peak, _ in by_pid[e.pid]) + MIB / 10
    # A retiring child exits once its last response is out: a moment later
    # under a sanitizer than the load's end.
    def live_children():
        pids = set(server.child_pids())
        return pids if not pids & set(retired) else None

    live = eventually(live_children, message=lambda: "retired children still running: %s"
                      % sorted(set(server.child_pids()) & set(retired)))
    for pid, served in by_pid.items():
        peak = max(p for _, p, _ in served)
        closing = [i for i, (_, _, c) in enumerate(served) if c == "close"]
        if pid in retired:
            # The request that found the child above the limit was its last,
            # and told the client so; the child is gone.
            assert closing == [len(served) - 1], (pid, served)
            assert pid not in live
        else:
            assert closing == [] and pid in live, (pid, served)
        # One request in flight (1 MiB) after a reading at most one request
        # (1 MiB) old, and a margin for the interpreter's own allocations. A
        # child born above the limit serves one request only.
        born_above = served[0][0] > LIMIT
        assert peak < LIMIT + 4 * MIB or (born_above and len(served) == 1), (pid, served)

    assert http_get(server.port, "/")[0] == 200


def kept_alive_pids(port, path, count):
    """Pids of the children that answered `count` requests for `path` on one
    connection, each answer 200 and none closing the connection."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    pids = set()
    for _ in range(count):
        conn.request("GET", path)
        response = conn.getresponse()
        response.read()
        assert response.status == 200 and response.getheader("Connection") != "close"
        pids.add(int(response.getheader("X-Pid")))
    conn.close()
    return pids


def test_a_child_below_the_limit_never_retires(apache):
    server = serve(apache, limit="1G", processes=1)
    server.start()
    pids = kept_alive_pids(server.port, "/leak", 100)
    assert len(pids) == 1 and pids <= set(server.child_pids())
    assert server.entries(r".*WSGIMaxChildMemory.*") == []


SIZE_ERROR = ("WSGIMaxChildMemory takes a size above 0 in bytes, or with K, M or G for KiB, "
              "MiB or GiB: not '%s'")


@pytest.mark.parametrize("value", ["0", "0M", "abc", "10X", "-1", "1.5M", "64MB", "M",
                                   "99999999999G", "9223372036854775808"])
def test_sizes_it_cannot_take_are_refused(apache, value):
    server = apache("WSGIMaxChildMemory %s" % value, mpm="prefork")
    line, message = server.config_error()
    assert message == SIZE_ERROR % value
    assert line == server.line_of("WSGIMaxChildMemory")


# The server's own wording for the sections differs between releases.
@pytest.mark.parametrize("section, expected", [
    ("<VirtualHost *:80>\n%s\n</VirtualHost>",
     r"WSGIMaxChildMemory cannot occur within <VirtualHost> section"),
    ("<Directory />\n%s\n</Directory>",
     r"WSGIMaxChildMemory not allowed (here|in <Directory> context)"),
    ("<Location /x>\n%s\n</Location>",
     r"WSGIMaxChildMemory not allowed (here|in <Location> context)"),
])
def test_the_limit_is_server_wide_only(apache, section, expected):
    server = apache(section % "WSGIMaxChildMemory 64M", mpm="prefork")
    line, message = server.config_error()
    assert re.fullmatch(expected, message), message
    assert line == server.line_of("WSGIMaxChildMemory")


@pytest.mark.parametrize("value", ["64M", "64m", "1G", "512k", "1048576"])
def test_sizes_accepted(apache, value):
    status, output = apache("WSGIMaxChildMemory %s" % value, mpm="prefork").check_config()
    assert status == 0, output


@pytest.mark.parametrize("mpm", ["event", "worker"])
def test_refused_where_a_child_cannot_leave_by_itself(apache, mpm):
    server = apache("WSGIMaxChildMemory 64M", mpm=mpm)
    expected = ("WSGIMaxChildMemory on line %d of %s needs the prefork MPM: the %s MPM gives "
                "a module no way to end one child gracefully."
                % (server.line_of("WSGIMaxChildMemory"), server.conf_path, mpm))
    status, output = server.check_config()
    assert status != 0
    assert re.search(r"^vornel \(pid=\d+\): %s$" % re.escape(expected), output, re.M), output
    assert server.start(expect_failure=True) != 0
    assert re.search(r"vornel \(pid=\d+\): %s" % re.escape(expected), server.startup_output())


HANDLER_TAKER = '''\
import os
import signal

signal.signal(signal.SIGUSR1, lambda number, frame: None)


def application(environ, start_response):
    start_response("200 OK", [("X-Pid", str(os.getpid())), ("Content-Length", "0")])
    return [b""]
'''


def test_a_child_whose_signal_handler_was_taken_goes_on_serving(apache):
    # The application's handler, set as the child starts, would not stop the
    # child: it is not used, and the child says so once.
    server = apache(mpm="prefork", processes=1)
    script = server.script("taker.wsgi", HANDLER_TAKER)
    server.write_config("WSGIMaxChildMemory 1M\nWSGIRestrictSignal Off\n"
                        "WSGIApplicationGroup %%{GLOBAL}\n"
                        "WSGIImportScript %s application-group=%%{GLOBAL}\n"
                        "WSGIScriptAlias / %s\n" % (script, script))
    server.start()
    pids = kept_alive_pids(server.port, "/", 3)
    pid, = pids
    message = (r"vornel \(pid=%d\): Resident memory \d+\.\d MiB is above WSGIMaxChildMemory 1M, "
               r"but the child no longer has the server's handler for SIGUSR1: it goes on "
               r"serving\." % pid)
    assert len(server.entries(message, level="error")) == 1
    assert server.entries(RETIRED) == []
    server.allow(message)
    # A graceful stop would wait for the child, which ignores it now.
    server.stop(graceful=False)
