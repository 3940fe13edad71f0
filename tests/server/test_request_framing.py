"""Request framing: raw requests whose framing is odd, broken or hostile
(Content-Length with Transfer-Encoding, duplicated and conflicting lengths,
folded headers, bare line feeds, control bytes, chunk sizes with extensions,
leading zeros or overflow, trailers, Expect: 100-continue, HTTP/1.0
keep-alive), each sent with a second request pipelined behind it.

The server parses the framing; the module must frame the connection as the
server's own handler does. So every case goes both to a static file and to
an application that reads the body, one that never reads it and one that
streams its answer while it reads: the application never answers more
requests than the static file got answered, it answers fewer only after a
response that says Connection: close, every response belongs to its request,
nothing follows the last one, and the application sees exactly the body
bytes the server accepted.

Where the module's answer differs from the static file's, the same bytes go
to the server proxying (mod_proxy_http) to the same application under
gunicorn: the module answers no request that setup leaves unanswered, and
both applications see the same body.
"""

import json
import os
import re
import shutil
import signal
import socket
import subprocess

import pytest

from httpd import (ON_EVENT_AND_PREFORK, eventually, final_responses, free_port,
                   make_world_readable_dir, records, shared_server_fixtures)

FRAMING_APP = """\
def body_of(environ, piece):
    stream = environ["wsgi.input"]
    data = b""
    try:
        while True:
            block = stream.read(piece) if piece else stream.read()
            if not block:
                return data, None
            data += block
            if not piece:
                return data, None
    except OSError as error:
        return data, str(error)

def application(environ, start_response):
    token = environ.get("HTTP_X_TOKEN", "")
    kind = environ["PATH_INFO"]
    headers = [("Content-Type", "text/plain"), ("X-Answered", token)]
    if kind == "/ignore":
        record("framing", [token, kind, None, None])
        start_response("200 OK", headers)
        return [b"ignored"]
    if kind == "/stream":
        def stream():
            yield b"streamed:"
            data, error = body_of(environ, 3)
            record("framing", [token, kind, data.decode("latin-1"), error])
            yield data
        start_response("200 OK", headers)
        return stream()
    data, error = body_of(environ, 0)
    record("framing", [token, kind, data.decode("latin-1"), error])
    start_response("200 OK", headers + [("Content-Length", str(len(data) + 5))])
    return [b"read:", data]
"""

KINDS = ["/read", "/ignore", "/stream"]
STATIC = "/static/file.txt"


def configure(make, mpm):
    server = make(mpm=mpm)
    path = server.script("framing.wsgi", server.recorder + FRAMING_APP)
    static = server.docroot + "/static"
    os.makedirs(static, exist_ok=True)
    with open(static + "/file.txt", "w") as f:
        f.write("static\n")
    os.chmod(static, 0o755)
    os.chmod(static + "/file.txt", 0o644)
    server.write_config("\n".join(
        ["WSGIScriptAlias %s %s/%s" % (kind, path, kind) for kind in KINDS]
        + ["WSGIChunkedRequest On",
           # A case the server waits on for more bytes shows as this wait.
           "Timeout 5"]))
    return server


servers, served = shared_server_fixtures(configure)

HELLO = b"hello"
START = b"Host: {host}\r\nX-Token: first\r\n"
LENGTH_5 = b"Content-Length: 5\r\n\r\nhello"
CHUNKED = b"Transfer-Encoding: chunked\r\n"

# id, request (after its request line; {path} and {host} are replaced), and
# the body bytes it carries when the server takes it. None: the server must
# refuse it (the protocol leaves no reading); where the protocol lets a
# server take or refuse, the module must follow whichever the server does.
CASES = [
    ("content-length", b"Content-Length: 5\r\n\r\nhello", HELLO),
    ("no-body", b"\r\n", b""),
    ("content-length-and-chunked",
     b"Content-Length: 3\r\n" + CHUNKED + b"\r\n5\r\nhello\r\n0\r\n\r\n", HELLO),
    ("chunked-and-content-length",
     CHUNKED + b"Content-Length: 30\r\n\r\n5\r\nhello\r\n0\r\n\r\n", HELLO),
    ("content-length-twice-same", b"Content-Length: 5\r\nContent-Length: 5\r\n\r\nhello", HELLO),
    ("content-length-conflicting",
     b"Content-Length: 5\r\nContent-Length: 7\r\n\r\nhello", None),
    ("content-length-list", b"Content-Length: 5, 5\r\n\r\nhello", None),
    ("content-length-plus", b"Content-Length: +5\r\n\r\nhello", None),
    ("content-length-negative", b"Content-Length: -5\r\n\r\nhello", None),
    ("content-length-hex", b"Content-Length: 0x5\r\n\r\nhello", None),
    ("content-length-leading-zeros", b"Content-Length: 0005\r\n\r\nhello", HELLO),
    ("content-length-overflow",
     b"Content-Length: 99999999999999999999999\r\n\r\nhello", None),
    ("content-length-space-before-colon", b"Content-Length : 5\r\n\r\nhello", None),
    ("content-length-folded", b"Content-Length:\r\n 5\r\n\r\nhello", HELLO),
    ("folded-header", b"X-Folded: a\r\n b\r\nContent-Length: 5\r\n\r\nhello", HELLO),
    ("bare-lf", b"Content-Length: 5\n\nhello", HELLO),
    ("bare-lf-before-body", b"Content-Length: 5\r\n\nhello", HELLO),
    ("nul-in-header-name", b"X-N\x00ul: a\r\nContent-Length: 5\r\n\r\nhello", None),
    ("nul-in-header-value", b"X-Nul: a\x00b\r\nContent-Length: 5\r\n\r\nhello", None),
    ("control-in-header-value", b"X-Ctl: a\x01b\r\nContent-Length: 5\r\n\r\nhello", HELLO),
    ("del-in-header-name", b"X-D\x7fl: a\r\nContent-Length: 5\r\n\r\nhello", None),
    ("space-in-header-name", b"X Name: a\r\nContent-Length: 5\r\n\r\nhello", None),
    ("chunked", CHUNKED + b"\r\n5\r\nhello\r\n0\r\n\r\n", HELLO),
    ("chunked-pieces", CHUNKED + b"\r\n2\r\nhe\r\n3\r\nllo\r\n0\r\n\r\n", HELLO),
    ("chunk-extension", CHUNKED + b"\r\n5;name=value\r\nhello\r\n0;last\r\n\r\n", HELLO),
    ("chunk-extension-quoted",
     CHUNKED + b'\r\n5;name="a;b"\r\nhello\r\n0\r\n\r\n', HELLO),
    ("chunk-leading-zeros", CHUNKED + b"\r\n00000005\r\nhello\r\n000\r\n\r\n", HELLO),
    ("chunk-upper-hex", CHUNKED + b"\r\nA\r\nhellohello\r\n0\r\n\r\n", b"hellohello"),
    ("chunk-size-overflow", CHUNKED + b"\r\nffffffffffffffffff\r\nhello\r\n0\r\n\r\n", None),
    ("chunk-size-negative", CHUNKED + b"\r\n-5\r\nhello\r\n0\r\n\r\n", None),
    ("chunk-size-hex-prefix", CHUNKED + b"\r\n0x5\r\nhello\r\n0\r\n\r\n", None),
    ("chunk-size-empty", CHUNKED + b"\r\n\r\nhello\r\n0\r\n\r\n", None),
    ("chunk-longer-than-size", CHUNKED + b"\r\n3\r\nhello\r\n0\r\n\r\n", None),
    ("chunk-without-crlf", CHUNKED + b"\r\n5\r\nhello0\r\n\r\n", None),
    ("chunk-bare-lf", CHUNKED + b"\r\n5\nhello\n0\n\n", HELLO),
    ("trailer", CHUNKED + b"\r\n5\r\nhello\r\n0\r\nX-Trailer: t\r\n\r\n", HELLO),
    ("trailer-content-length",
     CHUNKED + b"\r\n5\r\nhello\r\n0\r\nContent-Length: 40\r\n\r\n", HELLO),
    ("transfer-encoding-gzip", b"Transfer-Encoding: gzip\r\n\r\nhello", None),
    ("transfer-encoding-chunked-twice",
     b"Transfer-Encoding: chunked, chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", HELLO),
    ("transfer-encoding-identity", b"Transfer-Encoding: identity\r\n\r\nhello", None),
    ("transfer-encoding-padded",
     b"Transfer-Encoding:  chunked \r\n\r\n5\r\nhello\r\n0\r\n\r\n", HELLO),
    ("expect-continue", b"Expect: 100-continue\r\nContent-Length: 5\r\n\r\nhello", HELLO),
    ("expect-continue-chunked",
     b"Expect: 100-continue\r\n" + CHUNKED + b"\r\n5\r\nhello\r\n0\r\n\r\n", HELLO),
    ("expect-other", b"Expect: 200-ok\r\nContent-Length: 5\r\n\r\nhello", None),
]

HTTP10_CASES = [
    ("http10-keep-alive", b"Connection: keep-alive\r\nContent-Length: 5\r\n\r\nhello", HELLO),
    ("http10-chunked", CHUNKED + b"Connection: keep-alive\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
     HELLO),
    ("http10-no-keep-alive", b"Content-Length: 5\r\n\r\nhello", HELLO),
]

# Whole requests: errors in the request line and the header block.
WHOLE_CASES = [
    ("request-line-extra-word", b"POST {path} HTTP/1.1 x\r\n" + START + LENGTH_5, None),
    ("request-line-bare-lf",
     b"POST {path} HTTP/1.1\nHost: {host}\nX-Token: first\nContent-Length: 5\n\nhello", HELLO),
    ("request-line-version-2", b"POST {path} HTTP/2.0\r\n" + START + LENGTH_5, HELLO),
    ("request-line-absolute-form",
     b"POST http://{host}{path} HTTP/1.1\r\n" + START + LENGTH_5, HELLO),
    ("header-without-colon", b"POST {path} HTTP/1.1\r\n" + START + b"NoColon\r\n" + LENGTH_5,
     None),
    ("header-too-long",
     b"POST {path} HTTP/1.1\r\n" + START + b"X-Long: " + b"a" * 9000 + b"\r\n" + LENGTH_5,
     None),
    ("no-host", b"POST {path} HTTP/1.1\r\nX-Token: first\r\n" + LENGTH_5, None),
    ("two-hosts", b"POST {path} HTTP/1.1\r\n" + START + b"Host: other\r\n" + LENGTH_5, None),
]

TABLE = [pytest.param(name, request, body, id=name) for name, request, body in WHOLE_CASES] + [
    pytest.param(name, b"POST {path} HTTP/1.1\r\n" + START + rest, body, id=name)
    for name, rest, body in CASES] + [
    pytest.param(name, b"POST {path} HTTP/1.0\r\n" + START + rest, body, id=name)
    for name, rest, body in HTTP10_CASES]

# The server takes a list of codings that ends in chunked; the application's
# check takes chunked alone, answers 501 and the server closes the connection.
REFUSED_CODING = "transfer-encoding-chunked-twice"

SECOND = b"GET {path} HTTP/1.1\r\nHost: {host}\r\nX-Token: second\r\nConnection: close\r\n\r\n"


def exchange(port, data, timeout=20):
    """All the server sent for `data` until it closed the connection."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        received = b""
        while True:
            try:
                block = s.recv(65536)
            except ConnectionResetError:
                return received
            if not block:
                return received
            received += block


def send_case(server, path, request):
    host = b"127.0.0.1:%d" % server.port
    data = (request + SECOND).replace(b"{path}", path.encode()).replace(b"{host}", host)
    return final_responses(exchange(server.port, data), first_method="POST")


@ON_EVENT_AND_PREFORK
@pytest.mark.parametrize("name, request_bytes, accepted", TABLE)
def test_framing_as_the_server_frames_it(served, name, request_bytes, accepted):
    server = served
    static = send_case(server, STATIC, request_bytes)
    assert 1 <= len(static) <= 2, static
    taken = static[0][0] == 200
    if accepted is None:
        assert not taken, static[0]

    for kind in KINDS:
        answered = send_case(server, kind, request_bytes)
        seen = [r.value for r in records(server, "framing") if r.value[1] == kind]
        where = "%s: %r\nstatic: %r\nseen: %r" % (kind, answered, static, seen)
        if name == REFUSED_CODING and taken:
            assert [(status, headers["Connection"]) for status, headers, _ in answered] == [
                (501, "close")], where
            assert not seen, where
            continue
        # Never a response to a request the server did not parse as one.
        assert 1 <= len(answered) <= len(static), where
        if len(answered) < len(static):
            assert answered[-1][1]["Connection"] == "close", where
        if len(static) == 1 or static[0][0] != 200:
            assert len(answered) == 1, where
        # Each response answers its own request, in order.
        for (status, headers, body), token in zip(answered, ["first", "second"]):
            if headers["X-Answered"] is not None:
                assert headers["X-Answered"] == token, where
                assert status == 200, where
        if not taken:
            # A request the server refused never reaches the application,
            # and a body it refused is never taken for a whole one.
            assert answered[0][1]["X-Answered"] is None or kind == "/ignore" or (
                seen and seen[0][0] == "first" and seen[0][3] is not None), where
            continue
        assert answered[0][1]["X-Answered"] == "first", where
        first = [value for value in seen if value[0] == "first"]
        assert len(first) == 1, where
        if kind == "/ignore":
            continue
        assert first[0][2:] == [accepted.decode("latin-1"), None], where
        expected_body = (b"read:" if kind == "/read" else b"streamed:") + accepted
        assert answered[0][2] == expected_body, where
    if name == REFUSED_CODING and taken:
        text = ("Unexpected value for Transfer-Encoding of 'chunked, chunked' supplied. "
                "Only 'chunked' supported.: %s/scripts/framing.wsgi" % server.root)
        assert [e.level for e in server.entries(re.escape(text))] == ["error"] * len(KINDS)
        server.allow(re.escape(text))


# -- beside a proxied WSGI server ---------------------------------------------

GUNICORN = shutil.which("gunicorn", path="/usr/bin")

PLAIN_RECORDER = """
import json, os

def record(name, value):
    with open(os.path.join(%r, name + ".jsonl"), "a") as f:
        f.write(json.dumps(value) + "\\n")
"""

# (case, kind) where the module answers fewer requests than the static file
# (on the servers of Debian 12): it closes the connection after its
# response, and says so.
DIFFERING = [
    ("expect-continue", "/ignore"),
    ("expect-continue-chunked", "/ignore"),
    ("http10-keep-alive", "/stream"),
    ("http10-chunked", "/stream"),
    (REFUSED_CODING, "/read"),
    (REFUSED_CODING, "/ignore"),
    (REFUSED_CODING, "/stream"),
]


@pytest.fixture(scope="module")
def gunicorn():
    """Port and record directory of gunicorn serving the framing application."""
    if not GUNICORN:
        pytest.fail("gunicorn is not installed (scripts/install-deps installs it)")
    root = make_world_readable_dir("vornel-gunicorn-")
    with open(os.path.join(root, "framing_app.py"), "w") as f:
        f.write(PLAIN_RECORDER % root + FRAMING_APP)
    port = free_port()
    log = open(os.path.join(root, "gunicorn.log"), "w")
    process = subprocess.Popen(
        [GUNICORN, "--bind", "127.0.0.1:%d" % port, "--workers", "1", "--chdir", root,
         "framing_app:application"], stdout=log, stderr=subprocess.STDOUT,
        start_new_session=True)

    def listening():
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            return False

    try:
        eventually(listening, message="gunicorn did not start")
        yield port, root
    finally:
        os.killpg(process.pid, signal.SIGTERM)
        process.wait(timeout=30)
        log.close()
        shutil.rmtree(root, ignore_errors=True)


@pytest.fixture(scope="module")
def proxying(shared_apache, gunicorn):
    port, _ = gunicorn
    server = shared_apache(mpm="event", modules=("proxy", "proxy_http"))
    server.write_config("\n".join(
        ["ProxyPass %s http://127.0.0.1:%d%s" % (kind, port, kind) for kind in KINDS]))
    server.start()
    return server


def gunicorn_seen(root, kind):
    path = os.path.join(root, "framing.jsonl")
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [value for value in map(json.loads, f) if value[1] == kind]


CASE_BYTES = {param.values[0]: param.values[1:] for param in TABLE}


@pytest.mark.parametrize("name, kind", DIFFERING, ids=["%s-%s" % (n, k[1:]) for n, k in DIFFERING])
def test_where_the_module_differs_a_proxied_server_answers_no_less(
        servers, proxying, gunicorn, name, kind):
    _, root = gunicorn
    request_bytes, accepted = CASE_BYTES[name]
    module = servers("event")
    if name == REFUSED_CODING:
        module.allow(re.escape(
            "Unexpected value for Transfer-Encoding of 'chunked, chunked' supplied. "
            "Only 'chunked' supported.: %s/scripts/framing.wsgi" % module.root))
        proxying.allow(re.escape("AH01093: chunked, chunked Transfer-Encoding is not supported"))
    static = send_case(module, STATIC, request_bytes)
    answered = send_case(module, kind, request_bytes)
    assert len(answered) <= len(static), (answered, static)
    assert answered[-1][1]["Connection"] == "close", answered

    before = len(gunicorn_seen(root, kind))
    proxied = send_case(proxying, kind, request_bytes)
    seen = gunicorn_seen(root, kind)[before:]
    where = "module: %r\nproxied: %r\ngunicorn saw: %r" % (answered, proxied, seen)
    assert len(answered) <= len(proxied), where
    if name == REFUSED_CODING:
        # The proxy refuses that coding list too: the application never runs.
        assert proxied[0][0] >= 500 and not seen, where
        assert [e.level for e in proxying.entries(
            r"AH01093: chunked, chunked Transfer-Encoding is not supported")] == ["error"]
    elif kind != "/ignore":
        first = [value for value in seen if value[0] == "first"]
        assert [value[2:] for value in first] == [[accepted.decode("latin-1"), None]], where
