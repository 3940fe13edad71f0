"""What the application finds in its environ: the request's CGI variables as the
module corrects them (header names, HEAD requests, credentials, slashes), the
module's own vornel.* values, the wsgi.* keys and their decoding, and the
processing model the server runs under."""

import json
import os
import time

import pytest

from httpd import apache_version, eventually, http_get, http_request, make_readable_dir, send_raw

# Values that JSON cannot carry are shown as "<type name>".
REPORTER = """\
import json
import os
import sys


def application(environ, start_response):
    values = {}
    for key, value in environ.items():
        if value is None or isinstance(value, (str, int)):
            values[key] = value
        elif isinstance(value, tuple):
            values[key] = list(value)
        else:
            values[key] = "<%s>" % type(value).__name__
    values["file_wrapper"] = environ["wsgi.file_wrapper"].__name__
    values["filesystem_encoding"] = sys.getfilesystemencoding()
    values["script_exists"] = os.path.exists(environ["SCRIPT_FILENAME"])
    start_response("200 OK", [("Content-Type", "application/json"),
                              ("X-Request-Method", environ["REQUEST_METHOD"])])
    return [json.dumps(values).encode()]


handle_request = application
"""

CREDENTIALS = "Basic dXNlcjpzZWNyZXQ="

CONFIG = """
MergeSlashes Off
TypesConfig /dev/null
CustomLog {logs}/access.log "%L|%U|%{{X_Forwarded_For}}i|%{{X.Foo}}i|%{{X-Forwarded-For}}i"
CustomLog {logs}/variables.log "%L|%{{PATH_TRANSLATED}}e|%{{vornel.script_start}}e|%{{vornel.script_reloading}}e|%{{vornel.path_info}}e"

<VirtualHost 127.0.0.1:{port}>
    ServerName 127.0.0.1
</VirtualHost>

<VirtualHost 127.0.0.1:{port}>
    ServerName roothost
    WSGIScriptAlias / {app}
</VirtualHost>

<VirtualHost 127.0.0.1:{port}>
    ServerName aliashost
    Alias /files {docroot}/handled
    WSGIScriptAlias / {app}
</VirtualHost>

<VirtualHost 127.0.0.1:{port}>
    ServerName authhost
    WSGIPassAuthorization On
    WSGIScriptAlias /server-on {app}
    WSGIScriptAlias /directory-off {app}
    <Location /directory-off>
        WSGIPassAuthorization Off
    </Location>
</VirtualHost>

<Directory {docroot}/handled>
    AddHandler auth-on .on
    AddHandler auth-off .off
</Directory>
<Directory {docroot}/handled/on>
    WSGIPassAuthorization On
</Directory>
WSGIHandlerScript auth-on {app} pass-authorization=On
WSGIHandlerScript auth-off {app} pass-authorization=Off

WSGIScriptAlias /app {app}
WSGIScriptAlias /a/b {app}
Alias /aliased {docroot}/handled

WSGIScriptAlias /head {app}
<Location /head/on>
    WSGIMapHEADToGET On
</Location>
<Location /head/off>
    WSGIMapHEADToGET Off
</Location>
<Location /head/auto>
    WSGIMapHEADToGET Auto
</Location>
<LocationMatch ^/head/[a-z]+/deflate>
    SetOutputFilter DEFLATE
</LocationMatch>

WSGIScriptAlias /auth {app}
<Location /auth/on>
    WSGIPassAuthorization On
</Location>
<Location /auth/off>
    WSGIPassAuthorization Off
</Location>
WSGIScriptAlias /auth-option-on {app} pass-authorization=On
<Location /auth-option-on>
    WSGIPassAuthorization Off
</Location>
WSGIScriptAlias /auth-option-off {app} pass-authorization=Off
<Location /auth-option-off>
    WSGIPassAuthorization On
</Location>

WSGIScriptAlias /https {app}
<Location /https/on>
    SetEnv HTTPS on
</Location>
<Location /https/upper>
    SetEnv HTTPS ON
</Location>
<Location /https/one>
    SetEnv HTTPS 1
</Location>
<Location /https/off>
    SetEnv HTTPS off
</Location>
<Location /https/yes>
    SetEnv HTTPS yes
</Location>

WSGIScriptAlias /flags {app}
<Location /flags/request-on>
    WSGIPassApacheRequest On
</Location>
<Location /flags/request-off>
    WSGIPassApacheRequest Off
</Location>
<Location /flags/reloading-off>
    WSGIScriptReloading Off
</Location>
<Location /flags/ignore-activity>
    WSGIIgnoreActivity On
</Location>
WSGIScriptAlias /preset {app}
<Location /preset>
    SetEnv vornel.script_reloading preset
    SetEnv vornel.path_info preset
</Location>
"""

MODULES = ("env", "mime", "filter", "deflate", "alias")


def request(server, path, method="GET", host=None, headers=()):
    """(status, X-Request-Method, environ) of one request."""
    response, body = http_request(server.port, path, method,
                                  headers=dict(headers, Host=host or "127.0.0.1"))
    environ = json.loads(body) if body else None
    return response.status, response.getheader("X-Request-Method"), environ


def raw_request(server, data):
    """Sends bytes; returns (status, environ) of the answer."""
    response, body = send_raw(server.port, data)
    return response.status, json.loads(body)


def access_log_line(server, request_id, timeout=10, name="access.log"):
    """The access-log line of one request (the log is written after the answer)."""
    path = os.path.join(server.log_dir, name)

    def lines():
        with open(path) as f:
            return [line for line in f.read().splitlines() if line.startswith(request_id + "|")]

    found = eventually(lines, timeout, message="no access log line for request %s" % request_id)
    assert len(found) == 1, found
    return found[0]


@pytest.fixture(scope="module")
def served(shared_apache):
    """One server for the tests that need no processing model of their own; its
    log is checked after the last of them."""
    server = shared_apache(modules=MODULES)
    app = server.script("app.wsgi", REPORTER)
    make_readable_dir(os.path.join(server.docroot, "handled"))
    make_readable_dir(os.path.join(server.docroot, "handled", "on"))
    server.write_config(CONFIG.format(app=app, port=server.port, docroot=server.docroot,
                                      logs=server.log_dir))
    server.app = app
    server.start()
    return server


# -- request headers ----------------------------------------------------------

# (headers sent besides Host, HTTP_ variables expected besides HTTP_HOST)
HEADER_CASES = [
    ([("X_Forwarded_For", "evil")], {}),
    ([("X-Forwarded-For", "good")], {"HTTP_X_FORWARDED_FOR": "good"}),
    ([("X_Forwarded_For", "evil"), ("X-Forwarded-For", "good")],
     {"HTTP_X_FORWARDED_FOR": "good"}),
    ([("X-Forwarded-For", "good"), ("X_Forwarded_For", "evil")],
     {"HTTP_X_FORWARDED_FOR": "good"}),
    ([("X.Foo", "bar"), ("X-Foo", "plain")], {"HTTP_X_FOO": "plain"}),
    ([("X.Foo", "bar"), ("X_Foo", "bar"), ("X-Real-IP", "10.0.0.1")],
     {"HTTP_X_REAL_IP": "10.0.0.1"}),
]


@pytest.mark.parametrize("headers, expected", HEADER_CASES,
                         ids=["+".join(name for name, _ in case[0]) for case in HEADER_CASES])
def test_header_names_with_other_characters_never_become_variables(served, headers,
                                                                   expected):
    lines = ["GET /app HTTP/1.0", "Host: 127.0.0.1"] + ["%s: %s" % h for h in headers]
    status, environ = raw_request(served, ("\r\n".join(lines) + "\r\n\r\n").encode())
    assert status == 200
    assert {k: v for k, v in environ.items() if k.startswith("HTTP_")} == dict(
        expected, HTTP_HOST="127.0.0.1")


def test_removed_headers_are_gone_for_later_phases_too(served):
    # The access log is written after the application ran.
    lines = ["GET /app/logged HTTP/1.0", "Host: 127.0.0.1", "X_Forwarded_For: evil",
             "X.Foo: bar", "X-Forwarded-For: good"]
    status, environ = raw_request(served, ("\r\n".join(lines) + "\r\n\r\n").encode())
    assert status == 200
    request_id = environ["vornel.request_id"]
    assert access_log_line(served, request_id) == "%s|/app/logged|-|-|good" % request_id


# -- HEAD requests ------------------------------------------------------------

# (path, method, REQUEST_METHOD the application sees)
HEAD_CASES = [
    ("/head/on", "HEAD", "GET"),
    ("/head/on", "GET", "GET"),
    ("/head/on", "POST", "POST"),
    ("/head/off", "HEAD", "HEAD"),
    ("/head/off/deflate", "HEAD", "HEAD"),
    ("/head", "HEAD", "HEAD"),
    ("/head/auto", "HEAD", "HEAD"),
    ("/head/auto/deflate", "HEAD", "GET"),
    ("/head/auto/deflate", "GET", "GET"),
    ("/head/auto/deflate", "POST", "POST"),
    ("/head/unset/deflate", "HEAD", "GET"),
]


@pytest.mark.parametrize("path, method, seen", HEAD_CASES,
                         ids=["%s-%s" % (case[1], case[0]) for case in HEAD_CASES])
def test_head_is_shown_as_get_when_mapping_applies(served, path, method, seen):
    status, method_seen, _ = request(served, path, method=method)
    assert (status, method_seen) == (200, seen)


# -- credentials --------------------------------------------------------------

# (host, path, whether the application gets the credentials)
AUTHORIZATION_CASES = [
    ("127.0.0.1", "/auth", False),
    ("127.0.0.1", "/auth/on", True),
    ("127.0.0.1", "/auth/off", False),
    ("127.0.0.1", "/auth-option-on", True),
    ("127.0.0.1", "/auth-option-off", False),
    ("authhost", "/server-on", True),
    ("authhost", "/directory-off", False),
    ("127.0.0.1", "/handled/x.on", True),
    ("127.0.0.1", "/handled/on/x.off", False),
    ("127.0.0.1", "/handled/on/x.on", True),
]


@pytest.mark.parametrize("host, path, passed", AUTHORIZATION_CASES,
                         ids=["%s%s" % case[:2] for case in AUTHORIZATION_CASES])
def test_credentials_reach_the_application_only_when_passed(served, host, path, passed):
    status, _, environ = request(served, path, host=host,
                                 headers={"Authorization": CREDENTIALS})
    assert status == 200
    assert environ.get("HTTP_AUTHORIZATION") == (CREDENTIALS if passed else None)


# -- script name and path information -----------------------------------------

# (host, URI, SCRIPT_NAME, PATH_INFO)
PATH_CASES = [
    ("127.0.0.1", "/app", "/app", ""),
    ("127.0.0.1", "/app/", "/app", "/"),
    ("127.0.0.1", "//app//x//y", "/app", "/x/y"),
    ("127.0.0.1", "/app///x", "/app", "/x"),
    ("127.0.0.1", "/a//b//x", "/a/b", "/x"),
    ("roothost", "/", "", "/"),
    ("roothost", "/x//y", "", "/x/y"),
]


@pytest.mark.parametrize("host, uri, script_name, path_info", PATH_CASES,
                         ids=["%s%s" % case[:2] for case in PATH_CASES])
def test_script_name_and_path_info_have_single_slashes(served, host, uri, script_name,
                                                       path_info):
    status, _, environ = request(served, uri, host=host)
    assert status == 200
    assert (environ["SCRIPT_NAME"], environ["PATH_INFO"]) == (script_name, path_info)
    assert (environ["vornel.script_name"], environ["vornel.path_info"]) == (script_name,
                                                                            path_info)
    assert environ["REQUEST_URI"] == uri


# PATH_TRANSLATED is PATH_INFO looked up as a URI of its own: under the
# document root, through an Alias, or through the script alias itself.
# (host, method, URI, PATH_TRANSLATED below the document root, or below the
# script when it starts with "app:"; None: absent)
TRANSLATED_CASES = [
    ("127.0.0.1", "GET", "/app", None),
    ("127.0.0.1", "GET", "/app/", "/"),
    ("127.0.0.1", "GET", "/app/x/y", "/x/y"),
    ("127.0.0.1", "GET", "/app/handled/on/x.on", "/handled/on/x.on"),
    ("127.0.0.1", "GET", "/app/aliased/on/z", "/handled/on/z"),
    ("127.0.0.1", "GET", "/app/app/x", "app:/x"),
    ("127.0.0.1", "GET", "/app/caf%C3%A9%20%3F%25", "/caf\xc3\xa9 ?%"),
    ("127.0.0.1", "POST", "/app/x", "/x"),
    ("roothost", "GET", "/", "app:/"),
    ("roothost", "GET", "/x/y", "app:/x/y"),
    ("roothost", "GET", "/x//y", "app:/x/y"),
    ("roothost", "GET", "//x", "app:/x"),
    ("roothost", "GET", "/x/./y/../z", "app:/x/z"),
    ("roothost", "GET", "/caf%C3%A9%20%3F%25", "app:/caf\xc3\xa9 ?%"),
    ("roothost", "POST", "/x", "app:/x"),
    ("aliashost", "GET", "/x", "app:/x"),
    ("aliashost", "GET", "/x/files", "app:/x/files"),
]


@pytest.mark.parametrize("host, method, uri, translated", TRANSLATED_CASES,
                         ids=["%s-%s%s" % case[:3] for case in TRANSLATED_CASES])
def test_path_translated_is_path_info_looked_up_as_a_uri(served, host, method, uri,
                                                         translated):
    status, _, environ = request(served, uri, method=method, host=host)
    assert status == 200
    if translated is None:
        assert "PATH_TRANSLATED" not in environ
    elif translated.startswith("app:"):
        assert environ["PATH_TRANSLATED"] == served.app + translated[4:]
    else:
        assert environ["PATH_TRANSLATED"] == served.docroot + translated


@pytest.mark.parametrize("host, uri", [("127.0.0.1", "/app/x"), ("roothost", "/x")])
def test_variables_stay_in_the_request_for_the_access_log(served, host, uri):
    status, _, environ = request(served, uri, host=host)
    assert status == 200
    request_id = environ["vornel.request_id"]
    assert access_log_line(served, request_id, name="variables.log") == "|".join(
        [request_id, environ["PATH_TRANSLATED"], environ["vornel.script_start"], "1", "/x"])


def test_module_values_replace_variables_of_its_prefix_set_by_the_configuration(served):
    status, _, environ = request(served, "/preset/x")
    assert status == 200
    assert (environ["vornel.script_reloading"], environ["vornel.path_info"]) == ("1", "/x")
    request_id = environ["vornel.request_id"]
    assert access_log_line(served, request_id, name="variables.log") == "|".join(
        [request_id, environ["PATH_TRANSLATED"], environ["vornel.script_start"], "1", "/x"])


def test_path_translated_follows_rules_that_only_the_lookup_meets(apache):
    # The rule applies to the server's own lookups, not to the request: PATH_INFO
    # looked up as a URI ends elsewhere than the request did.
    server = apache(modules=("rewrite",))
    app = server.script("app.wsgi", REPORTER)
    make_readable_dir(os.path.join(server.docroot, "handled"))
    server.write_config("RewriteEngine On\n"
                        "RewriteCond %%{IS_SUBREQ} true\n"
                        "RewriteRule ^/sub/(.*)$ %s/handled/$1\n"
                        "WSGIScriptAlias / %s" % (server.docroot, app))
    server.start()
    for uri, translated in (("/sub/x", server.docroot + "/handled/x"),
                            ("/other/x", app + "/other/x")):
        status, _, environ = request(server, uri)
        assert status == 200
        assert (environ["PATH_INFO"], environ["PATH_TRANSLATED"]) == (uri, translated)


# -- the module's own values --------------------------------------------------

def test_request_start_and_request_id(served):
    before = int(time.time() * 1000000)
    environs = [request(served, "/app")[2] for _ in range(2)]
    after = int(time.time() * 1000000)
    starts = [environ["vornel.request_start"] for environ in environs]
    assert all(start.isdigit() for start in starts), starts
    # The server reads the request line before the application starts.
    assert before <= int(starts[0]) <= int(starts[1]) <= after
    assert all(int(e["vornel.request_start"]) <= int(e["vornel.script_start"]) <= after
               for e in environs)
    ids = [environ["vornel.request_id"] for environ in environs]
    assert ids[0] and ids[1] and ids[0] != ids[1]


# (path, vornel.script_reloading, vornel.ignore_activity, apache.request_rec)
FLAG_CASES = [
    ("/flags", "1", "0", None),
    ("/flags/request-on", "1", "0", "<PyCapsule>"),
    ("/flags/request-off", "1", "0", None),
    ("/flags/reloading-off", "0", "0", None),
    ("/flags/ignore-activity", "1", "1", None),
]


@pytest.mark.parametrize("path, reloading, ignore_activity, request_rec", FLAG_CASES,
                         ids=[case[0] for case in FLAG_CASES])
def test_request_flags_in_the_environ(served, path, reloading, ignore_activity,
                                      request_rec):
    status, _, environ = request(served, path)
    assert status == 200
    assert environ["vornel.script_reloading"] == reloading
    assert environ["vornel.ignore_activity"] == ignore_activity
    assert environ["vornel.enable_sendfile"] == "0"
    assert environ.get("apache.request_rec") == request_rec
    assert environ["vornel.request_handler"] == "wsgi-script"
    assert environ["vornel.handler_script"] == ""
    assert environ["vornel.process_group"] == ""


# -- the environ itself -------------------------------------------------------

def test_environ_carries_the_wsgi_keys(served):
    status, _, environ = request(served, "/app")
    assert status == 200
    assert {key: environ[key] for key in (
        "wsgi.version", "wsgi.run_once", "wsgi.url_scheme", "wsgi.input_terminated",
        "wsgi.errors", "wsgi.input", "wsgi.file_wrapper", "apache.version",
        "vornel.version", "file_wrapper")} == {
        "wsgi.version": [1, 0], "wsgi.run_once": False, "wsgi.url_scheme": "http",
        "wsgi.input_terminated": True, "wsgi.errors": "<TextIOWrapper>",
        "wsgi.input": "<Input>", "wsgi.file_wrapper": "<type>", "apache.version": apache_version(),
        "vornel.version": [5, 0, 2], "file_wrapper": "FileWrapper"}
    # The server's environment always has PATH; the application never sees it.
    assert "PATH" not in environ and "HTTPS" not in environ
    assert environ["DOCUMENT_ROOT"] == served.docroot
    assert environ["SCRIPT_FILENAME"] == served.app


# (path, wsgi.url_scheme)
SCHEME_CASES = [
    ("/https", "http"),
    ("/https/on", "https"),
    ("/https/upper", "https"),
    ("/https/one", "https"),
    ("/https/off", "http"),
    ("/https/yes", "http"),
]


@pytest.mark.parametrize("path, scheme", SCHEME_CASES, ids=[case[0] for case in SCHEME_CASES])
def test_url_scheme_follows_the_https_variable(served, path, scheme):
    status, _, environ = request(served, path)
    assert status == 200
    assert environ["wsgi.url_scheme"] == scheme
    assert "HTTPS" not in environ


def test_file_names_keep_their_bytes_and_other_variables_are_latin_1(served):
    # A handler script serves the file, whose name is not valid UTF-8.
    path = os.path.join(os.fsencode(served.docroot), b"handled", b"caf\xe9.off")
    with open(path, "wb") as f:
        f.write(b"data")
    os.chmod(path, 0o644)
    status, environ = raw_request(
        served, b"GET /handled/caf%E9.off HTTP/1.0\r\nHost: 127.0.0.1\r\nX-Name: caf\xe9\r\n\r\n")
    assert status == 200
    assert environ["SCRIPT_FILENAME"] == path.decode(environ["filesystem_encoding"],
                                                     "surrogateescape")
    assert environ["script_exists"] is True
    assert environ["SCRIPT_NAME"] == "/handled/caf\xe9.off"
    assert environ["HTTP_X_NAME"] == "caf\xe9"
    assert environ["DOCUMENT_ROOT"] == served.docroot


# -- processing model ---------------------------------------------------------

# (mpm, processes, threads, wsgi.multithread, wsgi.multiprocess, thread id of
# the request thread)
MPM_CASES = [
    ("event", 1, 4, True, False, 1),
    ("event", 2, 2, True, True, 1),
    ("event", 1, 1, False, False, 1),
    ("prefork", 3, 1, False, True, 0),
]


@pytest.mark.parametrize("mpm, processes, threads, multithread, multiprocess, thread_id",
                         MPM_CASES, ids=["%s-%dx%d" % case[:3] for case in MPM_CASES])
def test_environ_reflects_the_processing_model(apache, mpm, processes, threads, multithread,
                                               multiprocess, thread_id):
    server = apache(mpm=mpm, processes=processes, threads=threads)
    if mpm == "event" and processes * threads == 1:
        # The server says so when its one thread is busy at a maintenance tick.
        server.allow(r"AH00484: server reached MaxRequestWorkers setting.*")
    app = server.script("app.wsgi", REPORTER)
    server.write_config("WSGIScriptAlias /app %s" % app)
    server.start()
    status, _, environ = request(server, "/app")
    assert status == 200
    assert (environ["wsgi.multithread"], environ["wsgi.multiprocess"]) == (multithread,
                                                                           multiprocess)
    assert environ["vornel.thread_id"] == thread_id


def test_thread_and_process_request_counts(apache):
    server = apache(processes=1, threads=3)
    app = server.script("app.wsgi", REPORTER)
    with open(os.path.join(server.docroot, "static.txt"), "w") as f:
        f.write("static")
    os.chmod(os.path.join(server.docroot, "static.txt"), 0o644)
    server.write_config("WSGIScriptAlias /app %s" % app)
    server.start()
    seen = []
    for number in range(8):
        if number == 4:
            assert http_get(server.port, "/static.txt")[1] == b"static"
        environ = request(server, "/app")[2]
        seen.append((environ["vornel.thread_id"], environ["vornel.thread_requests"],
                     environ["vornel.total_requests"]))
    # Only requests for applications count, each once, in the order they ended.
    assert [total for _, _, total in seen] == list(range(8))
    assert {thread for thread, _, _ in seen} <= {1, 2, 3}
    for thread in {thread for thread, _, _ in seen}:
        counts = [count for number, count, _ in seen if number == thread]
        assert counts == list(range(len(counts)))
