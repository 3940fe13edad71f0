"""The error log of MODULE:CALLABLE as the user reads it: the generated
loader is named as typed and its frame left out of tracebacks."""

import pytest

from vornel_cli.supervision import LoaderHidden

LOADER = "/tmp/vornel-serve-x/module.wsgi"
P = "[Mon Dec 21 10:00:00.000001 2026] [vornel:error] [pid 7:tid 7] "
C = P + "[client 127.0.0.1:5000] "


def shown(lines):
    hidden = LoaderHidden(LOADER, "pkg.app:make")
    out = []
    for line in lines:
        out += hidden.lines(line + "\n")
    out += hidden.flush()
    return [line.rstrip("\n") for line in out]


@pytest.mark.parametrize("given, expected", [
    # The messages that name the script name what the user typed.
    ([P + "vornel (pid=7): Failed to exec Python script file '%s'." % LOADER],
     [P + "vornel (pid=7): Failed to exec Python script file 'pkg.app:make'."]),
    # The loader's frame, its source line and markers go; the application's stay.
    ([P + "Traceback (most recent call last):",
      P + '  File "%s", line 2, in <module>' % LOADER,
      P + "    from pkg.app import make  # noqa: F401",
      P + "    ^^^^^^^^^^^^^^^^^^^^^^^^^^^",
      P + '  File "/srv/pkg/app.py", line 3, in <module>',
      P + "    raise RuntimeError('no')",
      P + "RuntimeError: no"],
     [P + "Traceback (most recent call last):",
      P + '  File "/srv/pkg/app.py", line 3, in <module>',
      P + "    raise RuntimeError('no')",
      P + "RuntimeError: no"]),
    # The loader's frame alone: the exception without an empty traceback.
    ([C + "Traceback (most recent call last):",
      C + '  File "%s", line 2, in <module>' % LOADER,
      C + "    from pkg.app import make  # noqa: F401",
      C + "ImportError: cannot import name 'make' from 'pkg.app' (/srv/pkg/app.py)"],
     [C + "ImportError: cannot import name 'make' from 'pkg.app' (/srv/pkg/app.py)"]),
    # Tracebacks without the loader are left as they are, to the last line.
    ([P + "Traceback (most recent call last):",
      P + '  File "/srv/pkg/app.py", line 9, in make',
      P + "    1 / 0",
      P + "ZeroDivisionError: division by zero",
      P + "Traceback (most recent call last):"],
     [P + "Traceback (most recent call last):",
      P + '  File "/srv/pkg/app.py", line 9, in make',
      P + "    1 / 0",
      P + "ZeroDivisionError: division by zero",
      P + "Traceback (most recent call last):"]),
    # Lines that are not the error log's pass through.
    (["AH00558: apache2: Could not reliably determine the server's name",
      "    indented, outside a frame"],
     ["AH00558: apache2: Could not reliably determine the server's name",
      "    indented, outside a frame"]),
])
def test_the_loader_is_hidden(given, expected):
    assert shown(given) == expected
