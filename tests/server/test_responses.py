"""Running WSGI applications: the environ, the result and its close(), errors
before and after the response started, request events, and what reaches the
client (status, headers, Content-Length, disconnects, expired objects).

One server per processing model serves every application of this file; each
test looks only at the log entries written while it ran.
"""

import http.client
import io
import json
import os
import re
import socket
import struct

import pytest

from httpd import (EXCEPTION, ON_EVENT_AND_PREFORK, apache_version, dechunk, exception_report,
                   exchange_until_close, final_responses, http_request, line_number,
                   parse_response, raw_exchange, recorded, shared_server_fixtures)

SYSTEM_EXIT = "vornel (pid=%d): SystemExit exception raised by WSGI script '%s' ignored."
MISSING = "vornel (pid=%d): Target WSGI script '%s' does not contain WSGI application '%s'."
MISMATCH = "vornel (pid=%d): Content length mismatch, expected %d, response generated %d: %s"
CLOSED = "vornel (pid=%d): Client closed connection."
EXPIRED = "request object has expired"

# -- applications ----------------------------------------------------------------

PRELUDE = """\
import json, os, sys
import vornel

def reply(start_response, value, status="200 OK"):
    body = json.dumps(value).encode()
    start_response(status, [("Content-Type", "application/json"),
                            ("Content-Length", str(len(body)))])
    return [body]

def failure(error):
    return [type(error).__name__, str(error)]
"""

ENVIRON_APP = """
def describe(value):
    if value is None or isinstance(value, (str, int, float)):
        return [type(value).__name__, value]
    if isinstance(value, tuple):
        return ["tuple", list(value)]
    return [type(value).__name__, None]

def application(environ, start_response):
    seen = {key: describe(value) for key, value in environ.items()}
    wrapper = environ["wsgi.file_wrapper"]
    seen["file_wrapper"] = "%s.%s" % (wrapper.__module__, wrapper.__name__)
    seen["input_type"] = type(environ["wsgi.input"]).__module__ + "." + \\
        type(environ["wsgi.input"]).__name__
    seen["errors_is_text"] = hasattr(environ["wsgi.errors"], "encoding")
    errors = environ["wsgi.errors"]
    seen["errors_stream"] = [type(errors).__module__ + "." + type(errors).__name__,
                             errors.encoding, errors.errors, errors.line_buffering,
                             errors.write_through, type(errors.buffer).__name__,
                             errors.buffer.name, errors.closed]
    seen["order"] = list(environ)
    capsule = environ.get("apache.request_rec")
    seen["capsule"] = type(capsule).__name__ if capsule is not None else None
    if environ["PATH_INFO"] == "/methods":
        methods = {"start_response": method_of(start_response)}
        write = start_response("200 OK", [("Content-Type", "application/json")])
        methods["write"] = method_of(write)
        return [json.dumps(methods).encode()]
    return reply(start_response, seen)

def method_of(method):
    return [type(method).__name__, method.__name__, method.__qualname__,
            type(method.__self__).__name__, method.__module__, method.__doc__,
            repr(method).rsplit(" at ", 1)[0]]
"""

RAISES_APP = """
class Closing:
    def __init__(self, items, case):
        self.items = items
        self.case = case
    def __iter__(self):
        return iter(self.items)
    def close(self):
        record(self.case + ".closed", True)
        if self.case == "close-raises":
            raise LookupError("close failed")

def late(case):
    yield b"first part;"
    if case == "late":
        raise ValueError("late failure")
    yield "text"

def application(environ, start_response):
    case = environ["PATH_INFO"][1:]
    if case == "early":
        raise ValueError("early failure")
    if case == "exit":
        raise SystemExit(3)
    if case == "never-started":
        return Closing([], case)
    if case == "not-iterable":
        return 5
    write = start_response("200 OK", [("Content-Type", "text/plain")])
    if case == "write-then-raise":
        write(b"first part;")
        raise ValueError("late failure")
    if case in ("late", "late-text"):
        return Closing(late(case), case)
    if case == "text":
        return Closing(["text"], case)
    if case == "close-raises":
        return Closing([b"complete"], case)
"""

MISSING_APP = """
def app(environ, start_response):
    start_response("200 OK", [("Content-Type", "text/plain")])
    return [b"named callable"]

def __getattr__(name):
    return app
"""

OUTPUT_APP = """
class Closing:
    def __init__(self, items, name):
        self.items = items
        self.name = name
    def __iter__(self):
        return iter(self.items)
    def close(self):
        record(self.name, True)

kept = {}

def application(environ, start_response):
    case = environ["PATH_INFO"][1:]
    adapter = start_response.__self__
    if case == "content-length":
        write = start_response("200 OK", [("Content-Length", environ["HTTP_X_LENGTH"])])
        for size in json.loads(environ["HTTP_X_WRITES"]):
            write(b"w" * size)
        items = [b"i" * size for size in json.loads(environ["HTTP_X_ITEMS"])]
        if environ.get("HTTP_X_RAISE"):
            items.append("not bytes")
        return Closing(items, environ["HTTP_X_NOTE"])
    if case == "bad-length":
        start_response(environ["HTTP_X_STATUS"], [
            ("www-authenticate", 'Basic realm="vornel"'), ("X-Before", "applied"),
            ("Content-Length", environ["HTTP_X_LENGTH"]), ("X-After", "never")])
        return [b"never sent"]
    if case == "headers":
        start_response(environ["HTTP_X_STATUS"], [
            ("Content-Type", "text/x-vornel; charset=latin-1"),
            ("Set-Cookie", "a=1"), ("WWW-Authenticate", 'Basic realm="vornel"'),
            ("Set-Cookie", "b=2"), ("X-Tab", "one\\ttwo")])
        return [b"body of ", environ["HTTP_X_STATUS"].encode()]
    if case == "no-content":
        start_response("204 No Content", [])
        return []
    if case == "write":
        write = start_response("200 OK", [("Content-Type", "text/plain")])
        seen = [write(b"ab"), write(b"")]
        for value in ("text", bytearray(b"x"), None):
            try:
                write(value)
            except TypeError as error:
                seen.append(failure(error))
        return [b"cd", b"", b"e", json.dumps(seen).encode()]
    if case == "ssl":
        seen = [adapter.ssl_is_https(), adapter.ssl_var_lookup("HTTPS"),
                adapter.ssl_var_lookup(b"SSL_PROTOCOL")]
        for value in (5, "caf\\u20ac"):
            try:
                adapter.ssl_var_lookup(value)
            except TypeError as error:
                seen.append(failure(error))
        return reply(start_response, seen)
    if case == "keep":
        kept[os.getpid()] = (start_response, start_response(
            "200 OK", [("Content-Type", "text/plain")]), environ["wsgi.input"], adapter)
        return [b"kept"]
    if case == "expired":
        old_start_response, old_write, old_input, old_adapter = kept.pop(os.getpid())
        calls = [lambda: old_start_response("200 OK", []), lambda: old_write(b"late"),
                 old_input.read, old_input.readline, old_input.readlines,
                 lambda: next(old_input), old_adapter.ssl_is_https,
                 lambda: old_adapter.ssl_var_lookup("HTTPS")]
        seen = []
        for call in calls:
            try:
                call()
                seen.append(None)
            except Exception as error:
                seen.append(failure(error))
        return reply(start_response, seen)
"""

EVENTS_APP = """
def describe(value):
    if value is None or isinstance(value, (str, int, float)):
        return [type(value).__name__, value]
    if isinstance(value, tuple):
        return ["tuple", [type(item).__name__ for item in value]]
    return [type(value).__name__, None]

def on_event(name, **payload):
    data = payload.get("request_data")
    if data is None:
        return
    if name == "request_started":
        data["token"] = payload["request_environ"].get("HTTP_X_TOKEN")
        data["events"] = []
        data["started"] = payload
    if name == "response_started":
        data["response"] = payload
    data["events"].append([name, {key: describe(value) for key, value in payload.items()}])
    if name == "request_exception":
        data["raised_is_reported"] = payload["exception_info"][1] is data.get("raised")
    if name == "request_finished":
        record(data["token"], {"events": data["events"],
                             "raised_is_reported": data.get("raised_is_reported")})
    if name == "request_started" and "HTTP_X_REPLACE" in payload["request_environ"]:
        return {"application_object": replacement}

vornel.subscribe_events(on_event)

def replacement(environ, start_response):
    start_response("200 OK", [("Content-Type", "text/plain")])
    return [b"replaced"]

def application(environ, start_response):
    data = vornel.request_data()
    started = data["started"]
    case = environ["PATH_INFO"][1:]
    same = {
        "environ": started["request_environ"] is environ,
        "application": started["application_object"] is application,
        "request_data": started["request_data"] is data,
        "request_id": started["request_id"] == environ["vornel.request_id"],
        "thread_id": started["thread_id"] == environ["vornel.thread_id"],
        "request_start": abs(started["request_start"]
                             - int(environ["vornel.request_start"]) / 1e6) < 1e-5,
        "application_start": abs(started["application_start"]
                                 - int(environ["vornel.script_start"]) / 1e6) < 1e-5,
        "started_in_order": started["request_start"] <= started["application_start"],
    }
    body = environ["wsgi.input"].read()
    if case == "early":
        data["raised"] = KeyError("before the headers")
        raise data["raised"]
    if case == "bad-status":
        try:
            start_response("2000 OK", [])
        except ValueError as error:
            same["refused"] = str(error)
    status, headers = "200 OK", [("Content-Type", "text/plain")]
    if case == "exc-info":
        try:
            raise KeyError("handled")
        except KeyError:
            write = start_response(status, headers, sys.exc_info())
    else:
        write = start_response(status, headers)
    same["response_status"] = data["response"]["response_status"] is status
    same["response_headers"] = data["response"]["response_headers"] is headers
    write(b"ab")
    write(b"")
    if case == "raise":
        return late_failure(data)
    return [b"cd", b"", json.dumps({"same": same, "body": body.decode()}).encode()]

def late_failure(data):
    yield b"cd"
    data["raised"] = KeyError("after the headers")
    raise data["raised"]
"""

DISCONNECT_APP = """
class Rest:
    def __init__(self, name):
        self.name = name
        self.taken = []
    def __iter__(self):
        return self
    def __next__(self):
        self.taken.append(len(self.taken))
        if self.name == "iterate":
            if len(self.taken) > 100000:
                raise StopIteration
            return b"y" * 65536
        if len(self.taken) > 2:
            raise StopIteration
        return b"more"
    def close(self):
        record(self.name + ".closed", {"taken": len(self.taken), "errors": errors})

errors = []

def application(environ, start_response):
    case = environ["PATH_INFO"][1:]
    write = start_response("200 OK", [("Content-Type", "text/plain")])
    del errors[:]
    if case == "iterate":
        return Rest(case)
    write(b"first")
    for _ in range(10000):
        try:
            write(b"x" * 65536)
        except OSError as error:
            errors.append(str(error))
            break
    for data in (b"again", b""):
        try:
            write(data)
        except OSError as error:
            errors.append(str(error))
    return Rest(case)
"""

FRAMING_APP = """
def after_output(write):
    write(b"first;")
    raise ValueError("after output")

def application(environ, start_response):
    case = environ["PATH_INFO"][1:]
    if case == "next":
        start_response("200 OK", [("Content-Length", "4")])
        return [b"next"]
    if case == "short-length":
        start_response("200 OK", [("Content-Length", "10")])
        return [b"iiii"]
    if case == "no-body-for-length":
        start_response("200 OK", [("Content-Length", "10")])
        return []
    if case == "exact-length":
        start_response("200 OK", [("Content-Length", "10")])
        return [b"exactly", b" 10"]
    if case == "raise-chunked":
        after_output(start_response("200 OK", []))
    if case == "raise-length":
        after_output(start_response("200 OK", [("Content-Length", "10")]))
    if case == "exc-info-after-output":
        try:
            after_output(start_response("200 OK", []))
        except ValueError:
            start_response("500 Failed", [], sys.exc_info())
    if case == "list-length":
        start_response("200 OK", [("Content-Length", "12")])
        return [b"abc", b"", b"defghi", b"jkl"]
    if case == "list-no-length":
        start_response("200 OK", [])
        return [b"abc", b"def"]
    if case == "tuple-many":
        start_response("200 OK", [("Content-Length", "1000")])
        return (b"0123456789",) * 100
    if case == "list-many-no-length":
        start_response("200 OK", [])
        return [b"0123456789"] * 100
    if case == "list-then-text":
        start_response("200 OK", [])
        return [b"first;", "text"]
    if case == "list-over-length":
        start_response("200 OK", [("Content-Length", "5")])
        return [b"abc", b"defghi", b"jkl"]
    if case in ("write-and-list", "write-and-list-length"):
        write = start_response("200 OK", [("Content-Length", "6")]
                               if case == "write-and-list-length" else [])
        write(b"ab")
        return [b"cd", b"ef"]
    if case == "generator-length":
        start_response("200 OK", [("Content-Length", "9")])
        return (block for block in (b"abc", b"def", b"ghi", b"beyond"))
    if case == "smuggle":
        # A response of its own, framed as if the server would pass the
        # application's chunked coding through.
        start_response("200 OK", [("Transfer-Encoding", "chunked")])
        return [b"0\\r\\n\\r\\nHTTP/1.1 200 OK\\r\\nContent-Length: 7\\r\\n\\r\\nforged!"]
"""

STREAM_APP = """
import time

def signalled(path, timeout=10):
    deadline = time.monotonic() + timeout
    while not os.path.exists(path):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True

def blocks(signal, repeat, count):
    for _ in range(count):
        yield b"first;" * repeat
    yield b"second" if signalled(signal + ".next") else b"late!!"
    # Work after the last block must not hold it back either.
    signalled(signal + ".end")

def numbered(size, count):
    for i in range(count):
        # A block of its own each time, gone once the next one is made.
        yield bytes([65 + i % 26]) * size

def application(environ, start_response):
    case = environ["PATH_INFO"][1:]
    if case == "list":
        start_response("200 OK", [])
        return [b"y" * 65536] * 256
    if case in ("numbered", "numbered-length"):
        size, count = (int(value) for value in environ["QUERY_STRING"].split("x"))
        length = [("Content-Length", str(size * count))] if case == "numbered-length" else []
        start_response("200 OK", length)
        return numbered(size, count)
    repeat, count = (int(value) for value in environ.get("HTTP_X_BLOCKS", "1 1").split())
    length = str(6 * repeat * count + 6)
    headers = [("Content-Length", length)] if case == "generator-length" else []
    start_response("200 OK", headers)
    return blocks(environ["HTTP_X_SIGNAL"], repeat, count)
"""

UNICODE_NAME = "env\u00edron.wsgi"
APPS = {
    "environ": ENVIRON_APP,
    "raises": RAISES_APP,
    "missing": MISSING_APP,
    "output": OUTPUT_APP,
    "events": EVENTS_APP,
    "disconnect": DISCONNECT_APP,
    "framing": FRAMING_APP,
    "stream": STREAM_APP,
}


def configure(make, mpm):
    server = make(mpm=mpm, modules=("setenvif",), log_level="info vornel:debug")
    lines = []
    for name, source in APPS.items():
        path = server.script(name + ".wsgi", server.recorder + PRELUDE + source)
        lines.append("WSGIScriptAlias /%s %s" % (name, path))
    environ = os.path.join(server.root, "scripts", "environ.wsgi")
    missing = os.path.join(server.root, "scripts", "missing.wsgi")
    unicode = server.script(UNICODE_NAME, server.recorder + PRELUDE
                            + ENVIRON_APP)
    lines += [
        "WSGIScriptAlias /unicode %s" % unicode,
        "WSGIScriptAlias /request-rec %s" % environ,
        "WSGIScriptAlias /named %s callable-object=app" % missing,
        "<Location /request-rec>",
        "WSGIPassApacheRequest On",
        "</Location>",
        "SetEnvIf X-Https (.+) HTTPS=$1",
    ]
    server.write_config("\n".join(lines))
    return server


servers, served = shared_server_fixtures(configure)

# -- clients and helpers ---------------------------------------------------------


class Reply:
    def __init__(self, response, body):
        self.status = response.status
        self.reason = response.reason
        self.headers = response.msg
        self.body = body

    def json(self):
        return json.loads(self.body)


def request(server, path, method="GET", body=None, headers=None):
    return Reply(*http_request(server.port, path, method, body, headers, timeout=20))


def script_path(server, name):
    return os.path.join(server.root, "scripts", name + ".wsgi")


# -- the environ -----------------------------------------------------------------

@ON_EVENT_AND_PREFORK
def test_environ_holds_cgi_variables_as_text_and_the_wsgi_entries(served):
    server = served
    mpm = server.mpm
    reply = request(server, "/environ/sub?a=1&b=%C3", headers={"X-Name": "caf\xe9"})
    assert reply.status == 200
    seen = reply.json()
    assert seen.pop("file_wrapper") == "vornel.FileWrapper"
    assert seen.pop("input_type") == "vornel.Input"
    assert seen.pop("errors_is_text") is True
    assert seen.pop("capsule") is None
    for key in ("errors_stream", "order"):
        seen.pop(key)

    # The test servers run one event child of several threads, or prefork
    # children of one thread each.
    expected = {
        "wsgi.version": ["tuple", [1, 0]],
        "wsgi.multithread": ["bool", mpm == "event"],
        "wsgi.multiprocess": ["bool", mpm == "prefork"],
        "wsgi.run_once": ["bool", False],
        "wsgi.url_scheme": ["str", "http"],
        "wsgi.input_terminated": ["bool", True],
        "apache.version": ["tuple", apache_version()],
        "vornel.version": ["tuple", [5, 0, 2]],
        "REQUEST_METHOD": ["str", "GET"],
        "SCRIPT_NAME": ["str", "/environ"],
        "PATH_INFO": ["str", "/sub"],
        "QUERY_STRING": ["str", "a=1&b=%C3"],
        "HTTP_X_NAME": ["str", "caf\xe9"],
        "SCRIPT_FILENAME": ["str", script_path(server, "environ")],
        "DOCUMENT_ROOT": ["str", server.docroot],
    }
    for key, value in expected.items():
        assert seen[key] == value, key
    for key in ("vornel.total_requests", "vornel.thread_id", "vornel.thread_requests"):
        assert seen[key][0] == "int", key
    assert seen["vornel.script_start"][0] == "str"
    assert re.fullmatch(r"\d{16}", seen["vornel.script_start"][1])
    assert int(seen["vornel.script_start"][1]) >= int(seen["vornel.request_start"][1])
    # PATH and HTTPS never reach the application; other variables are all text.
    for key in ("PATH", "HTTPS", "apache.request_rec"):
        assert key not in seen
    for key, (kind, _) in seen.items():
        if "." not in key:
            assert kind == "str", key


# Every key of the environ in the order the application finds them, with the
# type of its value: the server's variables in table order, then the module's.
ENVIRON_KEYS = [
    ("GATEWAY_INTERFACE", "str"), ("SERVER_PROTOCOL", "str"), ("REQUEST_METHOD", "str"),
    ("QUERY_STRING", "str"), ("REQUEST_URI", "str"), ("SCRIPT_NAME", "str"),
    ("PATH_INFO", "str"), ("PATH_TRANSLATED", "str"), ("HTTP_HOST", "str"),
    ("HTTP_X_NAME", "str"), ("HTTP_ACCEPT_ENCODING", "str"), ("SERVER_SIGNATURE", "str"),
    ("SERVER_SOFTWARE", "str"), ("SERVER_NAME", "str"), ("SERVER_ADDR", "str"),
    ("SERVER_PORT", "str"), ("REMOTE_ADDR", "str"), ("DOCUMENT_ROOT", "str"),
    ("REQUEST_SCHEME", "str"), ("CONTEXT_PREFIX", "str"), ("CONTEXT_DOCUMENT_ROOT", "str"),
    ("SERVER_ADMIN", "str"), ("SCRIPT_FILENAME", "str"), ("REMOTE_PORT", "str"),
    ("vornel.script_name", "str"), ("vornel.path_info", "str"),
    ("vornel.process_group", "str"), ("vornel.application_group", "str"),
    ("vornel.callable_object", "str"), ("vornel.request_handler", "str"),
    ("vornel.handler_script", "str"), ("vornel.script_reloading", "str"),
    ("vornel.enable_sendfile", "str"), ("vornel.ignore_activity", "str"),
    ("vornel.request_start", "str"), ("vornel.request_id", "str"),
    ("vornel.script_start", "str"), ("wsgi.version", "tuple"), ("wsgi.multithread", "bool"),
    ("wsgi.multiprocess", "bool"), ("wsgi.run_once", "bool"), ("wsgi.url_scheme", "str"),
    ("wsgi.errors", "TextIOWrapper"), ("wsgi.input", "Input"),
    ("wsgi.input_terminated", "bool"), ("wsgi.file_wrapper", "type"),
    ("apache.version", "tuple"), ("vornel.version", "tuple"),
    ("vornel.total_requests", "int"), ("vornel.thread_id", "int"),
    ("vornel.thread_requests", "int"),
]


def test_environ_has_these_keys_in_this_order_with_these_types(served):
    server = served
    # Later requests of the interpreter find the same, also in a variable whose
    # text changes on every request, and on one that changes now and then.
    for number in range(24):
        name = "caf\xe9 %d" % number
        seen = request(server, "/environ/sub?a=%d" % (number // 4),
                       headers={"X-Name": name, "Accept-Encoding": "identity"}).json()
        assert seen["HTTP_X_NAME"] == ["str", name]
        assert seen["QUERY_STRING"] == ["str", "a=%d" % (number // 4)]
        order = seen.pop("order")
        assert [(key, seen[key][0]) for key in order] == ENVIRON_KEYS
        assert seen["errors_stream"] == ["_io.TextIOWrapper", "utf-8", "replace", True, True,
                                         "Log", "<wsgi.errors>", False]
        methods = request(server, "/environ/methods").json()
        assert methods == {name: [
            "builtin_function_or_method", name, "Adapter." + name, "Adapter", None, None,
            "<built-in method %s of vornel.Adapter object" % name]
            for name in ("start_response", "write")}
        assert seen["SCRIPT_NAME"][1] == "/environ"
        assert seen["PATH_INFO"][1] == "/sub"
        assert seen["PATH_TRANSLATED"][1] == server.docroot + "/sub"


def test_file_names_decode_as_file_names_and_request_values_as_latin_1(served):
    server = served
    seen = request(server, "/unicode/caf%C3%A9").json()
    assert seen["SCRIPT_FILENAME"] == ["str", os.path.join(server.root, "scripts",
                                                           UNICODE_NAME)]
    assert seen["SCRIPT_NAME"] == ["str", "/unicode"]
    assert seen["PATH_INFO"] == ["str", "/caf\xc3\xa9"]
    assert seen["REQUEST_URI"] == ["str", "/unicode/caf%C3%A9"]


def test_environ_counts_finished_requests_of_the_process(served):
    server = served
    first, second = (json.loads(raw_exchange(server.port, "/environ").partition(b"\r\n\r\n")[2])
                     for _ in range(2))
    assert second["vornel.total_requests"][1] == first["vornel.total_requests"][1] + 1


@pytest.mark.parametrize("value, scheme", [
    ("on", "https"), ("ON", "https"), ("On", "https"), ("1", "https"),
    ("yes", "http"), ("0", "http"), ("11", "http"), (None, "http")])
def test_url_scheme_follows_the_https_variable_which_is_removed(served, value, scheme):
    server = served
    seen = request(server, "/environ", headers={"X-Https": value} if value else {}).json()
    assert seen["wsgi.url_scheme"] == ["str", scheme]
    assert "HTTPS" not in seen


def test_request_record_is_passed_only_where_enabled(served):
    server = served
    seen = request(server, "/request-rec").json()
    assert seen["capsule"] == "PyCapsule"
    assert seen["apache.request_rec"] == ["PyCapsule", None]
    assert request(server, "/environ").json()["capsule"] is None


# -- errors ----------------------------------------------------------------------

@ON_EVENT_AND_PREFORK
def test_exception_before_start_response_gives_500_and_a_traceback(served):
    server = served
    script = script_path(server, "raises")
    reply = request(server, "/raises/early")
    lines = exception_report(server, script, "ValueError: early failure")
    assert reply.status == 500
    assert reply.reason == "Internal Server Error"
    assert b"<title>500 Internal Server Error</title>" in reply.body
    line = line_number(script, 'raise ValueError("early failure")')
    assert lines[1:] == [
        "Traceback (most recent call last):",
        '  File "%s", line %d, in application' % (script, line),
        '    raise ValueError("early failure")',
        "ValueError: early failure",
    ]


@ON_EVENT_AND_PREFORK
@pytest.mark.parametrize("case, function", [("late", "late"),
                                            ("write-then-raise", "application")])
def test_exception_after_the_headers_keeps_200_and_cuts_the_chunked_body(served, case,
                                                                         function):
    server = served
    script = script_path(server, "raises")
    response = raw_exchange(server.port, "/raises/" + case)
    lines = exception_report(server, script, "ValueError: late failure")
    head, _, body = response.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200 OK\r\n")
    assert b"\r\nTransfer-Encoding: chunked" in head
    # No error page follows what was sent, and no last chunk either.
    assert dechunk(body) == (b"first part;", False)
    assert lines[2:] == [
        '  File "%s", line %d, in %s' % (
            script, line_number(script, 'raise ValueError("late failure")',
                                after='write(b"first part;")' if case == "write-then-raise"
                                else None), function),
        '    raise ValueError("late failure")',
        "ValueError: late failure"]
    if case == "late":
        # The result's close() still ran.
        assert recorded(server, "late.closed") is True


# Errors the module raises itself carry no traceback of Python frames.
RESULT_FAILURES = [
    # case, status, summary, last line, frame of the traceback or None
    ("exit", 500, SYSTEM_EXIT, "SystemExit: 3", ("application", "raise SystemExit(3)")),
    ("never-started", 500, EXCEPTION, "RuntimeError: response has not been started", None),
    ("not-iterable", 500, EXCEPTION, "TypeError: 'int' object is not iterable", None),
    ("text", 500, EXCEPTION,
     "TypeError: sequence of byte string values expected, value of type str found", None),
    ("late-text", 200, EXCEPTION,
     "TypeError: sequence of byte string values expected, value of type str found", None),
    ("close-raises", 200, EXCEPTION, "LookupError: close failed",
     ("close", 'raise LookupError("close failed")')),
]


@pytest.mark.parametrize("case, status, summary, last, frame", RESULT_FAILURES)
def test_failures_of_the_result_are_reported(served, case, status, summary, last, frame):
    server = served
    script = script_path(server, "raises")
    response = raw_exchange(server.port, "/raises/" + case)
    lines = exception_report(server, script, last, summary)
    head, _, body = response.partition(b"\r\n\r\n")
    assert head.split(b"\r\n")[0] == b"HTTP/1.1 %d %s" % (
        status, b"OK" if status == 200 else b"Internal Server Error")
    if frame is None:
        assert lines[1:] == [last]
    else:
        function, source = frame
        assert lines[2:] == ['  File "%s", line %d, in %s' % (
            script, line_number(script, source), function), "    " + source, last]
    if case == "late-text":
        assert dechunk(body) == (b"first part;", False)
    if case == "close-raises":
        assert dechunk(body) == (b"complete", True)
    if case != "exit" and case != "not-iterable":
        assert recorded(server, case + ".closed") is True


def test_missing_callable_gives_404_even_with_a_module_getattr(served):
    server = served
    script = script_path(server, "missing")
    reply = request(server, "/missing")
    assert reply.status == 404
    found = server.wait_for(r"vornel \(pid=\d+\): Target WSGI script .*")
    assert [(e.level, e.message) for e in found] == [
        ("error", MISSING % (found[0].pid, script, "application"))]
    server.allow_texts([found[0].message])
    # The same script with the callable named on the alias is served.
    named = request(server, "/named")
    assert (named.status, named.body) == (200, b"named callable")


# -- output ----------------------------------------------------------------------

LENGTH_CASES = [
    # Content-Length, write() sizes, yielded sizes, raise after them, body, mismatch logged
    pytest.param("10", [], [12], False, b"i" * 10, (10, 12), id="cut-to-length"),
    pytest.param("5", [3, 4], [], False, b"w" * 5, (5, 7), id="writes-cut"),
    pytest.param("6", [3], [3, 2], False, b"wwwiii", (6, 8), id="later-blocks-dropped"),
    pytest.param("4", [1], [3], False, b"wiii", None, id="exact"),
    pytest.param("0", [], [], False, b"", None, id="zero"),
    pytest.param("3", [], [6], True, b"iii", (3, 6), id="error-after-excess"),
    pytest.param("10", [], [2], True, b"ii", None, id="error-when-short"),
]


@pytest.mark.parametrize("length, writes, items, fail, body, mismatch", LENGTH_CASES)
def test_content_length_limits_what_is_sent(served, length, writes, items, fail, body,
                                            mismatch):
    server = served
    script = script_path(server, "output")
    note = "length-%s-%d-%d-%d" % (length, len(writes), len(items), fail)
    headers = b"X-Length: %s\r\nX-Writes: %s\r\nX-Items: %s\r\nX-Note: %s\r\n" % (
        length.encode(), json.dumps(writes).encode(), json.dumps(items).encode(), note.encode())
    if fail:
        headers += b"X-Raise: 1\r\n"
    response = raw_exchange(server.port, "/output/content-length", headers)
    if fail:
        exception_report(server, script, "TypeError: sequence of byte string values expected, "
                                 "value of type str found")
    head, _, received = response.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200 OK\r\n")
    assert b"\r\nContent-Length: %s\r\n" % length.encode() in head + b"\r\n"
    assert b"Transfer-Encoding" not in head
    assert received == body
    assert recorded(server, note) is True
    found = server.entries(r"vornel \(pid=\d+\): Content length mismatch.*")
    if mismatch:
        found = server.wait_for(r"vornel \(pid=\d+\): Content length mismatch.*")
        assert [(e.level, e.message) for e in found] == [
            ("debug", MISMATCH % ((found[0].pid,) + mismatch + (script,)))]
    else:
        assert found == []


def test_content_length_short_of_the_body_leaves_the_client_waiting_for_more(served):
    server = served
    script = script_path(server, "output")
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=20)
    conn.request("GET", "/output/content-length", headers={
        "X-Length": "10", "X-Writes": "[]", "X-Items": "[4]", "X-Note": "short",
        "Connection": "close"})
    response = conn.getresponse()
    assert response.status == 200
    with pytest.raises(http.client.IncompleteRead) as caught:
        response.read()
    conn.close()
    assert caught.value.partial == b"iiii"
    found = server.wait_for(r"vornel \(pid=\d+\): Content length mismatch.*")
    assert [(e.level, e.message) for e in found] == [
        ("debug", MISMATCH % (found[0].pid, 10, 4, script))]


@pytest.mark.parametrize("value, status", [
    ("abc", "401 Unauthorized"), ("-1", "500 Custom Reason"), ("12x", "401 Unauthorized"),
    ("99999999999999999999", "500 Custom Reason")])
def test_invalid_content_length_gives_a_500_page_keeping_www_authenticate(served, value,
                                                                          status):
    server = served
    script = script_path(server, "output")
    reply = request(server, "/output/bad-length", headers={"X-Length": value,
                                                           "X-Status": status})
    exception_report(server, script, "ValueError: invalid content length")
    # The status already applied gives way to the error page's own status
    # line; of the headers applied before the bad one only WWW-Authenticate
    # survives.
    assert (reply.status, reply.reason) == (500, "Internal Server Error")
    assert b"<title>500 Internal Server Error</title>" in reply.body
    assert reply.headers.get_all("WWW-Authenticate") == ['Basic realm="vornel"']
    assert reply.headers.get("X-Before") is None
    assert reply.headers.get("X-After") is None


@ON_EVENT_AND_PREFORK
@pytest.mark.parametrize("status", ["200 Fine Thanks", "401 Unauthorized", "404 Nowhere"])
def test_status_and_headers_reach_the_client(served, status):
    server = served
    reply = request(server, "/output/headers", headers={"X-Status": status})
    assert "%d %s" % (reply.status, reply.reason) == status
    assert reply.body == b"body of " + status.encode()
    assert reply.headers["Content-Type"] == "text/x-vornel; charset=latin-1"
    assert reply.headers.get_all("Set-Cookie") == ["a=1", "b=2"]
    assert reply.headers.get_all("WWW-Authenticate") == ['Basic realm="vornel"']
    assert reply.headers["X-Tab"] == "one\ttwo"


def test_no_content_response_gets_its_head_from_the_final_write(served):
    server = served
    response = raw_exchange(server.port, "/output/no-content")
    head, _, body = response.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 204 No Content\r\n")
    assert body == b""
    assert b"Transfer-Encoding" not in head


def test_write_takes_byte_strings_only(served):
    server = served
    reply = request(server, "/output/write")
    assert reply.status == 200
    assert reply.body[:5] == b"abcde"
    assert json.loads(reply.body[5:]) == [None, None] + [
        ["TypeError", "byte string value expected, value of type %s found" % name]
        for name in ("str", "bytearray", "NoneType")]


def test_ssl_functions_without_the_ssl_module(served):
    server = served
    assert request(server, "/output/ssl").json() == [
        0, None, None,
        ["TypeError", "byte string value expected, value of type int found"],
        ["TypeError", "byte string value expected, value containing non 'latin-1' "
                      "characters found"]]


def test_objects_kept_from_a_finished_request_have_expired(served):
    server = served
    # The first request has ended once the server closed its connection.
    response, body = parse_response(raw_exchange(server.port, "/output/keep"))
    assert (response.status, body) == (200, b"kept")
    seen = request(server, "/output/expired").json()
    assert seen == [["RuntimeError", EXPIRED]] * 8


# -- framing on a kept-alive connection ------------------------------------------

class _Unclosed(io.BytesIO):
    """Response bytes that http.client may read but leaves in place."""

    def close(self):
        pass


class _Connection:
    def __init__(self, stream):
        self.stream = stream

    def makefile(self, mode):
        return self.stream


def pipelined(server, first, method="GET"):
    """All the server sent on one connection for `method` /framing/`first`
    followed by GET /framing/next (which asks to close), until it closed the
    connection."""
    host = b"Host: 127.0.0.1:%d\r\n" % server.port
    return exchange_until_close(
        server.port, b"%s /framing/%s HTTP/1.1\r\n%s\r\n" % (method.encode(), first.encode(), host)
        + b"GET /framing/next HTTP/1.1\r\n%sConnection: close\r\n\r\n" % host)


def read_response(data, method="GET"):
    """(status, body, complete, rest) of the first response in `data` as a
    client reads it by its framing; rest is what follows it."""
    stream = _Unclosed(data)
    response = http.client.HTTPResponse(_Connection(stream), method=method)
    response.begin()
    try:
        body, complete = response.read(), True
    except http.client.IncompleteRead as error:
        body, complete = error.partial, False
    return response.status, body, complete, data[stream.tell():]


FRAMING = [
    # case, method, body the client gets, complete, last line of the traceback
    ("short-length", "GET", b"iiii", False, None),
    ("no-body-for-length", "GET", b"", False, None),
    ("raise-chunked", "GET", b"first;", False, "ValueError: after output"),
    ("raise-length", "GET", b"first;", False, "ValueError: after output"),
    ("exc-info-after-output", "GET", b"first;", False, "ValueError: after output"),
    ("exact-length", "GET", b"exactly 10", True, None),
    ("exact-length", "HEAD", b"", True, None),
    ("no-body-for-length", "HEAD", b"", True, None),
    ("list-length", "GET", b"abcdefghijkl", True, None),
    ("list-length", "HEAD", b"", True, None),
    ("list-no-length", "GET", b"abcdef", True, None),
    ("list-no-length", "HEAD", b"", True, None),
    ("tuple-many", "GET", b"0123456789" * 100, True, None),
    ("list-many-no-length", "GET", b"0123456789" * 100, True, None),
    ("list-over-length", "GET", b"abcde", True, None),
    ("list-then-text", "GET", b"first;", False,
     "TypeError: sequence of byte string values expected, value of type str found"),
    ("write-and-list", "GET", b"abcdef", True, None),
    ("write-and-list-length", "GET", b"abcdef", True, None),
    ("generator-length", "GET", b"abcdefghi", True, None),
]


@ON_EVENT_AND_PREFORK
@pytest.mark.parametrize("case, method, body, complete, last", FRAMING,
                         ids=["%s-%s" % (f[0], f[1]) for f in FRAMING])
def test_incomplete_body_closes_the_connection_after_it(served, case, method, body, complete,
                                                       last):
    """The client must never read the next response on the connection as the
    rest of a broken one."""
    server = served
    script = script_path(server, "framing")
    data = pipelined(server, case, method)
    if last:
        exception_report(server, script, last)
    status, received, whole, rest = read_response(data, method)
    assert (status, received, whole) == (200, body, complete)
    if complete:
        assert read_response(rest)[:3] == (200, b"next", True)
    else:
        # Nothing follows the cut-off body: the connection was closed.
        assert rest == b""
        assert data.count(b"HTTP/1.1 ") == 1
    if case in ("short-length", "no-body-for-length") and method == "GET":
        found = server.wait_for(r"vornel \(pid=\d+\): Content length mismatch.*")
        assert [(e.level, e.message) for e in found] == [
            ("debug", MISMATCH % (found[0].pid, 10, len(body), script))]


@pytest.mark.parametrize("case, method, length", [
    ("list-no-length", "GET", b"6"), ("list-no-length", "HEAD", b"6"),
    ("list-length", "GET", b"12"), ("tuple-many", "GET", b"1000")])
def test_list_result_goes_out_with_a_content_length(served, case, method, length):
    """A list or tuple is the whole body at once: the server frames it by
    its length even when the application gave none."""
    head = pipelined(served, case, method).partition(b"\r\n\r\n")[0]
    assert b"\r\nContent-Length: %s\r\n" % length in head + b"\r\n"
    assert b"Transfer-Encoding" not in head


def test_application_cannot_frame_the_response_itself(served):
    server = served
    data = pipelined(server, "smuggle")
    exception_report(server, script_path(server, "framing"),
             "ValueError: hop-by-hop header not allowed: Transfer-Encoding")
    status, received, complete, rest = read_response(data)
    assert status == 500 and complete
    assert b"<title>500 Internal Server Error</title>" in received
    # The server closes the connection after a 500: no second response, and
    # above all none the application forged.
    assert rest == b""
    assert b"forged" not in data


# -- events ----------------------------------------------------------------------

STARTED_KEYS = {
    "request_id": "str", "thread_id": "int", "daemon_connects": "int",
    "daemon_restarts": "int", "request_start": "float", "queue_start": "float",
    "daemon_start": "float", "application_object": "function", "request_environ": "dict",
    "application_start": "float", "request_data": "dict"}
FINISHED_KEYS = {
    "request_id": "str", "input_reads": "int", "input_length": "int", "input_time": "float",
    "output_length": "int", "output_writes": "int", "output_time": "float",
    "application_finish": "float", "application_time": "float", "request_data": "dict"}
RESPONSE_KEYS = {"request_id": "str", "response_status": "str", "response_headers": "list",
                 "exception_info": "NoneType", "request_data": "dict"}


def events_of(server, token, body=b"", extra=None):
    headers = {"X-Token": token}
    headers.update(extra or {})
    reply = request(server, "/events/" + token, method="POST", body=body, headers=headers)
    return reply, recorded(server, token)["events"]


def kinds(payload):
    return {key: value[0] for key, value in payload.items()}


@ON_EVENT_AND_PREFORK
def test_request_events_carry_their_payloads(served):
    server = served
    reply, events = events_of(server, "plain", b"hello world")
    assert reply.status == 200
    assert reply.body[:4] == b"abcd"
    seen = json.loads(reply.body[4:])
    assert seen == {"same": dict.fromkeys([
        "environ", "application", "request_data", "request_id", "thread_id", "request_start",
        "application_start", "started_in_order", "response_status", "response_headers"], True),
        "body": "hello world"}
    assert [name for name, _ in events] == [
        "request_started", "response_started", "request_finished"]
    started, response, finished = (payload for _, payload in events)
    assert kinds(started) == STARTED_KEYS
    for key in ("daemon_connects", "daemon_restarts"):
        assert started[key] == ["int", 0]
    for key in ("queue_start", "daemon_start"):
        assert started[key] == ["float", 0.0]
    assert kinds(response) == RESPONSE_KEYS
    assert response["response_status"] == ["str", "200 OK"]
    assert kinds(finished) == FINISHED_KEYS
    assert finished["request_id"] == started["request_id"] == response["request_id"]
    assert finished["input_length"] == ["int", 11]
    assert finished["input_reads"][1] >= 1
    # write(b"ab"), write(b""), then b"cd", b"" (skipped) and the JSON block.
    assert finished["output_length"] == ["int", len(reply.body)]
    assert finished["output_writes"] == ["int", 4]
    for key in ("input_time", "output_time", "application_time"):
        assert finished[key][1] >= 0.0, key
    assert finished["application_finish"][1] >= started["application_start"][1]
    assert abs(finished["application_time"][1] - (finished["application_finish"][1]
                                                   - started["application_start"][1])) < 1e-5


@pytest.mark.parametrize("case, status, message", [
    ("raise", 200, "after the headers"), ("early", 500, "before the headers")])
def test_exception_publishes_request_exception(served, case, status, message):
    server = served
    data = raw_exchange(server.port, "/events/" + case, b"X-Token: %s\r\nContent-Length: 0\r\n"
                        % case.encode(), method="POST")
    exception_report(server, script_path(server, "events"), "KeyError: '%s'" % message)
    reply_head, _, body = data.partition(b"\r\n\r\n")
    assert reply_head.split(b"\r\n")[0] == b"HTTP/1.1 %d %s" % (
        status, b"OK" if status == 200 else b"Internal Server Error")
    note = recorded(server, case)
    names = ["request_started", "request_exception", "request_finished"]
    if case == "raise":
        assert dechunk(body) == (b"abcd", False)
        names.insert(1, "response_started")
    assert [name for name, _ in note["events"]] == names
    exception = note["events"][names.index("request_exception")][1]
    assert kinds(exception) == {"request_id": "str", "exception_info": "tuple",
                                "request_data": "dict"}
    assert exception["exception_info"] == ["tuple", ["type", "KeyError", "traceback"]]
    assert exception["request_id"] == note["events"][0][1]["request_id"]
    assert note["raised_is_reported"] is True


def test_response_started_is_published_for_a_refused_status(served):
    server = served
    reply, events = events_of(server, "bad-status")
    assert json.loads(reply.body[4:])["same"]["refused"] == "status code is not a 3 digit integer"
    names = [name for name, _ in events]
    assert names == ["request_started", "response_started", "response_started",
                     "request_finished"]
    assert events[1][1]["response_status"] == ["str", "2000 OK"]
    assert events[2][1]["response_status"] == ["str", "200 OK"]
    assert events[2][1]["exception_info"] == ["NoneType", None]


def test_response_started_carries_the_exception_info_passed(served):
    server = served
    reply, events = events_of(server, "exc-info")
    assert reply.status == 200
    assert [name for name, _ in events] == [
        "request_started", "response_started", "request_finished"]
    assert events[1][1]["exception_info"] == ["tuple", ["type", "KeyError", "traceback"]]


def test_request_started_subscriber_can_replace_the_application_once(served):
    server = served
    reply, events = events_of(server, "replaced", extra={"X-Replace": "1"})
    assert (reply.status, reply.body) == (200, b"replaced")
    assert [name for name, _ in events] == [
        "request_started", "response_started", "request_finished"]
    reply, _ = events_of(server, "original")
    assert reply.status == 200
    assert json.loads(reply.body[4:])["same"]["application"] is True


# -- the client going away -------------------------------------------------------

def read_then_disconnect(server, path):
    """Reads the head and the first body bytes, then resets the connection."""
    s = socket.create_connection(("127.0.0.1", server.port), timeout=20)
    s.sendall(b"GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % (path.encode(), server.port))
    data = b""
    while b"\r\n\r\n" not in data:
        data += s.recv(4096)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()
    return data


@ON_EVENT_AND_PREFORK
def test_client_going_away_during_iteration_is_logged_at_debug_only(served):
    server = served
    assert read_then_disconnect(server, "/disconnect/iterate").startswith(b"HTTP/1.1 200 OK")
    closed = recorded(server, "iterate.closed")
    assert closed["errors"] == []
    assert 1 <= closed["taken"] < 100000
    found = server.wait_for(r"vornel \(pid=\d+\): (Client closed connection|"
                            r"Failed to write response data: .+)\.")
    assert len(found) == 1 and found[0].level == "debug"
    assert request(server, "/environ").status == 200


@ON_EVENT_AND_PREFORK
def test_write_after_the_client_went_away_raises_and_iteration_stops_quietly(served):
    server = served
    read_then_disconnect(server, "/disconnect/write")
    closed = recorded(server, "write.closed")
    assert len(closed["errors"]) == 3
    assert re.fullmatch(r"Apache/vornel failed to write response data: .+",
                        closed["errors"][0])
    # Even a write of nothing finds the connection gone.
    assert closed["errors"][1:] == ["Apache/vornel client connection closed."] * 2
    # The first block of the result finds the connection aborted: one debug
    # entry, the iteration stops, and close() runs.
    assert closed["taken"] == 1
    found = server.wait_for(r"vornel \(pid=\d+\): Client closed connection\.")
    assert [(e.level, e.message) for e in found] == [("debug", CLOSED % found[0].pid)]
    assert server.entries(r"vornel \(pid=\d+\): Failed to write.*") == []
    assert request(server, "/environ").status == 200


# -- streaming -------------------------------------------------------------------

def receive_until(s, data, wanted):
    while wanted not in data:
        block = s.recv(65536)
        if not block:
            break
        data += block
    return data


def receive_count(s, data, wanted, count):
    received = bytearray(data)
    while len(received) < len(wanted) * count or received.count(wanted) < count:
        block = s.recv(65536)
        if not block:
            break
        received += block
    return bytes(received)


@ON_EVENT_AND_PREFORK
@pytest.mark.parametrize("case", ["generator", "generator-length"])
@pytest.mark.parametrize("repeat, count", [(1, 1), (10000, 64)],
                         ids=["one-small-block", "more-than-the-socket-takes"])
def test_each_yielded_block_reaches_the_client_before_the_next_is_made(served, case, repeat,
                                                                       count):
    """The application makes its last block only once the client has the
    ones before, and finishes only once the client has the last. Blocks of
    60000 bytes to a client with a small receive buffer fill the socket:
    what the server set aside of a block must still go out before the
    application goes on."""
    server = served
    signal = os.path.join(server.output_dir, "%s-%d-%d" % (case, count, server.port))
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
        s.settimeout(5)
        s.connect(("127.0.0.1", server.port))
        s.sendall(b"GET /stream/%s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                  b"X-Signal: %s\r\nX-Blocks: %d %d\r\n\r\n"
                  % (case.encode(), signal.encode(), repeat, count))
        data = receive_count(s, b"", b"first;", repeat * count)
        assert data.count(b"first;") == repeat * count
        open(signal + ".next", "w").close()
        data = receive_until(s, data, b"second")
        assert b"second" in data
        open(signal + ".end", "w").close()
        data = receive_until(s, data, b"never")
    response, body = parse_response(data)
    assert (response.status, body) == (200, b"first;" * repeat * count + b"second")
    if case == "generator-length":
        assert response.getheader("Content-Length") == str(6 * repeat * count + 6)
    else:
        assert response.getheader("Transfer-Encoding") == "chunked"


def numbered_body(size, count):
    return b"".join(bytes([65 + i % 26]) * size for i in range(count))


@ON_EVENT_AND_PREFORK
@pytest.mark.parametrize("case", ["numbered", "numbered-length"])
@pytest.mark.parametrize("size, count", [(60000, 200), (100, 3000), (300000, 40)],
                         ids=["socket-sized-blocks", "many-small-blocks", "large-blocks"])
def test_streamed_blocks_arrive_whole_before_a_pipelined_request(served, case, size, count):
    """A slow client with a small receive buffer leaves the server holding
    part of each block while the next request already waits on the
    connection: both responses arrive whole, every block in its place."""
    server = served
    path = "/stream/%s?%dx%d" % (case, size, count)
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
        s.settimeout(20)
        s.connect(("127.0.0.1", server.port))
        s.sendall(b"GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                  b"GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
                  % (path.encode(), b"/stream/numbered-length?7x3"))
        received = bytearray()
        while True:
            block = s.recv(4096 if len(received) < (1 << 20) else 65536)
            if not block:
                break
            received += block
    responses = final_responses(bytes(received))
    assert [(status, body) for status, _, body in responses] == [
        (200, numbered_body(size, count)), (200, numbered_body(7, 3))]


HELD_BACK_APP = """
import os
import time

def application(environ, start_response):
    signal = environ["HTTP_X_SIGNAL"]
    start_response("200 OK", [])
    for i in range(8):
        yield bytes([65 + i]) * 60000
    deadline = time.monotonic() + 10
    while not os.path.exists(signal) and time.monotonic() < deadline:
        time.sleep(0.01)
    yield b"made after the client had the rest" if os.path.exists(signal) else b"late!!"
"""


@pytest.mark.parametrize("mpm", ["event", "prefork"])
def test_what_the_socket_did_not_take_goes_out_before_the_next_block_is_made(apache, mpm):
    """With a send buffer far smaller than a block, the server holds part of
    every block it writes: that part must reach the client before the
    application is asked for its next block."""
    server = apache(mpm=mpm)
    script = server.script("held.wsgi", HELD_BACK_APP)
    server.write_config("SendBufferSize 4096\nWSGIScriptAlias /held %s" % script)
    server.start()
    signal = os.path.join(server.output_dir, "held-%s" % mpm)
    blocks = b"".join(bytes([65 + i]) * 60000 for i in range(8))
    with socket.create_connection(("127.0.0.1", server.port), timeout=5) as s:
        s.sendall(b"GET /held HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                  b"X-Signal: %s\r\n\r\n" % signal.encode())
        data = receive_until(s, b"", bytes([72]) * 60000)
        open(signal, "w").close()
        data = receive_until(s, data, b"never")
    response, body = parse_response(data)
    assert (response.status, body) == (200, blocks + b"made after the client had the rest")


@ON_EVENT_AND_PREFORK
def test_client_going_away_during_a_list_is_logged_at_debug_only(served):
    server = served
    assert read_then_disconnect(server, "/stream/list").startswith(b"HTTP/1.1 200 OK")
    found = server.wait_for(r"vornel \(pid=\d+\): (Client closed connection|"
                            r"Failed to write response data: .+)\.")
    assert len(found) == 1 and found[0].level == "debug"
    assert request(server, "/environ").status == 200
