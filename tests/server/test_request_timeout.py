"""WSGIRequestTimeout: a request that stays in its application too long is
reported with its thread's traceback and stopped with vornel.RequestTimeout,
while the other requests of the child go on; one blocked outside Python is
stopped when the call returns; timed-out requests are counted per group."""

import http.client
import json
import os
import re
import socket
import threading
import time

import pytest

from test_status_page import status_scripts
from httpd import EXCEPTION, dechunk, eventually, exception_report, http_get, parse_log, \
    raw_exchange, recorded, records, the_child, wait_for_records

REPORT = (r"vornel \(pid=(\d+)\): Request '%s' in application group '%s' has run for "
          r"(\d+\.\d) seconds, past its timeout of %d seconds; vornel\.RequestTimeout is "
          r"raised in its thread, whose traceback follows\.")
BLOCKED = (r"vornel \(pid=\d+\): Request '%s' in application group '%s' is blocked outside "
           r"Python; vornel\.RequestTimeout waits for the call it is in to return\.")
NO_TRACEBACK = "vornel (pid=%d): The thread runs no Python code: no traceback."
LAST = "vornel.RequestTimeout: the request ran past its WSGIRequestTimeout"
REFUSAL = "WSGIRequestTimeout must be Off or a whole number of seconds above 0"

APP = """
import json
import time

import vornel

{recorder}


def spin_forever():
    while True:
        pass


SLOW_SOURCE = '''
import time


def sleep_here(seconds):
    time.sleep(seconds)
'''


class SlowSourceLoader:
    # The source of a file that is not on disk, given slowly: the watchdog
    # asks for it to write the traceback.
    def get_source(self, name):
        time.sleep(1)
        return SLOW_SOURCE


slow_source = dict(__name__="slow_source", __loader__=SlowSourceLoader())
exec(compile(SLOW_SOURCE, "/nonexistent/slow_source.py", "exec"), slow_source)


def spin_deep(depth):
    if depth:
        spin_deep(depth - 1)
    spin_forever()


def spin_for(seconds):
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        pass


class Spinning:
    # Starts the response, yields `first` when given, then spins.
    def __init__(self, start_response, name, first=None, length=None):
        headers = [("Content-Type", "text/plain")]
        if length is not None:
            headers.append(("Content-Length", str(length)))
        start_response("200 OK", headers)
        self.name = name
        self.first = first

    def __iter__(self):
        if self.first:
            yield self.first
        spin_forever()
        yield b"never"

    def close(self):
        record("closed", self.name)


def totals(group):
    for row in vornel.server_totals()["application_groups"]:
        if row["application_group"] == group:
            return row
    return None


def application(environ, start_response):
    path = environ["PATH_INFO"]
    if path == "/loop":
        return Spinning(start_response, "loop")
    if path == "/deep":
        spin_deep(60)
    if path == "/started":
        return Spinning(start_response, "started", first=b"first chunk")
    if path == "/short":
        return Spinning(start_response, "short", first=b"first", length=100)
    if path == "/sleep":
        time.sleep(4)
        record("slept", True)
    elif path == "/slow-source":
        slow_source["sleep_here"](3)
    elif path == "/catch":
        try:
            try:
                spin_forever()
            except Exception:
                record("caught", "Exception")
                raise
        except vornel.RequestTimeout as error:
            record("caught", "%s: %s" % (type(error).__name__, error))
            start_response("200 OK", [("Content-Type", "text/plain")])
            return [b"caught"]
    elif path == "/big":
        body = b"x" * (64 << 20)
        start_response("200 OK", [("Content-Type", "text/plain"),
                                  ("Content-Length", str(len(body)))])
        return [body]
    elif path.endswith("/spin2"):
        spin_for(2)
    elif path == "/totals":
        body = json.dumps({{"group": totals(environ["QUERY_STRING"]),
                           "text": vornel.server_metrics_text(),
                           "timeout": vornel.request_timeout}}).encode()
        start_response("200 OK", [("Content-Type", "application/json")])
        return [body]
    start_response("200 OK", [("Content-Type", "text/plain")])
    return [b"done"]
"""


def timeout_server(apache, seconds, group_directive="", directives="", status=False,
                   **options):
    """A server with APP at /app; `status` adds the status application at /status."""
    server = apache(**options)
    script = server.script("timeout.wsgi", APP.format(recorder=server.recorder))
    if status:
        directives += "\nWSGIScriptAlias /status %s" % status_scripts(server, show=False)[0]
    server.write_config("WSGIRequestTimeout %d\nWSGIScriptAlias /app %s\n%s\n%s"
                        % (seconds, script, group_directive,
                           directives.replace("{script}", script)))
    server.start()
    return server, script


def group_of(server, group_directive):
    return "" if group_directive else "127.0.0.1:%d|/app" % server.port


def timed_get(server, path, timeout=30):
    started = time.monotonic()
    status, body = http_get(server.port, path, headers={"Connection": "close"}, timeout=timeout)
    return status, body, time.monotonic() - started


def logged_at(entry):
    """The time of a log entry, in seconds."""
    stamp = re.match(r"\[(\d+-\d+-\d+ \d+:\d+:\d+\.\d+)\]", entry.raw).group(1)
    return time.mktime(time.strptime(stamp[:19], "%Y-%m-%d %H:%M:%S")) + float(stamp[19:])


def timeout_report(server, request_line, group, seconds, script, function):
    """The watchdog's report: the header at error level, then the traceback of
    the request's thread from the same logging thread, naming `function` in
    the script (None: the line saying there is none). Allowed for the test; returns the seconds it gives."""
    pattern = REPORT % (re.escape(request_line), re.escape(group), seconds)
    heads = server.wait_for(pattern)
    assert len(heads) == 1, [e.raw for e in heads]
    head = heads[0]
    assert (head.level, head.module) == ("error", "vornel")
    assert int(re.fullmatch(pattern, head.message).group(1)) == head.pid
    if function is None:    # a thread outside Python code
        line = server.wait_for(text=NO_TRACEBACK % head.pid)
        assert [(e.level, e.tid) for e in line] == [("error", head.tid)]
        server.allow_texts([head.message, line[0].message])
        return float(re.fullmatch(pattern, head.message).group(2))
    frame = re.compile(r'  File "%s", line \d+, in %s' % (re.escape(script), function))
    server.wait_for(frame.pattern)
    own = [e for e in server.read_log() if (e.pid, e.tid) == (head.pid, head.tid)]
    after = own[own.index(head) + 1:]
    assert after[0].message == "Traceback (most recent call last):"
    lines = after[:1 + next(i for i, e in enumerate(after) if frame.fullmatch(e.message)) + 1]
    assert {(e.level, e.module) for e in lines} == {("error", "vornel")}
    server.allow_texts([head.message])
    server.allow_traceback(file=script)
    return float(re.fullmatch(pattern, head.message).group(2))


@pytest.mark.parametrize("mpm", ["event", "worker", "prefork"])
@pytest.mark.parametrize("group_directive", ["", "WSGIApplicationGroup %{GLOBAL}"],
                         ids=["sub-interpreter", "main-interpreter"])
def test_a_loop_in_python_is_stopped_with_504_while_other_requests_go_on(
        apache, mpm, group_directive):
    server, script = timeout_server(apache, 2, group_directive, mpm=mpm, processes=2)
    group = group_of(server, group_directive)
    http_get(server.port, "/app/quick")         # the group exists before the clock runs
    answer = {}

    def stuck():
        answer["status"], answer["body"], answer["time"] = timed_get(server, "/app/loop")

    client = threading.Thread(target=stuck)
    client.start()
    # The loop holds the GIL whenever it can: the child's other threads (or,
    # under prefork, the other child) still answer at once.
    time.sleep(0.5)
    quick = [timed_get(server, "/app/quick") for _ in range(4)]
    client.join(30)
    assert [(status, body) for status, body, _ in quick] == [(200, b"done")] * 4
    assert max(took for _, _, took in quick) < 0.5, quick

    assert answer["status"] == 504
    assert b"Gateway Time" in answer["body"]
    assert 2 <= answer["time"] < 2 + 1.5
    assert 2.0 <= timeout_report(server, "GET /app/loop HTTP/1.1", group, 2, script,
                                 "spin_forever") < 3.5
    assert recorded(server, "closed") == "loop"
    exception_report(server, script, LAST)
    assert not server.entries(BLOCKED % (".*", ".*"))


def test_a_loop_under_a_long_traceback_is_not_taken_for_blocked(apache):
    # Each line of the report gives the GIL up, and the loop keeps it for a
    # switch interval each time: writing a long traceback takes longer than
    # the wait for the exception to be taken, which counts from the raise.
    server, script = timeout_server(apache, 1)
    status, _, took = timed_get(server, "/app/deep")
    assert status == 504
    assert took < 1 + 1.5
    timeout_report(server, "GET /app/deep HTTP/1.1", group_of(server, ""), 1, script,
                   "spin_forever")
    exception_report(server, script, LAST)
    assert not server.entries(BLOCKED % (".*", ".*"))


@pytest.mark.parametrize("path, framing", [("/started", "chunked"), ("/short", "length")])
def test_a_response_under_way_is_cut_off_not_replaced(apache, path, framing):
    server, script = timeout_server(apache, 1)
    started = time.monotonic()
    data = raw_exchange(server.port, "/app" + path)
    assert time.monotonic() - started < 1 + 1.5
    head, _, body = data.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200 OK\r\n")
    if framing == "chunked":
        assert b"Transfer-Encoding: chunked" in head
        assert dechunk(body) == (b"first chunk", False)     # no last chunk: incomplete
    else:
        assert b"Content-Length: 100" in head
        assert body == b"first"                             # 5 of 100 bytes, then closed
    timeout_report(server, "GET /app%s HTTP/1.1" % path, group_of(server, ""), 1, script,
                   "spin_forever")
    assert recorded(server, "closed") == path[1:]
    exception_report(server, script, LAST)


def test_a_request_blocked_outside_python_is_stopped_when_the_call_returns(apache):
    server, script = timeout_server(apache, 1)
    group = group_of(server, "")
    status, body, took = timed_get(server, "/app/sleep")
    assert status == 504
    assert 4 <= took < 4 + 1.5
    assert records(server, "slept") == []                # the exception came as sleep returned
    timeout_report(server, "GET /app/sleep HTTP/1.1", group, 1, script, "application")
    blocked = server.entries(BLOCKED % (re.escape("GET /app/sleep HTTP/1.1"), re.escape(group)))
    assert [(e.level, e.module) for e in blocked] == [("error", "vornel")]
    server.allow_texts([blocked[0].message])
    exception_report(server, script, LAST)
    # Said around the deadline, not when sleep returned: it came before the
    # exception report, which follows the return.
    log = server.read_log()
    report = next(e for e in log if e.message.endswith(
        "Exception occurred processing WSGI script '%s'." % script))
    assert log.index(blocked[0]) < log.index(report)

    answer = json.loads(http_get(server.port, "/app/totals?" + group)[1])
    assert (answer["group"]["timeouts"], answer["group"]["timeouts_blocked"]) == (1, 1)
    assert ('vornel_request_timeouts_blocked_total{application_group="%s"} 1' % group
            in answer["text"].splitlines())


def test_a_blocked_request_is_given_its_time_after_a_slow_report(apache):
    # The traceback's source comes from a loader that takes a second: the
    # run is given its time to take the exception from the raise, which
    # comes after the report, not from the report's start.
    server, script = timeout_server(apache, 1)
    group = group_of(server, "")
    status, _, took = timed_get(server, "/app/slow-source")
    assert status == 504
    assert 3 <= took < 3 + 1.5
    server.wait_for(r'  File "/nonexistent/slow_source\.py", line 6, in sleep_here')
    log = server.read_log()
    last_frame = next(e for e in log if e.message == "    time.sleep(seconds)")
    blocked = server.wait_for(BLOCKED % (re.escape("GET /app/slow-source HTTP/1.1"),
                                         re.escape(group)))
    assert len(blocked) == 1
    assert logged_at(blocked[0]) - logged_at(last_frame) >= 0.45
    timeout_report(server, "GET /app/slow-source HTTP/1.1", group, 1, script, "application")
    server.allow_traceback(file="/nonexistent/slow_source.py")
    server.allow_texts([blocked[0].message])
    exception_report(server, script, LAST)


def test_timed_out_requests_are_counted_per_group_and_shown(apache):
    server, script = timeout_server(apache, 1, status=True, directives="""
        WSGIScriptAlias /other {script}
        <Location /other>
        WSGIRequestTimeout Off
        </Location>""")
    app_group = group_of(server, "")
    other_group = "127.0.0.1:%d|/other" % server.port
    assert http_get(server.port, "/other/quick")[0] == 200
    assert timed_get(server, "/app/loop")[0] == 504
    timeout_report(server, "GET /app/loop HTTP/1.1", app_group, 1, script, "spin_forever")
    exception_report(server, script, LAST)

    answer = json.loads(http_get(server.port, "/other/totals?" + app_group)[1])
    assert answer["group"]["timeouts"] == 1 and answer["group"]["requests"] >= 1
    assert answer["group"]["timeouts_blocked"] == 0
    other = json.loads(http_get(server.port, "/other/totals?" + other_group)[1])
    assert other["group"]["timeouts"] == 0
    assert answer["timeout"] == 1
    lines = answer["text"].splitlines()
    assert "# TYPE vornel_request_timeouts_total counter" in lines
    assert 'vornel_request_timeouts_total{application_group="%s"} 1' % app_group in lines
    assert 'vornel_request_timeouts_total{application_group="%s"} 0' % other_group in lines
    assert 'vornel_request_timeouts_blocked_total{application_group="%s"} 0' % app_group in lines

    # The status application shows both, and the count outlives the children.
    server.graceful_restart()
    figures = json.loads(http_get(server.port, "/status/json")[1])
    assert figures["request_timeout"] == 1
    assert {g["name"]: g["timeouts"] for g in figures["groups"]
            if g["name"] in (app_group, other_group)} == {app_group: 1, other_group: 0}


def test_the_exception_is_caught_by_name_and_not_by_except_exception(apache):
    server, script = timeout_server(apache, 1)
    status, body, took = timed_get(server, "/app/catch")
    assert (status, body) == (200, b"caught")
    assert took < 1 + 1.5
    assert [r.value for r in wait_for_records(server, "caught")] == [
        "RequestTimeout: the request ran past its WSGIRequestTimeout"]
    timeout_report(server, "GET /app/catch HTTP/1.1", group_of(server, ""), 1, script,
                   "spin_forever")


@pytest.mark.parametrize("setting", ["10", "Off", "off"])
def test_a_location_with_a_longer_or_no_timeout_is_not_stopped(apache, setting):
    server, script = timeout_server(apache, 1, directives="""
        <Location /app/relaxed>
        WSGIRequestTimeout %s
        </Location>""" % setting)
    assert timed_get(server, "/app/relaxed/spin2")[:2] == (200, b"done")
    # The rest of the mount keeps the server's timeout.
    assert timed_get(server, "/app/spin2")[0] == 504
    timeout_report(server, "GET /app/spin2 HTTP/1.1", group_of(server, ""), 1, script,
                   "spin_for")
    exception_report(server, script, LAST)
    assert len(server.entries(REPORT % (".*", ".*", 1))) == 1


@pytest.mark.parametrize("value", ["0", "-1", "abc", "1.5", "5s", "+3", "99999999999"])
@pytest.mark.parametrize("context", ["server", "location"])
def test_bad_values_are_refused_at_configuration_time(apache, value, context):
    server = apache()
    line = "WSGIRequestTimeout %s" % value
    server.write_config(line if context == "server" else
                        "<Location /x>\n%s\n</Location>" % line)
    assert server.config_error() == (server.line_of(line), REFUSAL)


def test_loops_in_two_groups_at_once_are_both_stopped(apache, built_python):
    # The watchdog waits for the GIL held by a loop in another interpreter.
    if built_python < (3, 12):
        pytest.skip("before 3.12 a loop waiting for the GIL inside the evaluation loop asks "
                    "only its own interpreter to give it up: two loops in two interpreters "
                    "keep it between them")
    server, script = timeout_server(apache, 1, directives="WSGIScriptAlias /second {script}",
                                    threads=4)
    for mount in ("/app", "/second"):
        assert http_get(server.port, mount + "/quick") == (200, b"done")
    answers = []

    def stuck(path):
        answers.append((path,) + timed_get(server, path)[::2])

    clients = [threading.Thread(target=stuck, args=(path,))
               for path in ("/app/loop", "/second/loop")]
    for client in clients:
        client.start()
    for client in clients:
        client.join(30)
    assert sorted((path, status) for path, status, _ in answers) == [
        ("/app/loop", 504), ("/second/loop", 504)]
    assert max(took for _, _, took in answers) < 1 + 1.5, answers
    for mount in ("/app", "/second"):
        timeout_report(server, "GET %s/loop HTTP/1.1" % mount,
                       "127.0.0.1:%d|%s" % (server.port, mount), 1, script, "spin_forever")
    assert len(server.entries(text=EXCEPTION % (the_child(server), script))) == 2
    server.allow_texts([EXCEPTION % (the_child(server), script)])
    server.allow_texts([LAST])


@pytest.mark.parametrize("directives, threads", [
    ("", 1),
    ("WSGIRequestTimeout Off", 1),
    ("<Location /app/slow>\nWSGIRequestTimeout 5\n</Location>", 2),
    ("<VirtualHost 127.0.0.1:{port}>\nWSGIRequestTimeout 5\n</VirtualHost>", 2),
], ids=["unset", "off", "location", "virtual-host"])
def test_the_watchdog_runs_only_where_a_timeout_is_configured(apache, directives, threads):
    # A prefork child has one thread of its own: the watchdog is the second.
    server = apache(mpm="prefork", processes=1)
    script = server.script("timeout.wsgi", APP.format(recorder=server.recorder))
    server.write_config("WSGIScriptAlias /app %s\n%s"
                        % (script, directives.replace("{port}", str(server.port))))
    server.start()
    assert http_get(server.port, "/app/quick") == (200, b"done")
    pid = the_child(server)
    assert len(os.listdir("/proc/%d/task" % pid)) == threads


def test_an_exception_never_taken_does_not_reach_the_next_request(apache):
    # A list goes out without Python code: a client that does not read keeps
    # the run in the server's write past its deadline, and the run ends
    # without ever taking the exception. The thread's next request (the only
    # thread there is) must not get it.
    server, script = timeout_server(apache, 1, threads=1)
    server.allow(r"AH00484: server reached MaxRequestWorkers setting, consider raising the "
                 r"MaxRequestWorkers setting")
    group = group_of(server, "")
    with socket.create_connection(("127.0.0.1", server.port), timeout=30) as s:
        s.sendall(b"GET /app/big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        server.wait_for(BLOCKED % (re.escape("GET /app/big HTTP/1.1"), re.escape(group)))
        response = http.client.HTTPResponse(s)
        response.begin()
        assert (response.status, len(response.read())) == (200, 64 << 20)
        s.sendall(b"GET /app/quick HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        response = http.client.HTTPResponse(s)
        response.begin()
        assert (response.status, response.read()) == (200, b"done")
    timeout_report(server, "GET /app/big HTTP/1.1", group, 1, script, None)
    blocked = server.entries(BLOCKED % (".*", ".*"))
    assert [(e.level, e.module) for e in blocked] == [("error", "vornel")]
    server.allow_texts([blocked[0].message])
    assert not server.entries(text=EXCEPTION % (the_child(server), script))
    answer = json.loads(http_get(server.port, "/app/totals?" + group)[1])
    assert (answer["group"]["timeouts"], answer["group"]["timeouts_blocked"]) == (1, 1)


def test_the_report_goes_to_the_error_log_of_the_requests_virtual_host(apache):
    server = apache()
    script = server.script("timeout.wsgi", APP.format(recorder=server.recorder))
    site_log = os.path.join(server.log_dir, "site.log")
    server.write_config("""
        <VirtualHost 127.0.0.1:%d>
        ServerName 127.0.0.1
        ErrorLog %s
        WSGIRequestTimeout 1
        WSGIScriptAlias /app %s
        </VirtualHost>""" % (server.port, site_log, script))
    server.start()
    assert timed_get(server, "/app/loop")[0] == 504
    group = "127.0.0.1:%d|/app" % server.port

    def site_entries():
        with open(site_log) as f:
            found = parse_log(f.read())
        return found if any(e.message == LAST for e in found) else None
    site = [e for e in eventually(site_entries) if e.module == "vornel"]
    heads = [e for e in site if re.fullmatch(REPORT % (re.escape("GET /app/loop HTTP/1.1"),
                                                       re.escape(group), 1), e.message)]
    assert [(e.level, e.pid) for e in heads] == [("error", the_child(server))]
    own = [e for e in site if e.tid == heads[0].tid]
    after = own[own.index(heads[0]) + 1:]
    assert after[0].message == "Traceback (most recent call last):"
    assert any(re.fullmatch(r'  File "%s", line \d+, in spin_forever' % re.escape(script),
                            e.message) for e in after)
    assert {e.level for e in after} == {"error"}
    assert EXCEPTION % (the_child(server), script) in [e.message for e in site]
    assert not server.entries(r"vornel \(pid=\d+\): Request .*")
