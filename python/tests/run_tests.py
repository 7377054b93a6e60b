"""Runs the module's pytest tests for ctest; exits 77 (skipped) when pytest
or numpy is missing, saying which."""
import os
import sys

for name in ("pytest", "numpy"):
    try:
        __import__(name)
    except ImportError:
        print(f"SKIPPED: {name} is not installed for {sys.executable} (Debian: python3-{name})")
        sys.exit(77)

import pytest

sys.exit(pytest.main(["-q", "-p", "no:cacheprovider", os.path.dirname(os.path.abspath(__file__))]))
