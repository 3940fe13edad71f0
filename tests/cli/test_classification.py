"""What the application argument is taken for: a file, or MODULE[:CALLABLE];
the Python version a module file embeds, and the command's own version."""

import os
import re

import pytest

from vornel_cli.checks import looks_like_a_file, names_a_module
from vornel_cli.locate import embedded_python, version

from conftest import REPO


@pytest.mark.parametrize("name, file, module", [
    ("hello.wsgi", True, False),
    ("does_not_exist.wsgi", True, False),
    ("app.py", True, False),
    ("app.py:application", True, False),
    ("./app", True, False),
    ("sub/app", True, False),
    ("pkg", False, True),
    ("pkg.mod", False, True),
    ("pkg.mod:make", False, True),
    ("_private.mod_2:app_1", False, True),
    ("pkg.mod:", False, False),
    ("pkg..mod", False, False),
    ("2pkg", False, False),
    ("pkg:a:b", False, False),
    ("pkg-name", False, False),
])
def test_a_file_or_a_module(name, file, module):
    assert looks_like_a_file(name) is file
    assert names_a_module(name) is module


@pytest.mark.parametrize("file_name, version", [
    ("vornel.cpython-311-x86_64-linux-gnu.so", (3, 11)),
    ("vornel.cpython-313d-x86_64-linux-gnu.so", (3, 13)),
    ("vornel.cpython-39-aarch64-linux-gnu.so", (3, 9)),
])
def test_embedded_python_from_the_file_name(file_name, version):
    assert embedded_python("/build/" + file_name) == version


@pytest.mark.parametrize("contents, version", [
    (b"\x7fELF...libpython3.11.so.1.0\x00...", (3, 11)),
    (b"\x7fELF...libpython3.13d.so.1.0\x00...", (3, 13)),
    (b"\x7fELF...nothing\x00", None),
])
def test_embedded_python_of_an_installed_module(tmp_path, contents, version):
    (tmp_path / "mod_vornel.so").write_bytes(contents)
    assert embedded_python(str(tmp_path / "mod_vornel.so")) == version


def test_embedded_python_of_a_missing_file(tmp_path):
    assert embedded_python(str(tmp_path / "mod_vornel.so")) is None


def test_the_version_is_the_one_cmake_declares():
    with open(os.path.join(REPO, "CMakeLists.txt")) as f:
        declared = re.search(r"^project\(vornel VERSION (\d+\.\d+\.\d+) ", f.read(), re.M).group(1)
    assert version() == declared
