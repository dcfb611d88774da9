import os
import signal
import sys

import pytest

# Tests import the modules from the python/ package trees, where the build
# places the compiled extensions beside the host stand-ins.
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "python"))
sys.path.insert(0, os.path.join(ROOT, "tests"))

# The fake agent programs under tests/fakes run with the interpreter running
# the tests (their first lines hand themselves to $FAKE_PYTHON).
os.environ["FAKE_PYTHON"] = sys.executable

# A shell without job control starts background commands with SIGINT ignored,
# and Python then leaves it ignored: the Ctrl-C tests need it delivered.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "memory_growth: measures the growth of the process's memory (skipped under ASan)")


def pytest_collection_modifyitems(config, items):
    # A sanitizer build runs with the ASan runtime preloaded; its quarantine
    # holds freed memory back, so growth measured there means nothing.
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        skip = pytest.mark.skip(reason="ASan's quarantine keeps freed memory")
        for item in items:
            if "memory_growth" in item.keywords:
                item.add_marker(skip)
