"""What the benchmarks under bench/ share: finding the module of a build,
and running wrk and reading its figures."""

import glob
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
TESTS = os.path.join(REPO, "tests", "server")
if TESTS not in sys.path:
    sys.path.insert(0, TESTS)

DEFAULT_BUILD = os.path.join(REPO, "build", "local")


def find_module(build_dir, program):
    """Path of the module in the build directory `build_dir`; exits with a
    message naming `program` when there is none."""
    found = sorted(glob.glob(os.path.join(os.path.abspath(build_dir), "vornel.cpython-*.so")))
    if not found:
        sys.exit("%s: no vornel.cpython-*.so in %s; build first "
                 "(cmake --build build/local)" % (program, build_dir))
    return found[0]


_UNITS = {"us": 1e-3, "ms": 1.0, "s": 1e3, "m": 60e3, "h": 3600e3}
_SIZES = {"B": 1, "KB": 1 << 10, "MB": 1 << 20, "GB": 1 << 30, "TB": 1 << 40}


def _milliseconds(text):
    m = re.fullmatch(r"([\d.]+)(us|ms|s|m|h)", text)
    return float(m.group(1)) * _UNITS[m.group(2)] if m else None


def parse_wrk(out):
    """Figures of wrk's report `out`: requests, seconds, req_s, bytes_s,
    latency percentiles p50/p75/p90/p99 in ms (with --latency), non2xx and
    socket_errors (connect, read, write, timeout)."""
    figures = {"requests": 0, "seconds": None, "req_s": 0.0, "bytes_s": 0.0, "non2xx": 0,
               "socket_errors": (0, 0, 0, 0)}
    m = re.search(r"(\d+) requests in ([\d.]+)(\w+),", out)
    if m:
        figures["requests"] = int(m.group(1))
        figures["seconds"] = _milliseconds(m.group(2) + m.group(3)) / 1e3
    m = re.search(r"Requests/sec:\s+([\d.]+)", out)
    if m:
        figures["req_s"] = float(m.group(1))
    m = re.search(r"Transfer/sec:\s+([\d.]+)(\w+)", out)
    if m:
        figures["bytes_s"] = float(m.group(1)) * _SIZES.get(m.group(2), 1)
    for percent in (50, 75, 90, 99):
        m = re.search(r"^\s+%d%%\s+(\S+)" % percent, out, re.M)
        figures["p%d_ms" % percent] = _milliseconds(m.group(1)) if m else None
    m = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", out)
    if m:
        figures["non2xx"] = int(m.group(1))
    m = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    if m:
        figures["socket_errors"] = tuple(int(x) for x in m.groups())
    return figures


def wrk(url, seconds, connections, threads=None, headers=(), script=None, latency=False,
        cpus=None, timeout="10s"):
    """Runs one bounded wrk (pinned to `cpus`, a taskset list, when given);
    returns parse_wrk's figures and its report as "output"."""
    if threads is None:
        threads = max(1, min(connections, (os.cpu_count() or 2) // 2, 4))
    command = ["wrk", "-t%d" % min(threads, connections), "-c%d" % connections,
               "-d%ds" % seconds, "--timeout", timeout]
    if latency:
        command.append("--latency")
    for header in headers:
        command += ["-H", header]
    if script:
        command += ["-s", script]
    if cpus:
        command = ["taskset", "-c", cpus] + command
    result = subprocess.run(command + [url], capture_output=True, text=True,
                            timeout=seconds + 120)
    figures = parse_wrk(result.stdout)
    figures["output"] = result.stdout + result.stderr
    figures["status"] = result.returncode
    return figures
