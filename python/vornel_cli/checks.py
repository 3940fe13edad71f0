"""Pre-flight checks: the files and directories the options name, the
address to listen on, and the application loaded once as the server would."""

import errno
import glob
import grp
import os
import pwd
import re
import socket
import subprocess
import sys

from .configuration import children_user, url_host
from .errors import AppError, UserError
from .locate import embedded_python

MODULE_FORM = re.compile(r"^[A-Za-z_]\w*(\.[A-Za-z_]\w*)*(:[A-Za-z_]\w*)?$")


def readable_file(path, what):
    if not os.path.exists(path):
        raise UserError("%s %s does not exist" % (what, path))
    if not os.path.isfile(path):
        raise UserError("%s %s is not a file" % (what, path))
    if not os.access(path, os.R_OK):
        raise UserError("%s %s is not readable" % (what, path))
    return os.path.abspath(path)


def check_python_home(home, module_path):
    if not os.path.isdir(home):
        raise UserError("Python home %s is not a directory" % home)
    wanted = embedded_python(module_path)
    found = sorted(glob.glob(os.path.join(home, "lib", "python3.*")))
    versions = [os.path.basename(p)[len("python"):] for p in found]
    config = os.path.join(home, "pyvenv.cfg")
    if os.path.isfile(config):
        with open(config) as f:
            m = re.search(r"^version(?:_info)?\s*=\s*(\d+)\.(\d+)", f.read(), re.M)
        if m:
            versions = ["%s.%s" % (m.group(1), m.group(2))]
    if wanted and versions and "%d.%d" % wanted not in versions:
        raise UserError("the virtual environment %s is for Python %s but the module embeds "
                        "Python %d.%d" % (home, versions[0], wanted[0], wanted[1]))
    return os.path.abspath(home)


def looks_like_a_file(name):
    """A name that is meant as a file (hello.wsgi, app.py, ./app), not as MODULE[:CALLABLE]."""
    name = name.partition(":")[0]
    return os.sep in name or name.endswith((".wsgi", ".py"))


def names_a_module(name):
    """MODULE[:CALLABLE], and not a name meant as a file."""
    return MODULE_FORM.match(name) is not None and not looks_like_a_file(name)


def validate(options, module_path):
    application = options.application
    options.module_form = (getattr(options, "command", "") == "serve"
                           and not os.path.exists(application)
                           and names_a_module(application))
    if options.module_form:
        application = None  # a module: written into the server root later
    elif not os.path.exists(application):
        raise UserError("no such file: %s" % application)
    else:
        application = readable_file(application, "application file")
    if options.python_home:
        options.python_home = check_python_home(options.python_home, module_path)
    for path in options.python_path:
        if not os.path.isdir(path):
            raise UserError("Python path directory %s does not exist" % path)
    for _, directory in options.static:
        if not os.path.isdir(directory):
            raise UserError("static directory %s does not exist" % directory)
    for index, include in enumerate(getattr(options, "include", [])):
        options.include[index] = readable_file(include, "configuration file")
    if getattr(options, "command", "") == "serve":
        validate_serve(options)
    return application


def validate_serve(options):
    if options.max_memory and options.mpm != "prefork":
        # Only a prefork child can leave on its own without cutting requests.
        raise UserError("--max-memory needs --mpm prefork: under %s a child cannot leave "
                        "gracefully on its own" % options.mpm)
    bound_host, bound_port = options.bind or (None, None)
    options.host = options.host or bound_host or "127.0.0.1"
    options.port = options.port or bound_port or 8000
    options.host = options.host.strip("[]")
    try:
        socket.getaddrinfo(options.host, options.port, type=socket.SOCK_STREAM)
    except socket.gaierror:
        raise UserError("--host %s is neither an address nor a known host name" % options.host)
    if options.user:
        try:
            pwd.getpwnam(options.user)
        except KeyError:
            raise UserError("--user %s: no such user" % options.user)
    if options.group:
        try:
            grp.getgrnam(options.group)
        except KeyError:
            raise UserError("--group %s: no such group" % options.group)
    if options.server_root and os.path.exists(options.server_root) and \
            not os.path.isdir(options.server_root):
        raise UserError("server root %s is not a directory" % options.server_root)


def port_problem(host, port):
    """Why the server could not listen on host:port, or None."""
    try:
        infos = socket.getaddrinfo(host, port, type=socket.SOCK_STREAM)
    except socket.gaierror as error:
        return "cannot resolve %s: %s" % (host, error.strerror)
    family, _, _, _, address = infos[0]
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(address)
        except OSError as error:
            if error.errno == errno.EADDRINUSE:
                return "port %d on %s is already in use" % (port, host)
            if error.errno == errno.EACCES:
                return ("permission denied for port %d on %s: ports below 1024 need root "
                        "(or pick --port 8000)" % (port, host))
            if error.errno == errno.EADDRNOTAVAIL:
                return "address %s is not available on this machine" % host
            return "cannot listen on %s:%d: %s" % (url_host(host), port, error.strerror)
    return None


# Loads the application as the server would, in a Python of the version the
# module embeds: prints the traceback or the reason and exits 3, or exits 0.
CHECK_APPLICATION = r"""
import importlib, importlib.machinery, importlib.util, os, site, sys, traceback
script, module_name, callable_name, home = sys.argv[1:5]
paths = sys.argv[5:]
# Named as the user gave it: the script, or MODULE for the MODULE:CALLABLE form.
shown = module_name or script


def print_traceback():
    # Without the frames of this check and of the import machinery.
    error = traceback.TracebackException(*sys.exc_info())
    error.stack = traceback.StackSummary.from_list([
        frame for frame in error.stack if frame.filename != "<string>"
        and not frame.filename.startswith("<frozen importlib")
        and frame.filename != importlib.__file__])
    sys.stderr.write("".join(error.format()))


for path in [script] * (not module_name) + paths + [home] * bool(home):
    if not os.access(path, os.R_OK | (os.X_OK if os.path.isdir(path) else 0)):
        print(path)
        sys.exit(4)
if home:
    for d in sorted(os.listdir(os.path.join(home, "lib"))):
        site.addsitedir(os.path.join(home, "lib", d, "site-packages"))
for p in paths:
    site.addsitedir(p)
try:
    if module_name:
        module = importlib.import_module(module_name)
    else:
        loader = importlib.machinery.SourceFileLoader("_vornel_check", script)
        module = importlib.util.module_from_spec(
            importlib.util.spec_from_loader(loader.name, loader))
        loader.exec_module(module)
except ModuleNotFoundError as error:
    if error.name in ("vornel", "apache"):
        sys.exit(0)  # only inside the server
    if module_name and (module_name + ".").startswith(error.name + "."):
        print("No module named %r in %s or the module search path" % (error.name, paths[0]),
              file=sys.stderr)
        sys.exit(5)
    print_traceback()
    sys.exit(3)
except BaseException:
    print_traceback()
    sys.exit(3)
if not hasattr(module, callable_name):
    print("%s defines no %s" % (shown, callable_name), file=sys.stderr)
    sys.exit(5)
if not callable(getattr(module, callable_name)):
    print("%s in %s is not callable" % (callable_name, shown), file=sys.stderr)
    sys.exit(5)
"""


def check_application(options, module_path, application):
    version = embedded_python(module_path)
    python = "/usr/bin/python%d.%d" % version if version else "/usr/bin/python3"
    user = children_user(options)
    module_name = options.application.partition(":")[0] if options.module_form else ""
    result = subprocess.run(
        [python, "-I", "-c", CHECK_APPLICATION, application, module_name,
         options.callable_object, options.python_home or ""]
        + [os.path.abspath(p) for p in options.python_path],
        capture_output=True, text=True, stdin=subprocess.DEVNULL,
        user=user[0] if user else None, group=user[1] if user else None,
        cwd="/", env={"PATH": "/usr/bin:/bin", "LANG": os.environ.get("LANG", "C.UTF-8")})
    if result.returncode == 0:
        return
    if result.returncode == 4:
        raise UserError(
            "the children run as %s, who cannot read %s: make the file and every directory "
            "above it readable by that user (chmod o+r FILE, chmod o+x DIR), or use --user"
            % (user[0], result.stdout.strip() or application))
    if result.returncode == 5:
        raise AppError(result.stderr.strip().splitlines()[-1])
    sys.stderr.write(result.stderr)
    raise AppError("the application %s failed to load (traceback above)" % (
        options.application if options.module_form else application))
