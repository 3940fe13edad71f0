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
def built_python():
    """(major, minor) of the Python the module embeds, from its file name."""
    name = os.path.basename(_artefact("vornel.cpython-*.so"))
    digits = name.split("-")[1].rstrip("d")  # 313d: a debug Python
    return int(digits[0]), int(digits[1:])


@pytest.fixture
def apache(module_path):
    """Factory for servers; every server is stopped after the test and its log
    checked for unexpected warnings, errors and crashes."""
    servers = []

    def make(directives="", **options):
        server = Apache(module_path, directives, **options)
        servers.append(server)
        return server

    yield make

    failures = []
    for server in servers:
        try:
            server.stop()
        except Exception as error:  # reported below, after every server is stopped
            failures.append("%s: %s" % (server.conf_path, error))
        problems = server.problems()
        if problems:
            failures.append("unexpected log entries in %s:\n  %s" % (
                server.error_log, "\n  ".join(problems)))
    if failures:
        pytest.fail("\n".join(failures), pytrace=False)
    for server in servers:
        server.cleanup()
