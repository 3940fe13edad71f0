"""Unit tests of the vornel command's package (python/vornel_cli): the parts
that need neither Apache nor the built module."""

import os
import sys

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(REPO, "python"))
