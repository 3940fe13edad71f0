import glob
import os

import pytest

from httpd import Apache

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD_DIR = os.environ.get("VORNEL_BUILD_DIR", os.path.join(REPO, "build", "local"))


def _artefact(pattern):
    found = glob.glob(os.path.join(BUILD_DIR, pattern))
    if not found:
        pytest.exit("no %s in %s: build first (see README)" % (pattern, BUILD_DIR), 2)
    return found[0]


@pytest.fixture(scope="session")
def module_path():
    return _artefact("vornel.cpython-*.so")


@pytest.fixture(scope="session")
def pool_mark_module_path():
    return _artefact("mod_pool_mark.so")


@pytest.fixture(scope="session")
def thread_state_fault_module_path():
    return _artefact("mod_thread_state_fault.so")


@pytest.fixture(scope="session")
def built_version():
    """The version the build gives the module (from CMake's project())."""
    with open(os.path.join(BUILD_DIR, "version")) as f:
        return f.read().strip()


@pytest.fixture(scope="session")
def built_python():
    """(major, minor) of the Python the module embeds, from its file name."""
    name = os.path.basename(_artefact("vornel.cpython-*.so"))
    digits = name.split("-")[1].rstrip("d")  # 313d: a debug Python
    return int(digits[0]), int(digits[1:])


# Servers the tests of the running file share (made by `shared_apache`).
_shared = []


def _failure(server, problems):
    return "unexpected log entries in %s:\n  %s" % (server.error_log, "\n  ".join(problems))


def _stop_all(servers, problems_of):
    """Stops every server; fails with what `problems_of(server)` finds, and
    with any server that did not stop. Servers with nothing found are removed."""
    failures = []
    for server in servers:
        try:
            server.stop()
        except Exception as error:  # reported below, after every server is stopped
            failures.append("%s: %s" % (server.conf_path, error))
        problems = problems_of(server)
        if problems:
            failures.append(_failure(server, problems))
        else:
            server.cleanup()
    if failures:
        pytest.fail("\n".join(failures), pytrace=False)


@pytest.fixture
def apache(module_path):
    """Factory for the servers of one test; every server is stopped after the
    test and its log checked for unexpected warnings, errors and crashes."""
    servers = []

    def make(directives="", **options):
        server = Apache(module_path, directives, **options)
        servers.append(server)
        return server

    yield make
    _stop_all(servers, lambda server: server.problems())


@pytest.fixture(scope="module")
def shared_apache(module_path):
    """Factory for servers that the tests of a file share. Each test has its
    own window of their logs (the autouse `own_log_window` checks it); once
    the file is done, start-up, shutdown and what came between the tests must
    hold nothing at warn or above either."""
    servers = []

    def make(directives="", **options):
        server = Apache(module_path, directives, shared=True, **options)
        servers.append(server)
        _shared.append(server)
        return server

    yield make
    for server in servers:
        _shared.remove(server)
    _stop_all(servers, lambda server: server.log.outside_windows())


@pytest.fixture(autouse=True)
def own_log_window():
    """Gives every test its own window of the logs of the shared servers and
    fails it on what that window holds (see ErrorLog)."""
    for server in _shared:
        server.begin_test()
    yield
    failures = [_failure(server, problems) for server in list(_shared)
                for problems in [server.log.end_test()] if problems]
    if failures:
        pytest.fail("\n".join(failures), pytrace=False)
