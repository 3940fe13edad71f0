"""A real Apache with a private configuration, for testing the module.

Each server gets its own server root in a world-readable temporary directory
(children run as an unprivileged user when the tests run as root), listens on
127.0.0.1 on a free port and writes its error log in a fixed format that
`read_log` turns into entries.
"""

import contextlib
import dataclasses
import http.client
import io
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import textwrap
import time

import pytest

# VORNEL_APACHE names another server binary or a wrapper around it (the CI's
# sanitizer and debug-Python legs: see scripts/apache2-wrapped).
APACHE = os.environ.get("VORNEL_APACHE") \
    or shutil.which("apache2", path="/usr/sbin:/usr/bin:/sbin:/bin") or "apache2"
# A sanitizer runtime preloaded into the server (the ASan leg) keeps freed
# memory in quarantine: the children's resident size then tells nothing of
# the module's own.
MEMORY_CHECKED = bool(os.environ.get("VORNEL_PRELOAD"))


def apache_version():
    """[major, minor, patch level] of the installed server, as `apache2 -v` tells it."""
    output = subprocess.run([APACHE, "-v"], capture_output=True, text=True, check=True).stdout
    return [int(part) for part in re.search(r"Apache/(\d+)\.(\d+)\.(\d+)", output).groups()]


MODULE_DIR = subprocess.run(["apxs", "-q", "LIBEXECDIR"], capture_output=True,
                            text=True, check=True).stdout.strip()

LEVELS = ["emerg", "alert", "crit", "error", "warn", "notice", "info", "debug"] + [
    "trace%d" % n for n in range(1, 9)]

LOG_FORMAT = "[%{cu}t] [%m:%l] [pid %P] [tid %T] %M"
LOG_LINE = re.compile(
    r"^\[(?P<time>[^\]]*)\] \[(?P<module>[^:\]]*):(?P<level>\w+)\] "
    # Non-threaded servers leave the tid empty, and the server then drops the
    # rest of that field.
    r"\[pid (?P<pid>\d+)\] \[tid (?:(?P<tid>\d+)\] )?(?P<message>.*)$")

# Signs of a crash in any process of the server.
CRASH_SIGNS = re.compile(r"exit signal|Segmentation fault|Fatal Python error|"
                         r"core dumped|Aborted|terminate called")

THREADED_MPM_SETTINGS = """
StartServers {processes}
ServerLimit {processes}
ThreadsPerChild {threads}
ThreadLimit {threads}
MinSpareThreads 1
MaxSpareThreads {spare_max}
MaxRequestWorkers {workers}
"""

MPM_SETTINGS = {
    "event": THREADED_MPM_SETTINGS,
    "worker": THREADED_MPM_SETTINGS,
    "prefork": """
StartServers {processes}
MinSpareServers 1
MaxSpareServers {processes}
ServerLimit {prefork_limit}
MaxRequestWorkers {prefork_limit}
""",
}


@dataclasses.dataclass
class LogEntry:
    level: str        # None for a line the server did not format (raw stderr)
    module: str
    pid: int
    tid: int
    message: str
    raw: str

    def at_least(self, level):
        return self.level is not None and LEVELS.index(self.level) <= LEVELS.index(level)


def parse_log(text):
    entries = []
    for line in text.splitlines():
        if not line.strip():
            continue
        m = LOG_LINE.match(line)
        if m:
            entries.append(LogEntry(m["level"], m["module"], int(m["pid"]), int(m["tid"] or 0),
                                    m["message"], line))
        else:
            entries.append(LogEntry(None, "", 0, 0, line, line))
    return entries


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_world_readable_dir(prefix):
    path = tempfile.mkdtemp(prefix=prefix)
    os.chmod(path, 0o755)
    return path


@contextlib.contextmanager
def world_readable_dir(prefix):
    """A temporary directory the children can read, removed after the block."""
    path = make_world_readable_dir(prefix)
    try:
        yield path
    finally:
        shutil.rmtree(path, ignore_errors=True)


def make_readable_dir(path):
    """Makes the directory `path`, which the children may list and enter."""
    os.mkdir(path)
    os.chmod(path, 0o755)


def run_user():
    """User and group for the children when the tests run as root."""
    if os.geteuid() != 0:
        return None
    import grp
    import pwd
    for user in ("www-data", "nobody"):
        try:
            entry = pwd.getpwnam(user)
        except KeyError:
            continue
        return user, grp.getgrgid(entry.pw_gid).gr_name
    return None


def eventually(condition, timeout=15, interval=0.02, message=None):
    """The first true value `condition()` returns, asked until `timeout`
    seconds have passed; then fails with `message` (a text, or a function
    giving one)."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            text = message() if callable(message) else message
            raise AssertionError("not so after %ss%s" % (timeout, ": " + text if text else ""))
        time.sleep(interval)


class ErrorLog:
    """A server's error log, read from where the running test began.

    The harness begins a test window before each test (for a server made in
    the test, at its first byte) and, after the test, fails it on any entry
    of that window at warn or above that the test did not allow, and on any
    sign of a crash. Allowances last for the window they were made in.
    What a test reads starts at the window's beginning (`since="test"`), at
    the position `mark()` last set ("recent", `since="mark"`), or at the
    server's first line (`since="start"`, for what a shared server did once
    in its life)."""

    def __init__(self, path):
        self.path = path
        self.test_start = 0
        self.recent_start = 0
        self.allowed = []           # regexes a whole message of an expected entry matches
        self.windows = []           # (start, end) of the windows of finished tests

    def _read(self, start):
        """Whole lines from byte `start` on, and the position after them."""
        try:
            with open(self.path, "rb") as f:
                f.seek(start)
                data = f.read()
        except FileNotFoundError:
            return "", start
        data = data[:data.rfind(b"\n") + 1]
        return data.decode(errors="replace"), start + len(data)

    def text(self, since="test"):
        return self._read({"test": self.test_start, "mark": self.recent_start,
                           "start": 0}[since])[0]

    def read(self, since="test"):
        return parse_log(self.text(since))

    def begin_test(self):
        self.test_start = self.recent_start = self._read(0)[1]
        self.allowed = []

    def end_test(self):
        """Problems of the window of the test that ends; closes the window."""
        problems = self.problems()
        self.windows.append((self.test_start, self._read(0)[1]))
        self.allowed = []
        return problems

    def mark(self):
        """Moves the "recent" position to the end of the log."""
        self.recent_start = self._read(0)[1]

    def entries(self, message=None, level=None, module=None, text=None, since="test"):
        """Entries whose message matches the regex `message` fully, or is
        exactly `text`, logged since the test began (or see `since`)."""
        pattern = re.compile(message) if message else None
        return [e for e in self.read(since)
                if (pattern is None or pattern.fullmatch(e.message))
                and (text is None or e.message == text)
                and (level is None or e.level == level)
                and (module is None or e.module == module)]

    def wait_for(self, message=None, text=None, count=1, level=None, timeout=30, since="test"):
        """Waits until `count` entries match (as `entries` takes them); returns them."""
        found = []

        def enough():
            found[:] = self.entries(message, level=level, text=text, since=since)
            return len(found) >= count

        eventually(enough, timeout, interval=0.05, message=lambda: "%d of %d entries %r:\n%s" % (
            len(found), count, message or text, self.text()))
        return found

    def allow(self, message):
        """Marks the entries at warn or above whose whole message matches the
        regex `message` as expected, for the running test."""
        self.allowed.append(re.compile(message))

    def allow_texts(self, texts):
        """Marks the entries at warn or above whose message is one of `texts`
        as expected, for the running test."""
        for text in texts:
            self.allow(re.escape(text))

    def allow_traceback(self, last=None, file=None, source=r"\S"):
        """Marks the lines of a Python traceback as expected: its header, frames
        in `file` (in any file when None), source lines beginning with what
        the regex `source` matches, marker lines, and the exact last line
        `last`."""
        self.allow(r"Traceback \(most recent call last\):")
        self.allow(r'  File "%s", line \d+.*' % (re.escape(file) if file else ".*"))
        self.allow(r"    (?:%s).*" % source)
        self.allow(r"\s*[\^~]+")
        if last is not None:
            self.allow_texts([last])

    def _allowed(self, entry):
        return any(p.fullmatch(entry.message) for p in self.allowed)

    def problems(self):
        """Entries of the window at warn or above (or not in the server's
        format) that the test did not allow, and every sign of a crash."""
        return [e.raw for e in self.read()
                if CRASH_SIGNS.search(e.raw)
                or ((e.level is None or e.at_least("warn")) and not self._allowed(e))]

    def outside_windows(self):
        """Problems outside the windows of the tests (start-up, shutdown and
        between tests), where nothing is allowed; crash signs anywhere."""
        with open(self.path, "rb") as f:
            data = f.read()
        found = [e.raw for e in parse_log(data.decode(errors="replace"))
                 if CRASH_SIGNS.search(e.raw)]
        kept, position = [], 0
        for start, end in sorted(self.windows):
            kept.append(data[position:start])
            position = max(position, end)
        kept.append(data[position:])
        found += [e.raw for e in parse_log(b"".join(kept).decode(errors="replace"))
                  if e.level is None or e.at_least("warn")]
        return found


def established_connections(port, pids):
    """{pid: established TCP connections on local `port` that it holds}."""
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    # State 01: established.
                    if fields[3] == "01" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                        inodes.add("socket:[%s]" % fields[9])
        except OSError:
            continue
    found = {}
    for pid in pids:
        try:
            names = os.listdir("/proc/%d/fd" % pid)
        except OSError:
            continue
        held = 0
        for name in names:
            try:
                held += os.readlink("/proc/%d/fd/%s" % (pid, name)) in inodes
            except OSError:
                pass
        found[pid] = held
    return found


def make_certificate(directory):
    """A self-signed certificate for 127.0.0.1 and its key, in `directory`:
    (cert path, key path)."""
    cert = os.path.join(directory, "cert.pem")
    key = os.path.join(directory, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec",
                    "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1",
                    "-addext", "basicConstraints=critical,CA:FALSE"],
                   check=True, capture_output=True)
    return cert, key


def tls_virtual_host(server, port, cert, key):
    """Configuration of a TLS port offering HTTP/2 and HTTP/1.1 on
    127.0.0.1, with the certificate `cert` and its `key` (mod_ssl,
    mod_socache_shmcb and mod_http2 loaded)."""
    return """
Listen 127.0.0.1:{port} https
SSLSessionCache shmcb:{run}/ssl_cache(512000)
<VirtualHost 127.0.0.1:{port}>
  ServerName 127.0.0.1
  SSLEngine on
  SSLCertificateFile {cert}
  SSLCertificateKeyFile {key}
  Protocols h2 http/1.1
</VirtualHost>
""".format(port=port, run=server.run_dir, cert=cert, key=key)


class ApacheError(Exception):
    pass


class Apache:
    """One server: its configuration, process, error log and shutdown."""

    def __init__(self, module_path, directives="", mpm="event", processes=1, threads=5,
                 log_level="info", modules=(), extra_modules=(), pre_module="",
                 load_vornel=True, shared=False):
        self.module_path = module_path
        self.shared = shared        # tests share it: each has its own log window
        self.mpm = mpm
        self.root = make_world_readable_dir("vornel-httpd-")
        self.run_dir = os.path.join(self.root, "run")
        self.log_dir = os.path.join(self.root, "logs")
        self.docroot = os.path.join(self.root, "htdocs")
        for d in (self.run_dir, self.log_dir, self.docroot):
            make_readable_dir(d)
        self.conf_path = os.path.join(self.root, "httpd.conf")
        self.error_log = os.path.join(self.log_dir, "error.log")
        self.stdout_path = os.path.join(self.log_dir, "stdout.log")
        self.port = free_port()
        self.process = None
        self.stopped = False
        self.log = ErrorLog(self.error_log)
        self.record_start = {}      # file name: size of the record files when the test began
        self.options = dict(processes=processes, threads=threads, log_level=log_level,
                            modules=modules, extra_modules=extra_modules,
                            pre_module=pre_module, load_vornel=load_vornel)
        self.write_config(directives)

    # -- configuration -------------------------------------------------------

    def write_config(self, directives=""):
        """Writes the configuration: the options the server was made with, then
        `directives` (for directives that name files made after the server,
        such as its scripts)."""
        o = self.options
        lines = [
            "ServerRoot %s" % self.root,
            "ServerName 127.0.0.1",
            "Listen 127.0.0.1:%d" % self.port,
            "PidFile %s/httpd.pid" % self.run_dir,
            "DefaultRuntimeDir %s" % self.run_dir,
            "ScoreBoardFile %s/scoreboard" % self.run_dir,
            "GracefulShutdownTimeout 5",
            "Mutex file:%s default" % self.run_dir,
            "ErrorLog %s" % self.error_log,
            'ErrorLogFormat "%s"' % LOG_FORMAT,
            "LogLevel %s" % o["log_level"],
            "DocumentRoot %s" % self.docroot,
            "LoadModule mpm_%s_module %s/mod_mpm_%s.so" % (self.mpm, MODULE_DIR, self.mpm),
        ]
        for name in ("authz_core",) + tuple(o["modules"]):
            lines.append("LoadModule %s_module %s/mod_%s.so" % (name, MODULE_DIR, name))
        for name, path in o["extra_modules"]:
            lines.append("LoadModule %s_module %s" % (name, path))
        user = run_user()
        if user:
            lines += ["User %s" % user[0], "Group %s" % user[1]]
        processes, threads = o["processes"], o["threads"]
        settings = MPM_SETTINGS[self.mpm].format(
            processes=processes, threads=threads, spare_max=threads * processes + threads,
            workers=threads * processes, prefork_limit=processes + 4)
        lines += settings.strip().splitlines()
        if o["pre_module"]:
            lines += o["pre_module"].strip("\n").splitlines()
        if o["load_vornel"]:
            lines.append("LoadModule vornel_module %s" % self.module_path)
        lines += directives.strip("\n").splitlines()
        with open(self.conf_path, "w") as f:
            f.write("\n".join(lines) + "\n")
        os.chmod(self.conf_path, 0o644)

    @property
    def recorder(self):
        """Source of record(name, value) for this server's scripts (see RECORDER)."""
        return RECORDER % self.output_dir

    def script(self, name, source):
        """Writes a Python script where the children can read it; returns its path."""
        scripts = os.path.join(self.root, "scripts")
        if not os.path.isdir(scripts):
            make_readable_dir(scripts)
        path = os.path.join(scripts, name)
        with open(path, "w") as f:
            f.write(textwrap.dedent(source))
        os.chmod(path, 0o644)
        return path

    @property
    def output_dir(self):
        """A directory the children may write into (they run as www-data under root)."""
        path = os.path.join(self.root, "output")
        if not os.path.isdir(path):
            os.mkdir(path)
            os.chmod(path, 0o777)
        return path

    def line_of(self, text):
        """Line number (from 1) of the first configuration line containing text."""
        with open(self.conf_path) as f:
            for number, line in enumerate(f, 1):
                if text in line:
                    return number
        raise AssertionError("%r not in the configuration" % text)

    def check_config(self):
        """Runs `apache2 -t`; returns (exit status, output)."""
        result = subprocess.run([APACHE, "-t", "-d", self.root, "-f", self.conf_path],
                                capture_output=True, text=True, timeout=60)
        return result.returncode, result.stdout + result.stderr

    def config_error(self):
        """(line, message) of the syntax error `apache2 -t` reports."""
        status, output = self.check_config()
        if status == 0:
            raise AssertionError("configuration accepted:\n" + output)
        m = re.search(r"Syntax error on line (\d+) of [^:]+:\n(.*)", output)
        if not m:
            raise AssertionError("no syntax error in:\n" + output)
        return int(m.group(1)), m.group(2)

    # -- process -------------------------------------------------------------

    def start(self, timeout=30, expect_failure=False, environment=None):
        """Starts the server in the foreground, in a session of its own (prefork
        signals its whole process group), and waits until a child answers."""
        self.stdout = open(self.stdout_path, "ab")
        # The embedded Python reads PYTHON* variables like any other; the tester's
        # own (PYTHONDONTWRITEBYTECODE, say) must not reach the children.
        plain = {k: v for k, v in os.environ.items() if not k.startswith("PYTHON")}
        environment = dict(plain, **(environment or {}))
        self.process = subprocess.Popen(
            [APACHE, "-d", self.root, "-f", self.conf_path, "-DFOREGROUND"],
            stdin=subprocess.DEVNULL, stdout=self.stdout, stderr=subprocess.STDOUT,
            start_new_session=True, env=environment)
        self.stopped = False
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                if expect_failure:
                    self.stopped = True
                    return self.process.returncode
                raise ApacheError("apache2 exited with %s:\n%s\n%s" % (
                    self.process.returncode, self.startup_output(), self.log_text()))
            if not expect_failure and self._answers():
                if self.shared:
                    # Start-up is checked with shutdown, once the tests are done.
                    self.begin_test()
                return None
            time.sleep(0.05)
        if expect_failure:
            self.stop()
            raise ApacheError("apache2 did not fail to start")
        self.stop()
        raise ApacheError("apache2 did not answer in %ss:\n%s" % (timeout, self.log_text()))

    def _answers(self):
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=1) as s:
                s.sendall(b"GET /-/ready HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n")
                return s.recv(12).startswith(b"HTTP/")
        except OSError:
            return False

    def startup_output(self):
        with open(self.stdout_path, errors="replace") as f:
            return f.read()

    def stop(self, timeout=60, graceful=True):
        """Stops the server and waits until every child has exited, so their
        shutdown messages are in the log. A graceful stop lets connections in
        progress finish (within GracefulShutdownTimeout).

        Graceful is the default on purpose: Debian 13's Apache 2.4.71 event
        MPM now and then segfaults a child when it is stopped at once
        (SIGTERM) right after start, with or without this module loaded
        (16 in 300 start-stop cycles without it). A graceful stop does not
        hit that fault, so a crash sign in the log stays the module's."""
        if self.process is None or self.stopped:
            return
        pgid = self.process.pid
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGWINCH if graceful else signal.SIGTERM)
        if graceful:
            # The parent notices its children have gone only on its next
            # one-second tick; once they have, an immediate stop is harmless.
            deadline = time.monotonic() + timeout
            while self.process.poll() is None and self.child_pids():
                if time.monotonic() > deadline:
                    break
                time.sleep(0.02)
            if self.process.poll() is None:
                self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(pgid, signal.SIGKILL)
            self.process.wait()
            raise ApacheError("apache2 did not stop in %ss" % timeout)
        finally:
            self.stopped = True
            self.stdout.close()
        deadline = time.monotonic() + timeout
        while _group_alive(pgid):
            if time.monotonic() > deadline:
                os.killpg(pgid, signal.SIGKILL)
                raise ApacheError("children of apache2 still running after %ss" % timeout)
            time.sleep(0.05)

    def graceful_restart(self, timeout=30):
        """Graceful restart; returns once the new generation is serving."""
        before = self.count(r"resuming normal operations")
        self.process.send_signal(signal.SIGUSR1)
        self.wait_for(r".*resuming normal operations", count=before + 1, timeout=timeout)

    def child_pids(self):
        """Processes of the server other than the parent."""
        pgid = self.process.pid
        return sorted(pid for pid in _live_members(pgid) if pid != pgid)

    def begin_test(self):
        """Begins the window of a test on a shared server: what it reads of the
        log (see ErrorLog) and of the records (see `records`) starts here."""
        self.log.begin_test()
        output = os.path.join(self.root, "output")
        self.record_start = {name: os.path.getsize(os.path.join(output, name))
                             for name in (os.listdir(output) if os.path.isdir(output) else ())
                             if name.endswith(".jsonl")}

    # -- error log (see ErrorLog) -------------------------------------------

    def log_text(self):
        """The log since the running test began."""
        return self.log.text()

    def read_log(self, since="test"):
        return self.log.read(since)

    def entries(self, message=None, level=None, module=None, text=None, since="test"):
        return self.log.entries(message, level=level, module=module, text=text, since=since)

    def count(self, message, level=None):
        return len(self.entries(message=".*" + message + ".*", level=level))

    def wait_for(self, message=None, text=None, count=1, level=None, timeout=30, since="test"):
        return self.log.wait_for(message, text=text, count=count, level=level, timeout=timeout,
                                 since=since)

    def allow(self, message):
        self.log.allow(message)

    def allow_texts(self, texts):
        self.log.allow_texts(texts)

    def allow_traceback(self, last=None, file=None, source=r"\S"):
        self.log.allow_traceback(last, file=file, source=source)

    def problems(self):
        return self.log.problems()

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)


@contextlib.contextmanager
def running(server):
    """`server` started for the block and stopped after it. A block that ends
    well also asserts that the log has nothing unexpected; the server's files
    are removed either way."""
    try:
        server.start()
        yield server
        server.stop()
        assert server.problems() == []
    finally:
        server.stop()
        server.cleanup()


def _group_alive(pgid):
    try:
        os.killpg(pgid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    # Zombies still count for killpg; look for a live member.
    return bool(_live_members(pgid))


def _live_members(pgid):
    """Pids of the processes of group `pgid` that are not zombies."""
    pids = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[2]) == pgid and fields[0] != "Z":
            pids.append(int(name))
    return pids


# -- servers shared by the tests of a file --------------------------------------

def shared_server_fixtures(configure):
    """The fixtures `servers` and `served` of a test file; `configure(make, mpm)`
    returns a server made with `make` (the `shared_apache` factory), which is
    started on first use.

    `served` gives the server of the processing model the test is
    parametrized with (see ON_EVENT_AND_PREFORK), event by default."""

    @pytest.fixture(scope="module")
    def servers(shared_apache):
        made = {}

        def get(mpm):
            if mpm not in made:
                made[mpm] = configure(shared_apache, mpm)
                made[mpm].start()
            return made[mpm]

        return get

    @pytest.fixture
    def served(servers, request):
        return servers(getattr(request, "param", "event"))

    return servers, served


ON_EVENT_AND_PREFORK = pytest.mark.parametrize("served", ["event", "prefork"], indirect=True)


# -- children and what they wrote ---------------------------------------------

def attached_children(server, count):
    """Pids of the children, once each has attached its main interpreter."""
    entries = server.wait_for(r"vornel \(pid=\d+\): Attach interpreter ''\.", count=count)
    pids = sorted(e.pid for e in entries)
    assert len(set(pids)) == count
    return pids


def the_child(server):
    """Pid of the one child, once it has attached its main interpreter."""
    return attached_children(server, 1)[0]


def resident_kib(pid):
    """The resident size of a process, in KiB."""
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"^VmRSS:\s+(\d+) kB$", f.read(), re.M).group(1))


def own_messages(server, pid, pattern=r".*"):
    """(level, message) of the vornel entries of one process matching `pattern`;
    the pid in the message must be the logging process's."""
    found = []
    for entry in server.read_log():
        if entry.pid != pid or entry.module != "vornel" or not re.fullmatch(pattern,
                                                                             entry.message):
            continue
        m = re.match(r"vornel \(pid=(\d+)[,)]", entry.message)
        if m:
            assert int(m.group(1)) == pid, entry.raw
        found.append((entry.level, entry.message))
    return found


# Source of record(name, value), by which an application tells a test what it
# saw: it appends [application group, value] as one JSON line, in one write,
# to the file <name>.<pid>.jsonl of the output directory (see `records`).
RECORDER = """
import json as _recorder_json, os as _recorder_os, vornel as _recorder_vornel

def record(name, value):
    line = _recorder_json.dumps([_recorder_vornel.application_group, value]) + "\\n"
    path = _recorder_os.path.join(%r, "%%s.%%d.jsonl" %% (name, _recorder_os.getpid()))
    fd = _recorder_os.open(path, _recorder_os.O_WRONLY | _recorder_os.O_APPEND
                           | _recorder_os.O_CREAT, 0o644)
    try:
        _recorder_os.write(fd, line.encode())
    finally:
        _recorder_os.close(fd)
"""


@dataclasses.dataclass
class Record:
    pid: int
    group: str        # "" for the main interpreter
    value: object


def records(server, name):
    """What the children recorded under `name` since the test began: the
    records of each process in the order it wrote them, the processes by pid."""
    found = []
    pattern = re.compile(re.escape(name) + r"\.(\d+)\.jsonl")
    for file_name in sorted(os.listdir(server.output_dir),
                            key=lambda n: (len(n), n)):
        m = pattern.fullmatch(file_name)
        if not m:
            continue
        with open(os.path.join(server.output_dir, file_name)) as f:
            f.seek(server.record_start.get(file_name, 0))
            for line in f:
                if line.endswith("\n"):  # a line being written is whole on the next look
                    group, value = json.loads(line)
                    found.append(Record(int(m.group(1)), group, value))
    return found


def interpreter_records(server, name):
    """{(pid, application group): [values recorded under `name`, in order]}."""
    found = {}
    for r in records(server, name):
        found.setdefault((r.pid, r.group), []).append(r.value)
    return found


def wait_for_records(server, name, count=1, timeout=15):
    """The records under `name` once there are at least `count` of them."""
    found = []

    def enough():
        found[:] = records(server, name)
        return len(found) >= count

    eventually(enough, timeout, message=lambda: "%d of %d records %r:\n%s" % (
        len(found), count, name, server.log_text()[-5000:]))
    return found


def recorded(server, name, timeout=15):
    """The value of the one record under `name`, once it is there."""
    found = wait_for_records(server, name, timeout=timeout)
    assert len(found) == 1, found
    return found[0].value


EXCEPTION = "vornel (pid=%d): Exception occurred processing WSGI script '%s'."


def exception_report(server, script, last, summary=EXCEPTION):
    """Messages of the one exception report of the test: the summary naming
    `script`, then the printed exception up to its line `last`, all at error
    from one thread. They are allowed for the test."""
    first = server.wait_for(re.escape(summary).replace("%d", r"\d+").replace("%s", ".*"))
    assert len(first) == 1, [e.raw for e in first]
    head = first[0]
    assert head.message == summary % (head.pid, script)
    server.wait_for(text=last)
    own = [e for e in server.read_log() if (e.pid, e.tid) == (head.pid, head.tid)]
    start = own.index(head)
    end = start + [e.message for e in own[start:]].index(last)
    lines = own[start:end + 1]
    assert {(e.level, e.module) for e in lines} == {("error", "vornel")}
    assert len(lines) == 2 or lines[1].message == "Traceback (most recent call last):"
    server.allow_texts(e.message for e in lines)
    return [e.message for e in lines]


def line_number(path, text, after=None):
    """Number of the first line of the file that is `text` once stripped, or
    of the first such line after the line `after`."""
    seen = after is None
    with open(path) as f:
        for number, line in enumerate(f, 1):
            if seen and line.strip() == text:
                return number
            seen = seen or line.strip() == after
    raise AssertionError("%r not in %s" % (text, path))


# -- import scripts -----------------------------------------------------------

# Source of outcome(call), which gives ["returned", the value call() returned],
# or [type name, message] of the exception it raised.
CALL_OUTCOME = """
def outcome(call):
    try:
        return ["returned", call()]
    except Exception as error:
        return [type(error).__name__, str(error)]
"""


def with_import_scripts(apache, scripts, directives="", prelude="", **options):
    """A server whose children run `scripts`, (name, group, source) triples, at
    start-up in that order; a name given again reuses the script first written
    under it. A script defines OUTPUT (a directory the children may write
    into) and record(name, value) (see RECORDER), then holds `prelude` and
    its source. Returns the server and the
    path of each script by name."""
    server = apache(**options)
    paths = {}
    lines = [directives]
    for name, group, source in scripts:
        if name not in paths:
            paths[name] = server.script(name, "OUTPUT = %r\n" % server.output_dir
                                        + server.recorder + prelude + textwrap.dedent(source))
        lines.append("WSGIImportScript %s application-group=%s" % (paths[name], group))
    server.write_config("\n".join(lines))
    return server, paths


def start_and_stop(server, children=1):
    """Starts the server, notes its children once each started Python, stops
    it; returns the children."""
    server.start()
    server.wait_for(r"vornel \(pid=\d+\): Initializing Python\.", count=children)
    pids = server.child_pids()
    assert len(pids) == children
    server.stop()
    return pids


# -- an application telling what it was given ---------------------------------

ENVIRON_REPORTER = '''\
import json
import os
import vornel


def report(environ, start_response, entry):
    values = {key: value for key, value in environ.items()
              if value is None or isinstance(value, (str, int))}
    values["entry"] = entry
    values["interpreter"] = vornel.application_group
    extend(environ, values)
    start_response("200 OK", [("Content-Type", "application/json")])
    return [json.dumps(values).encode()]
'''


def environ_reporter(entry_points, extend="def extend(environ, values):\n    pass\n"):
    """Source of a script whose functions `entry_points` answer with the str,
    int and None values of the environ as JSON, and with "entry" (the function
    called) and "interpreter" (the application group it runs in). `extend` is
    the source of extend(environ, values), which may add values."""
    source = ENVIRON_REPORTER + "\n\n" + extend.strip("\n") + "\n"
    for name in entry_points:
        source += "\n\ndef %s(environ, start_response):\n" \
                  "    return report(environ, start_response, %r)\n" % (name, name)
    return source


# -- clients ------------------------------------------------------------------

def http_request(port, path, method="GET", body=None, headers=None, timeout=10, **options):
    """(response, body) of one request on a connection of its own."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request(method, path, body=body, headers=headers or {}, **options)
        response = conn.getresponse()
        return response, response.read()
    finally:
        conn.close()


def http_get(port, path="/", headers=None, timeout=10):
    """(status, body) of one GET on a connection of its own."""
    response, body = http_request(port, path, headers=headers, timeout=timeout)
    return response.status, body


def send_raw(port, data, timeout=10):
    """Sends the bytes `data`; returns (response, body) of the answer."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        response = http.client.HTTPResponse(s)
        response.begin()
        return response, response.read()


def exchange_until_close(port, data, shut=False, timeout=20):
    """Sends the bytes `data` and returns all the server sent until it closed
    the connection. `shut` ends the sending side right after the data."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        if shut:
            s.shutdown(socket.SHUT_WR)
        received = b""
        while True:
            block = s.recv(65536)
            if not block:
                return received
            received += block


def raw_exchange(port, path, extra=b"", method="GET", body=b""):
    """Response bytes of an HTTP/1.1 request (`extra` holds further header
    lines) on a connection the server closes after it: by then the request
    has finished and everything it logged is in the log."""
    return exchange_until_close(port, b"%s %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                                      b"Connection: close\r\n%s\r\n%s"
                                % (method.encode(), path.encode(), port, extra, body))


class _Received:
    """Bytes a connection delivered, for http.client to parse."""

    def __init__(self, data):
        self.data = data

    def makefile(self, mode):
        return io.BytesIO(self.data)


def parse_response(data, method="GET"):
    """(response, body) of the response bytes `data`."""
    response = http.client.HTTPResponse(_Received(data), method=method)
    response.begin()
    return response, response.read()


def final_responses(data, first_method="GET"):
    """(status, headers, body) of each final response in the bytes `data` one
    connection delivered, interim 100s left out; fails the test on bytes that
    are not a whole response. `first_method` is the first request's method."""
    class Stream(io.BytesIO):
        def close(self):
            pass  # a response read to its end closes what it reads from

    stream = Stream(data)

    class Connection:
        def makefile(self, mode):
            return stream

    interim = b"HTTP/1.1 100 Continue\r\n\r\n"
    found = []
    while stream.tell() < len(data):
        if data.startswith(interim, stream.tell()):
            stream.seek(len(interim), io.SEEK_CUR)
            continue
        response = http.client.HTTPResponse(Connection(), method="GET" if found else first_method)
        try:
            response.begin()
            body = response.read()
        except (http.client.HTTPException, ValueError) as error:
            pytest.fail("stray bytes after %d responses (%s): %r"
                        % (len(found), error, data[stream.tell():][:300]))
        found.append((response.status, response.headers, body))
    return found


def dechunk(body):
    """(data, ended with the terminating zero-length chunk) of a chunked body."""
    data = b""
    while body:
        size_line, _, rest = body.partition(b"\r\n")
        size = int(size_line.split(b";")[0], 16)
        if size == 0:
            return data, rest == b"\r\n"
        data += rest[:size]
        body = rest[size + 2:]
    return data, False
