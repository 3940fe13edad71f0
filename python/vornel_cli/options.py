"""The command line: the commands, their options and the checks of each value."""

import argparse
import re

from . import locate
from .errors import UserError

MPMS = ("event", "worker", "prefork")
LOG_LEVELS = ("emerg", "alert", "crit", "error", "warn", "notice", "info", "debug") + tuple(
    "trace%d" % n for n in range(1, 9))


class Parser(argparse.ArgumentParser):
    def error(self, message):
        raise UserError(message)


def positive(text):
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError("%r is not a whole number" % text)
    if value < 1:
        raise argparse.ArgumentTypeError("%r must be 1 or more" % text)
    return value


def port_number(text):
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError("%r is not a port number" % text)
    if not 0 < value < 65536:
        raise argparse.ArgumentTypeError("port %r is out of range 1-65535" % text)
    return value


def byte_count(text):
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError("%r is not a number of bytes" % text)
    if value < 0:
        raise argparse.ArgumentTypeError("%r must not be negative" % text)
    return value


def bind_address(text):
    m = re.fullmatch(r"\[([0-9A-Fa-f:.%\w]+)\](?::(\d*))?|([^:\[\]]*)(?::(\d*))?", text)
    if not m:
        raise argparse.ArgumentTypeError("%r is not HOST:PORT" % text)
    host = m.group(1) or m.group(3) or None
    port = m.group(2) if m.group(1) else m.group(4)
    if not host and not port:
        raise argparse.ArgumentTypeError("%r is not HOST:PORT" % text)
    return host, port_number(port) if port else None


def mount_point(text):
    if not text.startswith("/"):
        raise argparse.ArgumentTypeError("mount point %r must begin with /" % text)
    return text.rstrip("/") or "/"


def memory_size(text):
    """A size as WSGIMaxChildMemory takes it: bytes, or K, M or G (powers of 1024)."""
    m = re.fullmatch(r"([0-9]+)([KMGkmg]?)", text)
    if not m or int(m.group(1)) == 0:
        raise argparse.ArgumentTypeError(
            "%r is not a size above 0 in bytes, or with K, M or G for KiB, MiB or GiB" % text)
    return text


SERVE_EPILOG = """\
Reloading: the module itself reloads the script file when it changes (unless
--no-reload), in each interpreter, on the next request. That covers the script
file alone: modules it imports keep running their old code, and tracebacks then
show the new source lines for it. --reload watches every Python file the
application has imported from outside the standard library and site-packages
(and the script) and restarts the children gracefully when one changes.

The application is loaded once before the server starts: an import error or a
missing callable ends the command. Ctrl-C, SIGHUP (closing the terminal) and
SIGTERM stop the server gracefully: the requests in flight are answered first.
A second Ctrl-C stops it at once (within a second), in-flight requests unanswered.

Exit status: 0 stopped on request, 1 the server failed or ended by itself,
2 a mistake in the options or files, 3 the application does not load,
130 stopped at once by a second Ctrl-C."""


def add_application_options(parser):
    parser.add_argument("application", metavar="APP.wsgi|MODULE[:CALLABLE]",
                        help="the WSGI script file, or a module importable from the current "
                             "directory with the callable's name (default application)")
    parser.add_argument("--mount", type=mount_point, default="/",
                        help="URL path the application is mounted at (default /). The first "
                             "WSGIScriptAlias line that matches a URL serves it: in one server, "
                             "put the lines of longer paths (/api) before those of shorter ones "
                             "(/)")
    parser.add_argument("--application-group", default=None,
                        help="interpreter to run in (serve: default %%{GLOBAL}, the main "
                             "interpreter; config: default one named after the script, so "
                             "each site has its own)")
    parser.add_argument("--callable-object", default="application",
                        help="name of the WSGI callable in the script (default application)")
    parser.add_argument("--python-path", action="append", default=[], metavar="DIR",
                        help="directory added to the module search path (repeatable)")
    parser.add_argument("--no-script-dir", dest="script_dir", action="store_false", default=True,
                        help="leave the script's own directory off the module search path")
    parser.add_argument("--python-home", metavar="DIR",
                        help="a virtual environment made with the Python the module embeds: "
                             "its site-packages goes on the search path (sys.prefix stays "
                             "Debian's Python)")
    parser.add_argument("--static", nargs=2, action="append", default=[],
                        metavar=("URL-PATH", "DIR"), help="serve DIR at URL-PATH (repeatable)")
    parser.add_argument("--chunked-request", action="store_true",
                        help="accept request bodies with chunked transfer encoding")
    parser.add_argument("--limit-request-body", type=byte_count, metavar="BYTES",
                        help="largest request body accepted (0: no limit)")
    parser.add_argument("-t", "--timeout", type=positive, metavar="SECONDS",
                        help="seconds a request may run in the application: then its "
                             "traceback goes to the error log and vornel.RequestTimeout is "
                             "raised in it (WSGIRequestTimeout; default none). As gunicorn's "
                             "-t; threads are --threads")
    parser.add_argument("--max-memory", type=memory_size, metavar="SIZE",
                        help="a child whose resident memory passes SIZE (bytes, or with K, M "
                             "or G) finishes its requests and is replaced "
                             "(WSGIMaxChildMemory, prefork only; default none)")
    parser.add_argument("--cpu-affinity", action="store_true",
                        help="run each child on one CPU, children spread over the server's "
                             "CPUs (WSGIChildCPUAffinity; faster with threads when there are "
                             "at least as many children as CPUs)")
    parser.add_argument("--module", metavar="PATH", help="the vornel module to load")


def build_parser():
    parser = Parser(prog="vornel", description="Run WSGI applications in Apache with vornel.")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=Parser)
    commands.required = True

    parser.add_argument("--version", action="version", version="vornel " + locate.version())
    serve = commands.add_parser(
        "serve", help="run an application in Apache in the foreground",
        formatter_class=argparse.RawDescriptionHelpFormatter, epilog=SERVE_EPILOG)
    add_application_options(serve)
    serve.add_argument("-b", "--bind", type=bind_address, metavar="HOST:PORT",
                       help="address and port together ([::1]:8000, :8000, 0.0.0.0)")
    serve.add_argument("--host", default=None, help="address to listen on (default 127.0.0.1)")
    serve.add_argument("--port", type=port_number, default=None, help="port (default 8000)")
    serve.add_argument("-w", "--processes", type=positive, default=1,
                       help="child processes (default 1)")
    serve.add_argument("--threads", type=positive, default=5,
                       help="threads per child (default 5; prefork runs one)")
    serve.add_argument("--mpm", choices=MPMS, default="event", help="processing model (default event)")
    serve.add_argument("--reload", dest="watch", action="store_true", default=False,
                       help="restart the children gracefully when the script or any Python "
                            "file the application imported from outside the standard library "
                            "and site-packages changes")
    serve.add_argument("--no-reload", dest="reload", action="store_false", default=True,
                       help="not even the script itself is reloaded when it changes")
    serve.add_argument("--log-level", default="warn", choices=LOG_LEVELS, metavar="LEVEL",
                       help="Apache LogLevel (default warn: warnings and errors, and "
                            "Apache's start line; info shows the module's steps)")
    serve.add_argument("--access-log", dest="access_log", action="store_true", default=True,
                       help="the access log (combined format and the response time in "
                            "microseconds) on stdout (default)")
    serve.add_argument("--no-access-log", dest="access_log", action="store_false",
                       help="no access log")
    serve.add_argument("--user", help="user the children run as when started as root (default www-data)")
    serve.add_argument("--group", help="group the children run as when started as root")
    serve.add_argument("--include", action="append", default=[], metavar="FILE",
                       help="extra Apache configuration (repeatable)")
    serve.add_argument("--server-root", metavar="DIR",
                       help="keep the server root here instead of a temporary directory")
    serve.add_argument("--apache", metavar="BINARY",
                       help="the Apache server binary (default apache2 or httpd on PATH)")
    serve.add_argument("--status", type=mount_point, metavar="PATH",
                       help="mount the status application at PATH: PATH/metrics (Prometheus), "
                            "PATH/json and the live page PATH/")
    serve.add_argument("--status-requests", action="store_true", default=False,
                       help="show the request lines, client addresses and virtual hosts of "
                            "every worker of the server on the status page "
                            "(WSGIServerMetricsScope Server)")
    serve.add_argument("--check", action="store_true",
                       help="check the generated configuration with apache2 -t and exit")

    config = commands.add_parser("config", help="print the configuration for a system Apache")
    add_application_options(config)

    commands.add_parser("module-path", help="print the path of the built module")
    return parser
