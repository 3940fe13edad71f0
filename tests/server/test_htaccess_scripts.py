"""Scripts named in .htaccess files: they run only where the server's own
configuration lets the directory run code (Options ExecCGI, as for CGI
scripts), always in an application group of their own named for the
directory, never in the main interpreter or a group the server names; the
directives that choose an interpreter or map scripts cannot occur there."""

import base64
import os
import re

import pytest

from httpd import http_request, records, recorded

AUTH_MODULES = ("authn_core", "auth_basic", "authz_user")

ACCESS = '''\
def allow_access(environ, host):
    record("ran", "allow_access")
    return True
'''

AUTH_USER = '''\
def check_password(environ, user, password):
    record("ran", "check_password")
    return user == "staffer" and password == "secret"
'''

AUTH_GROUP = '''\
def groups_for_user(environ, user):
    record("ran", "groups_for_user")
    return ["staff"]
'''

# The lines that bring each script into play: in the .htaccess file, and in
# the server's configuration of the directory (a user for the group check).
CASES = {
    "WSGIAccessScript": ("WSGIAccessScript {script}{options}\n", "", "allow_access"),
    "WSGIAuthUserScript": ('AuthType Basic\nAuthName "vornel"\nAuthBasicProvider wsgi\n'
                           "WSGIAuthUserScript {script}{options}\nRequire valid-user\n",
                           "", "check_password"),
    "WSGIAuthGroupScript": ("WSGIAuthGroupScript {script}{options}\n"
                            "Require wsgi-group staff\n",
                            'AuthType Basic\nAuthName "vornel"\nAuthBasicProvider wsgi\n'
                            "WSGIAuthUserScript {server_auth}\n",
                            "groups_for_user"),
}
SOURCES = {"WSGIAccessScript": ACCESS, "WSGIAuthUserScript": AUTH_USER,
           "WSGIAuthGroupScript": AUTH_GROUP}

SERVER_AUTH = '''\
def check_password(environ, user, password):
    return user == "staffer" and password == "secret"
'''

CREDENTIALS = {"Authorization": "Basic " + base64.b64encode(b"staffer:secret").decode()}


def make_dir(path, files):
    os.mkdir(path)
    os.chmod(path, 0o755)
    for name, text in files.items():
        with open(os.path.join(path, name), "w") as f:
            f.write(text)
        os.chmod(os.path.join(path, name), 0o644)


def htaccess_site(apache, directive, options="", exec_cgi=False):
    """A server whose directory /private has an .htaccess naming the
    directive's script (`options` after the path), and whose directory
    /served names the same script in the server's own configuration, in the
    main interpreter; neither directory has ExecCGI unless `exec_cgi`."""
    server = apache(modules=AUTH_MODULES)
    script = server.script("htaccess_script.py", server.recorder + SOURCES[directive])
    server_auth = server.script("server_auth.py", SERVER_AUTH)
    in_file, in_server, entry = CASES[directive]
    in_server = in_server.format(server_auth=server_auth)
    private = os.path.join(server.docroot, "private")
    served = os.path.join(server.docroot, "served")
    make_dir(private, {".htaccess": in_file.format(script=script, options=options),
                       "index.html": "hello\n"})
    make_dir(served, {"index.html": "served\n"})
    server.write_config(
        "<Directory %s>\nAllowOverride AuthConfig\n%s%s</Directory>\n"
        "<Directory %s>\n%s%s</Directory>\n" % (
            private, "Options ExecCGI\n" if exec_cgi else "", in_server,
            served, in_server,
            in_file.format(script=script, options=" application-group=%{GLOBAL}")))
    server.private = private + "/"
    server.script_path = script
    server.entry = entry
    return server


def get(server, path="/private/index.html"):
    return http_request(server.port, path, headers=CREDENTIALS)


def ran(server):
    return [(r.group, r.value) for r in records(server, "ran")]


@pytest.mark.parametrize("directive", sorted(CASES))
def test_script_from_htaccess_refused_without_exec_cgi(apache, directive):
    server = htaccess_site(apache, directive)
    server.start()
    refusal = ("vornel (pid=%d): {} '{}' named in .htaccess of '{}' refused: "
               "Options ExecCGI is off for '{}index.html'.".format(
                   directive, server.script_path, server.private, server.private))
    server.allow(r"vornel \(pid=\d+\): %s '.*" % directive)

    response, body = get(server)
    assert response.status == 500
    [entry] = server.entries(r"vornel \(pid=\d+\): .* named in \.htaccess .*", level="error")
    assert entry.message == refusal % entry.pid
    assert ran(server) == []

    # Named by the server's own configuration, the script runs where it says.
    response, body = get(server, "/served/index.html")
    assert (response.status, body) == (200, b"served\n")
    assert ran(server) == [("", server.entry)]


@pytest.mark.parametrize("directive", sorted(CASES))
def test_script_from_htaccess_runs_in_a_group_of_its_directory(apache, directive):
    server = htaccess_site(apache, directive, exec_cgi=True)
    server.start()

    response, body = get(server)
    assert (response.status, body) == (200, b"hello\n")
    assert ran(server) == [("%{HTACCESS}" + server.private, server.entry)]


@pytest.mark.parametrize("directive", sorted(CASES))
@pytest.mark.parametrize("group", ["%{GLOBAL}", "%{SERVER}", "other"])
def test_htaccess_cannot_choose_the_group(apache, directive, group):
    server = htaccess_site(apache, directive, " application-group=" + group, exec_cgi=True)
    server.start()
    error = "%s.htaccess: %s option application-group cannot occur within htaccess files" % (
        server.private, directive)
    server.allow(r"^" + re.escape(error) + "$")

    response, _ = get(server)
    assert response.status == 500
    assert [e.message for e in server.entries(level="alert")] == [error]
    assert ran(server) == []


# Directives that choose an interpreter or name scripts for it: Apache lets
# AllowOverrideList open any directive of the directory context to .htaccess.
@pytest.mark.parametrize("line", [
    "WSGIApplicationGroup %{GLOBAL}",
    "WSGIDispatchScript {script}",
    "WSGIHandlerScript my-handler {script}",
])
def test_interpreter_directives_cannot_occur_in_htaccess(apache, line):
    server = apache()
    script = server.script("script.py", "def application(environ, start_response):\n"
                                        "    start_response('200 OK', [])\n"
                                        "    return [b'mapped']\n")
    directive = line.split()[0]
    private = os.path.join(server.docroot, "private")
    make_dir(private, {".htaccess": line.replace("{script}", script) + "\n",
                       "index.html": "hello\n"})
    server.write_config("<Directory %s>\nOptions ExecCGI\nAllowOverrideList %s\n</Directory>"
                        % (private, directive))
    server.start()
    error = "%s/.htaccess: %s cannot occur within htaccess files" % (private, directive)
    server.allow(r"^" + re.escape(error) + "$")

    assert http_request(server.port, "/private/index.html")[0].status == 500
    assert [e.message for e in server.entries(level="alert")] == [error]


def test_server_group_names_cannot_reach_the_group_of_a_directory(apache):
    # A configured group spelled like a directory's group names another one.
    server = htaccess_site(apache, "WSGIAccessScript", exec_cgi=True)
    app = server.script("app.py", server.recorder + (
        "def application(environ, start_response):\n"
        "    record('app', environ['vornel.application_group'])\n"
        "    start_response('200 OK', [])\n"
        "    return [b'app']\n"))
    with open(server.conf_path, "a") as f:
        f.write("WSGIScriptAlias /app %s application-group=%%{HTACCESS}%s\n"
                % (app, server.private))
    server.start()

    assert get(server)[0].status == 200
    assert http_request(server.port, "/app")[1] == b"app"
    assert recorded(server, "app") == "%%{HTACCESS}" + server.private
    assert ran(server) == [("%{HTACCESS}" + server.private, "allow_access")]
