"""The module search path: python-path= of a script alias gives its group's
interpreter directories of its own; WSGIPythonPath is one for the server."""

import os
import re

import pytest

from httpd import attached_children, http_get, own_messages, world_readable_dir

HELPER_APP = """\
import sys

import helper


def application(environ, start_response):
    start_response("200 OK", [("Content-Type", "text/plain")])
    return [("%s %d\\n" % (helper.NAME, sys.path.index(helper.__file__.rsplit("/", 1)[0])))
            .encode()]
"""


def site(top, name, helper_name=None):
    """A directory with app.wsgi and the helper.py it imports; returns the directory."""
    directory = os.path.join(top, name)
    os.mkdir(directory)
    for file_name, text in (("app.wsgi", HELPER_APP),
                            ("helper.py", "NAME = %r\n" % (helper_name or name))):
        with open(os.path.join(directory, file_name), "w") as f:
            f.write(text)
        os.chmod(os.path.join(directory, file_name), 0o644)
    os.chmod(directory, 0o755)
    return directory


@pytest.fixture
def top():
    with world_readable_dir("vornel-search-path-") as path:
        yield path


def test_two_groups_each_import_the_helper_beside_their_script(apache, top):
    alpha, beta = site(top, "alpha"), site(top, "beta")
    server = apache()
    server.write_config("\n".join(
        'WSGIScriptAlias /%s %s/app.wsgi application-group=%s python-path="%s"' % (
            name, directory, name, directory)
        for name, directory in (("alpha", alpha), ("beta", beta)))
        + "\n<Directory %s>\nRequire all granted\n</Directory>\n" % top)
    server.start()
    for name in ("alpha", "beta", "alpha"):
        assert http_get(server.port, "/" + name) == (200, ("%s 0\n" % name).encode())
    pid = attached_children(server, 1)[0]
    assert own_messages(server, pid, r".*Adding '.*' to path\.") == [
        ("info", "vornel (pid=%d): Adding '%s' to path." % (pid, directory))
        for directory in (alpha, beta)]


def test_the_groups_own_path_comes_before_the_server_wide_one(apache, top):
    own, shared = site(top, "own"), site(top, "shared")
    server = apache()
    server.write_config(
        "WSGIPythonPath %s\n"
        "WSGIScriptAlias /own %s/app.wsgi application-group=own python-path=%s\n"
        "WSGIScriptAlias /shared %s/app.wsgi application-group=other\n"
        "<Directory %s>\nRequire all granted\n</Directory>\n" % (shared, own, own, shared, top))
    server.start()
    assert http_get(server.port, "/own") == (200, b"own 0\n")
    assert http_get(server.port, "/shared") == (200, b"shared 0\n")


def test_aliases_of_one_group_give_it_all_their_directories(apache, top):
    first, second = site(top, "first"), site(top, "second")
    with open(os.path.join(second, "other.py"), "w") as f:
        f.write("NAME = 'other'\n")
    os.chmod(os.path.join(second, "other.py"), 0o644)
    with open(os.path.join(first, "both.wsgi"), "w") as f:
        f.write("import helper, other\n\n\ndef application(environ, start_response):\n"
                "    start_response('200 OK', [])\n"
                "    return [(helper.NAME + ' ' + other.NAME).encode()]\n")
    os.chmod(os.path.join(first, "both.wsgi"), 0o644)
    server = apache()
    server.write_config(
        "WSGIScriptAlias /a %s/both.wsgi application-group=one python-path=%s\n"
        "WSGIScriptAlias /b %s/app.wsgi application-group=one python-path=%s\n"
        "<Directory %s>\nRequire all granted\n</Directory>\n" % (first, first, second, second,
                                                                 top))
    server.start()
    assert http_get(server.port, "/a") == (200, b"first other")


@pytest.mark.parametrize("line, message", [
    ("WSGIScriptAlias /a /srv/a.wsgi python-path=/srv",
     "The python-path option of WSGIScriptAlias needs a fixed application-group."),
    ("WSGIScriptAlias /a /srv/a.wsgi application-group=%{SERVER} python-path=/srv",
     "The python-path option of WSGIScriptAlias needs a fixed application-group."),
    ("WSGIScriptAliasMatch ^/a /srv/a.wsgi application-group=%{RESOURCE} python-path=/srv",
     "The python-path option of WSGIScriptAliasMatch needs a fixed application-group."),
    ('WSGIScriptAlias /a /srv/a.wsgi application-group=a python-path=""',
     "Invalid directory list for WSGI python path."),
])
def test_a_search_path_without_a_fixed_group_is_refused(apache, line, message):
    server = apache(line)
    assert server.config_error() == (server.line_of(line.split()[0] + " "), message)


def test_a_second_server_wide_path_is_a_warning_naming_both_lines(apache, top):
    alpha, beta = site(top, "alpha"), site(top, "beta")
    server = apache()
    server.write_config(
        "WSGIPythonPath %s\nWSGIPythonPath %s\n"
        "WSGIScriptAlias / %s/app.wsgi\n<Directory %s>\nRequire all granted\n</Directory>\n"
        % (alpha, beta, beta, top))
    first, second = server.line_of("WSGIPythonPath %s" % alpha), server.line_of(
        "WSGIPythonPath %s" % beta)
    warning = re.compile(
        r"\[vornel:warn\] .*vornel \(pid=\d+\): WSGIPythonPath on line %d of %s replaces the "
        r"one on line %d of %s: the server has one search path; give each site its own with "
        r"python-path= on its WSGIScriptAlias\.$" % (
            second, re.escape(server.conf_path), first, re.escape(server.conf_path)), re.M)
    status, output = server.check_config()
    assert status == 0 and len(warning.findall(output)) == 1, output
    server.start()
    assert len(warning.findall(server.startup_output())) == 1, server.startup_output()
    assert http_get(server.port, "/") == (200, b"beta 0\n")
