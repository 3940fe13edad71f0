"""`vornel serve`, `vornel config` and `vornel module-path`, run as a user would."""

import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import time

import pytest

from httpd import Apache, free_port, http_get, make_world_readable_dir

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
    """`vornel serve` in a subprocess, stopped with SIGINT like Ctrl-C."""

    def __init__(self, module_path, *args):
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
def serve(module_path):
    started = []

    def start(*args):
        serving = Serving(module_path, *args)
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


def run_vornel(*args, env=None, executable=VORNEL):
    return subprocess.run([executable] + list(args), capture_output=True, text=True,
                          timeout=60, env=env)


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
         "vornel: error: application file %s does not exist" % (tmp_path / "missing.wsgi")),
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
         "vornel: error: argument --processes: '0' must be 1 or more"),
        (["serve", hello, "--mount", "app"],
         "vornel: error: argument --mount: mount point 'app' must begin with /"),
        (["serve", hello, "--python-home", str(old_venv), "--module", module_path],
         "vornel: error: the virtual environment %s is for Python 3.9 but the module embeds "
         "Python %s.%s" % (old_venv, major, minor)),
    ]
    for args, expected in cases:
        result = run_vornel(*args)
        assert result.returncode == 2, (args, result.stderr)
        assert one_line_error(result) == expected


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


def test_module_not_built(tmp_path):
    lonely = tmp_path / "bin" / "vornel"
    lonely.parent.mkdir()
    shutil.copy(VORNEL, lonely)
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


def test_config_output_serves_the_app_in_another_apache(module_path, tmp_path):
    result = run_vornel("config", os.path.join(EXAMPLES, "hello.wsgi"), "--mount", "/hello",
                        "--module", module_path)
    assert result.returncode == 0, result.stderr
    snippet = result.stdout
    assert snippet.count("LoadModule vornel_module") == 1
    server = Apache(module_path, snippet, load_vornel=False)
    try:
        server.start()
        assert http_get(server.port, "/hello") == (200, b"Hello from vornel.\n")
        server.stop()
        assert server.problems() == []
    finally:
        server.stop()
        server.cleanup()
