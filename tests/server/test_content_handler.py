"""The content handler: which requests it takes, the requests it refuses before
any application runs (with their statuses and error-log lines), request
bodies it lets through, and handler scripts."""

import json
import os

import pytest

from httpd import environ_reporter, make_readable_dir, records, send_raw

# Every run appends "<script> <REQUEST_URI>" to the runs file, so a test can
# tell that a refused request never reached Python.
RECORD_RUN = """
def extend(environ, values):
    record("runs", "%s %s" % (os.path.basename(__file__), environ["REQUEST_URI"]))
    values["body"] = environ["wsgi.input"].read().decode("latin-1")
"""

CONFIG = """
TypesConfig /dev/null

<Directory {docroot}/noexec>
    Options None
    AddHandler wsgi-script .wsgi
    AddHandler my-handler .xyz
    AddHandler upper-handler .upr
    AddHandler opt-handler .opt
</Directory>
<Directory {docroot}/exec>
    Options ExecCGI
    AddHandler wsgi-script .wsgi
    AddType application/x-httpd-wsgi .py
    AddHandler my-handler .xyz
    WSGIHandlerScript my-handler {scripts}/inner.py
</Directory>

WSGIHandlerScript my-handler {scripts}/handler.py
WSGIHandlerScript Upper-Handler {scripts}/handler.py
WSGIHandlerScript opt-handler {scripts}/handler.py process-group=pg application-group=hg

WSGIScriptAlias /aliased {docroot}/noexec/probe.wsgi
WSGIScriptAlias /gone {scripts}/gone.wsgi
WSGIScriptAlias /folder {scripts}/folder
WSGIScriptAlias /strict {scripts}/strict.wsgi
<Location /strict>
    AcceptPathInfo Off
</Location>
WSGIScriptAlias /chunked {scripts}/chunked.wsgi
<Location /chunked>
    WSGIChunkedRequest On
</Location>
WSGIScriptAlias /limited {scripts}/limited.wsgi
<Location /limited>
    LimitRequestBody 10
</Location>
WSGIScriptAlias /app {scripts}/app.wsgi
"""


def request(server, method, path, headers=(), body=b""):
    lines = ["%s %s HTTP/1.1" % (method, path), "Host: 127.0.0.1:%d" % server.port,
             "Connection: close"] + ["%s: %s" % header for header in headers]
    response, answer = send_raw(server.port,
                                ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body)
    return response.status, response.headers, answer


def runs(server):
    return [r.value for r in records(server, "runs")]


# (id, method, path, extra headers, body, status, entry the refusal logs as
# (level, module, message) or None). The module's refusals are logged at error
# as "<message>: <script file>".
EXEC_OFF = "Options ExecCGI is off in this directory: "
NOT_FOUND = "Target WSGI script not found or unable to stat: "
DIRECTORY = "Attempt to invoke directory as WSGI application: "
PATH_INFO_OFF = "AcceptPathInfo off disallows user's path: "
CODING = "Unexpected value for Transfer-Encoding of '%s' supplied. Only 'chunked' supported.: "
CHUNKED_OFF = ("Received request requiring chunked transfer encoding, but optional support for "
               "chunked transfer encoding has not been enabled.: ")

CHUNKED_BODY = b"5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"


def refused(text):
    return ("error", "vornel", text)


REFUSALS = [
    ("exec-off", "GET", "/noexec/probe.wsgi", (), b"", 403,
     refused(EXEC_OFF + "{docroot}/noexec/probe.wsgi")),
    ("exec-off-before-missing", "GET", "/noexec/missing.wsgi", (), b"", 403,
     refused(EXEC_OFF + "{docroot}/noexec/missing.wsgi")),
    ("missing-by-extension", "GET", "/exec/missing.wsgi", (), b"", 404,
     refused(NOT_FOUND + "{docroot}/exec/missing.wsgi")),
    ("missing-alias-target", "GET", "/gone", (), b"", 404,
     refused(NOT_FOUND + "{scripts}/gone.wsgi")),
    ("missing-with-path-info", "GET", "/gone/x/y", (), b"", 404,
     refused(NOT_FOUND + "{scripts}/gone.wsgi")),
    ("directory", "GET", "/folder", (), b"", 403, refused(DIRECTORY + "{scripts}/folder")),
    ("path-info-off", "GET", "/strict/x", (), b"", 404,
     refused(PATH_INFO_OFF + "{scripts}/strict.wsgi")),
    ("other-coding", "POST", "/chunked", (("Transfer-Encoding", "gzip, chunked"),),
     CHUNKED_BODY, 501, refused(CODING % "gzip, chunked" + "{scripts}/chunked.wsgi")),
    ("chunked-not-enabled", "POST", "/app", (("Transfer-Encoding", "chunked"),),
     CHUNKED_BODY, 411, refused(CHUNKED_OFF + "{scripts}/app.wsgi")),
    ("chunked-other-case-not-enabled", "POST", "/app", (("Transfer-Encoding", "Chunked"),),
     CHUNKED_BODY, 411, refused(CHUNKED_OFF + "{scripts}/app.wsgi")),
    # The server's own request reading refuses these lengths before any
    # handler runs; either way the client gets 400 and no application runs.
    ("length-with-letters", "POST", "/app", (("Content-Length", "12abc"),), b"", 400, None),
    ("negative-length", "POST", "/app", (("Content-Length", "-1"),), b"", 400, None),
    ("length-beyond-64-bits", "POST", "/app", (("Content-Length", "9" * 20),), b"", 400,
     None),
    # A body above the limit is left to the server, which answers it itself.
    ("above-body-limit", "POST", "/limited", (("Content-Length", "20"),), b"x" * 20, 413,
     ("info", "http", "AH01588: Requested content-length of 20 is larger than the configured "
                      "limit of 10")),
]


@pytest.fixture(scope="module")
def served(shared_apache):
    """One server for the whole file; its log is checked after the last test."""
    server = shared_apache(modules=("mime",))
    source = server.recorder + environ_reporter(["application", "handle_request"], RECORD_RUN)
    scripts = os.path.dirname(server.script("app.wsgi", source))
    for name in ("strict.wsgi", "chunked.wsgi", "limited.wsgi", "handler.py", "inner.py"):
        server.script(name, source)
    make_readable_dir(os.path.join(scripts, "folder"))
    for sub in ("noexec", "exec"):
        make_readable_dir(os.path.join(server.docroot, sub))
    for name in ("noexec/probe.wsgi", "exec/probe.wsgi", "exec/probe.py"):
        path = os.path.join(server.docroot, name)
        with open(path, "w") as f:
            f.write(source)
        os.chmod(path, 0o644)
    for name in ("noexec/page.xyz", "noexec/thing.upr"):
        path = os.path.join(server.docroot, name)
        with open(path, "w") as f:
            f.write("static " + name)
        os.chmod(path, 0o644)
    server.write_config(CONFIG.format(docroot=server.docroot, scripts=scripts))
    server.scripts = scripts
    server.start()
    return server


def where(server, template):
    return template.format(docroot=server.docroot, scripts=server.scripts)


# -- refusals -----------------------------------------------------------------

@pytest.mark.parametrize("method, path, headers, body, status, entry",
                         [case[1:] for case in REFUSALS], ids=[case[0] for case in REFUSALS])
def test_refused_request_never_reaches_the_application(served, method, path, headers, body,
                                                       status, entry):
    text = where(served, entry[2]) if entry else None
    if text:
        served.allow_texts([text])
    before = len(runs(served))
    answer, answer_headers, _ = request(served, method, path, headers, body)
    assert answer == status, answer_headers
    assert runs(served)[before:] == []
    if text:
        found = served.wait_for(text=text)
        assert [(e.level, e.module) for e in found] == [entry[:2]]


# -- requests that are served -------------------------------------------------

# (id, method, path, extra headers, body, script that runs, handler name,
# PATH_INFO, body the application read)
SERVED = [
    ("alias-without-exec", "GET", "/aliased", (), b"", "{docroot}/noexec/probe.wsgi",
     "wsgi-script", "", ""),
    ("extension-with-exec", "GET", "/exec/probe.wsgi", (), b"", "{docroot}/exec/probe.wsgi",
     "wsgi-script", "", ""),
    ("content-type-handler", "GET", "/exec/probe.py/x", (), b"", "{docroot}/exec/probe.py",
     "application/x-httpd-wsgi", "/x", ""),
    ("path-info-default", "GET", "/app/x/y", (), b"", "{scripts}/app.wsgi", "wsgi-script",
     "/x/y", ""),
    ("path-info-off-without-path", "GET", "/strict", (), b"", "{scripts}/strict.wsgi",
     "wsgi-script", "", ""),
    ("chunked", "POST", "/chunked", (("Transfer-Encoding", "chunked"),), CHUNKED_BODY,
     "{scripts}/chunked.wsgi", "wsgi-script", "", "hello world"),
    ("chunked-other-case", "POST", "/chunked", (("Transfer-Encoding", "Chunked"),),
     CHUNKED_BODY, "{scripts}/chunked.wsgi", "wsgi-script", "", "hello world"),
    ("zero-length", "POST", "/app", (("Content-Length", "0"),), b"", "{scripts}/app.wsgi",
     "wsgi-script", "", ""),
    ("within-body-limit", "POST", "/limited", (("Content-Length", "10"),), b"0123456789",
     "{scripts}/limited.wsgi", "wsgi-script", "", "0123456789"),
]


@pytest.mark.parametrize("method, path, headers, body, script, handler, path_info, read",
                         [case[1:] for case in SERVED], ids=[case[0] for case in SERVED])
def test_accepted_request_runs_the_application(served, method, path, headers, body, script,
                                               handler, path_info, read):
    status, answer_headers, answer = request(served, method, path, headers, body)
    assert status == 200, answer_headers
    environ = json.loads(answer)
    assert environ["SCRIPT_FILENAME"] == where(served, script)
    assert environ["vornel.request_handler"] == handler
    assert (environ["entry"], environ["vornel.handler_script"]) == ("application", "")
    assert environ["PATH_INFO"] == path_info
    assert environ["body"] == read


# -- handler scripts ----------------------------------------------------------

# (path, handler script, handler name, application group)
HANDLED = [
    ("/noexec/nothing.xyz", "{scripts}/handler.py", "my-handler",
     "127.0.0.1:{port}|/noexec/nothing.xyz"),
    ("/noexec/page.xyz", "{scripts}/handler.py", "my-handler",
     "127.0.0.1:{port}|/noexec/page.xyz"),
    ("/exec/nothing.xyz", "{scripts}/inner.py", "my-handler",
     "127.0.0.1:{port}|/exec/nothing.xyz"),
    ("/noexec/nothing.opt", "{scripts}/handler.py", "opt-handler", "hg"),
]


@pytest.mark.parametrize("path, script, handler, group", HANDLED,
                         ids=[case[0] for case in HANDLED])
def test_handler_script_serves_every_file_of_its_handler(served, path, script, handler,
                                                         group):
    status, answer_headers, answer = request(served, "GET", path)
    assert status == 200, answer_headers
    environ = json.loads(answer)
    assert environ["entry"] == "handle_request"
    assert environ["vornel.callable_object"] == "handle_request"
    assert environ["vornel.handler_script"] == where(served, script)
    assert environ["vornel.request_handler"] == handler
    assert environ["SCRIPT_FILENAME"] == served.docroot + path
    group = group.format(port=served.port)
    assert (environ["vornel.application_group"], environ["interpreter"]) == (group, group)
    assert environ["vornel.process_group"] == ("pg" if handler == "opt-handler" else "")
    assert runs(served)[-1] == "%s %s" % (os.path.basename(script), path)


def test_handler_names_are_compared_exactly(served):
    # The server lower-cases the name from AddHandler; the handler script is
    # registered as Upper-Handler, so the file is served as it is.
    before = len(runs(served))
    status, _, body = request(served, "GET", "/noexec/thing.upr")
    assert (status, body) == (200, b"static noexec/thing.upr")
    assert runs(served)[before:] == []
