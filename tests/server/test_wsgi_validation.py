"""What start_response accepts and refuses, and the server seen through the
standard library's WSGI validator.

Applications report the exception a refused call raised in their response
body; accepted values are seen by the client. The validator
(wsgiref.validate) wraps applications so that anything the server hands
them, or does with what they return, against the WSGI rules raises inside
the application and shows up as an error in the log. One server per
processing model serves every test; each test looks only at the log entries
written while it ran.
"""

import hashlib
import io
import json

import pytest

from httpd import ON_EVENT_AND_PREFORK, parse_response, raw_exchange, shared_server_fixtures

# Calls of start_response the application makes, as source text evaluated in
# the application: a case name, the call's arguments, and the exception type
# and message it must raise (None when the call is accepted).
REFUSED = [
    ("four-digits", '"2000 OK", []', "ValueError", "status code is not a 3 digit integer"),
    ("two-digits", '"20 OK", []', "ValueError", "status code is not a 3 digit integer"),
    ("letter-in-code", '"2x0 OK", []', "ValueError", "status code is not a 3 digit integer"),
    ("no-space", '"200OK", []', "ValueError", "no space following status code"),
    ("bare-code", '"200", []', "ValueError", "no space following status code"),
    ("tab-after-code", '"200\\tOK", []', "ValueError", "no space following status code"),
    ("line-feed-in-reason", '"200 O\\nK", []', "ValueError",
     "control character present in reason phrase"),
    ("delete-in-reason", '"200 O\\x7fK", []', "ValueError",
     "control character present in reason phrase"),
    ("tab-in-reason", '"200 O\\tK", []', "ValueError",
     "control character present in reason phrase"),
    ("bytes-status", 'b"200 OK", []', "TypeError",
     "expected unicode object, value of type bytes found"),
    ("int-status", '200, []', "TypeError", "expected unicode object, value of type int found"),
    ("non-latin-1-status", '"200 \\u20ac", []', "ValueError",
     "unicode object contains non latin-1 characters"),
    ("tuple-headers", '"200 OK", (("X-A", "1"),)', "TypeError",
     "start_response() argument 2 must be list, not tuple"),
    ("list-item", '"200 OK", [["X-A", "1"]]', "TypeError",
     "list of tuple values expected for headers, value of type list found"),
    ("string-item", '"200 OK", ["X-A: 1"]', "TypeError",
     "list of tuple values expected for headers, value of type str found"),
    ("three-items", '"200 OK", [("X-A", "1", "2")]', "ValueError",
     "tuple of length 2 expected for header, length is 3"),
    ("one-item", '"200 OK", [("X-A",)]', "ValueError",
     "tuple of length 2 expected for header, length is 1"),
    ("bytes-name", '"200 OK", [(b"X-A", "1")]', "TypeError",
     "expected unicode object, value of type bytes found"),
    ("bytes-value", '"200 OK", [("X-A", b"1")]', "TypeError",
     "expected unicode object, value of type bytes found"),
    ("int-value", '"200 OK", [("X-A", 1)]', "TypeError",
     "expected unicode object, value of type int found"),
    ("empty-name", '"200 OK", [("", "1")]', "ValueError", "header name is empty"),
    ("space-in-name", '"200 OK", [("X A", "1")]', "ValueError",
     "space character present in header name"),
    ("control-in-name", '"200 OK", [("X\\x01A", "1")]', "ValueError",
     "control character present in header name"),
    ("tab-in-name", '"200 OK", [("X\\tA", "1")]', "ValueError",
     "control character present in header name"),
    ("non-latin-1-name", '"200 OK", [("X-\\u20ac", "1")]', "ValueError",
     "unicode object contains non latin-1 characters"),
    ("carriage-return-in-value", '"200 OK", [("X-A", "a\\rb")]', "ValueError",
     "carriage return/line feed character present in header value"),
    ("line-feed-in-value", '"200 OK", [("X-A", "a\\nb")]', "ValueError",
     "carriage return/line feed character present in header value"),
    ("non-latin-1-value", '"200 OK", [("X-A", "\\u20ac")]', "ValueError",
     "unicode object contains non latin-1 characters"),
    ("bad-header-after-good", '"200 OK", [("X-A", "1"), ("", "2")]', "ValueError",
     "header name is empty"),
    ("status-checked-first", '"20 OK", [("", "")]', "ValueError",
     "status code is not a 3 digit integer"),
    ("nul-in-reason", '"200 OK\\x00 and more", []', "ValueError",
     "control character present in reason phrase"),
    ("nul-in-name", '"200 OK", [("Set-Cookie\\x00X", "1")]', "ValueError",
     "control character present in header name"),
    ("nul-in-value", '"200 OK", [("X-A", "a\\x00b")]', "ValueError",
     "null character present in header value"),
    ("code-zero", '"000 Zero", []', "ValueError", "status code must be between 200 and 599"),
    ("code-below-100", '"099 Low", []', "ValueError",
     "status code must be between 200 and 599"),
    ("code-100", '"100 Continue", []', "ValueError", "status code must be between 200 and 599"),
    ("code-199", '"199 Interim", []', "ValueError", "status code must be between 200 and 599"),
    ("code-600", '"600 High", []', "ValueError", "status code must be between 200 and 599"),
    ("code-999", '"999 High", []', "ValueError", "status code must be between 200 and 599"),
    ("exc-info-not-a-tuple", '"200 OK", [], "oops"', "RuntimeError",
     "exception info must be a tuple"),
    ("exc-info-list", '"200 OK", [], [None, None, None]', "RuntimeError",
     "exception info must be a tuple"),
    ("exc-info-two-items", '"200 OK", [], raised()[:2]', "TypeError",
     "exception info must be a tuple of 3 items, length is 2"),
    ("exc-info-empty", '"200 OK", [], ()', "TypeError",
     "exception info must be a tuple of 3 items, length is 0"),
] + [
    ("exc-info-" + name, '"200 OK", [], ' + value, "TypeError",
     "exception info must hold an exception class, an exception of that class and a traceback")
    for name, value in [
        ("outside-except", "sys.exc_info()"),
        ("nones", "(None, None, None)"),
        ("text-value", '(KeyError, "text", None)'),
        ("not-an-exception-class", "(int, 5, None)"),
        ("value-of-another-class", '(KeyError, ValueError("x"), None)'),
        ("class-as-value", "(KeyError, KeyError, None)"),
        ("text-traceback", '(KeyError, KeyError("x"), "traceback")'),
    ]
] + [
    # Headers that belong to one connection, in any letter case.
    ("hop-by-hop-" + name, '"200 OK", [("X-A", "1"), (%r, "x")]' % name, "ValueError",
     "hop-by-hop header not allowed: " + name)
    for name in ["Connection", "keep-alive", "Proxy-Connection", "TE", "te", "Trailer",
                 "Transfer-Encoding", "TRANSFER-ENCODING", "Upgrade"]
] + [
    ("no-headers", '"200 OK"', "TypeError", None),
    ("four-arguments", '"200 OK", [], None, None', "TypeError", None),
]

# Accepted calls: the status line and the headers the client then sees.
ACCEPTED = [
    ("plain", '"200 OK", [("X-A", "1")]', "200 OK", [("X-A", "1")]),
    ("empty-reason", '"200 ", []', "200 ", []),
    ("highest-code", '"599 Edge", []', "599 Edge", []),
    ("hop-by-hop-look-alikes", '"200 OK", [("X-Connection", "1"), ("Upgrades", "2")]',
     "200 OK", [("X-Connection", "1"), ("Upgrades", "2")]),
    ("exc-info-never-raised", '"200 OK", [], (KeyError, KeyError("x"), None)', "200 OK", []),
    ("exc-info-subclass-value", '"200 OK", [], (LookupError, KeyError("x"), None)', "200 OK",
     []),
    ("latin-1-reason", '"200 r\\xe9ussi", []', "200 r\xe9ussi", []),
    ("latin-1-value", '"200 OK", [("X-A", "caf\\xe9")]', "200 OK", [("X-A", "caf\xe9")]),
    ("tab-in-value", '"200 OK", [("X-A", "a\\tb")]', "200 OK", [("X-A", "a\tb")]),
    ("repeated-name", '"200 OK", [("X-A", "1"), ("x-a", "2")]', "200 OK",
     [("X-A", "1"), ("x-a", "2")]),
    ("subclasses", 'Text("202 Accepted"), Headers([Pair(("X-A", "1"))])', "202 Accepted",
     [("X-A", "1")]),
    ("exc-info-none", '"203 Not Mine", [("X-A", "1")], None', "203 Not Mine", [("X-A", "1")]),
]

CHECK_APP = """\
import json, sys

class Text(str):
    pass

class Headers(list):
    pass

class Pair(tuple):
    pass

def raised():
    try:
        raise KeyError("raised")
    except KeyError:
        return sys.exc_info()

CASES = {cases}

def application(environ, start_response):
    arguments = CASES[environ["PATH_INFO"][1:]]()
    try:
        start_response(*arguments)
    except Exception as error:
        body = json.dumps([type(error).__name__, str(error)]).encode()
        start_response("200 OK", [("Content-Type", "application/json")])
        return [body]
    return [b"accepted"]
"""

# Sequences of calls; each application returns what its client should see.
FLOW_APP = """\
import json, sys

def failure(error):
    return [type(error).__name__, str(error)]

def application(environ, start_response):
    case = environ["PATH_INFO"][1:]
    if case == "second-call-wins":
        start_response("500 First", [("X-First", "1")])
        start_response("202 Accepted", [("X-Second", "2")])
        return [b"second"]
    if case == "refused-call-keeps-the-earlier":
        start_response("201 Created", [("X-First", "1")])
        try:
            start_response("20 OK", [("X-Second", "2")])
        except ValueError as error:
            return [json.dumps(failure(error)).encode()]
    if case == "exc-info-before-sending-replaces":
        start_response("200 OK", [("X-First", "1")])
        try:
            raise KeyError("while preparing")
        except KeyError:
            start_response("503 Busy", [("X-Second", "2")], sys.exc_info())
        return [b"replaced"]
    if case == "returns-write":
        write = start_response("200 OK", [])
        same = write.__self__ is start_response.__self__ and write.__name__ == "write"
        write(b"write;")
        return [json.dumps(same).encode()]
    # After the headers went out.
    write = start_response("200 OK", [("Content-Type", "application/json")])
    write(b"sent;")
    seen = []
    try:
        start_response("500 Again", [])
    except RuntimeError as error:
        seen.append(failure(error))
    original = KeyError("the application's own")
    try:
        raise original
    except KeyError:
        info = sys.exc_info()
    try:
        start_response("500 Failed", [], info)
    except KeyError as error:
        tracebacks = []
        traceback = error.__traceback__
        while traceback is not None:
            tracebacks.append(traceback)
            traceback = traceback.tb_next
        seen.append(["same exception", error is original, info[2] in tracebacks])
    # What sys.exc_info() gives outside an except block, and other triples
    # that hold no raised exception.
    outside = sys.exc_info()
    for bad in (info[:2], "oops", outside, (None, None, None), (KeyError, "text", None),
                (int, 5, None), (KeyError, ValueError("x"), None),
                (KeyError, original, "traceback")):
        try:
            start_response("500 Failed", [], bad)
        except Exception as error:
            seen.append(type(error).__name__)
    return [json.dumps(seen).encode()]
"""

# Applications run behind wsgiref.validate.validator.
VALIDATED_APP = """\
import hashlib, json, os
from wsgiref.validate import validator

FILE = {file!r}

def environ_app(environ, start_response):
    environ["wsgi.errors"].write("validated errors line\\n")
    environ["wsgi.errors"].writelines(["second ", "line\\n"])
    environ["wsgi.errors"].flush()
    start_response("200 OK", [("Content-Type", "text/plain")])
    return [environ["REQUEST_METHOD"].encode()]

def input_app(environ, start_response):
    stream = environ["wsgi.input"]
    parts = [stream.read(7), stream.readline(), stream.readline(4), stream.readline()]
    parts += stream.readlines(20)
    parts += list(stream)
    parts.append(stream.read(10))
    start_response("200 OK", [("Content-Type", "application/json")])
    return [json.dumps([part.decode() for part in parts]).encode()]

def write_app(environ, start_response):
    write = start_response("200 OK", [("Content-Type", "text/plain")])
    write(b"written ")
    write(b"twice ")
    return [b"then returned"]

def stream_app(environ, start_response):
    start_response("200 OK", [("Content-Type", "text/plain")])
    def blocks():
        for n in range(50):
            yield b"block %02d\\n" % n
    return blocks()

def file_app(environ, start_response):
    start_response("200 OK", [("Content-Type", "application/octet-stream")])
    return environ["wsgi.file_wrapper"](open(FILE, "rb"), 4096)

def length_app(environ, start_response):
    body = b"exactly this"
    start_response("200 OK", [("Content-Type", "text/plain"),
                              ("Content-Length", str(len(body)))])
    return [body]

APPLICATIONS = {{"environ": environ_app, "input": input_app, "write": write_app,
                 "stream": stream_app, "file": file_app, "length": length_app}}

def application(environ, start_response):
    wrapped = validator(APPLICATIONS[environ["PATH_INFO"].split("/")[1]])
    return wrapped(environ, start_response)
"""


def configure(make, mpm):
    server = make(mpm=mpm)
    cases = "{%s}" % ", ".join("%r: lambda: (%s,)" % (name, arguments)
                                for name, arguments, *_ in REFUSED + ACCEPTED)
    data = server.script("data.bin", "")
    with open(data, "wb") as f:
        f.write(bytes(range(256)) * 100 + b"end")
    paths = {
        "check": server.script("check.wsgi", CHECK_APP.format(cases=cases)),
        "flow": server.script("flow.wsgi", FLOW_APP),
        "validated": server.script("validated.wsgi", VALIDATED_APP.format(file=data)),
    }
    server.write_config("\n".join("WSGIScriptAlias /%s %s" % item for item in paths.items()))
    return server


servers, served = shared_server_fixtures(configure)


def request(server, path, method="GET", body=None):
    """(response, body) of one request on a connection the server closes after
    it: by then the request has finished and everything it logged is in the
    log."""
    extra = b"" if body is None else b"Content-Length: %d\r\n" % len(body)
    return parse_response(raw_exchange(server.port, path, extra, method, body or b""), method)


def own_headers(response):
    """The response headers other than those the server adds itself."""
    return [(name, value) for name, value in response.getheaders()
            if name.lower() not in ("date", "server", "content-length", "content-type",
                                    "transfer-encoding", "connection", "keep-alive")]


# -- start_response ----------------------------------------------------------------

@pytest.mark.parametrize("name, kind, message", [(c[0], c[2], c[3]) for c in REFUSED],
                         ids=[c[0] for c in REFUSED])
def test_refused_start_response_raises_the_exact_error(served, name, kind, message):
    server = served
    response, body = request(server, "/check/" + name)
    assert response.status == 200
    raised = json.loads(body)
    assert raised[0] == kind
    if message is not None:
        assert raised[1] == message


@ON_EVENT_AND_PREFORK
@pytest.mark.parametrize("name, status, headers", [(c[0], c[2], c[3]) for c in ACCEPTED],
                         ids=[c[0] for c in ACCEPTED])
def test_accepted_status_and_headers_reach_the_client(served, name, status, headers):
    server = served
    response, body = request(server, "/check/" + name)
    assert (response.status, body) == (int(status[:3]), b"accepted")
    assert "%d %s" % (response.status, response.reason) == status
    assert own_headers(response) == headers


FLOWS = [
    ("second-call-wins", 202, [("X-Second", "2")], b"second"),
    ("refused-call-keeps-the-earlier", 201, [("X-First", "1")],
     json.dumps(["ValueError", "status code is not a 3 digit integer"]).encode()),
    ("exc-info-before-sending-replaces", 503, [("X-Second", "2")], b"replaced"),
    ("returns-write", 200, [], b"write;true"),
    ("after-the-headers", 200, [], b"sent;" + json.dumps([
        ["RuntimeError", "headers have already been sent"], ["same exception", True, True],
        "TypeError", "RuntimeError"] + ["TypeError"] * 6).encode()),
]


@pytest.mark.parametrize("case, status, headers, body", FLOWS, ids=[f[0] for f in FLOWS])
def test_repeated_start_response_calls(served, case, status, headers, body):
    server = served
    response, received = request(server, "/flow/" + case)
    assert (response.status, received) == (status, body)
    assert own_headers(response) == headers


# -- behind the validator ---------------------------------------------------------

LINES = b"first line\nsecond\nthird line\n" + b"".join(b"line %d\n" % n for n in range(40))


def input_parts(body):
    """What the input application must see: read(7), readline(), readline(4),
    readline(), readlines(20), the remaining lines, then read(10)."""
    stream = io.BytesIO(body)
    parts = [stream.read(7), stream.readline(), stream.readline(4), stream.readline()]
    parts += stream.readlines(20)
    parts += list(stream)
    parts.append(stream.read(10))
    return [part.decode() for part in parts]


VALIDATED = [
    # path, method, request body, check of the response body
    ("/validated/environ/x?q=1", "GET", None, lambda body: body == b"GET"),
    ("/validated/environ", "POST", b"ignored", lambda body: body == b"POST"),
    ("/validated/input", "POST", LINES, lambda body: json.loads(body) == input_parts(LINES)),
    ("/validated/input", "POST", b"", lambda body: json.loads(body) == input_parts(b"")),
    ("/validated/write", "GET", None, lambda body: body == b"written twice then returned"),
    ("/validated/stream", "GET", None,
     lambda body: body == b"".join(b"block %02d\n" % n for n in range(50))),
    ("/validated/file", "GET", None, lambda body: hashlib.sha256(body).hexdigest()
     == hashlib.sha256(bytes(range(256)) * 100 + b"end").hexdigest()),
    ("/validated/length", "HEAD", None, lambda body: body == b""),
    ("/validated/length", "GET", None, lambda body: body == b"exactly this"),
]


@ON_EVENT_AND_PREFORK
@pytest.mark.parametrize("path, method, body, check", VALIDATED,
                         ids=["environ-get", "environ-post", "input", "input-empty", "write",
                              "stream", "file-wrapper", "head", "content-length"])
def test_server_passes_the_wsgi_validator(served, path, method, body, check):
    server = served
    errors = ["validated errors line", "second line"]
    if path.startswith("/validated/environ"):
        server.allow_texts(errors)
    response, received = request(server, path, method, body)
    assert response.status == 200, received
    assert check(received), received
    if path.startswith("/validated/environ"):
        # wsgi.errors writes whole lines into the log, at error.
        assert [(e.level, e.message) for e in server.read_log()
                if e.message in errors] == [("error", "validated errors line"),
                                                    ("error", "second line")]
