"""`vornel serve --reload`: the children record the files the application
imported, and the command watches them for changes."""

import glob
import os

WATCH_SCRIPT = r"""
# Written by vornel serve --reload: after each request, the Python files this
# interpreter has imported from outside the standard library and site-packages.
import os, sys, sysconfig, vornel

_record = %(record)r %% os.getpid()
_outside = tuple(p for p in {sysconfig.get_path(n) for n in ("stdlib", "platstdlib", "purelib",
                                                               "platlib")} if p) + (
    "/usr/lib/python3/", "/usr/local/lib/python3", sys.prefix + "/lib/")
_known = set()


def _note(*args, **payload):
    if len(sys.modules) == len(_known):
        return
    found = []
    for module in list(sys.modules.values()):
        path = getattr(module, "__file__", None)
        if path and path not in _known:
            _known.add(path)
            if not path.startswith(_outside) and os.path.isfile(path):
                found.append(path)
    if found:
        with open(_record, "a") as f:
            f.write("".join(p + "\n" for p in found))


vornel.subscribe_events(_note)
_note()
"""


class Watcher:
    """The files the application imported, by modification time."""

    def __init__(self, root, application):
        self.root = root
        self.times = {}
        self.add(application)

    def add(self, path):
        try:
            self.times.setdefault(path, os.stat(path).st_mtime_ns)
        except OSError:
            pass

    def changed(self):
        for name in glob.glob(os.path.join(self.root, "run", "imported-*")):
            try:
                with open(name) as f:
                    for line in f:
                        self.add(line.strip())
            except OSError:
                pass
        for path, seen in self.times.items():
            try:
                now = os.stat(path).st_mtime_ns
            except OSError:
                continue
            if now != seen:
                self.times[path] = now
                return path
        return None
