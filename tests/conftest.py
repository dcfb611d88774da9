import ctypes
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

# The tests rely on the signals' default actions, here and in every process
# they start (an ignored signal stays ignored through exec, a blocked one
# blocked), whatever started the run: a shell without job control starts
# background commands with SIGINT ignored (and Python then leaves it so),
# nohup ignores SIGHUP, a parent may leave SIGCHLD ignored or signals blocked.
if signal.getsignal(signal.SIGINT) is not signal.default_int_handler:
    signal.signal(signal.SIGINT, signal.default_int_handler)
for _sig in (signal.SIGHUP, signal.SIGQUIT, signal.SIGTERM, signal.SIGCHLD, signal.SIGUSR1,
             signal.SIGUSR2, signal.SIGALRM):
    signal.signal(_sig, signal.SIG_DFL)
signal.pthread_sigmask(signal.SIG_SETMASK, [])


class TestHung(BaseException):
    """Raised in a test that outlived ORV_TEST_HANG_SECONDS."""


_hung = pytest.StashKey[bool]()
_exit_status = pytest.StashKey[int]()


def pytest_sessionfinish(session, exitstatus):
    session.config.stash[_exit_status] = int(exitstatus)


@pytest.hookimpl(trylast=True)
def pytest_unconfigure(config):
    # A hung test may leave a thread waiting for ever (a turn's wait, which
    # the interpreter's exit would join): once everything is reported, the
    # run ends without it. What the turns started dies with this process.
    if config.stash.get(_hung, False):
        sys.stdout.flush()
        sys.stderr.flush()
        os._exit(config.stash.get(_exit_status, 1) or 1)


@pytest.hookimpl(wrapper=True)
def pytest_runtest_call(item):
    # A hang guard for runs that may meet hangs (the kernel shim's: a fallback
    # that fails may leave a turn waiting for ever): the test fails with the
    # place it hung instead of holding the run. Default 300 s under the shim.
    seconds = float(os.environ.get("ORV_TEST_HANG_SECONDS") or (300 if os.environ.get("ORV_KERNEL_SHIM") else 0))
    if not seconds:
        return (yield)

    def hung(signum, frame):
        item.config.stash[_hung] = True
        raise TestHung(f"still running after {seconds:g} s (ORV_TEST_HANG_SECONDS)")

    previous = signal.signal(signal.SIGALRM, hung)
    signal.setitimer(signal.ITIMER_REAL, seconds)
    try:
        return (yield)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


def pytest_report_header(config):
    if os.environ.get("ORV_KERNEL_SHIM"):
        return f"kernel shim: {os.environ['ORV_KERNEL_SHIM']}"


def pytest_configure(config):
    # Under the kernel shim (scripts/test.sh, ORV_KERNEL_SHIM), the run is
    # only worth something if the shim is loaded with the modes asked for.
    modes = os.environ.get("ORV_KERNEL_SHIM")
    if modes:
        try:
            seen = ctypes.CDLL(None).orv_kernel_shim_modes
        except AttributeError:
            raise pytest.UsageError("ORV_KERNEL_SHIM is set but the shim is not preloaded "
                                    "(run the tests with scripts/test.sh)") from None
        seen.restype = ctypes.c_char_p
        if seen().decode() != modes:
            raise pytest.UsageError(f"the kernel shim runs modes {seen().decode()!r}, not {modes!r}")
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
