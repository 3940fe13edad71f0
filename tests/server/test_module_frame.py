"""Loading the module, its banner, and one embedded Python per child."""

import re
import subprocess

import pytest

from httpd import http_request

MPMS = ["event", "worker", "prefork"]
INIT = r"vornel \(pid=(\d+)\): Initializing Python\."
TERMINATING = r"vornel \(pid=(\d+)\): Terminating Python\."
SHUTDOWN = r"vornel \(pid=(\d+)\): Python has shutdown\."


def pids_of(entries):
    """Pid of each entry; the message's pid must be the logging process's."""
    pids = []
    for entry in entries:
        assert entry.module == "vornel"
        assert int(re.search(r"pid=(\d+)", entry.message).group(1)) == entry.pid
        pids.append(entry.pid)
    return pids


@pytest.mark.parametrize("mpm", MPMS)
def test_each_child_starts_python_and_finalises_it_when_stopped(apache, mpm):
    server = apache(mpm=mpm, processes=2)
    server.start()
    started = pids_of(server.wait_for(INIT, count=2, level="info"))
    children = server.child_pids()
    server.stop()

    assert sorted(started) == sorted(children)
    terminating = pids_of(server.entries(TERMINATING, level="info"))
    shutdown = pids_of(server.entries(SHUTDOWN, level="info"))
    assert sorted(terminating) == sorted(children)
    assert sorted(shutdown) == sorted(children)

    # Per child: start, terminate, shut down, in that order, once each.
    life_cycle = re.compile("|".join((INIT, TERMINATING, SHUTDOWN)))
    for pid in children:
        own = [e.message for e in server.read_log()
               if e.pid == pid and e.module == "vornel" and life_cycle.fullmatch(e.message)]
        assert own == ["vornel (pid=%d): Initializing Python." % pid,
                       "vornel (pid=%d): Terminating Python." % pid,
                       "vornel (pid=%d): Python has shutdown." % pid]


@pytest.mark.parametrize("setting, finalised", [("On", True), ("Off", False)])
def test_destroy_interpreter_decides_whether_python_is_finalised(apache, setting, finalised):
    server = apache("WSGIDestroyInterpreter %s" % setting, mpm="prefork", processes=2)
    server.start()
    server.wait_for(INIT, count=2)
    server.stop()
    expected = 2 if finalised else 0
    assert len(server.entries(TERMINATING)) == expected
    assert len(server.entries(SHUTDOWN)) == expected


def test_banner_names_the_module_and_the_python_it_was_built_for(apache, built_python,
                                                                built_version):
    server = apache("ServerTokens Full")
    server.start()
    banner = http_request(server.port, "/")[0].getheader("Server")
    python = "Python/%d.%d" % built_python
    assert banner.startswith("Apache/2.4.")
    assert banner.split().count("vornel/" + built_version) == 1
    assert banner.split().count(python) == 1
    assert banner.split()[-2:] == ["vornel/" + built_version, python]


def test_graceful_restart_replaces_the_childrens_pythons(apache, built_python, built_version):
    server = apache("ServerTokens Full", mpm="event", processes=1)
    # The event MPM may report a connection it drops while restarting.
    server.allow(r".*AH00468: error closing socket.*")
    server.start()
    first = pids_of(server.wait_for(INIT, count=1))
    server.graceful_restart()
    server.wait_for(SHUTDOWN, count=1)
    both = pids_of(server.wait_for(INIT, count=2))
    assert pids_of(server.entries(TERMINATING)) == first
    assert both[0] == first[0] and both[1] != first[0]

    # The banner is built anew for each reading of the configuration.
    banner = http_request(server.port, "/")[0].getheader("Server").split()
    assert banner.count("vornel/" + built_version) == 1
    assert banner.count("Python/%d.%d" % built_python) == 1


def test_refuses_to_start_beside_another_embedded_python(apache, pool_mark_module_path):
    server = apache(extra_modules=[("pool_mark", pool_mark_module_path)])
    assert server.start(expect_failure=True) != 0
    message = ("vornel (pid=%d): The mod_python module can not be used in conjunction "
               "with vornel 4.0+. Remove the mod_python module from the Apache configuration."
               % server.process.pid)
    refusals = server.entries(re.escape(message), level="crit")
    assert len(refusals) == 1
    assert refusals[0].module == "vornel"
    assert server.entries(INIT) == []
    server.allow(r".*The mod_python module can not be used.*")
    server.allow(r".*AH00016: Configuration Failed.*")


def test_library_exports_only_the_module_record_and_python_entry_point(module_path):
    symbols = subprocess.run(["nm", "-D", "--defined-only", module_path],
                             capture_output=True, text=True, check=True).stdout
    names = sorted(line.split()[-1] for line in symbols.splitlines() if line.strip())
    assert names == ["PyInit_vornel", "vornel_module"]


def test_python_entry_point_refuses_import_outside_the_server(module_path, tmp_path,
                                                              built_python):
    debug = "d" if re.search(r"\.cpython-\d+d-", module_path) else ""  # python3.Xd's module
    python = "/usr/bin/python%d.%d%s" % (built_python + (debug,))
    (tmp_path / module_path.rsplit("/", 1)[1]).symlink_to(module_path)
    result = subprocess.run([python, "-c", "import vornel"], cwd=tmp_path,
                            capture_output=True, text=True)
    assert result.returncode != 0
    assert "SystemError" in result.stderr or "ImportError" in result.stderr
