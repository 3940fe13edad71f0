"""`vornel serve`, `vornel config` and `vornel module-path`, run as a user would."""

import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

import pytest

from httpd import (Apache, eventually, free_port, http_get, make_world_readable_dir, running,
                   world_readable_dir)

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
VORNEL = os.path.join(REPO, "bin", "vornel")
EXAMPLES = os.path.join(REPO, "examples")
SERVING = re.compile(r"vornel: serving (\S+) at (http://\S+) \(Ctrl-C stops\)")


def processes_using(root):
    """Pids of processes whose command line names the server root."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % name, "rb") as f:
                if root.encode() in f.read():
                    found.append(int(name))
        except OSError:
            pass
    return found


class Serving:
    """`vornel serve` in a subprocess, stopped with SIGINT like Ctrl-C. Its
    log level is info (the module's shutdown line shows) unless args say, or
    the command's default with log_level None."""

    def __init__(self, module_path, *args, log_level="info"):
        if log_level and "--log-level" not in args:
            args += ("--log-level", log_level)
        self.port = free_port()
        self.root = make_world_readable_dir("vornel-cli-")
        self.stderr_path = os.path.join(self.root, "stderr.log")
        self.stderr = open(self.stderr_path, "wb")
        self.process = subprocess.Popen(
            [VORNEL, "serve", "--port", str(self.port), "--server-root", self.root,
             "--module", module_path] + list(args),
            stdout=subprocess.PIPE, stderr=self.stderr, stdin=subprocess.DEVNULL)
        self.url = self.wait_until_serving()

    def output(self):
        with open(self.stderr_path, errors="replace") as f:
            return f.read()

    def wait_until_serving(self, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            m = SERVING.search(self.output())
            if m:
                return m.group(2)
            if self.process.poll() is not None:
                raise AssertionError("vornel serve exited:\n" + self.output())
            time.sleep(0.05)
        raise AssertionError("vornel serve did not announce its URL:\n" + self.output())

    def interrupt(self, timeout=60):
        self.process.send_signal(signal.SIGINT)
        status = self.process.wait(timeout=timeout)
        self.stderr.close()
        return status

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        for pid in processes_using(self.root):
            os.kill(pid, signal.SIGKILL)
        shutil.rmtree(self.root, ignore_errors=True)


@pytest.fixture
def top():
    """A temporary directory the children can read."""
    with world_readable_dir("vornel-cli-") as path:
        yield path


@pytest.fixture
def serve(module_path):
    started = []

    def start(*args, **options):
        serving = Serving(module_path, *args, **options)
        started.append(serving)
        return serving

    yield start
    for serving in started:
        serving.close()


def assert_stopped_cleanly(serving):
    assert serving.interrupt() == 0
    assert processes_using(serving.root) == []
    log = serving.output()
    assert re.search(r"vornel \(pid=\d+\): Python has shutdown\.", log), log
    assert not re.search(r"exit signal|Segmentation fault|Fatal Python error", log)


@pytest.mark.parametrize("app, args, body", [
    ("hello.wsgi", [], b"Hello from vornel.\n"),
    ("flask_app/app.wsgi", [], b"Hello from Flask under vornel.\n"),
    ("django_site/site.wsgi", ["--python-path", os.path.join(EXAMPLES, "django_site")],
     b"Hello from Django under vornel.\n"),
])
def test_serves_the_examples_and_stops_on_ctrl_c(serve, app, args, body):
    serving = serve(os.path.join(EXAMPLES, app), *args)
    assert serving.url == "http://127.0.0.1:%d/" % serving.port
    assert http_get(serving.port) == (200, body)
    assert_stopped_cleanly(serving)


def test_mount_static_files_and_prefork(serve):
    # The children read the files, so they live where www-data can reach them.
    static = make_world_readable_dir("vornel-static-")
    with open(os.path.join(static, "style.css"), "w") as f:
        f.write("body { color: red }\n")
    os.chmod(os.path.join(static, "style.css"), 0o644)
    serving = serve(os.path.join(EXAMPLES, "hello.wsgi"), "--mount", "/hello",
                    "--static", "/assets", static, "--mpm", "prefork", "--processes", "2")
    assert serving.url == "http://127.0.0.1:%d/hello/" % serving.port
    assert http_get(serving.port, "/hello") == (200, b"Hello from vornel.\n")
    assert http_get(serving.port, "/assets/style.css") == (200, b"body { color: red }\n")
    assert http_get(serving.port, "/")[0] == 404
    assert_stopped_cleanly(serving)
    shutil.rmtree(static)


def run_vornel(*args, env=None, executable=VORNEL, cwd=None):
    return subprocess.run([executable] + list(args), capture_output=True, text=True,
                          timeout=60, env=env, cwd=cwd)


def one_line_error(result):
    lines = result.stderr.strip().splitlines()
    assert len(lines) == 1, result.stderr
    assert "Traceback" not in result.stderr
    return lines[0]


def test_user_errors_give_one_line_and_a_failing_status(module_path, tmp_path):
    hello = os.path.join(EXAMPLES, "hello.wsgi")
    old_venv = tmp_path / "venv39"
    (old_venv / "lib" / "python3.9" / "site-packages").mkdir(parents=True)
    (old_venv / "pyvenv.cfg").write_text("home = /usr/bin\nversion = 3.9.2\n")
    major, minor = re.search(r"cpython-(\d)(\d+)", module_path).groups()
    cases = [
        (["serve", str(tmp_path / "missing.wsgi")],
         "vornel: error: no such file: %s" % (tmp_path / "missing.wsgi")),
        # Names a file, not a module, though they could be read as one.
        (["serve", "does_not_exist.wsgi"], "vornel: error: no such file: does_not_exist.wsgi"),
        (["serve", "app.py:application"], "vornel: error: no such file: app.py:application"),
        (["config", "does_not_exist.wsgi"], "vornel: error: no such file: does_not_exist.wsgi"),
        (["serve", str(tmp_path)], "vornel: error: application file %s is not a file" % tmp_path),
        (["serve", hello, "--apache", "/nonexistent/apache2"],
         "vornel: error: no Apache found at /nonexistent/apache2"),
        (["serve", hello, "--module", "/nonexistent/vornel.so"],
         "vornel: error: module /nonexistent/vornel.so does not exist"),
        (["serve", hello, "--port", "abc"],
         "vornel: error: argument --port: 'abc' is not a port number"),
        (["serve", hello, "--port", "70000"],
         "vornel: error: argument --port: port '70000' is out of range 1-65535"),
        (["serve", hello, "--processes", "0"],
         "vornel: error: argument -w/--processes: '0' must be 1 or more"),
        (["serve", hello, "--threads", "x"],
         "vornel: error: argument --threads: 'x' is not a whole number"),
        # -t is the timeout, as gunicorn's is; threads are --threads.
        (["serve", hello, "-t", "0"],
         "vornel: error: argument -t/--timeout: '0' must be 1 or more"),
        (["serve", hello, "--max-memory", "64M"],
         "vornel: error: --max-memory needs --mpm prefork: under event a child cannot leave "
         "gracefully on its own"),
        (["serve", hello, "--max-memory", "64MB"],
         "vornel: error: argument --max-memory: '64MB' is not a size above 0 in bytes, or with "
         "K, M or G for KiB, MiB or GiB"),
        (["serve", hello, "-b", "127.0.0.1:99999"],
         "vornel: error: argument -b/--bind: port '99999' is out of range 1-65535"),
        (["serve", hello, "--host", "no-such-host.invalid", "--module", module_path],
         "vornel: error: --host no-such-host.invalid is neither an address nor a known host name"),
        (["serve", hello, "--user", "no-such-user", "--module", module_path],
         "vornel: error: --user no-such-user: no such user"),
        (["serve", hello, "--host", "192.0.2.1", "--module", module_path],
         "vornel: error: address 192.0.2.1 is not available on this machine"),
        (["serve", hello, "--mount", "app"],
         "vornel: error: argument --mount: mount point 'app' must begin with /"),
        (["serve", hello, "--python-home", str(old_venv), "--module", module_path],
         "vornel: error: the virtual environment %s is for Python 3.9 but the module embeds "
         "Python %s.%s" % (old_venv, major, minor)),
    ]
    for args, expected in cases:
        result = run_vornel(*args, cwd=str(tmp_path))
        assert result.returncode == 2, (args, result.stderr)
        assert one_line_error(result) == expected


def test_bad_log_level_is_refused():
    result = run_vornel("serve", os.path.join(EXAMPLES, "hello.wsgi"), "--log-level", "loud")
    assert result.returncode == 2
    assert one_line_error(result).startswith(
        "vornel: error: argument --log-level: invalid choice: 'loud'")


def test_bad_mpm_is_refused_with_the_choices():
    result = run_vornel("serve", os.path.join(EXAMPLES, "hello.wsgi"), "--mpm", "threaded")
    assert result.returncode == 2
    line = one_line_error(result)
    assert line.startswith("vornel: error: argument --mpm: invalid choice: 'threaded'")


def test_port_in_use(module_path):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        result = run_vornel("serve", os.path.join(EXAMPLES, "hello.wsgi"), "--port", str(port),
                            "--module", module_path)
    assert result.returncode == 2
    assert one_line_error(result) == "vornel: error: port %d on 127.0.0.1 is already in use" % port


def unprivileged_port_start():
    try:
        with open("/proc/sys/net/ipv4/ip_unprivileged_port_start") as f:
            return int(f.read())
    except (OSError, ValueError):
        return 1024


@pytest.mark.skipif(os.geteuid() != 0 or unprivileged_port_start() <= 80,
                    reason="needs root to run the command as nobody, and port 80 privileged")
def test_a_privileged_port_says_permission_denied(module_path):
    result = subprocess.run(
        [VORNEL, "serve", os.path.join(EXAMPLES, "hello.wsgi"), "--port", "80",
         "--module", module_path], user="nobody", group="nogroup", capture_output=True,
        text=True, timeout=60, cwd="/")
    assert result.returncode == 2
    assert one_line_error(result) == ("vornel: error: permission denied for port 80 on 127.0.0.1: "
                                      "ports below 1024 need root (or pick --port 8000)")


def test_module_not_built(tmp_path):
    # The command and its package, with no build beside them.
    lonely = tmp_path / "bin" / "vornel"
    lonely.parent.mkdir()
    shutil.copy(VORNEL, lonely)
    shutil.copytree(os.path.join(REPO, "python", "vornel_cli"), tmp_path / "python" / "vornel_cli")
    env = dict(os.environ, PATH="/usr/bin:/bin")  # no apxs: no installed module either
    result = run_vornel("serve", os.path.join(EXAMPLES, "hello.wsgi"), env=env,
                        executable=str(lonely))
    assert result.returncode == 2
    assert one_line_error(result).startswith("vornel: error: ")
    assert "not built" in result.stderr or "module directory" in result.stderr


def test_check_validates_the_configuration(module_path, tmp_path):
    hello = os.path.join(EXAMPLES, "hello.wsgi")
    good = run_vornel("serve", hello, "--check", "--module", module_path)
    assert good.returncode == 0, good.stderr
    assert "Syntax OK" in good.stdout + good.stderr

    bad = tmp_path / "extra.conf"
    bad.write_text("WSGIRestrictStdin maybe\n")
    result = run_vornel("serve", hello, "--check", "--module", module_path,
                        "--include", str(bad))
    assert result.returncode != 0
    assert "Syntax error on line 1 of %s:" % bad in result.stderr
    assert "WSGIRestrictStdin must be one of: Off | On" in result.stderr


def test_module_path_names_a_built_module(module_path):
    result = run_vornel("module-path")
    assert result.returncode == 0
    printed = result.stdout.strip()
    assert os.path.isfile(printed) and re.search(r"vornel\.cpython-\d+d?-.*\.so$", printed)


def config_parts(*args):
    """The server-wide and the virtual-host part of `vornel config`."""
    result = run_vornel("config", *args)
    assert result.returncode == 0, result.stderr
    server, site = result.stdout.split("\n# 2. ", 1)
    assert server.startswith("# vornel: ")
    assert "#    LoadModule vornel_module " in server  # loaded by the package, not by the part
    assert not re.search(r"^LoadModule", result.stdout, re.M)
    return server, site.split("\n", 1)[1]


def test_config_output_serves_the_app_in_another_apache(module_path, tmp_path):
    server_part, site_part = config_parts(os.path.join(EXAMPLES, "hello.wsgi"), "--mount",
                                          "/hello", "--module", module_path)
    assert 'application-group="%s"' % os.path.join(EXAMPLES, "hello.wsgi") in site_part
    server = Apache(module_path, "")
    server.write_config(server_part + "<VirtualHost 127.0.0.1:%d>\n%s</VirtualHost>\n" % (
        server.port, site_part))
    with running(server):
        assert http_get(server.port, "/hello") == (200, b"Hello from vornel.\n")


def two_helper_sites(top):
    """Two scripts in top, each importing its own helper.py from beside it."""
    scripts = []
    for name in ("alpha", "beta"):
        os.mkdir(os.path.join(top, name), 0o755)
        write_app(os.path.join(top, name), "helper.py",
                  "def greeting():\n    return 'site %s\\n'\n" % name)
        scripts.append(write_app(os.path.join(top, name), "app.wsgi", HELPER_APP))
    return scripts


# As an administrator pastes them: each run's lines, one after the other.
@pytest.mark.parametrize("layout", ["virtual-hosts", "one-server"])
def test_two_sites_from_config_serve_side_by_side(module_path, layout, top):
    scripts = two_helper_sites(top)
    server = Apache(module_path, "")
    mounts = {"virtual-hosts": ["/", "/"], "one-server": ["/beta", "/"]}[layout]
    printed = [config_parts(script, "--mount", mount, "--module", module_path)
               for script, mount in zip(reversed(scripts), mounts)]
    if layout == "virtual-hosts":
        text = "".join("%s<VirtualHost 127.0.0.1:%d>\nServerName %s.test\n%s</VirtualHost>\n"
                       % (server_part, server.port, name, site)
                       for name, (server_part, site) in zip(("beta", "alpha"), printed))
        requests = [("/", {"Host": "alpha.test"}, b"site alpha\n"),
                    ("/", {"Host": "beta.test"}, b"site beta\n")]
    else:
        # The longer mount first, as the printed note says.
        text = "".join(server_part for server_part, _ in printed) + "".join(
            site for _, site in printed)
        requests = [("/", None, b"site alpha\n"), ("/beta", None, b"site beta\n")]
    server.write_config(text)
    with running(server):
        for path, headers, body in requests + requests:
            assert http_get(server.port, path, headers=headers) == (200, body)


def test_config_refuses_a_search_path_for_a_group_chosen_per_request(module_path):
    result = run_vornel("config", os.path.join(EXAMPLES, "hello.wsgi"), "--application-group",
                        "%{SERVER}", "--module", module_path)
    assert result.returncode == 2
    assert one_line_error(result) == (
        "vornel: error: --application-group %{SERVER} is chosen per request, and a site's "
        "search path belongs to one fixed group: name a group, or leave the option out")


DJANGO_SETTINGS = """\
SECRET_KEY = "test-{name}"
ALLOWED_HOSTS = ["*"]
ROOT_URLCONF = "{name}_site.urls"
INSTALLED_APPS = []
MIDDLEWARE = []
USE_TZ = True
SITE_LABEL = "{name}"
"""
DJANGO_URLS = """\
from django.conf import settings
from django.http import HttpResponse
from django.urls import path

urlpatterns = [path("", lambda request: HttpResponse("site %s\\n" % settings.SITE_LABEL))]
"""
DJANGO_SCRIPT = """\
import os

{setting}

from django.core.wsgi import get_wsgi_application  # noqa: E402

application = get_wsgi_application()
"""


@pytest.mark.parametrize("setting, beta_serves", [
    # The second interpreter inherits the process environment the first one
    # changed, and looks for the other site's settings on its own search path.
    ('os.environ.setdefault("DJANGO_SETTINGS_MODULE", "{name}_site.settings")', None),
    ('os.environ["DJANGO_SETTINGS_MODULE"] = "{name}_site.settings"', b"site beta\n"),
])
def test_two_django_sites_on_one_server(module_path, setting, beta_serves, top):
    parts = []
    for name in ("alpha", "beta"):
        package = os.path.join(top, name, name + "_site")
        os.makedirs(package)
        for path, text in ((os.path.join(package, "__init__.py"), ""),
                           (os.path.join(package, "settings.py"), DJANGO_SETTINGS),
                           (os.path.join(package, "urls.py"), DJANGO_URLS),
                           (os.path.join(top, name, "site.wsgi"), DJANGO_SCRIPT.format(
                               setting=setting.format(name=name)))):
            with open(path, "w") as f:
                f.write(text.format(name=name) if path.endswith("settings.py") else text)
        parts.append(config_parts(os.path.join(top, name, "site.wsgi"), "--python-path",
                                  os.path.join(top, name), "--module", module_path))
    subprocess.run(["chmod", "-R", "a+rX", top], check=True)
    warned = ["os.environ.setdefault" in site and 'os.environ["DJANGO_SETTINGS_MODULE"] =' in site
              for _, site in parts]
    assert warned == [setting.startswith("os.environ.setdefault")] * 2

    server = Apache(module_path, "", mpm="prefork", processes=1)
    # Each site's lines as printed, side by side.
    hosts = "".join("%s<VirtualHost 127.0.0.1:%d>\nServerName %s.test\n%s</VirtualHost>\n" % (
        server_part, server.port, name, site)
        for name, (server_part, site) in zip(("alpha", "beta"), parts))
    server.write_config(hosts)
    if not beta_serves:
        beta = re.escape(os.path.join(top, "beta", "site.wsgi"))
        server.allow(r"vornel \(pid=\d+\): Failed to exec Python script file '%s'\." % beta)
        server.allow(r"vornel \(pid=\d+\): Exception occurred processing WSGI script '%s'\."
                     % beta)
        server.allow_traceback(last="ModuleNotFoundError: No module named 'alpha_site'")
    with running(server):
        for host, body in (("alpha", b"site alpha\n"), ("beta", beta_serves),
                           ("alpha", b"site alpha\n")):
            status, answer = http_get(server.port, "/", headers={"Host": host + ".test"})
            assert (status, answer if body else None) == (200 if body else 500, body)


def write_app(directory, name, source):
    path = os.path.join(directory, name)
    with open(path, "w") as f:
        f.write(source)
    os.chmod(path, 0o644)
    return path


HELPER_APP = """\
import helper


def application(environ, start_response):
    start_response("200 OK", [("Content-Type", "text/plain")])
    return [helper.greeting().encode()]
"""


@pytest.mark.parametrize("source, status, reason", [
    ("import no_such_module_here\n", 3,
     "vornel: error: the application {app} failed to load (traceback above)"),
    ("handler = 1\n", 3, "vornel: error: {app} defines no application"),
    ("application = 1\n", 3, "vornel: error: application in {app} is not callable"),
])
def test_an_application_that_does_not_load_ends_the_command(module_path, source, status, reason,
                                                            top):
    app = write_app(top, "app.wsgi", source)
    result = run_vornel("serve", app, "--port", str(free_port()), "--module", module_path)
    assert result.returncode == status, result.stderr
    assert result.stderr.strip().splitlines()[-1] == reason.format(app=app)
    assert "serving" not in result.stderr
    if "import" in source:
        assert "Traceback" in result.stderr and "no_such_module_here" in result.stderr


@pytest.mark.skipif(os.geteuid() != 0, reason="children run as www-data only when started as root")
@pytest.mark.parametrize("private", ["script", "python-path"])
def test_a_file_the_children_cannot_read_is_reported(module_path, private, top):
    app = write_app(top, "app.wsgi", "def application(environ, start_response):\n    pass\n")
    lib = os.path.join(top, "lib")
    os.mkdir(lib, 0o700)
    unreadable = app if private == "script" else lib
    os.chmod(unreadable, 0o600 if private == "script" else 0o700)
    if private == "script":
        os.chmod(lib, 0o755)
    result = run_vornel("serve", app, "--python-path", lib, "--port", str(free_port()),
                        "--module", module_path)
    assert result.returncode == 2
    assert one_line_error(result) == (
        "vornel: error: the children run as www-data, who cannot read %s: make the file and "
        "every directory above it readable by that user (chmod o+r FILE, chmod o+x DIR), or "
        "use --user" % unreadable)


@pytest.fixture
def helper_app():
    """A script that imports helper.py from its own directory: (directory, script, helper)."""
    with world_readable_dir("vornel-helper-") as top:
        helper = write_app(top, "helper.py", "def greeting():\n    return 'first\\n'\n")
        app = write_app(top, "app.wsgi", HELPER_APP)
        yield top, app, helper


def test_script_dir_on_path_access_log_and_sighup(serve, helper_app):
    _, app, _ = helper_app
    serving = serve(app)
    assert http_get(serving.port, "/", headers={"User-Agent": "pytest-agent"}) == \
        (200, b"first\n")
    serving.process.send_signal(signal.SIGHUP)
    assert serving.process.wait(timeout=60) == 0
    serving.stderr.close()
    assert processes_using(serving.root) == []
    access = serving.process.stdout.read().decode()
    assert re.search(r'^127\.0\.0\.1 - - \[[^]]+\] "GET / HTTP/1\.1" 200 6 "-" '
                     r'"pytest-agent" \d+us$', access, re.M), access
    assert re.search(r"vornel \(pid=\d+\): Python has shutdown\.", serving.output())


# A fixed group gets the script's directory as its own; a group chosen per
# request, the server's.
@pytest.mark.parametrize("group", [[], ["--application-group", "helpers"],
                                   ["--application-group", "%{SERVER}"]])
def test_the_helper_beside_the_script_is_found_in_any_group(serve, helper_app, group):
    _, app, _ = helper_app
    serving = serve(app, *group)
    assert http_get(serving.port) == (200, b"first\n")
    assert_stopped_cleanly(serving)


def test_without_the_script_dir_the_helper_is_not_found(module_path, helper_app):
    _, app, _ = helper_app
    result = run_vornel("serve", app, "--no-script-dir", "--port", str(free_port()),
                        "--module", module_path)
    assert result.returncode == 3
    assert "ModuleNotFoundError: No module named 'helper'" in result.stderr


def test_reload_restarts_when_an_imported_helper_changes(serve, helper_app):
    top, app, helper = helper_app
    serving = serve(app, "--reload")
    assert http_get(serving.port) == (200, b"first\n")
    time.sleep(1.2)  # the watcher has read what the children imported
    write_app(top, "helper.py", "def greeting():\n    return 'second\\n'\n")
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        try:
            if http_get(serving.port) == (200, b"second\n"):
                break
        except OSError:
            pass
        time.sleep(0.2)
    assert "vornel: %s changed, restarting the children" % helper in serving.output()
    assert http_get(serving.port) == (200, b"second\n")
    assert_stopped_cleanly(serving)


def test_second_ctrl_c_stops_at_once_and_counts_requests_in_flight(serve, top):
    app = write_app(top, "slow.wsgi", "import time\n\n\ndef application(environ, start_response):\n"
                    "    time.sleep(30)\n    start_response('200 OK', [])\n    return [b'late']\n")
    serving = serve(app, log_level=None)
    clients = [socket.create_connection(("127.0.0.1", serving.port)) for _ in range(2)]
    for client in clients:
        client.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
    time.sleep(1)
    serving.process.send_signal(signal.SIGINT)
    time.sleep(0.5)
    started = time.monotonic()
    serving.process.send_signal(signal.SIGINT)
    assert serving.process.wait(timeout=20) == 130
    # Apache's own stop waits ten seconds for the busy child.
    assert time.monotonic() - started < 2
    assert processes_using(serving.root) == []
    lines = serving.output().splitlines()
    assert lines[-2:] == ["vornel: stopping, waiting for 2 requests; Ctrl-C again to stop now",
                          "vornel: stopping at once, 2 requests in flight"], lines
    assert not [line for line in lines if "AH00" in line and "AH00489" not in line], lines
    for client in clients:
        client.settimeout(5)
        assert client.recv(100) == b""  # closed unanswered
        client.close()


def test_module_callable_form_bind_and_ipv6(serve, tmp_path, monkeypatch, top):
    if not socket.has_ipv6:
        pytest.skip("no IPv6")
    package = os.path.join(top, "webpkg")
    os.makedirs(package)
    write_app(package, "__init__.py", "")
    write_app(package, "app.py", "def make(environ, start_response):\n"
              "    start_response('200 OK', [])\n"
              "    return [environ['SERVER_NAME'].encode()]\n")
    subprocess.run(["chmod", "-R", "a+rX", top], check=True)
    monkeypatch.chdir(top)
    port = free_port()
    serving = serve("webpkg.app:make", "-b", "[::1]:%d" % port, "--port", str(port))
    assert serving.url == "http://[::1]:%d/" % port
    conn = __import__("http.client").client.HTTPConnection("::1", port, timeout=10)
    conn.request("GET", "/")
    response = conn.getresponse()
    assert (response.status, response.read()) == (200, b"[::1]")
    conn.close()
    assert "vornel: serving webpkg.app:make at" in serving.output()
    assert_stopped_cleanly(serving)


FAILED_IN_THE_SERVER = ("vornel: error: the application failed to load in the server (the "
                        "error log above has the reason)")


def log_contents(text):
    """Output lines, those of the error log without their time, module and pid."""
    return "\n".join(re.sub(r"^\[[^]]+\] \[[^]]+\] \[pid [^]]+\] ", "", line)
                     for line in text.splitlines()) + "\n"


# The pre-flight check (in a plain Python) and the server (where `vornel`
# imports: the check passes) both speak of what the user typed: the loader
# the command writes for MODULE:CALLABLE shows neither its name nor a frame.
@pytest.mark.parametrize("target, source, reason, report", [
    ("no_such_module", None,
     "vornel: error: No module named 'no_such_module' in {top} or the module search path", None),
    ("webpkg.nothing:make", None,
     "vornel: error: No module named 'webpkg.nothing' in {top} or the module search path", None),
    ("webpkg.app:other", "def make(environ, start_response):\n    pass\n",
     "vornel: error: webpkg.app defines no other", None),
    ("webpkg.app:make", "make = 1\n", "vornel: error: make in webpkg.app is not callable", None),
    ("webpkg.app:make", "import missing_dependency\n",
     "vornel: error: the application webpkg.app:make failed to load (traceback above)",
     'Traceback (most recent call last):\n  File "{app}", line 1, in <module>\n'
     "    import missing_dependency\n"
     "ModuleNotFoundError: No module named 'missing_dependency'\n"),
    ("webpkg.app:make", "import vornel\nimport missing_in_the_server\n", FAILED_IN_THE_SERVER,
     "vornel (pid=N): Failed to exec Python script file 'webpkg.app:make'.\n"
     "vornel (pid=N): Exception occurred processing WSGI script 'webpkg.app:make'.\n"
     'Traceback (most recent call last):\n  File "{app}", line 2, in <module>\n'
     "    import missing_in_the_server\n"
     "ModuleNotFoundError: No module named 'missing_in_the_server'\n"),
    ("webpkg.app:make", "import vornel\n\nraise RuntimeError('only in the server')\n",
     FAILED_IN_THE_SERVER,
     "vornel (pid=N): Failed to exec Python script file 'webpkg.app:make'.\n"
     "vornel (pid=N): Exception occurred processing WSGI script 'webpkg.app:make'.\n"
     'Traceback (most recent call last):\n  File "{app}", line 3, in <module>\n'
     "    raise RuntimeError('only in the server')\n"
     "RuntimeError: only in the server\n"),
    # Only the loader's frame: no traceback left, the exception alone.
    ("webpkg.app:make", "import vornel\n", FAILED_IN_THE_SERVER,
     "vornel (pid=N): Failed to exec Python script file 'webpkg.app:make'.\n"
     "vornel (pid=N): Exception occurred processing WSGI script 'webpkg.app:make'.\n"
     "ImportError: cannot import name 'make' from 'webpkg.app' ({app})\n"),
], ids=["no-module", "no-submodule", "no-callable", "not-callable", "import-error",
        "server-import-error", "server-exception", "server-no-callable"])
def test_module_form_errors_name_what_the_user_typed(module_path, monkeypatch, target, source,
                                                     reason, report, top):
    os.makedirs(os.path.join(top, "webpkg"))
    write_app(os.path.join(top, "webpkg"), "__init__.py", "")
    if source:
        write_app(os.path.join(top, "webpkg"), "app.py", source)
    subprocess.run(["chmod", "-R", "a+rX", top], check=True)
    result = run_vornel("serve", target, "--port", str(free_port()), "--module",
                        module_path, cwd=top)
    assert result.returncode == 3, result.stderr
    assert result.stderr.strip().splitlines()[-1] == reason.format(top=top)
    # Nothing of the loader the command generates, nor of its own check.
    assert "vornel-serve-" not in result.stderr and "module.wsgi" not in result.stderr
    assert 'File "<string>"' not in result.stderr and "importlib" not in result.stderr
    if report:
        expected = report.format(app=os.path.join(top, "webpkg", "app.py"))
        contents = re.sub(r"\(pid=\d+\)", "(pid=N)", log_contents(result.stderr))
        assert expected in contents, result.stderr
    else:
        assert len(result.stderr.strip().splitlines()) == 1, result.stderr


def test_the_default_terminal_shows_warnings_and_the_start_line(serve):
    serving = serve(os.path.join(EXAMPLES, "hello.wsgi"), log_level=None)
    assert http_get(serving.port, "/", headers={"User-Agent": "pytest-agent"}) == \
        (200, b"Hello from vornel.\n")
    assert serving.interrupt() == 0
    lines = serving.output().splitlines()
    assert len(lines) == 3, lines
    assert re.fullmatch(r"\[[^]]+\] \[mpm_event:notice\] \[pid \d+:tid \d+\] AH00489: "
                        r"Apache/\S+ \(Debian\) vornel/\S+ Python/\S+ configured -- resuming "
                        r"normal operations", lines[0]), lines
    assert lines[1:] == ["vornel: serving %s at %s (Ctrl-C stops)" % (
                             os.path.join(EXAMPLES, "hello.wsgi"), serving.url),
                         "vornel: stopping; Ctrl-C again to stop now"]
    # The readiness probe is not the user's request.
    access = serving.process.stdout.read().decode().splitlines()
    assert len(access) == 1 and re.fullmatch(r'127\.0\.0\.1 - - \[[^]]+\] "GET / HTTP/1\.1" 200 '
                                             r'19 "-" "pytest-agent" \d+us', access[0]), access


def test_version(built_version):
    """CMake's project() gives the version to the build and to the command; the
    package's changelog names the same one."""
    result = run_vornel("--version")
    with open(os.path.join(REPO, "debian", "changelog")) as f:
        packaged = re.match(r"vornel \(([^)-]+)", f.read()).group(1)
    assert result.stdout.strip() == "vornel " + packaged
    assert built_version == packaged


def test_directive_reference_covers_the_directive_table():
    with open(os.path.join(REPO, "src", "server", "vornel.cpp")) as f:
        table = re.findall(r'(?:take1|raw_args)\("(WSGI\w+)"', f.read())
    with open(os.path.join(REPO, "docs", "directives.md")) as f:
        documented = re.findall(r"^## (WSGI\w+)$", f.read(), re.M)
    assert len(table) == 40
    assert documented == table


def test_closing_the_terminal_stops_the_server(module_path):
    """vornel serve on a real terminal: closing it (SIGHUP) stops Apache and cleans up."""
    import pty
    port = free_port()
    root = make_world_readable_dir("vornel-pty-")
    pid, master = pty.fork()
    if pid == 0:
        os.execv(VORNEL, [VORNEL, "serve", os.path.join(EXAMPLES, "hello.wsgi"), "--port",
                          str(port), "--server-root", root, "--module", module_path])
    output = b""
    try:
        deadline = time.monotonic() + 30
        while b"(Ctrl-C stops)" not in output and time.monotonic() < deadline:
            try:
                output += os.read(master, 4096)
            except OSError:
                break
        assert b"vornel: serving" in output, output
        assert http_get(port) == (200, b"Hello from vornel.\n")
        os.close(master)  # the terminal goes away: its session gets SIGHUP
        master = None
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                break
            time.sleep(0.1)
        assert done and os.waitstatus_to_exitcode(status) == 0
        assert processes_using(root) == []
        with pytest.raises(OSError):
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
    finally:
        if master is not None:
            os.close(master)
        try:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        except (ProcessLookupError, ChildProcessError):
            pass
        for leftover in processes_using(root):
            os.kill(leftover, signal.SIGKILL)
        shutil.rmtree(root, ignore_errors=True)


def test_apache_errors_name_no_temporary_file(module_path, tmp_path):
    broken = tmp_path / "vornel.cpython-313-x86_64-linux-gnu.so"
    broken.write_bytes(b"not a shared library")
    result = run_vornel("serve", os.path.join(EXAMPLES, "hello.wsgi"), "--module", str(broken),
                        "--port", str(free_port()))
    assert result.returncode == 2
    assert "in the generated line 'LoadModule vornel_module \"%s\"'" % broken in result.stderr
    assert "vornel-serve-" not in result.stderr
    assert "Cannot load %s into server" % broken in result.stderr


def test_cmake_install_keeps_every_file_under_the_prefix(module_path, tmp_path):
    build = os.path.dirname(module_path)
    if not os.path.exists(os.path.join(build, "cmake_install.cmake")):
        pytest.skip("not a CMake build directory")
    env = dict(os.environ, DESTDIR=str(tmp_path / "stage"))
    result = subprocess.run(["cmake", "--install", build, "--prefix", "/opt/vornel"],
                            capture_output=True, text=True, env=env, timeout=60)
    assert result.returncode == 0, result.stderr
    installed = sorted(str(p.relative_to(tmp_path / "stage")) for p in
                       (tmp_path / "stage").rglob("*") if p.is_file())
    package = sorted("opt/vornel/share/vornel/python/vornel_cli/" + name for name in
                     os.listdir(os.path.join(REPO, "python", "vornel_cli")) if name.endswith(".py"))
    assert installed == sorted(["opt/vornel/bin/vornel",
                                "opt/vornel/lib/apache2/modules/mod_vornel.so"] + package + [
                                "opt/vornel/share/vornel/python/vornel_status/__init__.py",
                                "opt/vornel/share/vornel/python/vornel_status/status.wsgi",
                                "opt/vornel/share/vornel/version"])
    # The installed command finds the module installed beside it. Only the
    # system's own directories are searched, except for a server wrapper
    # that the tests were given (a sanitizer build needs its runtime first).
    system_path = os.pathsep.join([p for p in os.environ.get("PATH", "").split(os.pathsep)
                                   if os.path.basename(p) == "wrapped-bin"] + ["/usr/bin", "/bin"])
    found = subprocess.run([str(tmp_path / "stage/opt/vornel/bin/vornel"), "module-path"],
                           capture_output=True, text=True, env=dict(os.environ, PATH=system_path))
    assert found.stdout.strip() == str(tmp_path / "stage/opt/vornel/lib/apache2/modules/mod_vornel.so")
    # And the status application installed beside it.
    checked = subprocess.run([str(tmp_path / "stage/opt/vornel/bin/vornel"), "serve",
                              os.path.join(EXAMPLES, "hello.wsgi"), "--status", "/_status",
                              "--check", "--server-root", str(tmp_path / "root")],
                             capture_output=True, text=True, env=dict(os.environ, PATH=system_path))
    assert checked.returncode == 0, checked.stderr
    assert (tmp_path / "root/python/vornel_status/__init__.py").is_file()


def test_logs_reach_a_socket_as_under_journald(module_path):
    """stdout and stderr as sockets (a journald-managed service): both logs arrive."""
    port = free_port()
    ours, theirs = socket.socketpair()
    process = subprocess.Popen(
        [VORNEL, "serve", os.path.join(EXAMPLES, "hello.wsgi"), "--port", str(port),
         "--module", module_path, "--log-level", "info"], stdin=subprocess.DEVNULL,
        stdout=theirs.fileno(),
        stderr=theirs.fileno())
    theirs.close()
    received = b""
    try:
        ours.settimeout(1)
        deadline = time.monotonic() + 30
        while b"(Ctrl-C stops)" not in received and time.monotonic() < deadline:
            try:
                received += ours.recv(65536)
            except socket.timeout:
                assert process.poll() is None, received
        assert http_get(port, "/") == (200, b"Hello from vornel.\n")
        process.send_signal(signal.SIGINT)
        assert process.wait(timeout=60) == 0
        while True:
            try:
                chunk = ours.recv(65536)
            except socket.timeout:
                break
            if not chunk:
                break
            received += chunk
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
        ours.close()
    text = received.decode()
    assert re.search(r'"GET / HTTP/1\.1" 200 19 "-" "[^"]*" \d+us', text), text
    assert re.search(r"vornel \(pid=\d+\): Python has shutdown\.", text), text


def test_an_application_that_fails_only_inside_the_server_ends_the_command(module_path, top):
    app = write_app(top, "app.wsgi", "import vornel\n\nraise RuntimeError('only in the server')\n")
    result = run_vornel("serve", app, "--port", str(free_port()), "--module", module_path)
    assert result.returncode == 3, result.stderr
    assert "vornel: serving" not in result.stderr
    assert re.search(r"vornel \(pid=\d+\): Failed to exec Python "
                     r"script file '%s'\." % re.escape(app), result.stderr), result.stderr
    assert "RuntimeError: only in the server" in result.stderr
    assert result.stderr.strip().splitlines()[-1] == (
        "vornel: error: the application failed to load in the server (the error log above "
        "has the reason)")


HELD_APP = """\
import time

def application(environ, start_response):
    time.sleep(3)
    start_response("200 OK", [("Content-Type", "text/plain")])
    return [b"held"]
"""


# --status-requests shows the requests of every worker, in a virtual host of
# an --include'd file too.
@pytest.mark.parametrize("extra, shows_requests", [([], False), (["--status-requests"], True)])
def test_status_option_mounts_the_status_application(serve, extra, shows_requests, top):
    check_status_application(serve, extra, shows_requests, top)


def check_status_application(serve, extra, shows_requests, top):
    other_port = free_port()
    held_app = write_app(top, "held.wsgi", HELD_APP)
    include = write_app(top, "other.conf", (
        "Listen 127.0.0.1:{port}\n<VirtualHost 127.0.0.1:{port}>\nServerName other.test\n"
        "WSGIScriptAlias /held {app}\n<Directory {top}>\nRequire all granted\n</Directory>\n"
        "</VirtualHost>\n").format(port=other_port, app=held_app, top=top))
    serving = serve(os.path.join(EXAMPLES, "hello.wsgi"), "--status", "/_status",
                    "--include", include, *extra)
    port = int(serving.url.rsplit(":", 1)[1].strip("/"))
    assert http_get(port, "/")[1] == b"Hello from vornel.\n"
    status, body = http_get(port, "/_status/metrics")
    assert status == 200
    assert b"# TYPE vornel_request_duration_seconds histogram" in body
    assert re.search(rb"^vornel_server_requests_total [1-9]", body, re.M), body
    held = threading.Thread(target=http_get, args=(other_port, "/held?token=s3cret"),
                            kwargs={"timeout": 20})
    held.start()
    try:
        def both_writing():
            status, body = http_get(port, "/_status/json")
            assert status == 200
            states = "".join(p["states"] for p in json.loads(body)["server"]["processes"])
            return body if states.count("W") >= 2 else None

        body = eventually(both_writing, timeout=10)
    finally:
        held.join()
    assert (b'"request": "GET /_status/json HTTP/1.1"' in body) is shows_requests
    assert (b'"request": "GET /held?token=s3cret HTTP/1.1"' in body) is shows_requests
    assert http_get(port, "/_status/nothing")[0] == 404
    assert_stopped_cleanly(serving)


SPINNING_APP = """\
def spin():
    while True:
        pass


def application(environ, start_response):
    if environ["PATH_INFO"] == "/spin":
        spin()
    start_response("200 OK", [("Content-Type", "text/plain")])
    return [b"quick"]
"""


def test_timeout_stops_a_spinning_request_with_its_traceback(serve, top):
    app = write_app(top, "spin.wsgi", SPINNING_APP)
    serving = serve(app, "-t", "1", "--status", "/_status")
    started = time.monotonic()
    assert http_get(serving.port, "/spin", timeout=20)[0] == 504
    assert time.monotonic() - started < 4
    assert http_get(serving.port, "/") == (200, b"quick")
    status, body = http_get(serving.port, "/_status/json")
    assert status == 200 and json.loads(body)["request_timeout"] == 1
    assert_stopped_cleanly(serving)
    output = serving.output()
    assert re.search(r"\[vornel:error\] \[pid \d+:tid \d+\] .*Request 'GET /spin HTTP/1.1' in "
                     r"application group '[^']*' has run for \d+\.\d seconds, past its timeout "
                     r"of 1 seconds; vornel.RequestTimeout is raised in its thread", output), output
    assert re.search(r'File "%s", line [23], in spin' % re.escape(app), output), output


LEAKING_APP = """\
kept = []


def application(environ, start_response):
    kept.append(bytearray(1 << 20))
    start_response("200 OK", [("Content-Type", "text/plain")])
    return [b"%d" % len(kept)]
"""


def test_max_memory_replaces_a_growing_child_without_a_failed_request(serve, top):
    app = write_app(top, "leak.wsgi", LEAKING_APP)
    serving = serve(app, "--mpm", "prefork", "-w", "2", "--max-memory", "40M",
                    "--status", "/_status")
    statuses = [http_get(serving.port, "/")[0] for _ in range(120)]
    assert statuses == [200] * 120
    status, body = http_get(serving.port, "/_status/json")
    assert status == 200 and json.loads(body)["max_child_memory"] == 40 << 20
    assert_stopped_cleanly(serving)
    retired = re.findall(r"\[vornel:warn\] \[pid (\d+):tid \d+\] \[client [^]]+\] "
                         r"vornel \(pid=(\d+)\): Resident memory "
                         r"\d+\.\d MiB is above WSGIMaxChildMemory 40M; the child stops taking "
                         r"connections and exits when its request in progress is done\.",
                         serving.output())
    assert retired and all(logged == said for logged, said in retired), serving.output()
