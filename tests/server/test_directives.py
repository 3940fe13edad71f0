"""Every directive through a real `apache2 -t`: what is accepted, and the
exact text and line of what is refused."""

import os
import re

import pytest

from httpd import http_get

SERVER_WIDE = {
    "WSGIVerboseDebugging": "On",
    "WSGIDontWriteBytecode": "On",
    "WSGIPythonWarnings": "ignore",
    "WSGIPythonOptimize": "1",
    "WSGIPythonHome": "/usr",
    "WSGIPythonPath": "/srv/lib",
    "WSGIPythonEggs": "/tmp/eggs",
    "WSGIPythonHashSeed": "random",
    "WSGIDestroyInterpreter": "On",
    "WSGIRestrictStdin": "On",
    "WSGIRestrictStdout": "On",
    "WSGIRestrictSignal": "Off",
    "WSGICaseSensitivity": "On",
    "WSGIServerMetrics": "Off",
    "WSGIServerMetricsScope": "Server",
    "WSGINewRelicConfigFile": "/etc/newrelic.ini",
    "WSGINewRelicEnvironment": "staging",
    "WSGIChildCPUAffinity": "On",
}

SERVER_WIDE_FLAGS = ["WSGIVerboseDebugging", "WSGIDontWriteBytecode", "WSGIDestroyInterpreter",
                     "WSGIRestrictStdin", "WSGIRestrictStdout", "WSGIRestrictSignal",
                     "WSGICaseSensitivity", "WSGIServerMetrics", "WSGIChildCPUAffinity"]

DIRECTORY_FLAGS = ["WSGIPassApacheRequest", "WSGIPassAuthorization", "WSGIScriptReloading",
                   "WSGIErrorOverride", "WSGIChunkedRequest", "WSGIIgnoreActivity",
                   "WSGIGroupAuthoritative"]

HASH_SEED_ERROR = ('WSGIPythonHashSeed must be "random" or an integer in range '
                   '[0; 4294967295]')


def in_directory(text):
    return "<Directory />\n%s\n</Directory>" % text


def refusal(apache, directives, marker):
    """(line, message) that `apache2 -t` reports, and the line `marker` is on."""
    server = apache(directives)
    line, message = server.config_error()
    return line, message, server.line_of(marker)


def assert_refused(apache, directives, expected, marker=None):
    """`expected` is the exact text, or a compiled pattern for the server's own
    wording, which differs between releases."""
    line, message, expected_line = refusal(apache, directives, marker or directives)
    if isinstance(expected, str):
        assert message == expected
    else:
        assert expected.fullmatch(message), message
    assert line == expected_line


def not_allowed(name, section):
    return re.compile(re.escape(name) + r" not allowed (here|in <%s> context)" % section)


def assert_accepted(apache, directives):
    status, output = apache(directives).check_config()
    assert status == 0, output
    assert "Syntax OK" in output


# -- server-wide directives ---------------------------------------------------

@pytest.mark.parametrize("name", SERVER_WIDE_FLAGS)
def test_server_wide_flags_take_on_or_off_in_any_case(apache, name):
    assert_accepted(apache, "%s ON\n%s off" % (name, name))
    assert_refused(apache, "%s yes" % name, "%s must be one of: Off | On" % name)


def test_server_metrics_scope_takes_virtual_host_or_server_in_any_case(apache):
    assert_accepted(apache, "WSGIServerMetricsScope virtualhost\nWSGIServerMetricsScope SERVER")
    for word in ("On", "vhost", "VirtualHosts"):
        assert_refused(apache, "WSGIServerMetricsScope %s" % word,
                       "WSGIServerMetricsScope must be one of: VirtualHost | Server")


@pytest.mark.parametrize("name, value", sorted(SERVER_WIDE.items()))
def test_server_wide_directives_only_in_the_main_server(apache, name, value):
    line = "%s %s" % (name, value)
    assert_accepted(apache, line)
    assert_refused(apache, "<VirtualHost 127.0.0.1:*>\n%s\n</VirtualHost>" % line,
                   "%s cannot occur within <VirtualHost> section" % name, marker=line)
    assert_refused(apache, in_directory(line), not_allowed(name, "Directory"), marker=line)
    assert_refused(apache, "<Location /x>\n%s\n</Location>" % line,
                   not_allowed(name, "Location"), marker=line)


def test_context_is_checked_before_the_argument(apache):
    assert_refused(apache, "<VirtualHost 127.0.0.1:*>\nWSGIRestrictStdin yes\n</VirtualHost>",
                   "WSGIRestrictStdin cannot occur within <VirtualHost> section",
                   marker="WSGIRestrictStdin")
    assert_refused(apache, "<VirtualHost 127.0.0.1:*>\nWSGIPythonHashSeed x\n</VirtualHost>",
                   "WSGIPythonHashSeed cannot occur within <VirtualHost> section",
                   marker="WSGIPythonHashSeed")


@pytest.mark.parametrize("seed", ["0", "4294967295", "random", "123"])
def test_hash_seed_accepted(apache, seed):
    assert_accepted(apache, "WSGIPythonHashSeed %s" % seed)


@pytest.mark.parametrize("seed", ["4294967296", "12abc", "-1", "Random", "99999999999999999999"])
def test_hash_seed_refused(apache, seed):
    assert_refused(apache, "WSGIPythonHashSeed %s" % seed, HASH_SEED_ERROR)


def test_free_text_and_repeatable_server_wide_directives(apache):
    assert_accepted(apache, "\n".join([
        "WSGIPythonWarnings ignore::DeprecationWarning",
        "WSGIPythonWarnings error::UserWarning",
        "WSGIPythonWarnings default",
        "WSGIPythonOptimize x",
        "WSGIPythonOptimize 2",
        'WSGIPythonPath "/srv/a:/srv/b"',
        "WSGIPythonHome /opt/venv",
    ]))


# -- script aliases -----------------------------------------------------------

ALIAS_TOO_FEW = ("WSGIScriptAlias requires at least two arguments, "
                 "Map location to target WSGI script file.")
MATCH_TOO_FEW = ("WSGIScriptAliasMatch requires at least two arguments, "
                 "Map location pattern to target WSGI script file.")
ALIAS_BAD_OPTION = "Invalid option to WSGI script alias definition."


@pytest.mark.parametrize("line, expected", [
    ("WSGIScriptAlias /app", ALIAS_TOO_FEW),
    ('WSGIScriptAlias /app ""', ALIAS_TOO_FEW),
    ('WSGIScriptAlias "" /srv/app.wsgi', ALIAS_TOO_FEW),
    ("WSGIScriptAlias", ALIAS_TOO_FEW),
    ("WSGIScriptAliasMatch ^/app", MATCH_TOO_FEW),
    ("WSGIScriptAlias /a /a.wsgi application-group = x", ALIAS_BAD_OPTION),
    ("WSGIScriptAlias /a /a.wsgi application-group =x", ALIAS_BAD_OPTION),
    ("WSGIScriptAlias /a /a.wsgi =x", ALIAS_BAD_OPTION),
    ("WSGIScriptAlias /a /a.wsgi application-group", ALIAS_BAD_OPTION),
    ("WSGIScriptAlias /a /a.wsgi process-group=x", ALIAS_BAD_OPTION),
    ("WSGIScriptAlias /a /a.wsgi Application-Group=x", ALIAS_BAD_OPTION),
    ("WSGIScriptAlias /a /a.wsgi callable-object=app extra", ALIAS_BAD_OPTION),
    ("WSGIScriptAlias /a /a.wsgi application-group=", "Invalid name for WSGI application group."),
    ('WSGIScriptAlias /a /a.wsgi application-group=""', "Invalid name for WSGI application group."),
    ('WSGIScriptAlias /a /a.wsgi callable-object=""', "Invalid name for WSGI callable object."),
    ("WSGIScriptAlias /a /a.wsgi pass-authorization=maybe", "Invalid value for authorization flag."),
    ('WSGIScriptAlias /a /a.wsgi pass-authorization=""', "Invalid value for authorization flag."),
    ('WSGIScriptAliasMatch "^/(a" /a.wsgi', "Regular expression could not be compiled."),
    ("WSGIScriptAliasMatch ^/a /a.wsgi bad=1", ALIAS_BAD_OPTION),
])
def test_script_alias_refused(apache, line, expected):
    assert_refused(apache, line, expected)


@pytest.mark.parametrize("line", [
    "WSGIScriptAlias /app /srv/app.wsgi",
    "WSGIScriptAlias /app /srv/app.wsgi application-group=%{GLOBAL}",
    "WSGIScriptAlias /app /srv/app.wsgi application-group=%{SERVER} callable-object=app",
    "WSGIScriptAlias /app /srv/app.wsgi application-group= grp",
    'WSGIScriptAlias /app /srv/app.wsgi application-group="a group with blanks"',
    "WSGIScriptAlias /app /srv/app.wsgi pass-authorization=ON pass-authorization=off",
    "WSGIScriptAlias '/with space' '/srv/my app.wsgi'",
    "WSGIScriptAliasMatch ^/(\\w+) /srv/$1.wsgi application-group=fixed",
])
def test_script_alias_accepted(apache, line):
    assert_accepted(apache, line)


def test_script_alias_in_a_virtual_host_but_not_a_directory(apache):
    assert_accepted(apache, "<VirtualHost 127.0.0.1:*>\n"
                            "WSGIScriptAlias /app /srv/app.wsgi\n</VirtualHost>")
    assert_refused(apache, in_directory("WSGIScriptAlias /app /srv/app.wsgi"),
                   not_allowed("WSGIScriptAlias", "Directory"), marker="WSGIScriptAlias")


# -- auxiliary scripts --------------------------------------------------------

@pytest.mark.parametrize("line, expected", [
    ('WSGIImportScript ""', "Location of import script not supplied."),
    ("WSGIImportScript", "Location of import script not supplied."),
    ("WSGIImportScript /srv/init.py", "Name of WSGI application group required."),
    ("WSGIImportScript /srv/init.py process-group=x",
     "Invalid option to WSGI import script definition."),
    ("WSGIImportScript /srv/init.py application-group=",
     "Invalid name for WSGI application group."),
    ("WSGIImportScript /srv/init.py application-group = x",
     "Invalid option to WSGI import script definition."),
])
def test_import_script_refused(apache, line, expected):
    assert_refused(apache, line, expected)


def test_import_script_accepted_in_main_server_and_virtual_host(apache):
    assert_accepted(apache, "WSGIImportScript /srv/init.py application-group=%{GLOBAL}\n"
                            "<VirtualHost 127.0.0.1:*>\n"
                            "WSGIImportScript /srv/other.py application-group=other\n"
                            "</VirtualHost>")


GROUP_SCRIPTS = [
    ("WSGIDispatchScript", "dispatch"),
    ("WSGIAccessScript", "access"),
    ("WSGIAuthUserScript", "auth user"),
    ("WSGIAuthGroupScript", "auth group"),
]


@pytest.mark.parametrize("name, kind", GROUP_SCRIPTS)
def test_group_scripts(apache, name, kind):
    assert_accepted(apache, in_directory(
        "%s /srv/%s.py\n%s /srv/%s.py application-group=%%{SERVER}" % (name, 1, name, 2)))
    assert_refused(apache, in_directory('%s ""' % name),
                   "Location of %s script not supplied." % kind, marker=name)
    assert_refused(apache, in_directory("%s /srv/x.py process-group=x" % name),
                   "Invalid option to WSGI %s script definition." % kind, marker=name)
    assert_refused(apache, in_directory("%s /srv/x.py application-group=" % name),
                   "Invalid name for WSGI application group.", marker=name)


def test_dispatch_script_also_at_server_level(apache):
    assert_accepted(apache, "WSGIDispatchScript /srv/dispatch.py application-group=x")


HANDLER_BAD_OPTION = "Invalid option to WSGI handler script definition."


@pytest.mark.parametrize("line, expected", [
    ('WSGIHandlerScript ""', "Name for handler script not supplied."),
    ("WSGIHandlerScript my-handler", "Location of handler script not supplied."),
    ('WSGIHandlerScript my-handler ""', "Location of handler script not supplied."),
    ("WSGIHandlerScript h /srv/h.py process-group=", "Invalid name for WSGI process group."),
    ("WSGIHandlerScript h /srv/h.py application-group=",
     "Invalid name for WSGI application group."),
    ("WSGIHandlerScript h /srv/h.py pass-authorization=1", "Invalid value for authorization flag."),
    ("WSGIHandlerScript h /srv/h.py callable-object=x", HANDLER_BAD_OPTION),
    ("WSGIHandlerScript h /srv/h.py process-group = x", HANDLER_BAD_OPTION),
])
def test_handler_script_refused(apache, line, expected):
    assert_refused(apache, line, expected)


def test_handler_script_accepted(apache):
    assert_accepted(apache, "WSGIHandlerScript h /srv/h.py process-group=p "
                            "application-group=%{GLOBAL} pass-authorization=On\n"
                            + in_directory("WSGIHandlerScript h /srv/other.py"))


# -- per-directory switches ---------------------------------------------------

@pytest.mark.parametrize("name", DIRECTORY_FLAGS)
def test_directory_flags(apache, name):
    assert_accepted(apache, in_directory("%s ON\n%s off" % (name, name)))
    assert_refused(apache, in_directory("%s 1" % name), "%s must be one of: Off | On" % name,
                   marker=name)


def test_map_head_to_get_also_takes_auto(apache):
    assert_accepted(apache, "WSGIMapHEADToGET auto\n" + in_directory("WSGIMapHEADToGET Off"))
    assert_refused(apache, "WSGIMapHEADToGET sometimes",
                   "WSGIMapHEADToGET must be one of: Off | On | Auto")


def test_group_and_callable_names_are_taken_as_written(apache):
    assert_accepted(apache, "WSGIApplicationGroup %{GLOBAL}\nWSGICallableObject app\n"
                            + in_directory("WSGIApplicationGroup %{ENV:GROUP}\n"
                                           "WSGICallableObject make_app"))


# -- trusted proxies ----------------------------------------------------------

def proxy_error(word, reason=None):
    text = 'Unable to parse trusted proxy IP address/subnet of "%s".' % word
    return text + " " + reason if reason else text


@pytest.mark.parametrize("line", [
    "WSGITrustedProxies 10.0.0.0/8 192.168.1.1 fe80::/10 ::1",
    "WSGITrustedProxies 10.0.0.0/255.0.0.0\nWSGITrustedProxies 127.0.0.1",
    "WSGITrustedProxyHeaders X-Forwarded-For X-Real-IP X_Not_Valid",
])
def test_trusted_proxy_lists_accepted(apache, line):
    assert_accepted(apache, line)
    assert_accepted(apache, in_directory(line))


@pytest.mark.parametrize("word, reason", [
    ("FE80::1", None),
    ("10.0.0.0-8", None),
    ('""', None),
    ("localhost", None),
    ("10.0.0.0/33", "The specified network mask is invalid."),
    ("999.1.1.1", "The specified IP address is invalid."),
])
def test_trusted_proxies_refused(apache, word, reason):
    shown = "" if word == '""' else word
    assert_refused(apache, "WSGITrustedProxies 127.0.0.1 %s" % word, proxy_error(shown, reason))


# -- .htaccess files ----------------------------------------------------------

def test_htaccess_directives_are_read_per_request(apache):
    server = apache(modules=("authn_core", "auth_basic"))
    server.write_config(
        "<Directory %s>\nOptions ExecCGI\nAllowOverride FileInfo AuthConfig\n</Directory>"
        % server.docroot)
    script = server.script("access.py", "def allow_access(environ, host):\n"
                           "    return environ['REQUEST_URI'] != '/good/closed.html'\n")
    good = os.path.join(server.docroot, "good")
    bad = os.path.join(server.docroot, "bad")
    for path, lines in ((good, ["WSGIPassAuthorization On", "WSGIMapHEADToGET Auto",
                                "WSGITrustedProxies 10.0.0.0/8", "WSGICallableObject app",
                                "WSGIAccessScript %s" % script]),
                        (bad, ["WSGIChunkedRequest maybe"])):
        os.mkdir(path)
        os.chmod(path, 0o755)
        with open(os.path.join(path, ".htaccess"), "w") as f:
            f.write("\n".join(lines) + "\n")
        for name in ("index.html", "closed.html"):
            with open(os.path.join(path, name), "w") as f:
                f.write("hello\n")
            os.chmod(os.path.join(path, name), 0o644)
        os.chmod(os.path.join(path, ".htaccess"), 0o644)
    server.start()

    assert http_get(server.port, "/good/index.html") == (200, b"hello\n")
    # The access script named in the file decides.
    assert http_get(server.port, "/good/closed.html")[0] == 403
    server.allow(r"^vornel \(pid=\d+\): Client denied by server configuration: '.*/closed.html'\.$")
    status, _ = http_get(server.port, "/bad/index.html")
    assert status == 500
    expected = "%s/.htaccess: WSGIChunkedRequest must be one of: Off | On" % bad
    assert len(server.entries(text=expected, level="alert")) == 1
    server.allow(".*WSGIChunkedRequest must be one of.*")
