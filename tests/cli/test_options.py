"""Option parsing: defaults, and the one-line message of each refused value."""

import pytest

from vornel_cli.errors import UserError
from vornel_cli.options import bind_address, build_parser, mount_point


def parse(*args):
    return build_parser().parse_args(list(args))


def test_serve_defaults():
    options = parse("serve", "app.wsgi")
    assert (options.command, options.application, options.mount) == ("serve", "app.wsgi", "/")
    assert (options.host, options.port, options.bind) == (None, None, None)
    assert (options.processes, options.threads, options.mpm) == (1, 5, "event")
    assert (options.reload, options.watch, options.access_log) == (True, False, True)
    assert (options.log_level, options.callable_object) == ("warn", "application")
    assert (options.python_path, options.static, options.include) == ([], [], [])
    assert options.script_dir is True and options.application_group is None


def test_repeatable_options_and_switches():
    options = parse("serve", "app.wsgi", "--python-path", "/a", "--python-path", "/b",
                    "--static", "/s", "/srv/s", "--no-reload", "--reload", "--no-access-log",
                    "--no-script-dir", "-w", "3", "--threads", "2", "--mpm", "prefork")
    assert options.python_path == ["/a", "/b"] and options.static == [["/s", "/srv/s"]]
    assert (options.reload, options.watch, options.access_log) == (False, True, False)
    assert (options.script_dir, options.processes, options.threads) == (False, 3, 2)


def test_timeout_and_memory_limit_as_gunicorn_users_type_them():
    options = parse("serve", "app.wsgi", "-t", "30", "--max-memory", "512M")
    assert (options.timeout, options.max_memory, options.threads) == (30, "512M", 5)
    options = parse("config", "app.wsgi", "--timeout", "5", "--max-memory", "1073741824")
    assert (options.timeout, options.max_memory) == (5, "1073741824")
    assert (parse("serve", "app.wsgi").timeout, parse("serve", "app.wsgi").max_memory) == (
        None, None)



def test_config_takes_the_application_options_only():
    options = parse("config", "app.wsgi", "--mount", "/api/", "--limit-request-body", "0")
    assert (options.mount, options.limit_request_body) == ("/api", 0)
    with pytest.raises(UserError, match="unrecognized arguments: --port 80"):
        parse("config", "app.wsgi", "--port", "80")


@pytest.mark.parametrize("args, message", [
    (["serve", "a.wsgi", "--port", "abc"], "argument --port: 'abc' is not a port number"),
    (["serve", "a.wsgi", "--port", "0"], "argument --port: port '0' is out of range 1-65535"),
    (["serve", "a.wsgi", "--port", "65536"],
     "argument --port: port '65536' is out of range 1-65535"),
    (["serve", "a.wsgi", "-w", "0"], "argument -w/--processes: '0' must be 1 or more"),
    (["serve", "a.wsgi", "--threads", "1.5"], "argument --threads: '1.5' is not a whole number"),
    (["serve", "a.wsgi", "--limit-request-body", "-1"],
     "argument --limit-request-body: '-1' must not be negative"),
    (["serve", "a.wsgi", "--limit-request-body", "1k"],
     "argument --limit-request-body: '1k' is not a number of bytes"),
    (["serve", "a.wsgi", "--mount", "api"],
     "argument --mount: mount point 'api' must begin with /"),
    (["serve", "a.wsgi", "-b", "host:port"], "argument -b/--bind: 'host:port' is not HOST:PORT"),
    (["serve", "a.wsgi", "-b", "[::1]:99999"],
     "argument -b/--bind: port '99999' is out of range 1-65535"),
    (["serve", "a.wsgi", "-b", ":"], "argument -b/--bind: ':' is not HOST:PORT"),
    (["serve", "a.wsgi", "-t", "0"], "argument -t/--timeout: '0' must be 1 or more"),
    (["serve", "a.wsgi", "--timeout", "1.5"],
     "argument -t/--timeout: '1.5' is not a whole number"),
    (["serve"], "the following arguments are required: APP.wsgi|MODULE[:CALLABLE]"),
    ([], "the following arguments are required: COMMAND"),
] + [
    (["serve", "a.wsgi", "--max-memory", size],
     "argument --max-memory: %r is not a size above 0 in bytes, or with K, M or G for KiB, "
     "MiB or GiB" % size)
    for size in ["0", "64MB", "1.5G", "-1", ""]
])
def test_refused_values(args, message):
    with pytest.raises(UserError) as refused:
        parse(*args)
    assert str(refused.value) == message


@pytest.mark.parametrize("text, address", [
    ("127.0.0.1:8080", ("127.0.0.1", 8080)),
    (":8000", (None, 8000)),
    ("0.0.0.0", ("0.0.0.0", None)),
    ("[::1]:9000", ("::1", 9000)),
    ("[::1]", ("::1", None)),
    ("localhost:", ("localhost", None)),
])
def test_bind_address(text, address):
    assert bind_address(text) == address


@pytest.mark.parametrize("text, point", [("/", "/"), ("/api/", "/api"), ("//", "/"),
                                         ("/a/b", "/a/b")])
def test_mount_point(text, point):
    assert mount_point(text) == point
