"""wsgi.file_wrapper: block sizes, the wrapped object's read and close, bad
objects, subclasses, and the wrapper's own attributes.

Applications return wrappers around objects that note every read and the
close in the server's output directory. One server per processing model
serves every test; each test looks only at the log entries written while it
ran.
"""

import json
import os
import re
import socket
import time

import pytest

from httpd import (ON_EVENT_AND_PREFORK, dechunk, exception_report, http_get, parse_response,
                   raw_exchange, recorded, records, shared_server_fixtures)

DATA = bytes(range(256)) * 80 + b"tail"          # 20484 bytes
FILE_DATA = bytes(range(256)) * 1000
MISMATCH = "vornel (pid=%d): Content length mismatch, expected %d, response generated %d: %s"

WRAPPER_APP = """\
import io, json, os, sys
import vornel

DATA = bytes(range(256)) * 80 + b"tail"
FILE = {file!r}

class Bytes(bytes):
    pass

class Source:
    \"\"\"A file-like object noting the size of every read and its close.\"\"\"
    def __init__(self, name, data=DATA, kind=None):
        self.name = name
        self.data = data
        self.kind = kind
        self.position = 0
        self.reads = []
        self.closes = 0
    def read(self, size):
        self.reads.append(size)
        if self.kind == "raise" or (self.kind == "late-raise" and len(self.reads) == 2):
            raise OSError("disk gone")
        if self.kind == "text" or (self.kind == "late-text" and len(self.reads) == 2):
            return "text"
        end = len(self.data) if size < 0 else self.position + size
        block = self.data[self.position:end]
        self.position += len(block)
        return Bytes(block) if self.kind == "subclass" else block
    def close(self):
        self.closes += 1
        record(self.name, {{"reads": self.reads, "closes": self.closes}})
        if self.kind == "close-raises":
            raise LookupError("close failed")

class RealFile(io.FileIO):
    def close(self):
        super().close()
        record("real-file", {{"closed": self.closed}})

class Unclosable:
    def __init__(self):
        self.done = False
    def read(self, size):
        block = b"" if self.done else b"no close here"
        self.done = True
        return block

class NoRead:
    def close(self):
        record("no-read", {{"reads": [], "closes": 1}})

class Swapped(vornel.FileWrapper):
    @property
    def filelike(self):
        return self.other

class SmallBlocks(vornel.FileWrapper):
    blksize = 5

class TextSize(vornel.FileWrapper):
    blksize = "8"

class BrokenSize(vornel.FileWrapper):
    @property
    def blksize(self):
        raise ValueError("no size")

class BrokenFile(vornel.FileWrapper):
    @property
    def filelike(self):
        raise ValueError("no file")

class Upper(io.BufferedReader):
    def read(self, size=-1):
        return super().read(size).upper()

opened = {{}}

def plain(case, wrapper):
    name = FILE + ".big" if case == "big-file" else FILE
    if case == "plain-fileio":
        f = io.FileIO(name, "rb")
    elif case == "text-file":
        f = open(name, "r", encoding="latin-1")
    elif case == "upper-reader":
        f = Upper(io.FileIO(name, "rb"))
    else:
        f = open(name, "rb")
    if case == "seeked":
        f.read(1000)
    if case == "closed-file":
        f.close()
    opened[case] = f
    return wrapper(f, 0 if case == "plain-zero" else 4096)

def wrap(case, wrapper):
    if case in PLAIN_CASES:
        return plain(case, wrapper)
    if case == "default":
        return wrapper(Source(case))
    if case == "block-1000":
        return wrapper(Source(case), 1000)
    if case == "keywords":
        return wrapper(blksize=3000, filelike=Source(case))
    if case == "zero":
        return wrapper(Source(case), 0)
    if case == "minus-one":
        return wrapper(Source(case), -1)
    if case in ("text", "late-text", "raise", "late-raise", "subclass", "close-raises"):
        return wrapper(Source(case, kind=case), 8192)
    if case == "no-close":
        return wrapper(Unclosable())
    if case == "no-read":
        return wrapper(NoRead())
    if case == "real-file":
        return wrapper(RealFile(FILE, "rb"), 4096)
    if case == "swapped":
        result = Swapped(Source("swapped-unused"))
        result.other = Source(case, b"from the other object")
        return result
    if case == "small-blocks":
        return SmallBlocks(Source(case, b"0123456789ab"))
    if case == "text-size":
        return TextSize(Source(case))
    if case == "broken-size":
        return BrokenSize(Source(case))
    if case == "broken-file":
        return BrokenFile(Source(case))
    if case == "rebound":
        result = wrapper(Source("rebound-first"), 10)
        result.__init__(Source(case, b"second object"), 4)
        return result

def attributes(wrapper):
    seen = {{}}
    source = Source("attributes")
    plain = wrapper(source)
    seen["type"] = "%s.%s" % (wrapper.__module__, wrapper.__name__)
    seen["filelike"] = plain.filelike is source
    seen["blksize"] = [plain.blksize, wrapper(source, 7).blksize,
                       wrapper(source, 2 ** 31 - 1).blksize, wrapper(source, -2 ** 31).blksize]
    seen["iter"] = iter(plain) is plain
    for name in ("filelike", "blksize"):
        try:
            setattr(plain, name, 1)
            seen["set " + name] = None
        except AttributeError:
            seen["set " + name] = "AttributeError"
    for label, args in (("none", ()), ("text-size", (source, "8")),
                        ("too-large", (source, 2 ** 31)), ("too-small", (source, -2 ** 31 - 1)),
                        ("extra", (source, 1, 2))):
        try:
            wrapper(*args)
            seen[label] = None
        except Exception as error:
            seen[label] = type(error).__name__
    bare = wrapper.__new__(wrapper)
    seen["bare"] = [bare.filelike is None, bare.blksize, bare.close()]
    closing = wrapper(Source("closed-twice"))
    seen["close"] = [closing.close(), closing.close()]
    try:
        after = closing.filelike
        seen["filelike after close"] = "None" if after is None else type(after).__name__
    except Exception as error:
        seen["filelike after close"] = type(error).__name__
    try:
        next(closing)
        seen["next after close"] = None
    except Exception as error:
        seen["next after close"] = [type(error).__name__, str(error)]
    return seen

PLAIN_CASES = ("plain-file", "plain-fileio", "seeked", "plain-zero", "text-file",
               "upper-reader", "closed-file", "big-file")

def application(environ, start_response):
    case = environ["PATH_INFO"][1:]
    wrapper = environ["wsgi.file_wrapper"]
    if case == "opened":
        body = json.dumps({{name: f.closed for name, f in opened.items()}}).encode()
        start_response("200 OK", [("Content-Type", "application/json")])
        return [body]
    if "HTTP_X_LENGTH" in environ:
        start_response("200 OK", [("Content-Length", environ["HTTP_X_LENGTH"])])
        return wrap(case, wrapper)
    if case == "attributes":
        body = json.dumps(attributes(wrapper)).encode()
        start_response("200 OK", [("Content-Type", "application/json")])
        return [body]
    start_response("200 OK", [("Content-Type", "application/octet-stream")])
    return wrap(case, wrapper)
"""


def configure(make, mpm):
    server = make(mpm=mpm, log_level="info vornel:debug")
    data_file = server.script("data.bin", "")
    with open(data_file, "wb") as f:
        f.write(FILE_DATA)
    # More than the connection's buffers hold: the server is still sending
    # it when the application has closed its file.
    with open(data_file + ".big", "wb") as f:
        f.write(FILE_DATA * 128)
    os.chmod(data_file + ".big", 0o644)
    path = server.script("wrapper.wsgi", server.recorder + WRAPPER_APP.format(file=data_file))
    server.write_config("WSGIScriptAlias /wrap %s" % path)
    return server


servers, served = shared_server_fixtures(configure)


def fetch(server, case):
    """(status line, body, complete) of /wrap/<case> over HTTP/1.1; a chunked
    body is complete when its terminating chunk came."""
    head, _, body = raw_exchange(server.port, "/wrap/" + case).partition(b"\r\n\r\n")
    head = head.decode("latin-1")
    if "\r\nTransfer-Encoding: chunked" not in head:
        length = re.search(r"\r\nContent-Length: (\d+)", head)
        return head.split("\r\n")[0], body, length is not None and int(length[1]) == len(body)
    return (head.split("\r\n")[0],) + dechunk(body)


# -- block sizes and close ---------------------------------------------------------

BLOCK_CASES = [
    # case, body, reads noted at close
    ("default", DATA, [8192] * 4),
    ("block-1000", DATA, [1000] * 22),
    ("keywords", DATA, [3000] * 8),
    ("zero", b"", [0]),
    ("minus-one", DATA, [-1, -1]),
    ("subclass", DATA, [8192] * 4),
    ("small-blocks", b"0123456789ab", [5, 5, 5, 5]),
    ("rebound", b"second object", [4] * 5),
]


@ON_EVENT_AND_PREFORK
@pytest.mark.parametrize("case, body, reads", BLOCK_CASES, ids=[c[0] for c in BLOCK_CASES])
def test_wrapped_object_is_read_in_blocks_and_closed(served, case, body, reads):
    server = served
    status, received, complete = fetch(server, case)
    assert status == "HTTP/1.1 200 OK"
    assert (received, complete) == (body, True)
    assert recorded(server, case) == {"reads": reads, "closes": 1}
    if case == "rebound":
        # The object the wrapper held before it was initialised again is let go
        # without being closed.
        assert records(server, "rebound-first") == []


def test_subclass_redefining_filelike_is_read_through_it(served):
    server = served
    assert fetch(server, "swapped") == ("HTTP/1.1 200 OK", b"from the other object", True)
    # close() closes the object the wrapper was made with.
    assert recorded(server, "swapped-unused") == {"reads": [], "closes": 1}


def test_wrapped_object_that_raises_in_close_is_still_a_complete_response(served):
    server = served
    assert fetch(server, "close-raises") == ("HTTP/1.1 200 OK", DATA, True)
    assert recorded(server, "close-raises") == {"reads": [8192] * 4, "closes": 1}


def test_wrapped_object_without_close(served):
    server = served
    assert fetch(server, "no-close") == ("HTTP/1.1 200 OK", b"no close here", True)


@ON_EVENT_AND_PREFORK
def test_real_file_is_streamed_and_closed(served):
    server = served
    status, received, ended = fetch(server, "real-file")
    assert (status, ended) == ("HTTP/1.1 200 OK", True)
    assert received == bytes(range(256)) * 1000
    assert recorded(server, "real-file") == {"closed": True}


# -- bad objects and subclasses ---------------------------------------------------

FAILURES = [
    # case, status, last line, traceback frame (function, source) or None
    ("text", 500, "TypeError: file like object yielded non string type", None),
    ("no-read", 500, "KeyError: 'file like object has no read() method'", None),
    ("text-size", 500, "KeyError: 'file wrapper blksize attribute not integer'", None),
    ("broken-size", 500, "KeyError: 'file wrapper has no blksize attribute'", None),
    ("broken-file", 500, "KeyError: 'file wrapper no filelike attribute'", None),
    ("raise", 500, "OSError: disk gone", ("read", 'raise OSError("disk gone")')),
    ("late-text", 200, "TypeError: file like object yielded non string type", None),
    ("late-raise", 200, "OSError: disk gone", ("read", 'raise OSError("disk gone")')),
]


@pytest.mark.parametrize("case, status, last, frame", FAILURES, ids=[c[0] for c in FAILURES])
def test_bad_objects_fail_the_response(served, case, status, last, frame):
    server = served
    line, received, complete = fetch(server, case)
    lines = exception_report(server, os.path.join(server.root, "scripts", "wrapper.wsgi"), last)
    if status == 200:
        # The first block went out; the response is then cut short.
        assert (line, received, complete) == ("HTTP/1.1 200 OK", DATA[:8192], False)
    else:
        assert line == "HTTP/1.1 500 Internal Server Error"
        assert b"<title>500 Internal Server Error</title>" in received
    if frame is None:
        assert lines[1:] == [last]
    else:
        script = os.path.join(server.root, "scripts", "wrapper.wsgi")
        with open(script) as f:
            number = [n for n, text in enumerate(f, 1) if text.strip() == frame[1]][0]
        assert lines[1:] == ["Traceback (most recent call last):",
                             '  File "%s", line %d, in %s' % (script, number, frame[0]),
                             "    " + frame[1], last]
    # The server closed the wrapper, which closed the object.
    assert recorded(server, case)["closes"] == 1


# -- the wrapper object itself ----------------------------------------------------

def test_wrapper_attributes_construction_and_close(served):
    server = served
    seen = json.loads(http_get(server.port, "/wrap/attributes", timeout=20)[1])
    # A closed wrapper behaves as one holding None: iterating it fails cleanly.
    assert seen.pop("next after close") == ["KeyError", "'file like object has no read() method'"]
    assert seen.pop("filelike after close") == "None"
    assert seen == {
        "type": "vornel.FileWrapper",
        "filelike": True,
        "blksize": [8192, 7, 2 ** 31 - 1, -2 ** 31],
        "iter": True,
        "set filelike": "AttributeError",
        "set blksize": "AttributeError",
        "none": "TypeError",
        "text-size": "TypeError",
        "too-large": "OverflowError",
        "too-small": "OverflowError",
        "extra": "TypeError",
        "bare": [True, 0, None],
        "close": [None, None],
    }
    # Closing twice closed the object once.
    assert recorded(server, "closed-twice") == {"reads": [], "closes": 1}


# -- plain files ------------------------------------------------------------------

PLAIN_CASES = [
    # case, Content-Length or None, body, complete, length the mismatch entry gives
    ("plain-file", None, FILE_DATA, True, None),
    ("plain-fileio", None, FILE_DATA, True, None),
    ("seeked", None, FILE_DATA[1000:], True, None),
    ("plain-zero", None, b"", True, None),
    ("upper-reader", None, FILE_DATA.upper(), True, None),
    ("plain-file", len(FILE_DATA), FILE_DATA, True, None),
    ("plain-file", 500, FILE_DATA[:500], True, len(FILE_DATA)),
    ("seeked", len(FILE_DATA), FILE_DATA[1000:], False, len(FILE_DATA) - 1000),
]


@ON_EVENT_AND_PREFORK
@pytest.mark.parametrize("case, length, body, complete, mismatch", PLAIN_CASES,
                         ids=["%s-%s" % (c[0], c[1]) for c in PLAIN_CASES])
def test_plain_file_is_sent_from_where_it_stands(served, case, length, body, complete,
                                                 mismatch):
    """A wrapped file object gives the client what reading it would: from its
    position, cut to the Content-Length, through an overridden read."""
    server = served
    extra = b"X-Length: %d\r\n" % length if length is not None else b""
    head, _, received = raw_exchange(server.port, "/wrap/" + case, extra).partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200 OK\r\n")
    if b"Transfer-Encoding: chunked" in head:
        received, ended = dechunk(received)
    else:
        sent = re.search(rb"\r\nContent-Length: (\d+)", head)
        ended = sent is not None and int(sent[1]) == len(received)
    assert (received, ended) == (body, complete)
    found = server.entries(r"vornel \(pid=\d+\): Content length mismatch.*")
    if mismatch is not None:
        found = server.wait_for(r"vornel \(pid=\d+\): Content length mismatch.*")
        script = os.path.join(server.root, "scripts", "wrapper.wsgi")
        assert [(e.level, e.message) for e in found] == [
            ("debug", MISMATCH % (found[0].pid, length, mismatch, script))]
    else:
        assert found == []


@pytest.mark.parametrize("case, last", [
    ("text-file", "TypeError: file like object yielded non string type"),
    ("closed-file", "ValueError: read of closed file")])
def test_plain_file_that_cannot_be_read_fails_the_response(served, case, last):
    server = served
    line, received, _ = fetch(server, case)
    exception_report(server, os.path.join(server.root, "scripts", "wrapper.wsgi"), last)
    assert line == "HTTP/1.1 500 Internal Server Error"


def test_plain_file_outlives_its_object_for_a_slow_client(served):
    server = served
    with socket.create_connection(("127.0.0.1", server.port), timeout=20) as s:
        s.sendall(b"GET /wrap/big-file HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n"
                  % server.port)
        # The application has closed the file by the time the client reads.
        time.sleep(1)
        data = b""
        while True:
            block = s.recv(1 << 20)
            if not block:
                break
            data += block
    response, body = parse_response(data)
    assert response.status == 200
    assert len(body) == len(FILE_DATA) * 128 and body == FILE_DATA * 128
    assert json.loads(http_get(server.port, "/wrap/opened", timeout=20)[1])["big-file"] is True
