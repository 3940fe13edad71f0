"""The Debian package libapache2-mod-vornel: built with dpkg-buildpackage from a copy of the
source; in a Debian 13 root, as root, also installed, enabled, served from and purged."""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import pytest

from httpd import APACHE, free_port, http_get, make_world_readable_dir

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PACKAGE = "libapache2-mod-vornel"
SERVER_WIDE = ("WSGIPythonHome", "WSGIPythonPath", "WSGIPythonOptimize", "WSGIDontWriteBytecode",
               "WSGIPythonWarnings", "WSGIPythonHashSeed", "WSGIRestrictStdin",
               "WSGIRestrictStdout", "WSGIRestrictSignal", "WSGIDestroyInterpreter",
               "WSGIServerMetrics", "WSGIServerMetricsScope", "WSGICaseSensitivity", "WSGIPythonEggs",
               "WSGIVerboseDebugging")


def os_release():
    try:
        with open("/etc/os-release") as f:
            return dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
    except OSError:
        return {}


def in_debian13_root():
    return os_release().get("VERSION_CODENAME") == "trixie" and os.geteuid() == 0


def run(command, **options):
    options.setdefault("capture_output", True)
    options.setdefault("text", True)
    options.setdefault("timeout", 300)
    return subprocess.run(command, **options)


def tree_files(top):
    """Paths under top, directories with a trailing /."""
    return {os.path.relpath(os.path.join(directory, name), top) + suffix
            for directory, subdirectories, names in os.walk(top)
            for suffix, group in (("", names), ("/", subdirectories)) for name in group}


left = []  # what the package build added to the source tree


@pytest.fixture(scope="module")
def deb():
    for tool in ("dpkg-buildpackage", "dh", "dh_apache2", "dpkg-checkbuilddeps"):
        if not shutil.which(tool):
            pytest.skip("%s is not installed (scripts/install-deps installs it)" % tool)
    work = tempfile.mkdtemp(prefix="vornel-deb-")
    source = os.path.join(work, "vornel")
    shutil.copytree(REPO, source, symlinks=True, ignore=shutil.ignore_patterns(
        ".git", "build", "obj-*", "__pycache__", ".pytest_cache", "*.pyc"))
    missing = run(["dpkg-checkbuilddeps"], cwd=source)
    if missing.returncode != 0:
        shutil.rmtree(work)
        pytest.fail("%s (scripts/install-deps installs them)" % missing.stderr.strip())
    env = dict(os.environ, DEB_BUILD_OPTIONS="nocheck parallel=%d" % (os.cpu_count() or 2))
    before = tree_files(source)
    built = run(["dpkg-buildpackage", "-b", "-uc", "-us"], cwd=source, env=env)
    assert built.returncode == 0, built.stdout[-4000:] + built.stderr[-4000:]
    left[:] = sorted(tree_files(source) - before)
    found = [name for name in os.listdir(work)
             if re.fullmatch(r"%s_[^_]+_[^_]+\.deb" % PACKAGE, name)]
    assert len(found) == 1, os.listdir(work)
    yield os.path.join(work, found[0])
    shutil.rmtree(work, ignore_errors=True)


def deb_field(deb, field):
    return run(["dpkg-deb", "-f", deb, field]).stdout.strip()


def deb_file(deb, path):
    extracted = tempfile.mkdtemp(prefix="vornel-deb-x-")
    try:
        run(["dpkg-deb", "-x", deb, extracted], check=True)
        with open(os.path.join(extracted, path.lstrip("/"))) as f:
            return f.read()
    finally:
        shutil.rmtree(extracted)


def test_package_holds_the_module_its_apache_files_and_the_command(deb):
    listing = run(["dpkg-deb", "-c", deb], check=True).stdout
    files = {line.split()[-1].lstrip(".") for line in listing.splitlines()}
    for path in ("/usr/lib/apache2/modules/mod_vornel.so", "/etc/apache2/mods-available/vornel.load",
                 "/etc/apache2/mods-available/vornel.conf", "/usr/bin/vornel",
                 "/usr/share/vornel/python/vornel_cli/__init__.py",
                 "/usr/share/vornel/python/vornel_cli/commands.py",
                 "/usr/share/vornel/python/vornel_status/__init__.py",
                 "/usr/share/vornel/python/vornel_status/status.wsgi",
                 "/usr/share/doc/%s/copyright" % PACKAGE):
        assert path in files, listing
    assert not [f for f in files if "vornel.cpython" in f], listing

    # Built for the Python of the machine it was built on.
    python = os.path.basename(os.path.realpath("/usr/bin/python3"))
    depends = deb_field(deb, "Depends")
    assert re.search(r"\blib%s(t64)?\b" % re.escape(python), depends), depends
    assert "apache2-api-" in depends and "python3" in depends

    assert deb_file(deb, "/etc/apache2/mods-available/vornel.load") == \
        "LoadModule vornel_module /usr/lib/apache2/modules/mod_vornel.so\n"
    conf = deb_file(deb, "/etc/apache2/mods-available/vornel.conf")
    commented = re.findall(r"^\s*#(WSGI\w+) ", conf, re.M)
    assert sorted(set(commented)) == sorted(SERVER_WIDE)
    assert not re.search(r"^\s*WSGI", conf, re.M), "every setting is left at its default"
    conffiles = run(["dpkg-deb", "-I", deb, "conffiles"]).stdout.split()
    assert sorted(conffiles) == ["/etc/apache2/mods-available/vornel.conf",
                                 "/etc/apache2/mods-available/vornel.load"]


def purge():
    return run(["dpkg", "--purge", PACKAGE], env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))


def private_instance(port, site):
    """A copy of the system's /etc/apache2 that listens on a private port and serves one site."""
    root = make_world_readable_dir("vornel-apache2-")
    conf_dir = os.path.join(root, "apache2")
    shutil.copytree("/etc/apache2", conf_dir, symlinks=True)
    with open(os.path.join(conf_dir, "ports.conf"), "w") as f:
        f.write("Listen 127.0.0.1:%d\n" % port)
    enabled = os.path.join(conf_dir, "sites-enabled")
    for name in os.listdir(enabled):
        os.unlink(os.path.join(enabled, name))
    with open(os.path.join(enabled, "vornel-test.conf"), "w") as f:
        f.write("<VirtualHost 127.0.0.1:%d>\n    ServerName 127.0.0.1\n%s\n</VirtualHost>\n"
                % (port, site))
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C",
           "APACHE_RUN_USER": "www-data", "APACHE_RUN_GROUP": "www-data"}
    for name, sub in (("APACHE_RUN_DIR", "run"), ("APACHE_LOCK_DIR", "lock"),
                      ("APACHE_LOG_DIR", "log")):
        env[name] = os.path.join(root, sub)
        os.makedirs(env[name])
    env["APACHE_PID_FILE"] = os.path.join(root, "run", "apache2.pid")
    return root, conf_dir, env


@pytest.mark.skipif(not in_debian13_root(), reason="installs only as root in a Debian 13 root")
def test_package_installs_enables_serves_and_purges(deb):
    purge()  # what an interrupted run may have left
    root = None
    process = None
    text = ""
    try:
        # Everything it depends on is already there: the server and the Python it embeds.
        installed = run(["dpkg", "-i", deb], env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
        assert installed.returncode == 0, installed.stdout + installed.stderr

        enabled = run(["a2enmod", "vornel"])
        assert enabled.returncode == 0, enabled.stderr
        assert os.path.realpath("/etc/apache2/mods-enabled/vornel.load") == \
            "/etc/apache2/mods-available/vornel.load"
        test = run(["apache2ctl", "configtest"])
        assert test.returncode == 0 and "Syntax OK" in test.stderr, test.stderr

        # The installed command finds the installed module and prints a site's part.
        app_dir = make_world_readable_dir("vornel-pkg-app-")
        app = os.path.join(app_dir, "hello.wsgi")
        with open(app, "w") as f:
            f.write("def application(environ, start_response):\n"
                    "    start_response('200 OK', [('Content-Type', 'text/plain')])\n"
                    "    return [b'packaged ' + environ['SERVER_SOFTWARE'].encode() + b'\\n']\n")
        os.chmod(app, 0o644)
        config = run(["/usr/bin/vornel", "config", app, "--mount", "/hello"])
        assert config.returncode == 0, config.stderr
        assert "LoadModule vornel_module /usr/lib/apache2/modules/mod_vornel.so" in config.stdout
        site = config.stdout.split("\n# 2.", 1)[1].split("\n", 1)[1]

        port = free_port()
        root, conf_dir, env = private_instance(port, site)
        assert run(["apache2", "-d", conf_dir, "-t"], env=env).returncode == 0
        process = subprocess.Popen(["apache2", "-d", conf_dir, "-DFOREGROUND"], env=env,
                                   start_new_session=True, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 20
        answer = None
        while time.monotonic() < deadline and process.poll() is None:
            try:
                answer = http_get(port, "/hello")
                break
            except OSError:
                time.sleep(0.1)
        assert answer is not None and answer[0] == 200, (answer, process.poll())
        assert answer[1].startswith(b"packaged Apache/2.4")
    finally:
        if process is not None:
            if process.poll() is None:
                os.killpg(process.pid, signal.SIGWINCH)
            process.wait(timeout=30)
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline:
                try:
                    os.killpg(process.pid, 0)
                    time.sleep(0.1)
                except ProcessLookupError:
                    break
        if root:
            log = os.path.join(root, "log", "error.log")
            text = open(log).read() if os.path.exists(log) else ""
            shutil.rmtree(root, ignore_errors=True)
        purged = purge()
    assert purged.returncode == 0, purged.stderr
    for path in ("/etc/apache2/mods-enabled/vornel.load", "/etc/apache2/mods-available/vornel.conf",
                 "/etc/apache2/mods-available/vornel.load", "/usr/lib/apache2/modules/mod_vornel.so",
                 "/usr/bin/vornel"):
        assert not os.path.lexists(path), path
    assert run(["dpkg-query", "-W", PACKAGE]).returncode != 0
    # Debian's LogLevel is warn: the module's banner and nothing of its own at warn or above.
    assert re.search(r"Apache/2\.4\.\d+ \(Debian\) vornel/[\d.]+ Python/3\.\d+ configured", text), text
    assert "vornel (pid=" not in text, text
    assert not re.search(r"exit signal|Segmentation fault|Fatal Python error", text), text


def documented_status_lines():
    """The status page's lines of docs/deployment.md, as an administrator copies them."""
    with open(os.path.join(REPO, "docs", "deployment.md")) as f:
        section = f.read().split("\n## The status page\n", 1)[1]
    return re.search(r"```apache\n(.*?)```", section, re.S).group(1)


@pytest.mark.skipif(os.geteuid() != 0 or not os.path.exists(
    "/etc/apache2/mods-enabled/status.conf"), reason="needs root and a stock Debian Apache "
    "with mod_status enabled")
def test_documented_status_page_answers_in_a_stock_debian_apache(module_path):
    """Debian's enabled status.conf takes every URL under /server-status."""
    port = free_port()
    lines = documented_status_lines().replace(
        "/usr/share/vornel/python/vornel_status/status.wsgi",
        os.path.join(REPO, "python", "vornel_status", "status.wsgi"))
    root, conf_dir, env = private_instance(port, lines)
    with open(os.path.join(conf_dir, "mods-enabled", "vornel.load"), "w") as f:
        f.write("LoadModule vornel_module %s\n" % module_path)
    # The server the other tests run: under the sanitizer leg a wrapper that
    # preloads the runtime the module was built against.
    env.update((name, value) for name, value in os.environ.items()
               if name.startswith(("VORNEL_", "ASAN_", "UBSAN_")))
    process = subprocess.Popen([APACHE, "-d", conf_dir, "-DFOREGROUND"], env=env,
                               start_new_session=True, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        mount = re.search(r"^WSGIScriptAlias (\S+)", lines, re.M).group(1)
        answer = None
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and process.poll() is None:
            try:
                answer = http_get(port, mount + "/metrics")
                break
            except OSError:
                time.sleep(0.1)
        assert answer is not None and answer[0] == 200, (answer, process.poll())
        assert b"# TYPE vornel_server_requests_total counter" in answer[1], answer[1][:300]
        # mod_status keeps its own page.
        status, body = http_get(port, "/server-status")
        assert status == 200 and b"Apache Server Status" in body
    finally:
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGWINCH)
        process.wait(timeout=30)
        log = os.path.join(root, "log", "error.log")
        text = open(log).read() if os.path.exists(log) else ""
        shutil.rmtree(root, ignore_errors=True)
    assert not re.search(r"\[[\w:]+:(warn|error|crit|alert|emerg)\]", text), text


def test_a_package_build_leaves_only_ignored_files_in_the_tree(deb):
    assert left, "the build made nothing in the tree"
    # `git check-ignore` with the repository's own rules prints the ignored ones.
    ignored = run(["git", "-C", REPO, "check-ignore", "--no-index", "--stdin"],
                  input="\n".join(left) + "\n").stdout.split()
    assert [path for path in left if path not in ignored
            and not any(path.startswith(parent) for parent in ignored if parent.endswith("/"))
            ] == []


def test_the_package_has_a_man_page_with_every_commands_options(deb):
    extracted = tempfile.mkdtemp(prefix="vornel-deb-x-")
    try:
        run(["dpkg-deb", "-x", deb, extracted], check=True)
        page = run(["man", "-l", "-P", "cat", os.path.join(
            extracted, "usr/share/man/man1/vornel.1.gz")], env=dict(os.environ, MANWIDTH="100"))
    finally:
        shutil.rmtree(extracted)
    assert page.returncode == 0, page.stderr
    text = re.sub(r".\x08", "", page.stdout)
    assert "vornel - run Python WSGI applications in Apache with the vornel module" in text
    for heading, option in (("VORNEL SERVE", "--threads THREADS"),
                            ("VORNEL CONFIG", "--python-path DIR")):
        assert option in text.split(heading, 1)[1], text


@pytest.mark.skipif(not shutil.which("lintian"), reason="lintian is not installed "
                    "(scripts/install-deps installs it)")
def test_lintian_finds_no_error_or_warning(deb):
    checked = run(["lintian", "--fail-on", "error,warning", deb], timeout=600)
    assert checked.returncode == 0 and not re.search(r"^[EW]: ", checked.stdout, re.M), \
        checked.stdout + checked.stderr
