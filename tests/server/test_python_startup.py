"""Start-up settings of the embedded Python, as the children log them."""

import re

import pytest

from httpd import http_get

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
    assert len(server.entries(r"vornel \(pid=\d+\): Python has shutdown\.")) == 2


def test_warning_option_that_is_not_utf8_is_refused_and_skipped(apache):
    server = apache()
    with open(server.conf_path, "ab") as f:
        f.write(b"WSGIPythonWarnings bad\xff\nWSGIPythonWarnings ignore\n")
    server.start()
    started = server.wait_for(INIT)
    failures = server.entries(
        text="vornel (pid=%d): Initializing Python failed: warning option 'bad\\xff' "
             "is not valid UTF-8" % started[0].pid)
    assert [e.level for e in failures] == ["crit"]
    server.allow(re.escape("Initializing Python failed: warning option"))
    server.stop()
    assert len(server.entries(r"vornel \(pid=\d+\): Python has shutdown\.")) == 1


def test_child_whose_python_cannot_start_answers_500_and_stays_up(apache):
    # A Python home without a standard library: the runtime refuses to start.
    server = apache()
    script = server.script("app.wsgi", """
        def application(environ, start_response):
            start_response("200 OK", [])
            return [b"never"]
        """)
    server.write_config("WSGIScriptAlias /app %s" % script)
    server.start(environment={"PYTHONHOME": "/nonexistent"})
    started = server.wait_for(INIT)
    pid = started[0].pid
    failed = server.wait_for(r"vornel \(pid=%d\): Initializing Python failed: .+" % pid,
                             level="crit")
    assert len(failed) == 1
    for _ in range(2):
        assert http_get(server.port, "/app")[0] == 500
    assert len(server.entries(
        text="vornel (pid=%d): Cannot acquire interpreter '127.0.0.1:%d|/app'." % (
            pid, server.port), level="crit")) == 2
    server.allow(r"Initializing Python failed|Cannot acquire interpreter")
    server.allow(r"^Python path configuration:|^  |^Fatal Python error|^Current thread")
    server.stop()
    assert server.entries(r"vornel \(pid=\d+\): Terminating Python\.") == []
