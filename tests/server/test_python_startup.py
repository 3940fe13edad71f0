"""Start-up settings of the embedded Python, as the children log them."""

import json

import pytest

from httpd import http_get, http_request

INIT = r"vornel \(pid=\d+\): Initializing Python\."


@pytest.mark.parametrize("seed", ["random", "0", "4294967295"])
def test_hash_seed_is_logged_at_debug_by_each_child(apache, seed):
    server = apache("WSGIPythonHashSeed %s" % seed, mpm="prefork", processes=2,
                    log_level="info vornel:debug")
    server.start()
    started = server.wait_for(INIT, count=2)
    messages = server.entries(r"vornel \(pid=\d+\): Setting hash seed to .*")
    assert sorted((e.pid, e.level, e.message) for e in messages) == sorted(
        (e.pid, "debug", "vornel (pid=%d): Setting hash seed to %s." % (e.pid, seed))
        for e in started)
    # The seed is set before the runtime starts.
    log = server.read_log()
    for entry in started:
        own = [e.message for e in log if e.pid == entry.pid and e.module == "vornel"]
        assert own[:2] == ["vornel (pid=%d): Setting hash seed to %s." % (entry.pid, seed),
                           "vornel (pid=%d): Initializing Python." % entry.pid]


def test_no_hash_seed_message_without_the_directive(apache):
    server = apache(log_level="info vornel:debug")
    server.start()
    server.wait_for(INIT)
    assert server.entries(r".*hash seed.*") == []


def test_hash_seed_message_is_debug_only(apache):
    server = apache("WSGIPythonHashSeed 7")
    server.start()
    server.wait_for(INIT)
    assert server.entries(r".*hash seed.*") == []


def test_every_start_up_setting_together_starts_and_stops_cleanly(apache):
    server = apache("\n".join([
        "WSGIPythonWarnings ignore::DeprecationWarning",
        "WSGIPythonWarnings error::ResourceWarning",
        "WSGIPythonOptimize 2",
        "WSGIDontWriteBytecode On",
        "WSGIPythonHashSeed 1234",
    ]), mpm="worker", processes=2)
    server.start()
    server.wait_for(INIT, count=2)
    server.stop()
    # Every child that started Python, spares included, finalised it.
    started = len(server.entries(INIT))
    assert started >= 2
    assert len(server.entries(r"vornel \(pid=\d+\): Python has shutdown\.")) == started


def test_warning_option_that_is_not_utf8_is_refused_and_skipped(apache):
    server = apache()
    with open(server.conf_path, "ab") as f:
        f.write(b"WSGIPythonWarnings bad\xff\nWSGIPythonWarnings ignore\n")
    server.start()
    started = server.wait_for(INIT)
    refusal = ("vornel (pid=%d): Initializing Python failed: warning option 'bad\\xff' "
               "is not valid UTF-8" % started[0].pid)
    assert [e.level for e in server.entries(text=refusal)] == ["crit"]
    server.allow_texts([refusal])
    server.stop()
    assert len(server.entries(r"vornel \(pid=\d+\): Python has shutdown\.")) == 1


@pytest.mark.parametrize("environment, reason", [
    # A Python home without a standard library: the runtime refuses to start.
    ({"PYTHONHOME": "/nonexistent"}, ".+"),
    # An allocator the runtime does not know: pre-initialisation refuses.
    ({"PYTHONMALLOC": "none-such"}, "PYTHONMALLOC: unknown allocator"),
])
def test_child_whose_python_cannot_start_answers_500_and_stays_up(apache, environment, reason):
    server = apache()
    script = server.script("app.wsgi", """
        def application(environ, start_response):
            start_response("200 OK", [])
            return [b"never"]
        """)
    server.write_config("WSGIPythonWarnings ignore::DeprecationWarning\n"
                        "WSGIScriptAlias /app %s" % script)
    server.start(environment=environment)
    failed = server.wait_for(r"vornel \(pid=\d+\): Initializing Python failed: %s" % reason,
                             level="crit")
    pid = failed[0].pid
    assert len(failed) == 1
    for _ in range(2):
        assert http_get(server.port, "/app")[0] == 500
    refusal = "vornel (pid=%d): Cannot acquire interpreter '127.0.0.1:%d|/app'." % (
        pid, server.port)
    assert len(server.entries(text=refusal, level="crit")) == 2
    server.allow_texts([failed[0].message, refusal])
    server.allow(r"(?:Python path configuration:|  |Fatal Python error|Current thread).*")
    server.stop()
    assert server.entries(r"vornel \(pid=\d+\): Terminating Python\.") == []


# The runtime's own environment settings (Debian's envvars file is where an
# administrator puts them) choose its memory allocator before it starts; the
# configured warning options must be made with that allocator.
WARNINGS_APP = """
import json
import sys
import warnings

try:
    from _testcapi import pymem_getallocatorsname as allocator
except ImportError:  # the runtime's test modules are not installed
    allocator = None

def application(environ, start_response):
    try:
        warnings.warn("configured", UserWarning)
        raised = False
    except UserWarning:
        raised = True
    start_response("200 OK", [("Content-Type", "application/json")])
    return [json.dumps({"warnoptions": sys.warnoptions, "raised": raised,
                        "dev_mode": sys.flags.dev_mode,
                        "allocator": allocator and allocator()}).encode()]
"""


@pytest.mark.parametrize("environment, dev_mode", [
    ({"PYTHONMALLOC": "debug"}, False),
    ({"PYTHONDEVMODE": "1"}, True),
    ({"PYTHONMALLOC": "debug", "PYTHONDEVMODE": "1"}, True),
])
def test_warning_options_with_python_settings_in_the_server_environment(
        apache, environment, dev_mode):
    server = apache(mpm="prefork", processes=2)
    script = server.script("app.wsgi", WARNINGS_APP)
    server.write_config("\n".join([
        "WSGIPythonWarnings error::UserWarning",
        "WSGIPythonWarnings ignore::DeprecationWarning",
        "WSGIScriptAlias /app %s" % script,
    ]))
    server.start(timeout=15, environment=environment)
    server.wait_for(INIT, count=2)
    for _ in range(4):
        response, body = http_request(server.port, "/app")
        assert response.status == 200
        values = json.loads(body)
        assert values["raised"] is True
        assert values["dev_mode"] is dev_mode
        # Both settings choose the debug allocator.
        assert values["allocator"] in ("pymalloc_debug", None)
        # Development mode adds its own "default" option in front.
        assert values["warnoptions"][-2:] == ["error::UserWarning",
                                              "ignore::DeprecationWarning"]
    server.stop()
    # Every child that started Python, spares included, finalised it.
    started = len(server.entries(INIT))
    assert started >= 2
    assert len(server.entries(r"vornel \(pid=\d+\): Python has shutdown\.")) == started
