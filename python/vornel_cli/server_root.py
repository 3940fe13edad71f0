"""The server root `vornel serve` runs Apache in, and the scripts it writes
there: the status application and the loader of the MODULE:CALLABLE form."""

import os
import shutil
import tempfile

from .locate import status_package_dir

STATUS_SCRIPT = """\
import sys
sys.path.insert(0, %(python)r)
from vornel_status import make_application
application = make_application(show_requests=%(show)r)
"""


def write_status_script(options, root):
    # A copy in the server root, which the children can read whoever they run as.
    python = os.path.join(root, "python")
    shutil.rmtree(python, ignore_errors=True)
    shutil.copytree(os.path.join(status_package_dir(), "vornel_status"),
                    os.path.join(python, "vornel_status"),
                    ignore=shutil.ignore_patterns("__pycache__"))
    for directory, _, files in os.walk(python):
        os.chmod(directory, 0o755)
        for name in files:
            os.chmod(os.path.join(directory, name), 0o644)
    path = os.path.join(root, "status.wsgi")
    with open(path, "w") as f:
        f.write(STATUS_SCRIPT % {"python": python, "show": options.status_requests})
    os.chmod(path, 0o644)


def prepare(options):
    if options.server_root:
        root = os.path.abspath(options.server_root)
        os.makedirs(root, exist_ok=True)
        keep = True
    else:
        root = tempfile.mkdtemp(prefix="vornel-serve-")
        keep = False
    for sub in ("run", "htdocs"):
        os.makedirs(os.path.join(root, sub), exist_ok=True)
    with open(os.path.join(root, "htdocs", "ready"), "w") as f:
        f.write("ready\n")
    os.chmod(os.path.join(root, "htdocs", "ready"), 0o644)
    os.chmod(os.path.join(root, "htdocs"), 0o755)
    os.chmod(root, 0o755)
    return root, keep


def module_form_script(options, root):
    """MODULE[:CALLABLE]: a script in the server root that imports it."""
    module, _, name = options.application.partition(":")
    options.callable_object = name or options.callable_object
    path = os.path.join(root, "module.wsgi")
    with open(path, "w") as f:
        f.write("# Written by vornel serve for %s.\nfrom %s import %s  # noqa: F401\n"
                % (options.application, module, options.callable_object))
    os.chmod(path, 0o644)
    options.python_path.insert(0, os.getcwd())
    return path
