"""The configuration writer: the lines given options produce."""

import os

import pytest

from vornel_cli import configuration
from vornel_cli.options import build_parser


def options_for(*args, group="site", host="127.0.0.1", port=8000):
    options = build_parser().parse_args(list(args))
    options.application_group = group
    if options.command == "serve":
        options.host, options.port = host, port
    return options


def test_site_lines_in_their_order():
    options = options_for("config", "/srv/app/app.wsgi", "--mount", "/api", "--chunked-request",
                          "--limit-request-body", "1024", "-t", "30",
                          "--static", "/assets", "/srv/static",
                          "--python-path", "/srv/lib", "--python-path", "/srv/more")
    assert configuration.site_lines(options, "/srv/app/app.wsgi") == [
        "WSGIChunkedRequest On",
        "LimitRequestBody 1024",
        "WSGIRequestTimeout 30",
        'Alias "/assets" "/srv/static"',
        '<Directory "/srv/static">', "    Require all granted", "</Directory>",
        'WSGIScriptAlias "/api" "/srv/app/app.wsgi" application-group="site" '
        'callable-object="application" python-path="/srv/lib:/srv/more"',
        '<Directory "/srv/app">', "    Require all granted", "</Directory>",
    ]


@pytest.mark.parametrize("group, search_path", [
    ("site", ' python-path="/srv/lib"'),
    ("%{GLOBAL}", ' python-path="/srv/lib"'),
    # A group chosen per request has no search path of its own.
    ("%{SERVER}", ""),
])
def test_the_search_path_belongs_to_a_fixed_group(group, search_path):
    options = options_for("config", "/srv/a.wsgi", "--python-path", "/srv/lib", group=group)
    alias = configuration.site_lines(options, "/srv/a.wsgi")[0]
    assert alias == ('WSGIScriptAlias "/" "/srv/a.wsgi" application-group="%s" '
                     'callable-object="application"%s' % (group, search_path))


@pytest.mark.parametrize("text, quoted", [
    ("/srv/app", '"/srv/app"'),
    ('/srv/"odd"', '"/srv/\\"odd\\""'),
    ("C:\\dir", '"C:\\\\dir"'),
])
def test_quoted(text, quoted):
    assert configuration.quoted(text) == quoted


@pytest.mark.parametrize("args, lines", [
    (["--mpm", "prefork", "-w", "3"],
     ["StartServers 3", "MinSpareServers 1", "MaxSpareServers 3", "ServerLimit 3",
      "MaxRequestWorkers 3"]),
    (["-w", "2", "--threads", "4"],
     ["StartServers 2", "ServerLimit 2", "ThreadsPerChild 4", "ThreadLimit 4",
      "MinSpareThreads 1", "MaxSpareThreads 8", "MaxRequestWorkers 8"]),
])
def test_mpm_lines(args, lines):
    assert configuration.mpm_lines(options_for("serve", "a.wsgi", *args)) == lines


@pytest.fixture
def modules(tmp_path):
    """An Apache module directory with some of the modules serve loads."""
    for name in ("mpm_event", "authz_core", "alias", "log_forensic"):
        (tmp_path / ("mod_%s.so" % name)).write_bytes(b"")
    return str(tmp_path)


@pytest.mark.parametrize("euid, users", [(0, ["User www-data", "Group www-data"]), (1000, [])])
def test_serve_config(modules, monkeypatch, euid, users):
    monkeypatch.setattr(os, "geteuid", lambda: euid)
    options = options_for("serve", "/srv/a.wsgi", "--python-home", "/srv/venv",
                          "--python-path", "/srv", "--max-memory", "256M", "--cpu-affinity",
                          group="%{GLOBAL}",
                          host="::1", port=8080)
    options.python_home = "/srv/venv"  # as the checks leave it
    lines = configuration.serve_config(options, "/tmp/r", "/b/vornel.so", "/srv/a.wsgi",
                                       modules).splitlines()
    assert lines[:4] == ["# Written by vornel serve.", 'ServerRoot "/tmp/r"',
                         "ServerName localhost", "Listen [::1]:8080"]
    loaded = [line.split()[1] for line in lines if line.startswith("LoadModule")]
    assert loaded == ["mpm_event_module", "authz_core_module", "alias_module",
                      "log_forensic_module", "vornel_module"]
    assert 'ForensicLog "/tmp/r/run/requests.log"' in lines
    assert [line for line in lines if line.startswith(("User ", "Group "))] == users
    start = lines.index('LoadModule vornel_module "/b/vornel.so"')
    assert lines[start:start + 6] == [
        'LoadModule vornel_module "/b/vornel.so"', "WSGIScriptReloading On",
        'WSGIPythonHome "/srv/venv"', "WSGIMaxChildMemory 256M", "WSGIChildCPUAffinity On",
        'WSGIImportScript "/srv/a.wsgi" application-group="%{GLOBAL}"']
    assert not [line for line in lines if line.startswith("WSGIPythonPath")]
    assert lines[-4] == ('WSGIScriptAlias "/" "/srv/a.wsgi" application-group="%{GLOBAL}" '
                         'callable-object="application" python-path="/srv"')


def test_serve_config_for_a_group_chosen_per_request(modules, monkeypatch):
    monkeypatch.setattr(os, "geteuid", lambda: 1000)
    options = options_for("serve", "/srv/a.wsgi", "--python-path", "/srv", "--status", "/_s",
                          "--no-reload", "--no-access-log", group="%{SERVER}")
    lines = configuration.serve_config(options, "/tmp/r", "/b/vornel.so", "/srv/a.wsgi",
                                       modules).splitlines()
    assert 'WSGIPythonPath "/srv"' in lines and "WSGIScriptReloading Off" in lines
    assert not [line for line in lines if line.startswith(("WSGIImportScript", "CustomLog"))]
    status = lines.index("ExtendedStatus On")
    assert lines[status + 1] == ('WSGIScriptAlias "/_s" "/tmp/r/status.wsgi" '
                                 'application-group=%{GLOBAL}')


@pytest.mark.parametrize("group, preloadable", [
    ("%{GLOBAL}", True), ("site", True), ("/srv/a.wsgi", True),
    ("%{SERVER}", False), ("%{RESOURCE}", False), ("%{ENV:X}", False)])
def test_preloadable(group, preloadable):
    assert configuration.preloadable(group) is preloadable


@pytest.mark.parametrize("source, noted", [
    ('os.environ.setdefault("DJANGO_SETTINGS_MODULE", "s.settings")\n', True),
    ("os.environ.setdefault( 'DJANGO_SETTINGS_MODULE', 's')\n", True),
    ('os.environ["DJANGO_SETTINGS_MODULE"] = "s.settings"\n', False),
])
def test_config_text_notes_a_shared_django_setting(source, noted):
    options = options_for("config", "/srv/a.wsgi", "--python-home", "/srv/venv")
    text = configuration.site_config(options, "/srv/a.wsgi", "/b/mod_vornel.so",
                                     configuration.SETS_DJANGO_DEFAULT.search(source))
    server, site = text.split("\n\n# 2. Inside the site's <VirtualHost> (or the main server for "
                              "a single site).\n")
    assert server.splitlines()[0] == "# vornel: /srv/a.wsgi"
    assert server.splitlines()[-3:] == [
        "#    LoadModule vornel_module /b/mod_vornel.so",
        "#    The server has one Python home, the same for every site.",
        'WSGIPythonHome "/srv/venv"']
    assert (configuration.ENVIRONMENT_NOTE in site) is noted
    assert site.splitlines()[-4].startswith('WSGIScriptAlias "/" "/srv/a.wsgi"')


def test_cpu_affinity_line_only_when_asked_for():
    assert "WSGIChildCPUAffinity On" not in configuration.server_lines(
        options_for("config", "/srv/a.wsgi"))
    assert "WSGIChildCPUAffinity On" in configuration.server_lines(
        options_for("config", "/srv/a.wsgi", "--cpu-affinity"))
