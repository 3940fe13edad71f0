"""Which script file and which entry point a URL reaches: script aliases and
their order, virtual hosts, the application group a request runs in and the
callable object it calls. Every application answers with its environ as JSON,
together with the name of the interpreter it really runs in."""

import json
import os
import re

import pytest

from httpd import environ_reporter, http_request, make_readable_dir, resident_kib

REPORTER = environ_reporter(["application", "other", "third"])

PROCESS_VARIABLE = "VORNEL_TEST_GROUP"


def request(server, path, host):
    """(status, environ the application reported or None, raw body) of a GET."""
    response, body = http_request(server.port, path, headers={"Host": host})
    if response.getheader("Content-Type") == "application/json":
        return response.status, json.loads(body), body
    return response.status, None, body


def static_file(server, name, text):
    path = os.path.join(server.docroot, name)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o644)


# -- one server for the whole table --------------------------------------------

MAPPING_CONFIG = """
MergeSlashes Off

<VirtualHost 127.0.0.1:{port}>
    ServerName 127.0.0.1
</VirtualHost>

<VirtualHost 127.0.0.1:{port}>
    ServerName apphost
    ServerAlias alias.example *.wild.example
    WSGIScriptAlias /app {scripts}/vapp.wsgi
    WSGIScriptAlias /App {scripts}/app.wsgi
</VirtualHost>

<VirtualHost 127.0.0.1:{port}>
    ServerName roothost
    WSGIScriptAlias / {scripts}/root.wsgi
</VirtualHost>

<VirtualHost 127.0.0.1:{port}>
    ServerName porthost:8080
    WSGIScriptAlias /p {scripts}/app.wsgi
</VirtualHost>

<VirtualHost 127.0.0.1:{port}>
    ServerName tlshost:443
    WSGIScriptAlias /p {scripts}/app.wsgi
</VirtualHost>

WSGIScriptAliasMatch ^(/never)? {scripts}/never.wsgi
WSGIScriptAliasMatch ^/wsgi/([^/]+) {scripts}/wsgi/$1.wsgi
WSGIScriptAlias /first/second {scripts}/second.wsgi
WSGIScriptAlias /first {scripts}/first.wsgi
WSGIScriptAlias /order {scripts}/first.wsgi
WSGIScriptAlias /order/sub {scripts}/second.wsgi
WSGIScriptAlias /dir/ {scripts}/dir/
WSGIScriptAlias /app {scripts}/app.wsgi
WSGIScriptAlias /gone {scripts}/gone.wsgi

# Application groups.
WSGIScriptAlias /g {scripts}/app.wsgi
<Location /g/global>
    WSGIApplicationGroup %{{GLOBAL}}
</Location>
<Location /g/lower>
    WSGIApplicationGroup %{{global}}
</Location>
<Location /g/server>
    WSGIApplicationGroup %{{SERVER}}
</Location>
<Location /g/host>
    WSGIApplicationGroup %{{HOST}}
</Location>
<Location /g/resource>
    WSGIApplicationGroup %{{RESOURCE}}
</Location>
<Location /g/literal>
    WSGIApplicationGroup plain-name
</Location>
<Location /g/percent>
    WSGIApplicationGroup %
</Location>
<Location /g/empty-env>
    WSGIApplicationGroup %{{ENV:}}
</Location>
<Location /g/env>
    WSGIApplicationGroup %{{ENV:APPGROUP}}
</Location>
<Location /g/env/named>
    SetEnv APPGROUP named
</Location>
<Location /g/env/server>
    SetEnv APPGROUP %{{SERVER}}
</Location>
<Location /g/env/global>
    SetEnv APPGROUP %{{GLOBAL}}
</Location>
<Location /g/env/chained>
    SetEnv APPGROUP %{{ENV:OTHER}}
    SetEnv OTHER never-looked-up
</Location>
<Location /g/note>
    WSGIApplicationGroup %{{ENV:alias-forced-type}}
</Location>
<Location /g/note/shadowed>
    SetEnv alias-forced-type from-setenv
</Location>
<Location /g/process>
    WSGIApplicationGroup %{{ENV:{process_variable}}}
</Location>
<Location /g/process/shadowed>
    SetEnv {process_variable} from-setenv
</Location>
WSGIScriptAlias /opt-global {scripts}/app.wsgi application-group=%{{GLOBAL}}
WSGIScriptAlias /opt-host {scripts}/app.wsgi application-group=%{{HOST}}
WSGIScriptAlias /opt-over {scripts}/app.wsgi application-group=from-alias
<Location /opt-over>
    WSGIApplicationGroup from-directory
</Location>

# Notes that a script alias leaves, read back through %{{ENV:...}}.
WSGIScriptAlias /n-plain {scripts}/app.wsgi
WSGIScriptAlias /n-off {scripts}/app.wsgi pass-authorization=Off
WSGIScriptAlias /n-on {scripts}/app.wsgi pass-authorization=On
WSGIScriptAlias /n-callable {scripts}/app.wsgi callable-object=third
<LocationMatch ^/n-[a-z]+/auth>
    WSGIApplicationGroup %{{ENV:vornel.pass_authorization}}
</LocationMatch>
<LocationMatch ^/n-[a-z]+/process>
    WSGIApplicationGroup %{{ENV:vornel.process_group}}
</LocationMatch>
<LocationMatch ^/n-[a-z]+/callable>
    WSGIApplicationGroup %{{ENV:vornel.callable_object}}
</LocationMatch>

# Callable objects.
WSGIScriptAlias /c {scripts}/app.wsgi
<Location /c/other>
    WSGICallableObject other
</Location>
<Location /c/env>
    WSGICallableObject %{{ENV:APP}}
</Location>
<Location /c/env/set>
    SetEnv APP other
</Location>
<Location /c/server>
    WSGICallableObject %{{SERVER}}
</Location>
WSGIScriptAlias /c-opt {scripts}/app.wsgi callable-object=other
<Location /c-opt/directory>
    WSGICallableObject third
</Location>
WSGIScriptAlias /c-missing {scripts}/app.wsgi
<Location /c-missing>
    WSGICallableObject missing
</Location>
"""


@pytest.fixture(scope="module")
def mapped(shared_apache):
    """One server with every mapping of this file; its log is checked once all
    its tests have run."""
    server = shared_apache(modules=("env",))
    scripts = os.path.dirname(server.script("app.wsgi", REPORTER))
    for name in ("vapp.wsgi", "root.wsgi", "never.wsgi", "first.wsgi", "second.wsgi"):
        server.script(name, REPORTER)
    for sub in ("wsgi", "dir"):
        make_readable_dir(os.path.join(scripts, sub))
    server.script("wsgi/foo.wsgi", REPORTER)
    server.script("dir/x.wsgi", REPORTER)
    for name in ("application", "App", "dir", "firstly"):
        static_file(server, name, "static " + name)
    server.write_config(MAPPING_CONFIG.format(port=server.port, scripts=scripts,
                                              process_variable=PROCESS_VARIABLE))
    # getenv in the children sees the environment the server started with.
    os.environ[PROCESS_VARIABLE] = "from-process"
    try:
        server.start()
    finally:
        del os.environ[PROCESS_VARIABLE]
    server.scripts = scripts
    return server


# -- URL to script file -------------------------------------------------------

# (host, URI, script under the scripts directory or None for the static file of
# that name, SCRIPT_NAME, PATH_INFO)
MAPPINGS = [
    ("127.0.0.1", "/app", "app.wsgi", "/app", ""),
    ("127.0.0.1", "/app/", "app.wsgi", "/app", "/"),
    ("127.0.0.1", "/app/x/y", "app.wsgi", "/app", "/x/y"),
    ("127.0.0.1", "/app//x", "app.wsgi", "/app", "/x"),
    ("127.0.0.1", "//app//x//y", "app.wsgi", "/app", "/x/y"),
    ("127.0.0.1", "/application", None, None, None),
    ("127.0.0.1", "/App", None, None, None),
    ("127.0.0.1", "/wsgi/foo/bar", "wsgi/foo.wsgi", "/wsgi/foo", "/bar"),
    ("127.0.0.1", "/never", "never.wsgi", "/never", ""),
    ("127.0.0.1", "/first/second/x", "second.wsgi", "/first/second", "/x"),
    ("127.0.0.1", "/first//second//x", "second.wsgi", "/first/second", "/x"),
    ("127.0.0.1", "/first/x", "first.wsgi", "/first", "/x"),
    ("127.0.0.1", "/firstly", None, None, None),
    ("127.0.0.1", "/order/sub", "first.wsgi", "/order", "/sub"),
    ("127.0.0.1", "/dir/x.wsgi/p", "dir/x.wsgi", "/dir/x.wsgi", "/p"),
    ("127.0.0.1", "/dir", None, None, None),
    ("apphost", "/app/x", "vapp.wsgi", "/app", "/x"),
    ("apphost", "/first/x", "first.wsgi", "/first", "/x"),
    ("roothost", "/x/y", "root.wsgi", "", "/x/y"),
    ("roothost", "/", "root.wsgi", "", "/"),
    ("roothost", "/app/x", "root.wsgi", "", "/app/x"),
]


@pytest.mark.parametrize("host, uri, script, script_name, path_info", MAPPINGS,
                         ids=["%s%s" % (case[0], case[1]) for case in MAPPINGS])
def test_url_reaches_the_script_of_the_first_matching_alias(mapped, host, uri, script,
                                                            script_name, path_info):
    status, environ, body = request(mapped, uri, host)
    assert status == 200
    if script is None:
        assert environ is None
        assert body == ("static " + uri.lstrip("/")).encode()
        return
    assert environ["SCRIPT_FILENAME"] == os.path.join(mapped.scripts, script)
    assert environ["SCRIPT_NAME"] == script_name
    assert environ["PATH_INFO"] == path_info
    assert environ["REQUEST_URI"] == uri
    assert environ["vornel.request_handler"] == "wsgi-script"


def test_missing_target_is_refused_with_its_file_name(mapped):
    refusal = "Target WSGI script not found or unable to stat: %s/gone.wsgi" % mapped.scripts
    mapped.allow_texts([refusal])
    status, environ, _ = request(mapped, "//gone//x//y", "127.0.0.1")
    assert status == 404 and environ is None
    found = mapped.wait_for(text=refusal)
    assert [(e.module, e.level) for e in found] == [("vornel", "error")]


# -- application groups -------------------------------------------------------

def with_port(text, port):
    """`text` with {port} standing for the port the server listens on."""
    return text.replace("{port}", str(port))


# The port of a group is the server's own: its ServerName's, else the one the
# connection came in on, whatever the Host header says; 80 and 443 are not shown.
DEFAULT_GROUPS = [
    ("apphost:8080", "/App/x", "apphost:{port}|/app"),
    ("apphost:{port}", "/App/x", "apphost:{port}|/app"),
    ("apphost", "/App/x", "apphost:{port}|/app"),
    ("apphost:443", "/App/x", "apphost:{port}|/app"),
    ("alias.example:8080", "/App/x", "apphost:{port}|/app"),
    ("apphost:8080", "/App//x//y", "apphost:{port}|/app"),
    ("apphost:8080", "/App//", "apphost:{port}|/app"),
    ("roothost:8080", "/X/y", "roothost:{port}|"),
    ("roothost", "/", "roothost:{port}|"),
    ("127.0.0.1:8080", "/wsgi/foo/bar", "127.0.0.1:{port}|/wsgi/foo"),
    ("127.0.0.1:8080", "/dir/x.wsgi/P/q", "127.0.0.1:{port}|/dir/x.wsgi"),
    ("porthost:{port}", "/p/x", "porthost:8080|/p"),
    ("porthost", "/p/x", "porthost:8080|/p"),
    ("tlshost:8080", "/p/x", "tlshost|/p"),
]


@pytest.mark.parametrize("host, uri, group", DEFAULT_GROUPS,
                         ids=["%s%s" % (case[0], case[1]) for case in DEFAULT_GROUPS])
def test_default_group_is_server_port_and_resource(mapped, host, uri, group):
    status, environ, _ = request(mapped, uri, with_port(host, mapped.port))
    group = with_port(group, mapped.port)
    assert status == 200
    assert (environ["vornel.application_group"], environ["interpreter"]) == (group, group)


# Requests carry Host other.example:8080 and reach the default server
# 127.0.0.1, which does not answer to that name.
NAMED_GROUPS = [
    ("/g/global", ""),
    ("/g/lower", "%{global}"),
    ("/g/server", "127.0.0.1:{port}"),
    ("/g/host", "127.0.0.1:{port}"),
    ("/g/resource/x", "127.0.0.1:{port}|/g"),
    ("/g/literal", "plain-name"),
    ("/g/percent", "%"),
    ("/g/empty-env", "%{ENV:}"),
    ("/g/env/named", "named"),
    ("/g/env/server", "127.0.0.1:{port}"),
    ("/g/env/global", ""),
    ("/g/env/chained", "%{ENV:OTHER}"),
    ("/g/env/unset", "%{ENV:APPGROUP}"),
    ("/g/note", "wsgi-script"),
    ("/g/note/shadowed", "wsgi-script"),
    ("/g/process", "from-process"),
    ("/g/process/shadowed", "from-setenv"),
    ("/opt-global", ""),
    ("/opt-host", "127.0.0.1:{port}"),
    ("/opt-over", "from-alias"),
    ("/n-plain/auth", "%{ENV:vornel.pass_authorization}"),
    ("/n-off/auth", "0"),
    ("/n-on/auth", "1"),
    ("/n-plain/process", ""),
    ("/n-plain/callable", "%{ENV:vornel.callable_object}"),
    ("/n-callable/callable", "third"),
]


@pytest.mark.parametrize("uri, group", NAMED_GROUPS, ids=[case[0] for case in NAMED_GROUPS])
def test_configured_group_is_expanded(mapped, uri, group):
    status, environ, _ = request(mapped, uri, "other.example:8080")
    group = with_port(group, mapped.port)
    assert status == 200
    assert (environ["vornel.application_group"], environ["interpreter"]) == (group, group)


# %{HOST} names the host the request asked for when the server answers to it
# as its ServerName or a ServerAlias, else the server's own name: a client
# cannot make an interpreter per host name it sends.
HOST_GROUPS = [
    ("apphost:8080", "apphost:{port}"),
    ("alias.example:8080", "alias.example:{port}"),
    ("ALIAS.Example", "alias.example:{port}"),
    ("x.wild.example:8080", "x.wild.example:{port}"),
    ("127.0.0.1:8080", "127.0.0.1:{port}"),
    ("other.example:8080", "127.0.0.1:{port}"),
    ("wild.example:8080", "127.0.0.1:{port}"),
    ("localhost", "127.0.0.1:{port}"),
    ("porthost:{port}", "porthost:8080"),
]


@pytest.mark.parametrize("host, group", HOST_GROUPS, ids=[case[0] for case in HOST_GROUPS])
def test_host_group_is_a_name_the_server_answers_to(mapped, host, group):
    status, environ, _ = request(mapped, "/g/host", with_port(host, mapped.port))
    group = with_port(group, mapped.port)
    assert status == 200
    assert (environ["vornel.application_group"], environ["interpreter"]) == (group, group)


# Host headers a client can vary without end: (URI, Host with {number} for
# the request's number, the one group they all run in).
HOST_FLOODS = [
    ("/app/x", "127.0.0.1:{number}", "127.0.0.1:{port}|/app"),
    ("/App/x", "apphost:{number}", "apphost:{port}|/app"),
    ("/g/server", "127.0.0.1:{number}", "127.0.0.1:{port}"),
    ("/g/host", "127.0.0.1:{number}", "127.0.0.1:{port}"),
    ("/g/host", "h{number}.example:8080", "127.0.0.1:{port}"),
]


@pytest.mark.parametrize("uri, host, group", HOST_FLOODS,
                         ids=["%s-%s" % (case[0], case[1]) for case in HOST_FLOODS])
def test_many_host_names_and_ports_share_the_interpreter_of_the_server(mapped, uri, host,
                                                                        group):
    group = with_port(group, mapped.port)
    assert request(mapped, uri, host.format(number=mapped.port))[0] == 200
    (pid,) = mapped.child_pids()
    create = r"vornel \(pid=\d+\): Create interpreter '.*'\."
    created = len(mapped.entries(create))
    before = resident_kib(pid)
    for number in range(1000, 1150):
        status, environ, _ = request(mapped, uri, host.format(number=number))
        assert (status, environ["interpreter"]) == (200, group)
    assert len(mapped.entries(create)) == created
    # An interpreter each would be hundreds of megabytes.
    assert resident_kib(pid) - before < 20000


# -- callable objects ---------------------------------------------------------

CALLABLES = [
    ("/c", "application"),
    ("/c/other", "other"),
    ("/c/env/set", "other"),
    ("/c/env", "application"),
    ("/c/server", "application"),
    ("/c-opt", "other"),
    ("/c-opt/directory", "other"),
    ("/n-callable", "third"),
]


@pytest.mark.parametrize("uri, entry", CALLABLES, ids=[case[0] for case in CALLABLES])
def test_callable_object_names_the_entry_point(mapped, uri, entry):
    status, environ, _ = request(mapped, uri, "127.0.0.1")
    assert status == 200
    assert (environ["entry"], environ["vornel.callable_object"]) == (entry, entry)


def test_missing_callable_object_is_not_found(mapped):
    mapped.allow(r"vornel \(pid=\d+\): Target WSGI script '%s/app\.wsgi' does not contain "
                 r"WSGI application 'missing'\." % re.escape(mapped.scripts))
    status, environ, _ = request(mapped, "/c-missing", "127.0.0.1")
    assert status == 404 and environ is None
    found = mapped.wait_for(r"vornel \(pid=\d+\): Target WSGI script '%s/app\.wsgi' does not "
                            r"contain WSGI application 'missing'\." % mapped.scripts,
                            level="error")
    assert found[0].message == ("vornel (pid=%d): Target WSGI script '%s/app.wsgi' does not "
                                "contain WSGI application 'missing'."
                                % (found[0].pid, mapped.scripts))


# -- other translators --------------------------------------------------------

def test_alias_of_a_sub_path_is_translated_before_the_script_alias(apache):
    server = apache(modules=("alias",))
    app = server.script("app.wsgi", REPORTER)
    assets = os.path.join(server.docroot, "assets")
    os.mkdir(assets)
    os.chmod(assets, 0o755)
    static_file(server, "assets/file.txt", "static asset")
    server.write_config("Alias /app/static %s\nWSGIScriptAlias /app %s" % (assets, app))
    server.start()

    status, environ, body = request(server, "/app/static/file.txt", "127.0.0.1")
    assert (status, environ, body) == (200, None, b"static asset")
    status, environ, _ = request(server, "/app/statics", "127.0.0.1")
    assert status == 200
    assert (environ["SCRIPT_NAME"], environ["PATH_INFO"]) == ("/app", "/statics")
