"""Python scripts that decide for the server, driven through Apache's own
authentication and authorisation modules: Basic and Digest passwords
(WSGIAuthUserScript), group membership (WSGIAuthGroupScript), host access
(WSGIAccessScript) and the per-request dispatch script (WSGIDispatchScript)."""

import base64
import hashlib
import json
import os
import re
import subprocess
import threading
import time
import urllib.error
import urllib.request

import pytest

from httpd import http_request

AUTH_MODULES = ("authn_core", "auth_basic", "auth_digest", "authz_user", "authz_host")

EXCEPTION = "vornel (pid=%d): Exception occurred processing WSGI script '%s'."

APP = '''\
import json
import vornel


def report(environ, start_response, entry):
    values = {"entry": entry, "interpreter": vornel.application_group}
    for key in ("REMOTE_USER", "AUTH_TYPE", "vornel.application_group",
                "vornel.callable_object"):
        values[key] = environ.get(key)
    start_response("200 OK", [("Content-Type", "application/json")])
    return [json.dumps(values).encode()]


def application(environ, start_response):
    return report(environ, start_response, "application")


def other(environ, start_response):
    return report(environ, start_response, "other")
'''


def site(apache, scripts, locations, directives="", **options):
    """A server with the reporting application at /app, /digest, /groups and
    so on (every Location named in `locations`), and the scripts given as
    name -> source; `locations` maps a location to its lines, in which
    {name} is the path of the script of that name."""
    options["modules"] = AUTH_MODULES + tuple(options.get("modules", ()))
    server = apache(**options)
    paths = {name: server.script(name + ".py", source) for name, source in scripts.items()}
    paths["app"] = server.script("app.py", APP)
    lines = [directives]
    for location, body in locations.items():
        lines.append("WSGIScriptAlias %s %s" % (location, paths["app"]))
        lines.append("<Location %s>\n%s\n</Location>" % (location, body.format(**paths)))
    server.write_config("\n".join(lines))
    server.paths = paths
    return server


def basic(user, password):
    """Basic credentials; a str is sent as UTF-8, bytes as they are."""
    if isinstance(user, str):
        user = user.encode("utf-8")
    credentials = user + b":" + password.encode("utf-8")
    return {"Authorization": "Basic " + base64.b64encode(credentials).decode()}


def get(server, path, headers=None):
    response, body = http_request(server.port, path, headers=headers)
    return response, body


def report(body):
    return json.loads(body)


def allow_script_error(server, script, last):
    """The report of an exception in `script` ending in the line `last`."""
    server.allow(r"^vornel \(pid=\d+\): Exception occurred processing WSGI script '%s'\.$"
                 % re.escape(script))
    server.allow_traceback(last, file=script)


def script_errors(server, script):
    return server.entries(r"vornel \(pid=\d+\): Exception occurred processing WSGI script "
                          r"'%s'\." % re.escape(script), level="error")


# -- Basic -----------------------------------------------------------------------

CHECK_PASSWORD = '''\
def check_password(environ, user, password):
    assert "HTTP_AUTHORIZATION" not in environ
    if user == "alice":
        return password == "secret"
    if user == "bob":
        return "alice"
    if user == "zoe":
        return "Zo\\u00eb"
    if user == "utf8":
        return password.encode("latin-1") == "p\\u00e4ss".encode("utf-8")
    if user == "raise":
        raise ValueError("no password book")
    if user == "bytes":
        return b"alice"
    if user == "one":
        return 1
    if user == "zero":
        return 0
    if user == "surrogate":
        return "\\udc80"
    if user == "euro":
        return "\\u20ac"
    if user == "empty":
        return ""
    if user == "nul":
        return "alice\\0admin"
    if password == "same":
        return user
    return None
'''

BASIC = '''\
AuthType Basic
AuthName "vornel"
AuthBasicProvider wsgi
WSGIAuthUserScript {auth}
Require valid-user'''

BASIC_TYPE_ERROR = ("TypeError: Basic auth provider must return True, False None or user name "
                    "as string")
BASIC_NOT_LATIN1 = BASIC_TYPE_ERROR + ", value containing non 'latin-1' characters found"


@pytest.fixture
def basic_site(apache):
    server = site(apache, {"auth": CHECK_PASSWORD}, {"/app": BASIC})
    server.start()
    return server


@pytest.mark.parametrize("user, password, user_seen", [
    ("alice", "secret", "alice"),
    ("bob", "anything", "alice"),
    # A name given as str is encoded as the client's name was decoded: the
    # client's own name given back is the client's bytes.
    ("zoe", "x", "Zo\u00eb"),
    (b"\xe9t\xe9", "same", "\xe9t\xe9"),
    ("\u00e9t\u00e9", "same", "\u00e9t\u00e9".encode("utf-8").decode("latin-1")),
    ("utf8", "p\u00e4ss", "utf8"),
])
def test_basic_grants(basic_site, user, password, user_seen):
    response, body = get(basic_site, "/app", basic(user, password))
    assert response.status == 200
    assert report(body)["REMOTE_USER"] == user_seen
    assert report(body)["AUTH_TYPE"] == "Basic"


@pytest.mark.parametrize("user, password, message", [
    ("alice", "wrong", r"AH01617: user alice: authentication failure for \"/app\": "
                       r"Password Mismatch"),
    ("nobody", "x", r"AH01618: user nobody not found: /app"),
])
def test_basic_refuses_with_a_fresh_challenge(basic_site, user, password, message):
    basic_site.allow(message + ".*")
    response, body = get(basic_site, "/app", basic(user, password))
    assert response.status == 401
    assert response.getheader("WWW-Authenticate") == 'Basic realm="vornel"'
    assert len(basic_site.entries(message, level="error")) == 1
    response, _ = get(basic_site, "/app")
    assert response.status == 401


@pytest.mark.parametrize("user, last", [
    ("raise", "ValueError: no password book"),
    ("bytes", BASIC_TYPE_ERROR),
    ("one", BASIC_TYPE_ERROR),
    ("zero", BASIC_TYPE_ERROR),
    ("surrogate", BASIC_NOT_LATIN1),
    ("euro", BASIC_NOT_LATIN1),
])
def test_basic_errors_answer_500_with_the_traceback(basic_site, user, last):
    script = basic_site.paths["auth"]
    allow_script_error(basic_site, script, last)
    response, _ = get(basic_site, "/app", basic(user, "x"))
    assert response.status == 500
    assert len(script_errors(basic_site, script)) == 1
    assert [e.message for e in basic_site.read_log() if e.level == "error"][-1] == last


@pytest.mark.parametrize("user, message", [
    # An empty name would pass "Require valid-user"; one with a NUL would be
    # another name once cut there.
    ("empty", "vornel (pid=%d): User name returned from '%s' must not be empty."),
    ("nul", "vornel (pid=%d): User name returned from '%s' must not contain a null character."),
])
def test_basic_user_name_that_names_no_one_is_an_error(basic_site, user, message):
    [pid] = basic_site.child_pids()
    text = message % (pid, basic_site.paths["auth"])
    basic_site.allow_texts([text])
    response, body = get(basic_site, "/app", basic(user, "x"))
    assert response.status == 500
    assert b"REMOTE_USER" not in body
    assert [(e.level, e.message) for e in basic_site.read_log() if e.at_least("warn")] == [
        ("error", text)]


def test_basic_through_curl(basic_site):
    url = "http://127.0.0.1:%d/app" % basic_site.port
    basic_site.allow(r"AH01617: user alice: authentication failure.*")
    granted = subprocess.run(["curl", "-s", "--basic", "-u", "alice:secret", url],
                             capture_output=True, text=True, timeout=30)
    assert report(granted.stdout)["REMOTE_USER"] == "alice"
    refused = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--basic",
                              "-u", "alice:wrong", url], capture_output=True, text=True,
                             timeout=30)
    assert refused.stdout == "401"


def test_no_auth_user_script_is_an_error_on_every_request(apache):
    server = site(apache, {}, {"/app": BASIC.replace("WSGIAuthUserScript {auth}\n", "")})
    server.start()
    text = "vornel (pid=%d): Location of WSGI user authentication script not provided."
    server.allow(r"^vornel \(pid=\d+\): Location of WSGI user authentication script not "
                 r"provided\.$")
    for _ in range(2):
        response, _ = get(server, "/app", basic("alice", "secret"))
        assert response.status == 500
    [pid] = server.child_pids()
    assert len(server.entries(text=text % pid, level="error")) == 2


# -- Digest ----------------------------------------------------------------------

REALM_HASH = '''\
import hashlib


def get_realm_hash(environ, user, realm):
    if user == "alice":
        return hashlib.md5(("%s:%s:%s" % (user, realm, "secret")).encode()).hexdigest()
    if user == "bytes":
        return hashlib.md5(("%s:%s:%s" % (user, realm, "secret")).encode()).hexdigest().encode()
    if user == "raise":
        raise ValueError("no hash book")
    if user == "euro":
        return "\\u20ac"
    if user == "int":
        return 5
    return None
'''

DIGEST = '''\
AuthType Digest
AuthName "vornel"
AuthDigestProvider wsgi
AuthDigestNonceLifetime 2
WSGIAuthUserScript {auth}
Require valid-user'''


def digest_challenge(server, path):
    response, _ = get(server, path)
    assert response.status == 401
    header = response.getheader("WWW-Authenticate")
    assert header.startswith("Digest ")
    return dict(re.findall(r'(\w+)="?([^",]*)"?', header))


def digest_answer(challenge, user, password, path, nonce=None):
    realm, nonce = challenge["realm"], nonce or challenge["nonce"]
    ha1 = hashlib.md5(("%s:%s:%s" % (user, realm, password)).encode()).hexdigest()
    ha2 = hashlib.md5(("GET:%s" % path).encode()).hexdigest()
    cnonce, nc = "0a4f113b", "00000001"
    answer = hashlib.md5(("%s:%s:%s:%s:auth:%s" % (ha1, nonce, nc, cnonce, ha2))
                         .encode()).hexdigest()
    return {"Authorization": 'Digest username="%s", realm="%s", nonce="%s", uri="%s", '
                             'qop=auth, nc=%s, cnonce="%s", response="%s", algorithm=MD5'
                             % (user, realm, nonce, path, nc, cnonce, answer)}


@pytest.fixture
def digest_site(apache):
    server = site(apache, {"auth": REALM_HASH}, {"/digest": DIGEST})
    server.start()
    return server


@pytest.mark.parametrize("user", ["alice", "bytes"])
def test_digest_with_the_hash_the_script_computes(digest_site, user):
    challenge = digest_challenge(digest_site, "/digest")
    response, body = get(digest_site, "/digest",
                         digest_answer(challenge, user, "secret", "/digest"))
    assert response.status == 200
    assert report(body)["REMOTE_USER"] == user
    assert report(body)["AUTH_TYPE"] == "Digest"


def test_digest_through_urllib_and_curl(digest_site):
    url = "http://127.0.0.1:%d/digest" % digest_site.port
    manager = urllib.request.HTTPPasswordMgrWithDefaultRealm()
    manager.add_password(None, url, "alice", "secret")
    opener = urllib.request.build_opener(urllib.request.HTTPDigestAuthHandler(manager))
    with opener.open(url, timeout=10) as answer:
        assert report(answer.read())["REMOTE_USER"] == "alice"
    granted = subprocess.run(["curl", "-s", "--digest", "-u", "alice:secret", url],
                             capture_output=True, text=True, timeout=30)
    assert report(granted.stdout)["REMOTE_USER"] == "alice"


@pytest.mark.parametrize("user, password, message", [
    ("alice", "wrong", r"AH01794: user alice: password mismatch: /digest"),
    ("nobody", "secret", r"AH01790: user `nobody' in realm `vornel' not found: /digest"),
])
def test_digest_refuses_with_a_fresh_challenge(digest_site, user, password, message):
    digest_site.allow(message + ".*")
    challenge = digest_challenge(digest_site, "/digest")
    response, _ = get(digest_site, "/digest", digest_answer(challenge, user, password, "/digest"))
    assert response.status == 401
    assert response.getheader("WWW-Authenticate").startswith('Digest realm="vornel"')
    assert len(digest_site.entries(message, level="error")) == 1


def test_digest_stale_and_wrong_nonces_are_mod_auth_digests_to_answer(digest_site):
    challenge = digest_challenge(digest_site, "/digest")
    time.sleep(3)
    response, _ = get(digest_site, "/digest",
                      digest_answer(challenge, "alice", "secret", "/digest"))
    assert response.status == 401
    assert "stale=true" in response.getheader("WWW-Authenticate")

    digest_site.allow(r"AH01776: invalid nonce .* received - hash is not .*")
    challenge = digest_challenge(digest_site, "/digest")
    nonce = challenge["nonce"]
    wrong = nonce[:16] + ("0" if nonce[16] != "0" else "1") * (len(nonce) - 16)
    response, _ = get(digest_site, "/digest",
                      digest_answer(challenge, "alice", "secret", "/digest", nonce=wrong))
    assert response.status == 401
    assert len(digest_site.entries(r"AH01776: invalid nonce .*", level="error")) == 1


@pytest.mark.parametrize("user, last", [
    ("raise", "ValueError: no hash book"),
    ("euro", "TypeError: Digest auth provider must return None or string object, value "
             "containing non 'latin-1' characters found"),
    ("int", "TypeError: Digest auth provider must return None or string object"),
])
def test_digest_errors_answer_500_with_the_traceback(digest_site, user, last):
    script = digest_site.paths["auth"]
    allow_script_error(digest_site, script, last)
    challenge = digest_challenge(digest_site, "/digest")
    response, _ = get(digest_site, "/digest", digest_answer(challenge, user, "secret", "/digest"))
    assert response.status == 500
    assert len(script_errors(digest_site, script)) == 1
    assert [e.message for e in digest_site.read_log() if e.level == "error"][-1] == last


@pytest.mark.parametrize("source, location, kind", [
    (CHECK_PASSWORD, "/digest", "Digest"),
    (REALM_HASH, "/app", "Basic"),
])
def test_auth_script_without_the_entry_point(apache, source, location, kind):
    server = site(apache, {"auth": source}, {"/digest": DIGEST, "/app": BASIC})
    server.start()
    text = ("vornel (pid=%%d): Target WSGI user authentication script '%%s' does not provide "
            "'%s' auth provider." % kind)
    server.allow(".*does not provide '%s' auth provider.*" % kind)
    if kind == "Digest":
        challenge = digest_challenge(server, "/digest")
        headers = digest_answer(challenge, "alice", "secret", "/digest")
    else:
        headers = basic("alice", "secret")
    response, _ = get(server, location, headers)
    assert response.status == 500
    [pid] = server.child_pids()
    assert len(server.entries(text=text % (pid, server.paths["auth"]), level="error")) == 1


# -- groups ----------------------------------------------------------------------

ANYONE = '''\
def check_password(environ, user, password):
    if user == "renamed":
        return "Zo\\u00eb"
    return password == "secret"
'''

GROUPS = '''\
def groups_for_user(environ, user):
    if user == "staffer":
        return [b"staff"]
    if user == "Zo\\u00eb":
        return [b"staff"]
    if user == "renamed":
        return []
    if user == "admin":
        return ["Admin"]
    if user == "guest":
        return [b"guests"]
    if user == "loner":
        return []
    if user == "none":
        return None
    if user == "number":
        return [b"staff", 5]
    if user == "euro":
        return ["\\u20ac"]
    if user == "text":
        return "admin"
    if user == "binary":
        return b"staff"
    if user == "raise":
        raise ValueError("no group book")
    if user == "half":
        def groups():
            yield b"admin"
            raise ValueError("group book torn")
        return groups()
    return [b"staff"]
'''


def group_site(apache, require, **options):
    return site(apache, {"auth": ANYONE, "groups": GROUPS}, {"/app": (
        'AuthType Basic\nAuthName "vornel"\nAuthBasicProvider wsgi\n'
        "WSGIAuthUserScript {auth}\nWSGIAuthGroupScript {groups}\n" + require)}, **options)


NOT_MEMBER = ("vornel (pid=%%d): Authorization of user '%s' to access '/app' failed. User is "
              "not a member of %s groups.")
NOT_GROUPS = ("vornel (pid=%d): Groups for user returned from '%s' must be an iterable sequence "
              "of byte strings.")


@pytest.mark.parametrize("user, status, message", [
    ("staffer", 200, None),
    ("admin", 200, None),
    # The name check_password gave, in the encoding it was given names in.
    ("renamed", 200, None),
    ("guest", 401, NOT_MEMBER % ("guest", "designated")),
    ("loner", 401, NOT_MEMBER % ("loner", "any")),
    # A script that gives no answer is an error, not a refusal.
    ("none", 500, NOT_GROUPS),
    ("number", 500, NOT_GROUPS),
    ("euro", 500, NOT_GROUPS[:-1] + ", value containing non 'latin-1' characters found"),
    # One name is no list of names.
    ("text", 500, NOT_GROUPS),
    ("binary", 500, NOT_GROUPS),
])
def test_wsgi_group(apache, user, status, message):
    server = group_site(apache, "Require wsgi-group admin staff")
    server.start()
    server.allow(r"AH01631: user %s: authorization failure for \"/app\": .*" % user)
    if message:
        server.allow("^" + re.escape(message).replace("%d", r"\d+").replace("%s", ".*") + "$")
    response, body = get(server, "/app", basic(user, "secret"))
    assert response.status == status
    if status == 200:
        assert report(body)["REMOTE_USER"] == ("Zo\u00eb" if user == "renamed" else user)
        return
    assert response.getheader("WWW-Authenticate") == (
        'Basic realm="vornel"' if status == 401 else None)
    [pid] = server.child_pids()
    text = message % ((pid, server.paths["groups"]) if "%s" in message else pid)
    assert len(server.entries(text=text, level="error")) == 1


def test_wsgi_group_exceptions(apache):
    server = group_site(apache, "Require wsgi-group admin")
    server.start()
    script = server.paths["groups"]
    allow_script_error(server, script, None)
    server.allow_texts(["ValueError: no group book", "ValueError: group book torn"])
    # A generator that raises after naming admin: the exception is logged and
    # the answer as a whole is an error.
    response, _ = get(server, "/app", basic("half", "secret"))
    assert response.status == 500
    assert len(script_errors(server, script)) == 1
    response, _ = get(server, "/app", basic("raise", "secret"))
    assert response.status == 500
    assert len(script_errors(server, script)) == 2
    errors = [e.message for e in server.read_log() if e.level == "error"]
    assert errors.count("ValueError: group book torn") == 1
    assert errors.count("ValueError: no group book") == 1


@pytest.mark.parametrize("require, message", [
    # An empty word would end the list, and "banned" would go unchecked.
    ('<RequireAll>\nRequire valid-user\nRequire not wsgi-group "" banned\n</RequireAll>',
     "Require wsgi-group: a group name must not be empty"),
    ("Require wsgi-group staff ''", "Require wsgi-group: a group name must not be empty"),
    ("Require wsgi-group", "Require wsgi-group needs at least one group name"),
    ("Require not wsgi-group   ", "Require wsgi-group needs at least one group name"),
])
def test_wsgi_group_require_lines_that_name_no_group_are_refused(apache, require, message):
    server = group_site(apache, require)
    line = require.split("\n")[-2 if "\n" in require else 0]
    assert server.config_error() == (server.line_of(line), message)


@pytest.mark.parametrize("require, user, status", [
    ('Require wsgi-group "the staff" staff', "staffer", 200),
    ("<RequireAny>\nRequire wsgi-group admin\nRequire user carol\n</RequireAny>", "carol", 200),
    ("<RequireAny>\nRequire wsgi-group admin\nRequire user carol\n</RequireAny>", "staffer", 401),
    ("<RequireAny>\nRequire wsgi-group admin\nRequire user carol\n</RequireAny>", "admin", 200),
    ("<RequireAll>\nRequire wsgi-group staff\nRequire ip 127.0.0.1\n</RequireAll>", "staffer",
     200),
    ("<RequireAll>\nRequire wsgi-group staff\nRequire ip 10.9.9.9\n</RequireAll>", "staffer", 403),
    ("<RequireAll>\nRequire wsgi-group staff\nRequire not user staffer\n</RequireAll>",
     "staffer", 401),
    ("WSGIGroupAuthoritative Off\nRequire wsgi-group staff", "staffer", 200),
    ("WSGIGroupAuthoritative Off\nRequire wsgi-group admin", "staffer", 401),
    # The str "admin" names no group d.
    ("Require wsgi-group d", "text", 500),
])
def test_wsgi_group_with_other_requirements(apache, require, user, status):
    server = group_site(apache, require)
    server.start()
    server.allow(r"AH0163[01]: .*")
    server.allow(r"vornel \(pid=\d+\): Authorization of user '\w+' to access '/app' failed.*")
    server.allow("^" + re.escape(NOT_GROUPS).replace("%d", r"\d+").replace("%s", ".*") + "$")
    response, _ = get(server, "/app", basic(user, "secret"))
    assert response.status == status


def test_wsgi_group_without_a_group_script(apache):
    server = site(apache, {"auth": ANYONE}, {"/app": (
        'AuthType Basic\nAuthName "vornel"\nAuthBasicProvider wsgi\n'
        "WSGIAuthUserScript {auth}\nRequire wsgi-group staff")})
    server.start()
    text = "vornel (pid=%d): Location of WSGI group authorization script not provided."
    server.allow(r"^vornel \(pid=\d+\): Location of WSGI group authorization script not "
                 r"provided\.$")
    response, _ = get(server, "/app", basic("staffer", "secret"))
    assert response.status == 500
    [pid] = server.child_pids()
    assert len(server.entries(text=text % pid, level="error")) == 1


# -- a group script that cannot answer, under "Require not" ------------------

# Users come from mod_authn_file, so that only the group script is the
# module's; "Require not" turns a refusal into "no opinion", so a failure
# taken for a refusal would let a banned user in.
NOT_BANNED = {
    "all": "<RequireAll>\nRequire valid-user\nRequire not wsgi-group banned\n</RequireAll>",
    "none": "<RequireAll>\nRequire valid-user\n<RequireNone>\nRequire wsgi-group banned\n"
            "</RequireNone>\n</RequireAll>",
}

SOUND_GROUPS = '''\
def groups_for_user(environ, user):
    return {"mallory": [b"banned"], "alice": [b"staff"], "loner": []}[user]
'''

LOAD_FAILED = ("vornel (pid=%(pid)d, process='', application=''): Could not read/compile "
               "source file '%(script)s'.")
SCRIPT_EXCEPTION = "vornel (pid=%(pid)d): Exception occurred processing WSGI script '%(script)s'."
NO_GROUP_ENTRY = ("vornel (pid=%(pid)d): Target WSGI group authentication script '%(script)s' "
                  "does not provide group provider.")
NOT_A_GROUP_LIST = ("vornel (pid=%(pid)d): Groups for user returned from '%(script)s' must be "
                    "an iterable sequence of byte strings.")
UNREADABLE = [LOAD_FAILED, SCRIPT_EXCEPTION,
              "PermissionError: [Errno 13] Permission denied: '%(script)s'"]
MISSING = [LOAD_FAILED, SCRIPT_EXCEPTION,
           "FileNotFoundError: [Errno 2] No such file or directory: '%(script)s'"]

# Case -> (source of the group script: None for no WSGIAuthGroupScript,
# "unreadable" and "missing" for a file the server cannot read; the
# messages of the failure, in order: texts with the pid and the script's
# path, and the last line of a traceback).
GROUP_FAILURES = {
    "syntax-error": ("def groups_for_user(environ, user)\n    return [b'banned']\n",
                     [LOAD_FAILED, SCRIPT_EXCEPTION, "SyntaxError: expected ':'"]),
    "empty": ("", [NO_GROUP_ENTRY]),
    "unreadable": ("unreadable", UNREADABLE),
    "missing": ("missing", MISSING),
    "no-entry": ("def users_for_group(environ, group):\n    return []\n", [NO_GROUP_ENTRY]),
    "raises": ("def groups_for_user(environ, user):\n    raise ValueError('no group book')\n",
               [SCRIPT_EXCEPTION, "ValueError: no group book"]),
    "none": ("def groups_for_user(environ, user):\n    return None\n", [NOT_A_GROUP_LIST]),
    "number-item": ("def groups_for_user(environ, user):\n    return [b'banned', 5]\n",
                    [NOT_A_GROUP_LIST]),
    "generator-raises": ("def groups_for_user(environ, user):\n    yield b'banned'\n"
                         "    raise ValueError('group book torn')\n",
                         [SCRIPT_EXCEPTION, "ValueError: group book torn"]),
    "no-script": (None, ["vornel (pid=%(pid)d): Location of WSGI group authorization script "
                         "not provided."]),
}


def htpasswd(path, users):
    """An AuthUserFile of {SHA} entries for `users` (name -> password)."""
    with open(path, "w") as f:
        for user, password in users.items():
            digest = base64.b64encode(hashlib.sha1(password.encode()).digest()).decode()
            f.write("%s:{SHA}%s\n" % (user, digest))
    os.chmod(path, 0o644)
    return path


@pytest.fixture(scope="module")
def banning_site(shared_apache):
    """/<layout>/<case> for each layout of NOT_BANNED and each case of
    GROUP_FAILURES, and /<layout>/sound with a group script that answers."""
    server = shared_apache(modules=("authn_core", "authn_file", "auth_basic", "authz_user"))
    users = htpasswd(os.path.join(server.root, "users"), {"mallory": "secret", "alice": "secret",
                                                          "loner": "secret"})
    scripts = {"sound": server.script("sound.py", SOUND_GROUPS)}
    for case, (source, _) in GROUP_FAILURES.items():
        if source == "unreadable":
            scripts[case] = server.script(case + ".py", SOUND_GROUPS)
            os.chmod(scripts[case], 0)
        elif source == "missing":
            scripts[case] = os.path.join(server.root, "scripts", "removed.py")
        elif source is not None:
            scripts[case] = server.script(case + ".py", source)
    app = server.script("app.py", APP)
    lines = []
    for layout, require in NOT_BANNED.items():
        for case in ["sound"] + list(GROUP_FAILURES):
            location = "/%s/%s" % (layout, case)
            lines.append("WSGIScriptAlias %s %s" % (location, app))
            group_script = ("WSGIAuthGroupScript %s\n" % scripts[case]) if case in scripts else ""
            lines.append('<Location %s>\nAuthType Basic\nAuthName "vornel"\n'
                         "AuthBasicProvider file\nAuthUserFile %s\n%s%s\n</Location>"
                         % (location, users, group_script, require))
    server.write_config("\n".join(lines))
    server.start()
    server.paths = scripts
    return server


@pytest.mark.parametrize("layout", NOT_BANNED)
@pytest.mark.parametrize("user, status", [("alice", 200), ("loner", 200), ("mallory", 401)])
def test_require_not_with_a_group_script_that_answers(banning_site, layout, user, status):
    banning_site.allow(r'AH01631: user mallory: authorization failure for "/%s/sound": ' % layout)
    banning_site.allow(r"^vornel \(pid=\d+\): Authorization of user '(alice|loner)' to access "
                       r"'/%s/sound' failed\. User is not a member of (designated|any) "
                       r"groups\.$" % layout)
    response, body = get(banning_site, "/%s/sound" % layout, basic(user, "secret"))
    assert response.status == status
    if status == 200:
        assert report(body)["REMOTE_USER"] == user


@pytest.mark.parametrize("layout", NOT_BANNED)
@pytest.mark.parametrize("case", GROUP_FAILURES)
def test_require_not_with_a_group_script_that_fails_is_an_error(banning_site, layout, case):
    script = banning_site.paths.get(case)
    _, messages = GROUP_FAILURES[case]
    response, body = get(banning_site, "/%s/%s" % (layout, case), basic("mallory", "secret"))
    assert response.status == 500
    assert b"REMOTE_USER" not in body
    [pid] = banning_site.child_pids()
    texts = [message % {"pid": pid, "script": script} for message in messages]
    banning_site.allow_texts(texts)
    if SCRIPT_EXCEPTION in messages:
        banning_site.allow_traceback(file=script)
    logged = [e for e in banning_site.read_log() if e.at_least("warn")]
    assert {(e.level, e.module) for e in logged} == {("error", "vornel")}
    # The module's own lines, then the exception's last line when there is one.
    assert [e.message for e in logged if e.message.startswith("vornel (pid=")] == [
        t for t in texts if t.startswith("vornel (pid=")]
    assert logged[-1].message == texts[-1]


# -- host access -----------------------------------------------------------------

ALLOW_ACCESS = '''\
def allow_access(environ, host):
    answer = environ["QUERY_STRING"]
    if answer == "true":
        return True
    if answer == "false":
        return False
    if answer == "host":
        return host == environ["REMOTE_ADDR"] == "127.0.0.1"
    if answer == "int":
        return 1
    if answer == "str":
        return "yes"
    if answer == "raise":
        raise ValueError("no host book")
    return None
'''

DENIED = "vornel (pid=%d): Client denied by server configuration: '%s'."
NOT_BOOLEAN = ("vornel (pid=%d): Indicator of host accessibility returned from '%s' must a "
               "boolean or None.")


def access_site(apache, require, **options):
    return site(apache, {"access": ALLOW_ACCESS},
                {"/app": "WSGIAccessScript {access}\n" + require}, **options)


@pytest.mark.parametrize("require, answer, status", [
    ("Require all granted", "true", 200),
    ("Require all granted", "host", 200),
    ("Require all granted", "none", 200),
    ("Require ip 127.0.0.1", "none", 200),
    ("Require ip 127.0.0.1", "true", 200),
    # Abstaining leaves the decision to Require ip.
    ("Require ip 10.9.9.9", "none", 403),
    ("Require all granted", "false", 403),
    ("Require ip 127.0.0.1", "false", 403),
    ("Require all granted", "int", 403),
    ("Require all granted", "str", 403),
])
def test_allow_access(apache, require, answer, status):
    server = access_site(apache, require)
    server.start()
    server.allow(r"AH01630: client denied by server configuration: .*")
    server.allow(r"^vornel \(pid=\d+\): (Client denied by server configuration|Indicator of "
                 r"host accessibility returned).*")
    response, body = get(server, "/app?" + answer)
    assert response.status == status
    [pid] = server.child_pids()
    vornel_denials = server.entries(r"vornel \(pid=\d+\): Client denied.*")
    if status == 200:
        assert report(body)["entry"] == "application"
    if answer in ("false", "int", "str"):
        assert [e.message for e in vornel_denials] == [DENIED % (pid, server.paths["app"])]
    else:
        assert vornel_denials == []
    not_boolean = server.entries(text=NOT_BOOLEAN % (pid, server.paths["access"]), level="error")
    assert len(not_boolean) == (answer in ("int", "str"))


@pytest.mark.parametrize("answer, rule, status", [
    ("none", "Allow from all", 200),
    ("none", "Deny from all", 403),
    ("true", "Allow from all", 200),
    ("false", "Allow from all", 403),
])
def test_allow_access_beside_another_access_checker(apache, answer, rule, status):
    server = site(apache, {"access": ALLOW_ACCESS}, {"/app": (
        "WSGIAccessScript {access}\nOrder deny,allow\n" + rule)}, modules=("access_compat",))
    server.start()
    server.allow(r"AH01797: client denied by server configuration: .*")
    server.allow(r"^vornel \(pid=\d+\): Client denied by server configuration.*")
    response, _ = get(server, "/app?" + answer)
    assert response.status == status
    by_module = {e.module for e in server.entries(r".*[Cc]lient denied by server configuration.*")}
    assert by_module == ({"access_compat"} if rule == "Deny from all" else
                         {"vornel"} if answer == "false" else set())


def test_allow_access_raising_denies(apache):
    server = access_site(apache, "Require all granted")
    server.start()
    script = server.paths["access"]
    allow_script_error(server, script, "ValueError: no host book")
    server.allow(r"^vornel \(pid=\d+\): Client denied by server configuration.*")
    response, _ = get(server, "/app?raise")
    assert response.status == 403
    [pid] = server.child_pids()
    messages = [e.message for e in server.read_log() if e.level == "error"]
    assert messages[-2:] == ["ValueError: no host book", DENIED % (pid, server.paths["app"])]
    assert len(script_errors(server, script)) == 1


@pytest.mark.parametrize("source, message", [
    ("def other(environ, host):\n    return True\n",
     "vornel (pid=%d): Target WSGI host access script '%s' does not provide host validator."),
    ("def allow_access(environ, host)\n    return True\n",
     "vornel (pid=%d, process='', application=''): Could not read/compile source file '%s'."),
])
def test_host_access_script_that_cannot_answer_denies(apache, source, message):
    server = site(apache, {"access": source},
                  {"/app": "WSGIAccessScript {access}\nRequire all granted"})
    server.start()
    server.allow(r"^vornel \(pid=\d+.*")
    server.allow_traceback()
    server.allow(r"(?:^\s*def allow_access|^SyntaxError: ).*")
    for _ in range(2):
        response, _ = get(server, "/app")
        assert response.status == 403
    [pid] = server.child_pids()
    assert len(server.entries(text=message % (pid, server.paths["access"]), level="error")) == 2


def test_refusal_under_satisfy_any_leaves_the_answer_to_authentication(apache):
    server = site(apache, {"access": ALLOW_ACCESS, "auth": ANYONE}, {"/app": (
        'WSGIAccessScript {access}\nAuthType Basic\nAuthName "vornel"\n'
        "AuthBasicProvider wsgi\nWSGIAuthUserScript {auth}\nRequire valid-user\n"
        "Satisfy Any")}, modules=("access_compat",))
    server.start()
    server.allow(r"AH01617: user alice: authentication failure.*")
    assert get(server, "/app?false", basic("alice", "secret"))[0].status == 200
    assert get(server, "/app?false", basic("alice", "wrong"))[0].status == 401
    assert get(server, "/app?true")[0].status == 200
    assert server.entries(r"vornel \(pid=\d+\): Client denied.*") == []


# -- dispatch --------------------------------------------------------------------

DISPATCH = '''\
def application_group(environ):
    choice = environ["QUERY_STRING"]
    if choice == "global":
        return b"%{GLOBAL}"
    if choice in ("chosen", "seen"):
        return "chosen"
    if choice == "euro":
        return "\\u20ac"
    if choice == "int":
        return 5
    if choice == "raise":
        raise ValueError("no group to give")
    return None


def callable_object(environ):
    choice = environ["QUERY_STRING"]
    if choice == "other":
        return "other"
    if choice == "seen" and environ["vornel.application_group"] == "":
        return b"other"
    if choice == "bad-callable":
        return 5.0
    assert "vornel.callable_object" not in environ
    return None
'''


@pytest.fixture
def dispatch_site(apache):
    server = site(apache, {"dispatch": DISPATCH},
                  {"/app": "WSGIApplicationGroup configured\nWSGIDispatchScript {dispatch}"})
    server.start()
    return server


@pytest.mark.parametrize("choice, entry, interpreter, callable_name", [
    ("none", "application", "configured", "application"),
    ("global", "application", "", "application"),
    ("chosen", "application", "chosen", "application"),
    ("other", "other", "configured", "other"),
    # callable_object still sees the dispatch script's own group.
    ("seen", "other", "chosen", "other"),
])
def test_dispatch_chooses_group_and_callable(dispatch_site, choice, entry, interpreter,
                                             callable_name):
    response, body = get(dispatch_site, "/app?" + choice)
    assert response.status == 200
    values = report(body)
    assert values["entry"] == entry
    assert values["interpreter"] == interpreter
    assert values["vornel.application_group"] == interpreter
    assert values["vornel.callable_object"] == callable_name


@pytest.mark.parametrize("choice, last", [
    ("euro", "TypeError: Application group must be a byte string, value containing non "
             "'latin-1' characters found"),
    ("int", "TypeError: Application group must be a string object"),
    ("raise", "ValueError: no group to give"),
    ("bad-callable", "TypeError: Callable object must be a string object"),
])
def test_dispatch_errors_answer_500(dispatch_site, choice, last):
    script = dispatch_site.paths["dispatch"]
    allow_script_error(dispatch_site, script, last)
    response, _ = get(dispatch_site, "/app?" + choice)
    assert response.status == 500
    assert len(script_errors(dispatch_site, script)) == 1
    assert [e.message for e in dispatch_site.read_log() if e.level == "error"][-1] == last


# Case -> (source: "unreadable" or "missing" for a file the server cannot
# read; the loader's messages, as in GROUP_FAILURES).
DISPATCH_LOAD_FAILURES = {
    "syntax-error": ("def application_group(environ)\n    return None\n",
                     [LOAD_FAILED, SCRIPT_EXCEPTION, "SyntaxError: expected ':'"]),
    "raises": ("raise ValueError('no dispatch table')\n",
               ["vornel (pid=%(pid)d): Failed to exec Python script file '%(script)s'.",
                SCRIPT_EXCEPTION, "ValueError: no dispatch table"]),
    "unreadable": ("unreadable", UNREADABLE),
    "missing": ("missing", MISSING),
}


@pytest.mark.parametrize("case", DISPATCH_LOAD_FAILURES)
def test_dispatch_script_that_cannot_be_loaded_fails_the_request(apache, case):
    source, messages = DISPATCH_LOAD_FAILURES[case]
    server = site(apache, {"dispatch": "" if source in ("unreadable", "missing") else source},
                  {"/app": "WSGIApplicationGroup configured\nWSGIDispatchScript {dispatch}"})
    script = server.paths["dispatch"]
    if source == "unreadable":
        os.chmod(script, 0)
    elif source == "missing":
        os.remove(script)
    server.start()
    [pid] = server.child_pids()
    texts = [message % {"pid": pid, "script": script} for message in messages]
    server.allow_texts(texts)
    server.allow_traceback(file=script)
    for _ in range(2):
        response, body = get(server, "/app")
        assert response.status == 500
        assert b"interpreter" not in body
    logged = [e for e in server.read_log() if e.at_least("warn")]
    assert {(e.level, e.module) for e in logged} == {("error", "vornel")}
    assert [e.message for e in logged if e.message.startswith("vornel (pid=")] == [
        t for t in texts if t.startswith("vornel (pid=")] * 2
    assert [e.message for e in logged].count(texts[-1]) == 2


def test_dispatch_script_runs_in_its_own_group(apache):
    source = ("import vornel\n\ndef application_group(environ):\n"
              "    assert environ['vornel.application_group'] == vornel.application_group\n"
              "    return 'from-' + vornel.application_group\n")
    server = site(apache, {"dispatch": source},
                  {"/app": "WSGIDispatchScript {dispatch} application-group=dispatcher"})
    server.start()
    response, body = get(server, "/app")
    assert response.status == 200
    assert report(body)["interpreter"] == "from-dispatcher"


def test_answer_is_not_trusted_when_the_error_stream_cannot_be_closed(apache):
    source = ('def allow_access(environ, host):\n'
              '    def close():\n'
              '        raise OSError("stream kept open")\n'
              '    environ["wsgi.errors"].close = close\n'
              '    return True\n')
    server = site(apache, {"access": source},
                  {"/app": "WSGIAccessScript {access}\nRequire all granted"})
    server.start()
    allow_script_error(server, server.paths["access"], "OSError: stream kept open")
    server.allow(r"^vornel \(pid=\d+\): Client denied by server configuration.*")
    # Newer Pythons call the replaced close() again when the stream is
    # collected, and report what it raises through the same error log.
    server.allow(r"^Exception ignored (in|while finalizing file):? "
                 r"<_io\.TextIOWrapper name='<log>'.*")
    response, _ = get(server, "/app")
    assert response.status == 403
    assert len(script_errors(server, server.paths["access"])) == 1


# -- what auth scripts are given -------------------------------------------------

RECORDING = '''\
import json
import os
import vornel

OUTPUT = os.path.join(os.path.dirname(os.path.dirname(__file__)), "output")

kept = []


def outcome(call):
    try:
        return ["returned", call()]
    except Exception as error:
        return [type(error).__name__, str(error)]


def check_password(environ, user, password):
    values = {k: v for k, v in environ.items() if isinstance(v, (str, int, tuple))}
    values["interpreter"] = vornel.application_group
    values["user"], values["password"] = user, password
    values["errors"] = type(environ["wsgi.errors"]).__name__
    values["is_https"] = outcome(environ["mod_ssl.is_https"])
    values["lookup"] = outcome(lambda: environ["mod_ssl.var_lookup"](b"HTTPS"))
    values["lookup_euro"] = outcome(lambda: environ["mod_ssl.var_lookup"]("\\u20ac"))
    values["lookup_int"] = outcome(lambda: environ["mod_ssl.var_lookup"](5))
    values["expired"] = outcome(kept[0]) if kept else None
    kept[:] = [environ["mod_ssl.is_https"]]
    with open(OUTPUT + "/environ", "w") as f:
        json.dump(values, f)
    return True
'''


def test_auth_environ(apache):
    server = site(apache, {"auth": RECORDING}, {"/app": BASIC.replace(
        "{auth}", "{auth} application-group=auth-scripts")})
    server.output_dir
    server.start()
    headers = dict(basic("alice", "s\u00e9cret"), **{
        "Proxy-Authorization": "Basic eDp5", "X_Custom": "1", "X.Custom": "2",
        "x-custom-2": "3", "content-TYPE": "text/plain", "X-Latin": "caf\u00e9".encode("latin-1"),
    })
    seen = []
    for path in ("/app/x/y?x=1", "/app?x=1", "/app/a%20b?x=1"):
        response, _ = http_request(server.port, path, headers=headers)
        assert response.status == 200
        with open(os.path.join(server.output_dir, "environ")) as f:
            values = json.load(f)
        seen.append((values["REQUEST_URI"], values["SCRIPT_NAME"], values["PATH_INFO"]))
    assert seen == [("/app/x/y?x=1", "/app", "/x/y"), ("/app?x=1", "/app", ""),
                    ("/app/a%20b?x=1", "/app", "/a b")]
    assert values["QUERY_STRING"] == "x=1"
    assert values["expired"] == ["RuntimeError", "request object has expired"]
    assert values["interpreter"] == values["vornel.application_group"] == "auth-scripts"
    assert values["user"] == "alice"
    assert values["password"] == "s\u00e9cret".encode().decode("latin-1")
    assert values["HTTP_X_CUSTOM_2"] == "3"
    assert values["HTTP_X_LATIN"] == "caf\u00e9"
    assert values["CONTENT_TYPE"] == "text/plain"
    names = set(values)
    assert not names & {"HTTP_AUTHORIZATION", "HTTP_PROXY_AUTHORIZATION", "HTTP_X_CUSTOM",
                        "HTTP_CONTENT_TYPE", "wsgi.input", "wsgi.version", "HTTPS",
                        "SCRIPT_FILENAME", "REMOTE_USER", "AUTH_TYPE"}
    assert values["REMOTE_ADDR"] == "127.0.0.1"
    assert values["SERVER_PORT"] == str(server.port)
    assert values["SERVER_PROTOCOL"] == "HTTP/1.1"
    assert values["REQUEST_METHOD"] == "GET"
    assert values["DOCUMENT_ROOT"] == server.docroot
    assert values["vornel.process_group"] == ""
    assert values["vornel.script_reloading"] == 1
    assert values["vornel.version"] == [5, 0, 2]
    assert values["errors"] == "TextIOWrapper"
    assert values["is_https"] == ["returned", 0]
    assert values["lookup"] == ["returned", None]
    assert values["lookup_euro"] == ["TypeError", "byte string value expected, value containing "
                                                  "non 'latin-1' characters found"]
    assert values["lookup_int"] == ["TypeError", "byte string value expected, value of type int "
                                                 "found"]
    [pid] = server.child_pids()
    loading = ("vornel (pid=%d, process='', application='auth-scripts'): Loading Python script "
               "file '%s'." % (pid, server.paths["auth"]))
    assert len(server.entries(text=loading, level="info")) == 1


# -- reloading -------------------------------------------------------------------

SLOW_CHECK = '''\
import time

time.sleep(0.3)


def check_password(environ, user, password):
    return password == %r
'''


def rewrite(path, source):
    """Replaces the file at once, as a deployment would, with a later time."""
    before = os.stat(path).st_mtime
    with open(path + ".new", "w") as f:
        f.write(source)
    os.chmod(path + ".new", 0o644)
    os.utime(path + ".new", (before + 2, before + 2))
    os.replace(path + ".new", path)


def test_changed_auth_script_is_reloaded_under_concurrent_requests(apache):
    server = site(apache, {"auth": SLOW_CHECK % "one"}, {"/app": BASIC}, threads=25)
    server.start()
    server.allow(r"AH01617: user alice: authentication failure.*")
    script = server.paths["auth"]
    statuses = []
    stop = threading.Event()

    def client(password):
        while not stop.is_set():
            response, _ = get(server, "/app", basic("alice", password))
            statuses.append((password, response.status, time.monotonic()))

    threads = [threading.Thread(target=client, args=(p,)) for p in ("one", "two") * 2]
    for thread in threads:
        thread.start()
    time.sleep(1)
    changed = time.monotonic()
    rewrite(script, SLOW_CHECK % "two")
    time.sleep(2)
    stop.set()
    for thread in threads:
        thread.join()

    # Nothing half-loaded is ever asked: every answer is the old or the new
    # script's, and no request fails.
    assert {status for _, status, _ in statuses} <= {200, 401}
    assert ("one", 200) in {(p, s) for p, s, t in statuses if t < changed}
    last = {p: s for p, s, _ in sorted(statuses, key=lambda item: item[2])}
    assert last == {"one": 401, "two": 200}
    [pid] = server.child_pids()
    reloaded = ("vornel (pid=%d, process='', application=''): Reloading WSGI script '%s'."
                % (pid, script))
    assert len(server.entries(text=reloaded, level="info")) == 1


def test_auth_script_kept_when_reloading_is_off(apache):
    server = site(apache, {"auth": SLOW_CHECK % "one"},
                  {"/app": BASIC + "\nWSGIScriptReloading Off"})
    server.start()
    server.allow(r"AH01617: user alice: authentication failure.*")
    assert get(server, "/app", basic("alice", "one"))[0].status == 200
    rewrite(server.paths["auth"], SLOW_CHECK % "two")
    assert get(server, "/app", basic("alice", "one"))[0].status == 200
    assert get(server, "/app", basic("alice", "two"))[0].status == 401


# -- .htaccess -------------------------------------------------------------------

@pytest.mark.parametrize("mpm", ["event", "prefork"])
def test_protection_from_htaccess(apache, mpm):
    server = apache(modules=AUTH_MODULES, mpm=mpm)
    auth = server.script("auth.py", ANYONE)
    groups = server.script("groups.py", GROUPS)
    access = server.script("access.py", ALLOW_ACCESS)
    # Scripts named in .htaccess run only where ExecCGI is in force.
    server.write_config("<Directory %s>\nOptions ExecCGI\nAllowOverride AuthConfig\n</Directory>"
                        % server.docroot)
    private = os.path.join(server.docroot, "private")
    os.mkdir(private)
    os.chmod(private, 0o755)
    with open(os.path.join(private, ".htaccess"), "w") as f:
        f.write('AuthType Basic\nAuthName "vornel"\nAuthBasicProvider wsgi\n'
                "WSGIAuthUserScript %s\nWSGIAuthGroupScript %s\nWSGIAccessScript %s\n"
                "Require wsgi-group staff\n" % (auth, groups, access))
    with open(os.path.join(private, "index.html"), "w") as f:
        f.write("hello\n")
    for name in (".htaccess", "index.html"):
        os.chmod(os.path.join(private, name), 0o644)
    server.start()
    server.allow(r"(?:AH0161[78]: |AH01631: ).*")
    server.allow(r"^vornel \(pid=\d+\): (Authorization of user|Client denied).*")

    def status(headers=None, query=""):
        return get(server, "/private/index.html" + query, headers)[0].status

    assert status() == 401
    assert status(basic("staffer", "secret")) == 200
    assert get(server, "/private/index.html", basic("staffer", "secret"))[1] == b"hello\n"
    assert status(basic("staffer", "wrong")) == 401
    assert status(basic("guest", "secret")) == 401
    assert status(basic("staffer", "secret"), "?false") == 403
