"""A real Apache with a private configuration, for testing the module.

Each server gets its own server root in a world-readable temporary directory
(children run as an unprivileged user when the tests run as root), listens on
127.0.0.1 on a free port and writes its error log in a fixed format that
`read_log` turns into entries.
"""

import dataclasses
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import textwrap
import time

APACHE = shutil.which("apache2", path="/usr/sbin:/usr/bin:/sbin:/bin") or "apache2"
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


class ApacheError(Exception):
    pass


class Apache:
    """One server: its configuration, process, error log and shutdown."""

    def __init__(self, module_path, directives="", mpm="event", processes=1, threads=5,
                 log_level="info", modules=(), extra_modules=(), pre_module="",
                 load_vornel=True):
        self.module_path = module_path
        self.mpm = mpm
        self.root = make_world_readable_dir("vornel-httpd-")
        self.run_dir = os.path.join(self.root, "run")
        self.log_dir = os.path.join(self.root, "logs")
        self.docroot = os.path.join(self.root, "htdocs")
        for d in (self.run_dir, self.log_dir, self.docroot):
            os.mkdir(d)
            os.chmod(d, 0o755)
        self.conf_path = os.path.join(self.root, "httpd.conf")
        self.error_log = os.path.join(self.log_dir, "error.log")
        self.stdout_path = os.path.join(self.log_dir, "stdout.log")
        self.port = free_port()
        self.process = None
        self.stopped = False
        self._log_offset = 0
        self.allowed = []           # regexes of warn-or-above entries a test expects
        self.write_config(directives, processes=processes, threads=threads,
                          log_level=log_level, modules=modules, extra_modules=extra_modules,
                          pre_module=pre_module, load_vornel=load_vornel)

    # -- configuration -------------------------------------------------------

    def write_config(self, directives="", processes=1, threads=5, log_level="info",
                     modules=(), extra_modules=(), pre_module="", load_vornel=True):
        lines = [
            "ServerRoot %s" % self.root,
            "ServerName 127.0.0.1",
            "Listen 127.0.0.1:%d" % self.port,
            "PidFile %s/httpd.pid" % self.run_dir,
            "DefaultRuntimeDir %s" % self.run_dir,
            "ScoreBoardFile %s/scoreboard" % self.run_dir,
            "Mutex file:%s default" % self.run_dir,
            "ErrorLog %s" % self.error_log,
            'ErrorLogFormat "%s"' % LOG_FORMAT,
            "LogLevel %s" % log_level,
            "DocumentRoot %s" % self.docroot,
            "LoadModule mpm_%s_module %s/mod_mpm_%s.so" % (self.mpm, MODULE_DIR, self.mpm),
        ]
        for name in ("authz_core",) + tuple(modules):
            lines.append("LoadModule %s_module %s/mod_%s.so" % (name, MODULE_DIR, name))
        for name, path in extra_modules:
            lines.append("LoadModule %s_module %s" % (name, path))
        user = run_user()
        if user:
            lines += ["User %s" % user[0], "Group %s" % user[1]]
        settings = MPM_SETTINGS[self.mpm].format(
            processes=processes, threads=threads, spare_max=threads * processes + threads,
            workers=threads * processes, prefork_limit=processes + 4)
        lines += settings.strip().splitlines()
        if pre_module:
            lines += pre_module.strip("\n").splitlines()
        if load_vornel:
            lines.append("LoadModule vornel_module %s" % self.module_path)
        lines += directives.strip("\n").splitlines()
        with open(self.conf_path, "w") as f:
            f.write("\n".join(lines) + "\n")
        os.chmod(self.conf_path, 0o644)

    def script(self, name, source):
        """Writes a Python script where the children can read it; returns its path."""
        scripts = os.path.join(self.root, "scripts")
        if not os.path.isdir(scripts):
            os.mkdir(scripts)
            os.chmod(scripts, 0o755)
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

    def start(self, timeout=30, expect_failure=False):
        """Starts the server in the foreground, in a session of its own (prefork
        signals its whole process group), and waits until a child answers."""
        self.stdout = open(self.stdout_path, "ab")
        # The embedded Python reads PYTHON* variables like any other; the tester's
        # own (PYTHONDONTWRITEBYTECODE, say) must not reach the children.
        environment = {k: v for k, v in os.environ.items() if not k.startswith("PYTHON")}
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

    def stop(self, timeout=60):
        """Stops the server and waits until every child has exited, so their
        shutdown messages are in the log."""
        if self.process is None or self.stopped:
            return
        pgid = self.process.pid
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
        pids = []
        for name in os.listdir("/proc"):
            if not name.isdigit() or int(name) == pgid:
                continue
            try:
                with open("/proc/%s/stat" % name) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[2]) == pgid and fields[0] != "Z":
                pids.append(int(name))
        return sorted(pids)

    # -- error log -----------------------------------------------------------

    def log_text(self):
        try:
            with open(self.error_log, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def read_log(self):
        return parse_log(self.log_text())

    def entries(self, message=None, level=None, module=None, text=None):
        """Entries whose message matches the regex `message` fully, or is
        exactly `text`."""
        pattern = re.compile(message) if message else None
        return [e for e in self.read_log()
                if (pattern is None or pattern.fullmatch(e.message))
                and (text is None or e.message == text)
                and (level is None or e.level == level)
                and (module is None or e.module == module)]

    def count(self, message, level=None):
        return len(self.entries(message=".*" + message + ".*", level=level))

    def wait_for(self, message, count=1, level=None, timeout=30):
        """Waits until `count` entries match the regex `message` fully."""
        deadline = time.monotonic() + timeout
        while True:
            found = self.entries(message=message, level=level)
            if len(found) >= count:
                return found
            if time.monotonic() > deadline:
                raise AssertionError("%d of %d entries matching %r after %ss:\n%s" % (
                    len(found), count, message, timeout, self.log_text()))
            time.sleep(0.05)

    def allow(self, message):
        """Marks warn-or-above entries matching the regex `message` as expected."""
        self.allowed.append(re.compile(message))

    def problems(self):
        """Entries at warn or above that no test allowed, and signs of a crash."""
        found = []
        for entry in self.read_log():
            if CRASH_SIGNS.search(entry.raw):
                found.append(entry.raw)
            elif entry.level is None:
                if not any(p.search(entry.raw) for p in self.allowed):
                    found.append(entry.raw)
            elif entry.at_least("warn") and not any(p.search(entry.message)
                                                    for p in self.allowed):
                found.append(entry.raw)
        return found

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)


def _group_alive(pgid):
    try:
        os.killpg(pgid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    # Zombies still count for killpg; look for a live member.
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[2]) == pgid and fields[0] != "Z":
            return True
    return False
