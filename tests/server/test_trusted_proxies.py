"""Request variables rewritten from the headers of trusted proxies, and the
spoofable headers dropped when the peer is not trusted: in the WSGI environ
and in the environ of access and auth scripts alike."""

import base64
import json

import pytest

from httpd import http_request, records

APP = """
import json

def application(environ, start_response):
    keys = ("REMOTE_ADDR", "HTTP_X_FORWARDED_FOR", "HTTP_X_CLIENT_IP", "HTTP_X_REAL_IP",
            "HTTP_X_FORWARDED_PROTO", "HTTP_X_FORWARDED_SSL", "HTTP_X_FORWARDED_HOST",
            "HTTP_HOST", "SERVER_NAME", "SERVER_PORT", "SCRIPT_NAME", "PATH_INFO",
            "vornel.mount_point", "vornel.script_name", "wsgi.url_scheme")
    body = json.dumps({k: environ.get(k) for k in keys}).encode()
    start_response("200 OK", [("Content-Type", "application/json")])
    return [body]
"""

# Location (under /app) -> directives; the peer is always 127.0.0.1.
LOCATIONS = {
    "open": "WSGITrustedProxyHeaders X-Forwarded-For",
    "trusted": "WSGITrustedProxyHeaders X-Forwarded-For\n"
               "WSGITrustedProxies 127.0.0.0/8 10.0.0.0/8",
    "untrusted": "WSGITrustedProxyHeaders X-Forwarded-For X-Forwarded-Proto X-Forwarded-Host\n"
                 "WSGITrustedProxies 10.0.0.0/8",
    "scheme": "WSGITrustedProxyHeaders X-Forwarded-Proto\nWSGITrustedProxies 127.0.0.1",
    "mount": "WSGITrustedProxyHeaders X-Script-Name X-Forwarded-Host X-Forwarded-Server "
             "X-Forwarded-Port",
    "ignored": "WSGITrustedProxyHeaders X_Not_A_Header",
}

# Locations where access and auth scripts see the request too.
SCRIPTED = {
    "scripted-open": "WSGITrustedProxyHeaders X-Forwarded-For",
    "scripted-trusted": "WSGITrustedProxyHeaders X-Forwarded-For X-Forwarded-Host\n"
                        "WSGITrustedProxies 127.0.0.0/8",
    "scripted-untrusted": "WSGITrustedProxyHeaders X-Forwarded-For X-Forwarded-Proto "
                          "X-Forwarded-Host\nWSGITrustedProxies 10.0.0.0/8",
}

PROXIED_KEYS = ("REMOTE_ADDR", "HTTP_X_FORWARDED_FOR", "HTTP_X_CLIENT_IP", "HTTP_X_REAL_IP",
                "HTTP_X_FORWARDED_PROTO", "HTTP_X_FORWARDED_HOST", "HTTP_HOST", "SERVER_NAME",
                "SERVER_PORT", "SCRIPT_NAME")

# Access and auth scripts record what their environ holds of PROXIED_KEYS.
SEEING = """
KEYS = %r


def seen(environ):
    return {key: environ.get(key) for key in KEYS}


def allow_access(environ, host):
    record("access", seen(environ))
    return None


def check_password(environ, user, password):
    record("auth", seen(environ))
    return True
""" % (PROXIED_KEYS,)

SCRIPTS = """
WSGIAccessScript {seeing}
AuthType Basic
AuthName "vornel"
AuthBasicProvider wsgi
WSGIAuthUserScript {seeing}
Require valid-user"""


@pytest.fixture(scope="module")
def server(shared_apache):
    server = shared_apache(log_level="info vornel:debug",
                           modules=("authn_core", "auth_basic", "authz_user"))
    script = server.script("proxied.wsgi", APP)
    seeing = server.script("seeing.py", server.recorder + SEEING)
    locations = dict(LOCATIONS, **{name: directives + SCRIPTS.format(seeing=seeing)
                                   for name, directives in SCRIPTED.items()})
    sections = "\n".join("<Location /app/%s>\n%s\n</Location>" % (name, directives)
                         for name, directives in locations.items())
    server.write_config("WSGIScriptAlias /app %s\n%s" % (script, sections))
    server.start()
    return server


def seen(server, location, headers):
    response, body = http_request(server.port, "/app/" + location, headers=headers)
    assert response.status == 200
    return json.loads(body)


@pytest.mark.parametrize("location, forwarded, remote, kept", [
    # Every peer trusted: the first address, the list as received.
    ("open", "203.0.113.7, 10.0.0.2", "203.0.113.7", "203.0.113.7, 10.0.0.2"),
    ("open", "198.51.100.9 ,203.0.113.1", "198.51.100.9", "198.51.100.9 ,203.0.113.1"),
    # The nearest untrusted address is the client; what stands left of it goes.
    ("trusted", "198.51.100.1, 203.0.113.7, 10.0.0.2", "203.0.113.7",
     "203.0.113.7, 10.0.0.2"),
    ("trusted", "10.0.0.5, 10.0.0.6", "10.0.0.5", "10.0.0.5, 10.0.0.6"),
    ("trusted", "203.0.113.7", "203.0.113.7", "203.0.113.7"),
    ("trusted", "203.0.113.7, 10.0.0.2, ", "203.0.113.7", "203.0.113.7, 10.0.0.2"),
    ("trusted", "203.0.113.7, 2001:db8::7, 10.0.0.2", "2001:db8::7", "2001:db8::7, 10.0.0.2"),
    ("trusted", "203.0.113.7, fe80::7%lo", "fe80::7%lo", "fe80::7%lo"),
])
def test_forwarded_for(server, location, forwarded, remote, kept):
    environ = seen(server, location, {"X-Forwarded-For": forwarded})
    assert environ["REMOTE_ADDR"] == remote
    assert environ["HTTP_X_FORWARDED_FOR"] == kept


# (X-Forwarded-For, REMOTE_ADDR, HTTP_X_FORWARDED_FOR, items logged as not
# addresses). Only numeric addresses count: a host name is never looked up, so
# it neither passes for a trusted proxy nor becomes the client's address. An
# item that is not an address stops the walk; the client is then the nearest
# trusted address right of it, or the peer itself.
NOT_ADDRESSES = [
    ("203.0.113.7, bogus, 10.0.0.2", "10.0.0.2", "10.0.0.2", ["bogus"]),
    ("localhost", "127.0.0.1", None, ["localhost"]),
    ("203.0.113.7, localhost", "127.0.0.1", None, ["localhost"]),
    ("localhost, 10.0.0.2", "10.0.0.2", "10.0.0.2", ["localhost"]),
    ("203.0.113.7, localhost, 10.0.0.2", "10.0.0.2", "10.0.0.2", ["localhost"]),
    ("198.51.100.1, 127.1, 10.0.0.2", "10.0.0.2", "10.0.0.2", ["127.1"]),
]


@pytest.mark.parametrize("forwarded, remote, kept, logged", NOT_ADDRESSES,
                         ids=[case[0] for case in NOT_ADDRESSES])
def test_item_that_is_not_a_numeric_address_stops_the_walk(server, forwarded, remote, kept,
                                                            logged):
    before = len(server.entries(message=r"vornel \(pid=\d+\): Forwarded IP of .*"))
    environ = seen(server, "trusted", {"X-Forwarded-For": forwarded})
    assert environ["REMOTE_ADDR"] == remote
    assert environ["HTTP_X_FORWARDED_FOR"] == kept
    found = server.entries(message=r"vornel \(pid=\d+\): Forwarded IP of .*")[before:]
    assert [(e.level, e.message) for e in found] == [
        ("debug", 'vornel (pid=%d): Forwarded IP of "%s" is not a valid IP address.'
         % (e.pid, item)) for e, item in zip(found, logged)]
    assert len(found) == len(logged)


def test_untrusted_peer_keeps_its_address_and_loses_every_configured_family(server):
    environ = seen(server, "untrusted", {
        "X-Forwarded-For": "203.0.113.7", "X-Client-IP": "203.0.113.8",
        "X-Real-IP": "203.0.113.9", "X-Forwarded-Proto": "https",
        "X-Forwarded-SSL": "on", "X-Forwarded-Host": "evil.example"})
    assert environ["REMOTE_ADDR"] == "127.0.0.1"
    for key in ("HTTP_X_FORWARDED_FOR", "HTTP_X_CLIENT_IP", "HTTP_X_REAL_IP",
                "HTTP_X_FORWARDED_PROTO", "HTTP_X_FORWARDED_SSL"):
        assert environ[key] is None, key
    assert environ["wsgi.url_scheme"] == "http"
    assert environ["HTTP_HOST"] != "evil.example"


def test_family_members_not_configured_are_dropped_too(server):
    environ = seen(server, "trusted", {"X-Real-IP": "203.0.113.9"})
    assert environ["HTTP_X_REAL_IP"] is None
    assert environ["REMOTE_ADDR"] == "127.0.0.1"


@pytest.mark.parametrize("proto, scheme", [("HTTPS", "https"), ("https", "https"),
                                           ("http", "http"), ("ftp", "http")])
def test_forwarded_proto(server, proto, scheme):
    environ = seen(server, "scheme", {"X-Forwarded-Proto": proto, "X-Forwarded-SSL": "on"})
    assert environ["wsgi.url_scheme"] == scheme
    assert environ["HTTP_X_FORWARDED_PROTO"] == proto
    assert environ["HTTP_X_FORWARDED_SSL"] is None


def test_mount_point_host_server_and_port(server):
    environ = seen(server, "mount", {"X-Script-Name": "/prefix",
                                     "X-Forwarded-Host": "public.example",
                                     "X-Forwarded-Server": "front.example",
                                     "X-Forwarded-Port": "8443"})
    assert environ["SCRIPT_NAME"] == "/prefix"
    assert environ["vornel.mount_point"] == "/prefix"
    assert environ["vornel.script_name"] == "/app"
    assert environ["PATH_INFO"] == "/mount"
    assert environ["HTTP_HOST"] == "public.example"
    assert environ["SERVER_NAME"] == "front.example"
    assert environ["SERVER_PORT"] == "8443"


def test_a_header_name_that_names_nothing_changes_nothing(server):
    environ = seen(server, "ignored", {"X-Forwarded-For": "203.0.113.7"})
    assert environ["REMOTE_ADDR"] == "127.0.0.1"
    assert environ["HTTP_X_FORWARDED_FOR"] == "203.0.113.7"
    assert environ["vornel.mount_point"] is None


CREDENTIALS = {"Authorization": "Basic " + base64.b64encode(b"alice:secret").decode()}


@pytest.mark.parametrize("location, headers, remote, gone", [
    ("scripted-open", {"X-Forwarded-For": "203.0.113.7, 10.0.0.2"}, "203.0.113.7", []),
    ("scripted-trusted", {"X-Forwarded-For": "198.51.100.1, 203.0.113.7",
                          "X-Real-IP": "203.0.113.9", "X-Forwarded-Host": "public.example"},
     "203.0.113.7", ["HTTP_X_REAL_IP"]),
    ("scripted-untrusted", {"X-Forwarded-For": "203.0.113.7", "X-Client-IP": "203.0.113.8",
                            "X-Real-IP": "203.0.113.9", "X-Forwarded-Proto": "https",
                            "X-Forwarded-Host": "evil.example"},
     "127.0.0.1", ["HTTP_X_FORWARDED_FOR", "HTTP_X_CLIENT_IP", "HTTP_X_REAL_IP",
                   "HTTP_X_FORWARDED_PROTO", "HTTP_X_FORWARDED_HOST"]),
])
def test_access_and_auth_scripts_see_what_the_application_sees(server, location, headers,
                                                              remote, gone):
    environ = seen(server, location, dict(headers, **CREDENTIALS))
    expected = {key: environ[key] for key in PROXIED_KEYS}
    assert expected["REMOTE_ADDR"] == remote
    assert [key for key in gone if expected[key] is not None] == []
    for name in ("access", "auth"):
        assert [r.value for r in records(server, name)] == [expected], name
