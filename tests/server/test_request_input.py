"""The request body as "wsgi.input": read, readline, readlines, iteration,
bodies sent with and without chunked coding, a body held back for a 100
(Continue), a body the client cuts off, and the read figures of the
request_finished event.

An application performs a list of operations on its input and returns what
each gave; the results are compared with the same operations on an
in-memory stream over the body that was sent. One server per processing
model serves every test; each test looks only at the log entries written
while it ran.
"""

import http.client
import io
import json
import os
import re
import socket
import subprocess
import time

import pytest

from httpd import (ON_EVENT_AND_PREFORK, dechunk, exchange_until_close, final_responses,
                   parse_response, recorded, shared_server_fixtures)

ERROR_STATE = "Apache/vornel request data read error: Input is already in error state."

INPUT_APP = """\
import json, os
import vornel

kept = {{}}

def on_event(name, **payload):
    data = payload.get("request_data")
    if data is None:
        return
    if name == "request_started":
        data["token"] = payload["request_environ"].get("HTTP_X_TOKEN")
    if name == "request_finished" and data.get("token"):
        figures = {{key: payload[key] for key in (
            "input_reads", "input_length", "input_time")}}
        figures["results"] = data.get("results")
        record(data["token"], figures)

vornel.subscribe_events(on_event)

def perform(stream, operations):
    results = []
    for name, *args in operations:
        try:
            if name == "iter":
                value = [line for line in stream]
            elif name == "next":
                value = next(stream)
            else:
                value = getattr(stream, name)(*args)
        except StopIteration:
            value = ["StopIteration"]
        except Exception as error:
            value = [type(error).__name__, str(error)]
        if isinstance(value, bytes):
            value = value.decode("latin-1")
        elif isinstance(value, list) and value and isinstance(value[0], bytes):
            value = [line.decode("latin-1") for line in value]
        results.append(value)
    return results

def application(environ, start_response):
    stream = environ["wsgi.input"]
    operations = json.loads(environ.get("HTTP_X_OPERATIONS", "[]"))
    if environ["PATH_INFO"] == "/expired":
        stream = kept.pop(os.getpid())
    iter_is_self = environ["PATH_INFO"] == "/expired" or iter(stream) is stream
    if "HTTP_X_READ_UNCAUGHT" in environ:
        stream.read()
    if "HTTP_X_WRITE_FIRST" in environ:
        write = start_response("200 OK", [("Content-Type", "application/json")])
        write(b"first;")
        results = perform(stream, operations)
        if "HTTP_X_WRITE_AFTER" in environ:
            try:
                results.append(write(b"late;"))
            except OSError as error:
                results.append([type(error).__name__, str(error)])
        vornel.request_data()["results"] = results
        return [json.dumps(results).encode()]
    results = perform(stream, operations)
    vornel.request_data()["results"] = results
    if environ["PATH_INFO"] == "/keep":
        kept[os.getpid()] = stream
    body = json.dumps({{"results": results, "terminated": environ["wsgi.input_terminated"],
                       "iter_is_self": iter_is_self}}).encode()
    headers = [("Content-Type", "application/json")]
    if "HTTP_X_GENERATOR" in environ:
        start_response("200 OK", headers)
        return (body[i:i + 16] for i in range(0, len(body), 16))
    if "HTTP_X_STREAMED" not in environ:
        headers.append(("Content-Length", str(len(body))))
    start_response("200 OK", headers)
    return [body]
"""


def configure(make, mpm):
    server = make(mpm=mpm)
    path = server.script("input.wsgi", server.recorder + INPUT_APP.format())
    server.write_config("\n".join([
        "WSGIScriptAlias /input %s" % path,
        "WSGIScriptAlias /chunked %s" % path,
        "<Location /chunked>",
        "WSGIChunkedRequest On",
        "</Location>",
        # A client that holds its body back shows as a wait of this long.
        "Timeout 5",
        "WSGIScriptAlias /limited %s" % path,
        "<Location /limited>",
        "WSGIChunkedRequest On",
        "LimitRequestBody 10",
        "</Location>",
    ]))
    return server


servers, served = shared_server_fixtures(configure)


@pytest.fixture
def server(served):
    """The shared server of the processing model given to `served`; the test
    fails on any entry at warn or above logged meanwhile."""
    return served


# -- clients and the expected results ---------------------------------------------

_tokens = iter(range(1, 1000000))


def expected(body, operations):
    """What the operations give on an in-memory stream over `body`."""
    stream = io.BytesIO(body)
    results = []
    for name, *args in operations:
        if name == "iter":
            results.append([line.decode("latin-1") for line in stream])
        elif name == "next":
            line = stream.readline()
            results.append(line.decode("latin-1") if line else ["StopIteration"])
        elif name == "close":
            results.append(None)
        else:
            value = getattr(stream, name)(*args)
            results.append(value.decode("latin-1") if isinstance(value, bytes)
                           else [line.decode("latin-1") for line in value])
    return results


def returned_length(results):
    """Bytes the results of `expected` hold."""
    total = 0
    for value in results:
        if isinstance(value, str):
            total += len(value)
        elif isinstance(value, list) and value != ["StopIteration"]:
            total += sum(map(len, value))
    return total


def run(server, operations, body=None, path="/input"):
    """(results, request_finished figures) of the operations on a request with
    `body` (None: a GET without a body). The server closes the connection
    after the response, so the request has ended when this returns."""
    head = ("%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
            "X-Operations: %s\r\n" % ("GET" if body is None else "POST", path,
                                       json.dumps(operations)))
    if body is not None:
        head += "Content-Length: %d\r\n" % len(body)
    response_head, data, token = raw(server, head.encode() + b"\r\n", body or b"")
    response, data = parse_response(response_head.encode("latin-1") + b"\r\n\r\n" + data)
    assert response.status == 200, data
    reply = json.loads(data)
    assert reply["terminated"] is True
    assert reply["iter_is_self"] is True
    return reply["results"], recorded(server, token)


def raw(server, head, body=b"", shut=False):
    """Sends an HTTP/1.1 request by hand, with a new X-Token header; returns
    (response head, response body, token) once the server closes the
    connection. `shut` ends the sending side right after the body."""
    token = "t%d" % next(_tokens)
    head = head.replace(b"Host: 127.0.0.1\r\n", b"Host: 127.0.0.1:%d\r\n" % server.port)
    data = exchange_until_close(
        server.port, head.replace(b"\r\n\r\n", b"\r\nX-Token: %s\r\n\r\n" % token.encode(), 1)
        + body, shut=shut)
    response_head, _, response_body = data.partition(b"\r\n\r\n")
    return response_head.decode("latin-1"), response_body, token


def lines_body(count, width):
    return b"".join(b"%05d " % n + b"x" * (n * 7 % width) + b"\n" for n in range(count))


# -- reading ----------------------------------------------------------------------

NO_BODY = [
    # operations on a request without a body; server reads expected
    pytest.param([["read"], ["read"], ["readline"], ["readlines"], ["iter"]], 1,
                 id="read-then-nothing-more"),
    pytest.param([["read", 0], ["read", 0], ["read", 0]], 1, id="zero-reads-once"),
    pytest.param([["readline"], ["readline", 5], ["next"]], 1, id="readline"),
    pytest.param([["read", 0], ["read"], ["read", 10]], 1, id="zero-then-all"),
    # A readline call, even of size 0, makes the next read(0) no longer the first.
    pytest.param([["readline", 0], ["read", 0]], 0, id="zero-line-then-zero-read"),
]


@pytest.mark.parametrize("operations, reads", NO_BODY)
def test_request_without_body(server, operations, reads):
    results, seen = run(server, operations)
    assert results == expected(b"", operations)
    assert seen["input_reads"] == reads
    assert seen["input_length"] == 0


SMALL = b"abcdefgh\nijkl\nmnop\n"
LONG_LINE = b"a\n" + b"b" * 20000 + b"\n" + b"c\n"
BIG = lines_body(3000, 300)

READ_CASES = [
    pytest.param(SMALL, [["readline", 5], ["readline"], ["read", 2], ["read"]],
                 ["abcde", "fgh\n", "ij", "kl\nmnop\n"], id="line-split-by-size"),
    pytest.param(SMALL, [["read", 0], ["read", 0], ["read"]], ["", "", SMALL.decode()],
                 id="zero-reads-keep-the-body"),
    pytest.param(SMALL, [["read", 3], ["readline"], ["readline", 100], ["readline"],
                         ["readline"]], None, id="read-then-lines"),
    pytest.param(SMALL, [["read", 1000], ["read"], ["read", 5]], None, id="read-past-end"),
    pytest.param(b"abc\n" * 5, [["readlines", 10], ["readlines"]],
                 [["abc\n"] * 3, ["abc\n"] * 2], id="readlines-hint"),
    pytest.param(b"abc\ndef", [["readline"], ["readline"], ["readline"], ["read"]],
                 ["abc\n", "def", "", ""], id="no-final-line-feed"),
    pytest.param(b"one\ntwo\nthree\n", [["next"], ["iter"], ["next"]],
                 ["one\n", ["two\n", "three\n"], ["StopIteration"]], id="iteration"),
    pytest.param(b"\n\nx\n", [["readline"], ["iter"]], ["\n", ["\n", "x\n"]],
                 id="empty-lines-do-not-end-iteration"),
    pytest.param(LONG_LINE, [["readline"], ["readline"], ["readline"], ["readline"]],
                 None, id="line-longer-than-a-block"),
    pytest.param(LONG_LINE, [["readline", 1], ["readline", 3], ["readline"], ["read"]],
                 None, id="long-line-after-a-buffered-part"),
    pytest.param(SMALL, [["close"], ["read"]], [None, SMALL.decode()],
                 id="close-does-nothing"),
    pytest.param(BIG, [["read"]], None, id="whole-big-body"),
    pytest.param(BIG, [["read", 1000], ["readline"], ["readline", 100], ["read", 70000],
                       ["readlines", 5000], ["next"], ["readline", 7], ["iter"]],
                 None, id="big-body-mixed"),
    pytest.param(BIG, [["readlines"]], None, id="big-body-readlines"),
]


@ON_EVENT_AND_PREFORK
@pytest.mark.parametrize("body, operations, results", READ_CASES)
def test_reading_a_body(server, body, operations, results):
    found, seen = run(server, operations, body)
    wanted = expected(body, operations)
    if results is not None:
        assert wanted == results
    assert found == wanted
    assert seen["input_length"] == returned_length(wanted)
    assert seen["input_reads"] >= 1
    assert isinstance(seen["input_time"], float) and seen["input_time"] >= 0.0


def test_argument_types_are_checked(server):
    results, _ = run(server, [["read", "1"], ["readline", 1.5], ["readlines", "x"],
                              ["read", 2]], b"abcdef")
    assert [value[0] for value in results[:3]] == ["TypeError"] * 3
    assert results[3] == "ab"


def test_input_kept_after_the_request_has_expired_even_with_bytes_buffered(server):
    results, _ = run(server, [["readline", 3]], b"abcdef\nghi\n", path="/input/keep")
    assert results == ["abc"]
    operations = [["read"], ["read", 0], ["readline"], ["readlines"], ["next"], ["iter"],
                  ["close"]]
    results, _ = run(server, operations, b"other", path="/input/expired")
    assert results == [["RuntimeError", "request object has expired"]] * len(operations)


# -- chunked bodies ---------------------------------------------------------------

def chunked(*pieces, trailer=b""):
    return b"".join(b"%x\r\n%s\r\n" % (len(p), p) for p in pieces) + b"0\r\n" + trailer + b"\r\n"


CHUNKED_HEAD = (b"POST /chunked HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                b"Transfer-Encoding: chunked\r\nX-Operations: %s\r\n\r\n")

CHUNKED_CASES = [
    pytest.param(chunked(b"hello", b" wor", b"ld\nsecond line\n"),
                 [["readline"], ["read", 3], ["read"]], id="lines-across-chunks"),
    pytest.param(b"5;name=value\r\nhello\r\n1\r\n\n\r\n0\r\nX-Trailer: 1\r\n\r\n",
                 [["read"]], id="extension-and-trailer"),
    pytest.param(chunked(*[BIG[i:i + 5000] for i in range(0, len(BIG), 5000)]),
                 [["read", 10000], ["readline"], ["iter"]], id="many-chunks"),
    pytest.param(chunked(), [["read"], ["readline"]], id="empty"),
]


@ON_EVENT_AND_PREFORK
@pytest.mark.parametrize("encoded, operations", CHUNKED_CASES)
def test_chunked_body_arrives_decoded(server, encoded, operations):
    head, body, token = raw(server, CHUNKED_HEAD % json.dumps(operations).encode(), encoded)
    assert head.startswith("HTTP/1.1 200 OK\r\n")
    assert "\r\nContent-Length: " in head
    decoded, _ = dechunk(encoded)
    wanted = expected(decoded, operations)
    assert json.loads(body)["results"] == wanted
    assert recorded(server, token)["input_length"] == returned_length(wanted)


# -- Expect: 100-continue ---------------------------------------------------------

@pytest.mark.parametrize("write_first", [False, True], ids=["read-first", "write-first"])
def test_interim_continue_only_before_the_response_has_begun(server, write_first):
    """With Expect: 100-continue the client sends the body once the server
    asks for it; a response already under way asks no more."""
    head = (b"POST /input HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n"
            b"Expect: 100-continue\r\nContent-Length: 5\r\nX-Operations: [[\"read\"]]\r\n"
            % server.port)
    if write_first:
        head += b"X-Write-First: 1\r\n"
    waited_for = b"\r\n6\r\nfirst;\r\n" if write_first else b"HTTP/1.1 100 Continue\r\n\r\n"
    with socket.create_connection(("127.0.0.1", server.port), timeout=20) as s:
        s.sendall(head + b"\r\n")
        before = b""
        while waited_for not in before:
            block = s.recv(65536)
            assert block, before
            before += block
        s.sendall(b"hello")
        after = b""
        while True:
            block = s.recv(65536)
            if not block:
                break
            after += block
    response = before + after
    if write_first:
        assert b"100 Continue" not in response
        assert response.startswith(b"HTTP/1.1 200 OK\r\n")
        assert response.endswith(b"\r\n6\r\nfirst;\r\n9\r\n[\"hello\"]\r\n0\r\n\r\n")
    else:
        assert before == b"HTTP/1.1 100 Continue\r\n\r\n"
        assert after.startswith(b"HTTP/1.1 200 OK\r\n")
        assert json.loads(after.partition(b"\r\n\r\n")[2])["results"] == ["hello"]


EXPECT_BODY = b"0123456789" * 200
FRAMINGS = {
    # request header, body as sent
    "length": (b"Content-Length: %d\r\n" % len(EXPECT_BODY), EXPECT_BODY),
    "chunked": (b"Transfer-Encoding: chunked\r\n",
                chunked(EXPECT_BODY[:1500], EXPECT_BODY[1500:])),
}
# A result list gives the whole body at once; a generator streams it in chunks.
RESPONSES = {"whole": b"", "streamed": b"X-Generator: 1\r\n"}
EXPECT_CASES = [
    pytest.param(framing, response, reads, id="%s-%s-%s" % (framing, response,
                                                            "read" if reads else "unread"))
    for framing in FRAMINGS for response in RESPONSES for reads in (False, True)
]
# The clients hold the body back for longer than the server's Timeout of 5
# seconds: a server that waits for it answers only then, with 408.
PROMPT = 3.0


FRAMED = {"whole": "length", "streamed": "chunked"}


def framing_of(headers):
    if headers["Transfer-Encoding"] == "chunked":
        return "chunked"
    return "length" if headers["Content-Length"] else None


def app_reply(results):
    return {"results": results, "terminated": True, "iter_is_self": True}


def expect_exchange(server, head, body, follow_up):
    """Sends `head` with Expect: 100-continue and holds the body back until the
    server asks for it with 100 (Continue); then sends it in blocks, and the
    request `follow_up` on the same connection. Returns (all the server sent
    until it closed the connection, seconds taken)."""
    host = b"Host: 127.0.0.1:%d\r\n" % server.port
    started = time.monotonic()
    with socket.create_connection(("127.0.0.1", server.port), timeout=30) as s:
        s.sendall(head.replace(b"\r\n", b"\r\n" + host + b"Expect: 100-continue\r\n", 1))
        received = b""
        while b"\r\n\r\n" not in received:
            block = s.recv(65536)
            if not block:
                break
            received += block
        if received.startswith(b"HTTP/1.1 100 Continue\r\n\r\n"):
            for i in range(0, len(body), 65536):
                s.sendall(body[i:i + 65536])
            s.sendall(follow_up.replace(b"\r\n", b"\r\n" + host, 1))
        while True:
            block = s.recv(65536)
            if not block:
                return received, time.monotonic() - started
            received += block


FOLLOW_UP = b"GET /input HTTP/1.1\r\nConnection: close\r\n\r\n"


@ON_EVENT_AND_PREFORK
@pytest.mark.parametrize("framing, response, reads", EXPECT_CASES)
def test_expect_continue_over_a_socket(server, framing, response, reads):
    """An application that answers without reading the body is answered at
    once: no 100 (Continue), and the connection closes after the response, so
    the body the client may still send is never read as a request. One that
    reads it gets the body after a 100, and the connection goes on."""
    header, body = FRAMINGS[framing]
    operations = [["read"]] if reads else []
    head = b"POST /chunked HTTP/1.1\r\nX-Operations: %s\r\n%s%s\r\n" % (
        json.dumps(operations).encode(), header, RESPONSES[response])
    data, seconds = expect_exchange(server, head, body, FOLLOW_UP)
    assert seconds < PROMPT, data
    assert data.startswith(b"HTTP/1.1 100 Continue\r\n\r\n") == reads, data
    assert data.count(b"100 Continue") == int(reads)
    found = final_responses(data)
    assert [(status, json.loads(reply)) for status, _, reply in found] == (
        [(200, app_reply([EXPECT_BODY.decode()])), (200, app_reply([]))] if reads
        else [(200, app_reply([]))])
    headers = found[0][1]
    assert headers["Connection"] == (None if reads else "close")
    # Framed as ever: a streamed body cut short shows as incomplete.
    assert framing_of(headers) == FRAMED[response]


def curl_post(server, tmp_path, *args):
    """(exit code, errors, response heads, body, seconds) of a POST of EXPECT_BODY with
    curl, which waits up to 10 seconds for 100 (Continue) before it sends."""
    upload = tmp_path / "body"
    upload.write_bytes(EXPECT_BODY)
    heads, output = tmp_path / "heads", tmp_path / "output"
    started = time.monotonic()
    done = subprocess.run(
        ["curl", "-sS", "--max-time", "30", "--expect100-timeout", "10",
         "-H", "Expect: 100-continue", "--data-binary", "@%s" % upload,
         "-D", str(heads), "-o", str(output), *args,
         "http://127.0.0.1:%d/chunked" % server.port],
        capture_output=True, text=True, timeout=60)
    seconds = time.monotonic() - started
    return (done.returncode, done.stderr, heads.read_bytes(), output.read_bytes(), seconds)


@ON_EVENT_AND_PREFORK
@pytest.mark.parametrize("framing, response, reads", EXPECT_CASES)
def test_expect_continue_through_curl(server, tmp_path, framing, response, reads):
    args = ["-H", "X-Operations: %s" % json.dumps([["read"]] if reads else [])]
    if framing == "chunked":
        args += ["-H", "Transfer-Encoding: chunked"]
    if response == "streamed":
        args += ["-H", "X-Generator: 1"]
    code, errors, heads, body, seconds = curl_post(server, tmp_path, *args)
    assert (code, errors) == (0, "")
    assert seconds < PROMPT
    interim, _, final = heads.rpartition(b"HTTP/1.1 ")
    assert interim == (b"HTTP/1.1 100 Continue\r\n\r\n" if reads else b"")
    assert final.startswith(b"200 OK\r\n")
    headers = http.client.parse_headers(io.BytesIO(final.partition(b"\r\n")[2]))
    assert headers["Connection"] == (None if reads else "close")
    assert framing_of(headers) == FRAMED[response]
    assert json.loads(body) == app_reply([EXPECT_BODY.decode()] if reads else [])


LARGE = b"".join(b"%07d\n" % n for n in range(400000))
LARGE_FRAMINGS = {
    "length": (b"Content-Length: %d\r\n" % len(LARGE), LARGE),
    "chunked": (b"Transfer-Encoding: chunked\r\n",
                chunked(*[LARGE[i:i + 50000] for i in range(0, len(LARGE), 50000)])),
}


@ON_EVENT_AND_PREFORK
@pytest.mark.parametrize("framing", LARGE_FRAMINGS)
@pytest.mark.parametrize("response", RESPONSES)
def test_expect_continue_body_read_in_part_leaves_the_next_request_intact(server, framing,
                                                                          response):
    """The application reads a little of a large body after the 100 and
    answers while the client is still sending: the rest of the body is never
    taken for the request that follows it."""
    header, body = LARGE_FRAMINGS[framing]
    head = b"POST /chunked HTTP/1.1\r\nX-Operations: [[\"read\", 16]]\r\n%s%s\r\n" % (
        header, RESPONSES[response])
    data, _ = expect_exchange(server, head, body, FOLLOW_UP)
    assert data.startswith(b"HTTP/1.1 100 Continue\r\n\r\n")
    found = final_responses(data)
    assert (found[0][0], json.loads(found[0][2])) == (200, app_reply([LARGE[:16].decode()]))
    # Either the next request is answered as itself, or the connection ended.
    if found[0][1]["Connection"] == "close":
        assert len(found) == 1
    else:
        assert [(status, json.loads(reply)) for status, _, reply in found[1:]] == [
            (200, app_reply([]))]


# -- a body cut off by the client -------------------------------------------------

CUT_OPERATIONS = [["read", 50], ["readline"], ["read", 0], ["read", 5], ["readline", 3],
                  ["readlines"], ["next"], ["iter"]]


@ON_EVENT_AND_PREFORK
def test_body_cut_off_by_the_client_fails_reads_for_good(server):
    operations = json.dumps(CUT_OPERATIONS).encode()
    head, body, token = raw(server, b"POST /input HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                    b"Content-Length: 1000\r\nX-Operations: %s\r\n\r\n"
                            % operations, b"a" * 100, shut=True)
    assert head.startswith("HTTP/1.1 200 OK\r\n")
    # The failed read closes the connection after this response.
    assert re.search(r"\r\nConnection: close\r\n", head + "\r\n")
    results = json.loads(body)["results"]
    assert results[0] == "a" * 50
    assert results[1] == ["OSError", "Apache/vornel request data read error: Client closed the "
                                     "connection before the end of the request body."]
    assert results[2:] == [["OSError", ERROR_STATE]] * (len(CUT_OPERATIONS) - 2)
    seen = recorded(server, token)
    # What the failed call had gathered is dropped, not counted.
    assert seen["input_length"] == 50


# -- a body the server refuses ----------------------------------------------------

TOO_LARGE = ("Apache/vornel request data read error: Request body exceeds the server's limit, "
             "the server answered 413.")
MALFORMED = ("Apache/vornel request data read error: Malformed chunked request body, the "
             "server answered 400.")
CHUNKED = b"Transfer-Encoding: chunked\r\n"
# Over LimitRequestBody from its Content-Length alone, a request is refused
# before the application runs; in chunks, only once it reads them.
OVER_LIMIT = "AH01591: Read content length of %d is larger than the configured limit of 10"
BAD_CHUNK = r"AH01590: Error reading/parsing chunk\s*"
REFUSED_BODIES = [
    # path, request headers, body, status of the server's answer, error the application
    # gets, what the server logs (at info)
    pytest.param("/limited", CHUNKED, chunked(b"a" * 20), 413, TOO_LARGE, OVER_LIMIT % 20,
                 id="chunk-over-limit"),
    pytest.param("/limited", CHUNKED, chunked(b"a" * 6, b"b" * 6), 413, TOO_LARGE,
                 OVER_LIMIT % 12, id="chunks-over-limit"),
    pytest.param("/chunked", CHUNKED, b"zz\r\nhello\r\n0\r\n\r\n", 400, MALFORMED, BAD_CHUNK,
                 id="bad-chunk-size"),
    pytest.param("/chunked", CHUNKED, b"5\r\nhelloXX\r\n0\r\n\r\n", 400, MALFORMED, BAD_CHUNK,
                 id="bad-chunk-end"),
]


def refused_exchange(server, path, headers, body, extra=b""):
    """All the server sent on one connection for a POST with a body it
    refuses, followed by a GET that would be answered if the connection
    stayed open; (data, token). The application answers without a
    Content-Length."""
    token = "t%d" % next(_tokens)
    host = b"Host: 127.0.0.1:%d\r\n" % server.port
    operations = json.dumps([["read"], ["read"]]).encode()
    data = exchange_until_close(server.port, (
        b"POST %s HTTP/1.1\r\n%sX-Token: %s\r\nX-Operations: %s\r\nX-Streamed: 1\r\n%s%s"
        b"\r\n%s"
        % (path.encode(), host, token.encode(), operations, headers, extra, body))
        + b"GET /input HTTP/1.1\r\n%sConnection: close\r\n\r\n" % host)
    return data, token


def only_response(data):
    """(status, body) of the one response `data` must hold: the server's own
    error page, with nothing after it. The page carries no Content-Length, so
    a client takes whatever follows it on the connection as part of it."""
    stream = io.BytesIO(data)

    class Connection:
        def makefile(self, mode):
            return stream

    response = http.client.HTTPResponse(Connection())
    response.begin()
    body = response.read()
    assert response.getheader("Content-Length") is None
    assert body.startswith(b"<!DOCTYPE HTML") and body.endswith(b"</body></html>\n"), body
    assert body.count(b"</html>") == 1, body
    assert data.count(b"HTTP/1.1 ") == 1, data
    return response.status, body


@ON_EVENT_AND_PREFORK
@pytest.mark.parametrize("path, headers, body, status, message, logged", REFUSED_BODIES)
def test_refused_body_names_the_cause_and_nothing_follows_the_servers_answer(
        served, path, headers, body, status, message, logged):
    server = served
    data, token = refused_exchange(server, path, headers, body)
    # The application caught the error and answered; its answer is dropped.
    answered, page = only_response(data)
    assert answered == status
    assert b"<title>%d " % status in page
    assert recorded(server, token)["results"] == [["OSError", message],
                                                       ["OSError", ERROR_STATE]]
    assert [e.level for e in server.wait_for(logged)] == ["info"]


def test_refused_body_read_left_uncaught_gives_no_second_page(served):
    server = served
    script = os.path.join(server.root, "scripts", "input.wsgi")
    data, _ = refused_exchange(server, "/limited", CHUNKED, chunked(b"a" * 20),
                               b"X-Read-Uncaught: 1\r\n")
    answered, page = only_response(data)
    assert answered == 413
    first = server.wait_for(r"vornel \(pid=\d+\): Exception occurred processing WSGI script .*")
    last = server.wait_for(text="OSError: " + TOO_LARGE)
    assert (first[0].level, last[0].level) == ("error", "error")
    assert first[0].message.endswith("'%s'." % script)
    lines = [e.message for e in server.read_log() if e.level == "error"]
    server.allow_texts(lines)
    assert lines[1] == "Traceback (most recent call last):"
    assert "    stream.read()" in lines


def test_refused_body_after_the_response_began_ends_it(served):
    server = served
    data, token = refused_exchange(server, "/limited", CHUNKED, chunked(b"a" * 20),
                                   b"X-Write-First: 1\r\nX-Write-After: 1\r\n")
    head, _, body = data.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200 OK\r\n")
    # The server ended the response; what the application returns after the
    # failed read never goes out.
    assert body == b"6\r\nfirst;\r\n0\r\n\r\n"
    assert recorded(server, token)["results"] == [
        ["OSError", "Apache/vornel request data read error: Request body refused by the "
                    "server, which ended the response."], ["OSError", ERROR_STATE],
        ["OSError", "Apache/vornel response already ended by the server."]]
