"""The metrics of the vornel module: process_metrics() of the calling child,
server_metrics() as a copy of the server's shared scoreboard, and
request_metrics() with its samples of request times, capacity and throughput."""

import collections
import json
import os
import threading

import pytest

from httpd import eventually, http_get, records

METRICS_APP = """
import json, time, vornel

def application(environ, start_response):
    name = environ["PATH_INFO"].strip("/")
    if name == "slow":
        time.sleep(float(environ["QUERY_STRING"]))
        body = b"slow"
    elif name == "sleep":
        time.sleep(0.03)
        body = b'"slept"'
    else:
        body = json.dumps(getattr(vornel, name)()).encode()
    start_response("200 OK", [("Content-Type", "application/json")])
    return [body]
"""

MIB = 1024 * 1024


def app_server(apache, name, app, mount, directives="", **options):
    """A started server with `app`, in the script `name`, mounted at `mount`."""
    server = apache(**options)
    script = server.script(name, app)
    server.write_config("WSGIScriptAlias %s %s\n%s" % (mount, script, directives))
    server.start()
    return server


def metrics_server(apache, directives="", **options):
    return app_server(apache, "metrics.wsgi", METRICS_APP, "/m", directives, **options)


def call(server, name):
    status, body = http_get(server.port, "/m/" + name, headers={"Connection": "close"})
    assert status == 200, body
    return json.loads(body)


def workers(scoreboard):
    return [w for p in scoreboard["processes"] for w in p["workers"]]


def test_process_metrics_give_real_memory_cpu_and_thread_counts(apache):
    server = metrics_server(apache, threads=5)
    for _ in range(3):
        call(server, "sleep")
    m = call(server, "process_metrics")
    assert list(m) == ["pid", "request_busy_time", "request_count", "memory_max_rss",
                       "memory_rss", "cpu_user_time", "cpu_system_time", "restart_time",
                       "current_time", "running_time", "request_threads", "active_requests",
                       "threads"]
    assert m["pid"] in server.child_pids()
    assert m["request_count"] == 3
    assert m["active_requests"] == 1                 # this request
    assert 0.09 <= m["request_busy_time"] < 5        # three 30 ms requests and this one
    # Resident sizes in bytes, not pages or KiB: an embedded Python takes megabytes.
    assert 4 * MIB < m["memory_rss"] <= m["memory_max_rss"] < 4096 * MIB
    assert m["cpu_user_time"] > 0.0 and m["cpu_system_time"] >= 0.0
    assert m["restart_time"] <= m["current_time"]
    assert m["running_time"] == int(m["current_time"] - m["restart_time"])
    assert sum(t["request_count"] for t in m["threads"]) == 4
    assert len(m["threads"]) == m["request_threads"] >= 1
    assert all(t["thread_id"] >= 1 for t in m["threads"])


@pytest.mark.parametrize("mpm", ["event", "prefork"])
def test_server_metrics_copy_the_scoreboard_of_every_child(apache, mpm):
    server = metrics_server(apache, "ExtendedStatus On", mpm=mpm, processes=2, threads=4)
    slow = threading.Thread(target=http_get, args=(server.port, "/m/slow?3"),
                            kwargs={"timeout": 20})
    slow.start()
    try:
        def busy_in_slow():
            m = call(server, "server_metrics")
            found = [w for w in workers(m) if w["request"] == "GET /m/slow?3 HTTP/1.1"]
            return (m, found[0]) if found else None

        m, worker = eventually(busy_in_slow, timeout=10)
    finally:
        slow.join()
    assert list(m) == ["server_limit", "thread_limit", "running_generation", "restart_time",
                       "current_time", "running_time", "processes"]
    assert worker["status"] == "W"
    assert worker["client"] == "127.0.0.1"
    assert worker["vhost"].startswith("127.0.0.1")
    assert worker["access_count"] >= 0 and worker["start_time"] <= m["current_time"]
    assert len(m["processes"]) == m["server_limit"]
    assert all(len(p["workers"]) == m["thread_limit"] for p in m["processes"])
    if mpm == "event":
        assert (m["server_limit"], m["thread_limit"]) == (2, 4)
    else:
        assert m["thread_limit"] == 1
    live = {p["pid"] for p in m["processes"] if p["pid"] and not p["quiescing"]}
    assert live <= set(server.child_pids()) and len(live) >= (2 if mpm == "event" else 1)
    letters = {w["status"] for w in workers(m)}
    assert letters <= set("._SRWKLDCGI")
    never_used = [w for p in m["processes"] if not p["pid"] for w in p["workers"]]
    assert all(w["status"] == "." and w["access_count"] == 0 and w["client"] == ""
               for w in never_used)
    # The slow request was counted once it ended.
    after = call(server, "server_metrics")
    assert sum(w["access_count"] for w in workers(after)) >= 3


def test_server_metrics_agree_with_mod_status(apache):
    server = metrics_server(apache, modules=("status",), processes=2, threads=4)
    server.write_config("WSGIScriptAlias /m %s\n<Location /server-status>\n"
                        "SetHandler server-status\n</Location>\n"
                        % os.path.join(server.root, "scripts", "metrics.wsgi"))
    server.stop()
    server.start()

    def same_states():
        ours = "".join(w["status"] for w in workers(call(server, "server_metrics")))
        _, text = http_get(server.port, "/server-status?auto", headers={"Connection": "close"})
        theirs = [line.split(": ", 1)[1] for line in text.decode().splitlines()
                  if line.startswith("Scoreboard: ")][0]
        # Each sees its own request as the one worker writing.
        seen.append((ours, theirs))
        return len(ours) == len(theirs) and collections.Counter(ours) == collections.Counter(theirs)

    seen = []
    eventually(same_states, timeout=10, message=lambda: repr(seen[-3:]))


def test_server_metrics_off_gives_none_and_process_metrics_still_work(apache):
    server = metrics_server(apache, "WSGIServerMetrics Off")
    assert call(server, "server_metrics") is None
    assert call(server, "process_metrics")["pid"] in server.child_pids()


SITE_APP = """
import json, threading, time, vornel
%s
def application(environ, start_response):
    name = environ["PATH_INFO"].strip("/")
    if name == "hold":
        record("held", environ["HTTP_HOST"])
        time.sleep(4)
        body = b"held"
    elif name == "in_thread":
        seen = []
        thread = threading.Thread(target=lambda: seen.append(vornel.server_metrics()))
        thread.start()
        thread.join()
        body = json.dumps(seen[0]).encode()
    else:
        body = json.dumps(vornel.server_metrics()).encode()
    start_response("200 OK", [("Content-Type", "application/json")])
    return [body]
"""

TWO_SITES = """
ExtendedStatus On
<VirtualHost 127.0.0.1:{port}>
ServerName {a}
WSGIScriptAlias /m {script}
</VirtualHost>
<VirtualHost 127.0.0.1:{port}>
ServerName {b}
{alias}
WSGIScriptAlias /m {script}
</VirtualHost>
{scope}
"""

SECRET_LINE = "GET /m/hold?token=s3cret HTTP/1.1"
LONG_A = "shop.customer-0001.hosting.example.com"
LONG_B = "shop.customer-0001.hosting.example.net"


def request_fields(worker):
    return worker["request"], worker["client"], worker["vhost"]


# Site A's name, site B's name and the name B is reached by, the scope
# directive, whether A sees B's request and whether each site sees its own.
# Where two sites would leave the same host text in the scoreboard (a name
# they share, or names the field cuts to the same text), neither sees any.
@pytest.mark.parametrize("a, b, b_host, scope, foreign_shown, own_shown, mpm", [
    ("site-a.test", "site-b.test", "site-b.test", "", False, True, "event"),
    ("site-a.test", "site-b.test", "site-b.test", "", False, True, "prefork"),
    ("site-a.test", "site-b.test", "site-b.test", "WSGIServerMetricsScope VirtualHost",
     False, True, "event"),
    ("site-a.test", "site-b.test", "site-b.test", "WSGIServerMetricsScope Server",
     True, True, "event"),
    ("site-a.test", "site-a.test", "site-b.test", "", False, False, "event"),
    (LONG_A, LONG_B, LONG_B, "", False, False, "event"),
], ids=["default", "prefork", "virtual-host", "server", "shared-name", "cut-short"])
def test_request_fields_of_other_virtual_hosts_only_with_server_scope(
        apache, a, b, b_host, scope, foreign_shown, own_shown, mpm):
    server = apache(mpm=mpm, processes=3 if mpm == "prefork" else 1, threads=4)
    script = server.script("site.wsgi", SITE_APP % server.recorder)
    server.write_config(TWO_SITES.format(port=server.port, a=a, b=b, script=script, scope=scope,
                                         alias="ServerAlias %s" % b_host if b_host != b else ""))
    server.start()

    def metrics(host, name="server_metrics"):
        status, body = http_get(server.port, "/m/" + name,
                                headers={"Host": host, "Connection": "close"})
        assert status == 200, body
        return workers(json.loads(body))

    held = threading.Thread(target=http_get, args=(server.port, "/m/hold?token=s3cret"),
                            kwargs={"headers": {"Host": b_host}, "timeout": 20})
    held.start()
    try:
        eventually(lambda: records(server, "held"), timeout=10)
        seen_by_a = metrics(a)
        seen_by_b = metrics(b_host)
        seen_by_a_thread = metrics(a, "in_thread")
    finally:
        held.join()

    # States and counts stay server-wide: A counts B's busy worker.
    assert sum(w["status"] == "W" for w in seen_by_a) >= 2
    own_line = "GET /m/server_metrics HTTP/1.1"
    a_host = ("%s:%d" % (a, server.port))[:31]
    b_text = ("%s:%d" % (b, server.port))[:31]
    shown = [request_fields(w) for w in seen_by_a if any(request_fields(w))]
    if foreign_shown:
        assert (SECRET_LINE, "127.0.0.1", b_text) in shown
    else:
        assert shown == ([(own_line, "127.0.0.1", a_host)] if own_shown else [])
    assert ((SECRET_LINE, "127.0.0.1", b_text) in map(request_fields, seen_by_b)) is (
        own_shown or foreign_shown)
    # Outside a request (a thread of the application) a site sees no worker's.
    in_thread = [request_fields(w) for w in seen_by_a_thread if any(request_fields(w))]
    assert bool(in_thread) is foreign_shown
    assert ((SECRET_LINE, "127.0.0.1", b_text) in in_thread) is foreign_shown


# Under prefork the one request thread is the child's first thread (number 0):
# its requests count in the one entry all the same.
@pytest.mark.parametrize("mpm, threads_maximum, per_thread", [("event", 5, 4), ("prefork", 1, 4)])
def test_request_metrics_sample_the_requests_since_the_previous_call(apache, mpm,
                                                                     threads_maximum, per_thread):
    server = metrics_server(apache, mpm=mpm, processes=1, threads=5)
    call(server, "sleep")                     # before sampling: in no histogram
    assert call(server, "request_metrics") == {}
    for _ in range(3):
        call(server, "sleep")
    m = call(server, "request_metrics")
    assert list(m) == ["pid", "start_time", "stop_time", "sample_period", "cpu_user_time",
                       "cpu_system_time", "memory_max_rss", "memory_rss",
                       "request_threads_maximum", "request_threads_started",
                       "capacity_utilization", "request_count", "request_throughput",
                       "server_time_buckets", "queue_time_buckets", "daemon_time_buckets",
                       "application_time_buckets", "request_threads_buckets",
                       "request_threads_active", "server_time", "queue_time", "daemon_time",
                       "application_time"]
    # The first metrics request (about 0 s) and three of 30 ms: 0.02 < t <= 0.04 s.
    assert m["request_count"] == 4
    buckets = m["application_time_buckets"]
    assert len(buckets) == 16 and buckets[3] == 3 and sum(buckets) == 4 and buckets[15] == 0
    assert sum(m["server_time_buckets"]) == 4
    assert m["queue_time_buckets"] == [0] * 16 and m["daemon_time_buckets"] == [0] * 16
    assert m["queue_time"] is None and m["daemon_time"] is None
    assert 0.0225 <= m["application_time"] < 0.1
    assert 0.0 <= m["server_time"] < 0.1
    period = m["sample_period"]
    assert period == pytest.approx(m["stop_time"] - m["start_time"])
    assert m["request_throughput"] == pytest.approx(4 / period)
    busy = 0.09 / period / threads_maximum
    assert busy <= m["capacity_utilization"] <= 1.0
    assert m["request_threads_maximum"] == threads_maximum
    assert len(m["request_threads_buckets"]) == threads_maximum
    assert sum(m["request_threads_buckets"]) == per_thread
    assert m["request_threads_active"] == sum(1 for n in m["request_threads_buckets"] if n)
    assert m["cpu_user_time"] > 0.0
    assert 4 * MIB < m["memory_rss"] <= m["memory_max_rss"]

    # Each call closes its sample: the next holds only the request that asked.
    m = call(server, "request_metrics")
    assert m["request_count"] == 1 and sum(m["application_time_buckets"]) == 1
    assert m["application_time_buckets"][0] == 1 and sum(m["request_threads_buckets"]) == per_thread // 4


TOTALS_APP = """
import json, os, vornel

def application(environ, start_response):
    if environ["PATH_INFO"] == "/totals":
        body = json.dumps({"pid": os.getpid(), "totals": vornel.server_totals()}).encode()
    else:
        body = b"hello"
    start_response("200 OK", [("Content-Type", "application/json")])
    return [body]
"""


def totals_server(apache, directives="", **options):
    return app_server(apache, "totals.wsgi", TOTALS_APP, "/t", directives, **options)


class Client:
    """Requests to a totals server, with the count and body bytes of those sent."""

    def __init__(self, server):
        self.server = server
        self.requests = 0
        self.body_bytes = 0
        self.lock = threading.Lock()

    def get(self, path):
        status, body = http_get(self.server.port, "/t" + path, headers={"Connection": "close"})
        assert status == 200, body
        with self.lock:
            self.requests += 1
            self.body_bytes += len(body)
        return body

    def hello(self, count, clients=6):
        def run(n):
            for _ in range(n):
                self.get("/hello")
        threads = [threading.Thread(target=run, args=(count // clients,)) for _ in range(clients)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

    def totals(self):
        """The totals as one child saw them, once every request sent before has
        been counted (a request is counted just after its response went out)."""
        def counted():
            sent, sent_bytes = self.requests, self.body_bytes
            answer = json.loads(self.get("/totals"))
            groups = answer["totals"]["application_groups"]
            seen.append((sent, [g["requests"] for g in groups]))
            if len(groups) == 1 and groups[0]["requests"] == sent:
                return answer, sent_bytes
            assert len(groups) == 1 and groups[0]["requests"] < sent, seen
            return None
        seen = []
        return eventually(counted, timeout=10, message=lambda: repr(seen[-3:]))


@pytest.mark.parametrize("mpm", ["event", "prefork"])
def test_server_totals_count_every_childs_requests_across_restarts(apache, mpm):
    # Children are replaced every few connections: nothing is lost with them.
    server = totals_server(apache, "MaxConnectionsPerChild 15", mpm=mpm, processes=3, threads=3)
    # The event MPM says so while replaced children still finish their connections.
    server.allow(r"AH03490: scoreboard is full, not at MaxRequestWorkers\.\s*Increase ServerLimit.*")
    client = Client(server)
    answering, replaced = set(), set(server.child_pids())
    last = 0
    for restart in (False, True, False):
        if restart:
            server.graceful_restart()
        client.hello(60)
        for _ in range(4):
            answer, sent_bytes = client.totals()
            answering.add(answer["pid"])
            group = answer["totals"]["application_groups"][0]
            assert group["application_group"] == "127.0.0.1:%d|/t" % server.port
            assert group["requests"] > last
            last = group["requests"]
            # Every request counted once, in one bucket, with every body byte.
            assert sum(group["duration_buckets"]) == group["requests"]
            assert len(group["duration_buckets"]) == 15
            assert group["bytes_sent"] == sent_bytes
            assert 0 < group["duration_sum"] < group["requests"] * 1.0
    assert len(answering) >= 2                 # the figures are the same from any child
    assert replaced - set(server.child_pids())  # and children came and went
    totals = answer["totals"]
    assert totals["running_generation"] >= 1
    live = {p["pid"] for p in totals["processes"]}
    assert answer["pid"] in live and live <= set(server.child_pids())
    for p in totals["processes"]:
        assert 4 * MIB < p["memory_rss"] <= p["memory_max_rss"] < 4096 * MIB
        assert p["cpu_user_time"] + p["cpu_system_time"] > 0
        assert len(p["states"]) == totals["thread_limit"]
    assert sum(totals["workers"].values()) == totals["server_limit"] * totals["thread_limit"]
    assert totals["workers"]["W"] >= 1
