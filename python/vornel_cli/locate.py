"""Where the command's parts are: Apache, its module directory, the built or
installed vornel module, the status package and the version."""

import glob
import os
import re
import shutil
import subprocess

from .errors import UserError

# This package sits in python/ of the source tree, or in share/vornel/python/
# of an installation; the status package is beside it in both.
PYTHON_DIR = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))
INSTALLED = PYTHON_DIR.endswith(os.path.join("", "share", "vornel", "python"))
# The installation prefix (the command is in its bin/), or the source tree.
TOP = os.path.realpath(os.path.join(PYTHON_DIR, "..", "..", "..") if INSTALLED
                       else os.path.join(PYTHON_DIR, ".."))


def version():
    """The installation's version file (written by the build), else the
    version the source tree's CMakeLists.txt declares."""
    if INSTALLED:
        try:
            with open(os.path.join(TOP, "share", "vornel", "version")) as f:
                return f.read().strip()
        except OSError:
            pass
    try:
        with open(os.path.join(TOP, "CMakeLists.txt")) as f:
            m = re.search(r"^project\(\w+ VERSION ([\d.]+)", f.read(), re.M)
        return m.group(1) if m else "unknown"
    except OSError:
        return "unknown"


def run_quiet(command):
    try:
        return subprocess.run(command, capture_output=True, text=True).stdout.strip()
    except OSError:
        return ""


def find_apache(explicit=None):
    if explicit:
        if not (os.path.isfile(explicit) and os.access(explicit, os.X_OK)):
            raise UserError("no Apache found at %s" % explicit)
        return explicit
    for name in ("apache2", "httpd"):
        found = shutil.which(name, path=os.environ.get("PATH", "") + ":/usr/sbin:/sbin")
        if found:
            return found
    raise UserError("no Apache found (install apache2, or put apache2 on PATH)")


def apache_module_dir():
    for apxs in ("apxs", "apxs2"):
        directory = run_quiet([apxs, "-q", "LIBEXECDIR"])
        if directory:
            return directory
    for directory in ("/usr/lib/apache2/modules", "/usr/lib64/httpd/modules",
                      "/usr/lib/httpd/modules"):
        if os.path.isdir(directory):
            return directory
    raise UserError("cannot find Apache's module directory (install apache2-dev for apxs)")


def embedded_python(module_path):
    """(major, minor) of the Python a built module embeds: from its file name,
    else (an installed mod_vornel.so) from the libpython it links."""
    m = re.search(r"\.cpython-(\d)(\d+)", os.path.basename(module_path))
    if m:
        return (int(m.group(1)), int(m.group(2)))
    try:
        with open(module_path, "rb") as f:
            m = re.search(rb"libpython(\d)\.(\d+)", f.read())
    except OSError:
        return None
    return (int(m.group(1)), int(m.group(2))) if m else None


def usable(module_path):
    version = embedded_python(module_path)
    return version is not None and os.path.exists("/usr/bin/python%d.%d" % version)


def find_module(explicit=None):
    if explicit:
        if not os.path.isfile(explicit):
            raise UserError("module %s does not exist" % explicit)
        return os.path.abspath(explicit)
    candidates = []
    repo_build = os.path.join(TOP, "build")
    for build in ("local", "*"):
        candidates += sorted(glob.glob(os.path.join(repo_build, build, "vornel.cpython-*.so")))
    # Installed: next to the command (cmake --install --prefix), then the server's.
    candidates.append(os.path.join(TOP, "lib", "apache2", "modules", "mod_vornel.so"))
    try:
        candidates.append(os.path.join(apache_module_dir(), "mod_vornel.so"))
    except UserError:
        pass
    for candidate in candidates:
        if os.path.isfile(candidate) and usable(candidate):
            return candidate
    raise UserError("the vornel module is not built (run scripts/run or cmake --build build/local)")


def status_package_dir():
    if os.path.isfile(os.path.join(PYTHON_DIR, "vornel_status", "__init__.py")):
        return PYTHON_DIR
    raise UserError("cannot find the vornel_status package")
