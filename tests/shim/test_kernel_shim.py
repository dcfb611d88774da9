"""The kernel shim the lifecycle tests run under in CI answers as each of its
modes says, through libc's syscall() and through its wrappers alike: a mode
that refused nothing would let those runs pass on this kernel's calls."""
import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

SOURCE = Path(__file__).with_name("kernel_shim.c")

# Calls each way and prints the errno names (None: the kernel had it).
PROBE = r"""
import ctypes, errno, json, os, platform, signal, time
libc = ctypes.CDLL(None, use_errno=True)
L = ctypes.c_long
def answer(r):
    return errno.errorcode[ctypes.get_errno()] if r < 0 else None
child = os.fork()
if child == 0:
    os.setpgid(0, 0)
    time.sleep(60)
    os._exit(0)
try:
    os.setpgid(child, child)  # (either side first: the group flag needs a group leader)
    fd = os.open("/dev/null", os.O_RDONLY)
    try:
        pidfd = os.pidfd_open(child)
    except OSError:
        pidfd = -1  # refused: so are the calls that take one
    calls = {
        "close_range": (lambda: libc.syscall(L(436), L(fd), L(fd), L(0)),
                        lambda: libc.close_range(fd, fd, 0)),
        "pidfd_open": (lambda: libc.syscall(L(434), L(child), L(0)),
                       lambda: libc.pidfd_open(child, 0)),
        "pidfd_send_signal": (lambda: libc.syscall(L(424), L(pidfd), L(0), L(0), L(0)),
                              lambda: libc.pidfd_send_signal(pidfd, 0, None, 0)),
        "pidfd_send_signal group": (lambda: libc.syscall(L(424), L(pidfd), L(0), L(0), L(4)),
                                    lambda: libc.pidfd_send_signal(pidfd, 0, None, 4)),
        "pidfd_getfd": (lambda: libc.syscall(L(438), L(pidfd), L(0), L(0)),
                        lambda: libc.pidfd_getfd(pidfd, 0, 0)),
        "open /proc/self/fd": (lambda: libc.open(b"/proc/self/fd", os.O_RDONLY | os.O_DIRECTORY),
                               lambda: libc.open64(b"/proc/self/fd", os.O_RDONLY | os.O_DIRECTORY)),
        # One the shim leaves alone (the calls above have one number on every target).
        "getppid": (lambda: libc.syscall(L({"x86_64": 110, "aarch64": 173}[platform.machine()])),
                    lambda: libc.getppid()),
    }
    seen = {}
    for name, ways in calls.items():
        answers = set()
        for way in ways:
            ctypes.set_errno(0)
            answers.add(answer(way()))
        seen[name] = answers.pop() if len(answers) == 1 else sorted(map(str, answers))
finally:
    os.kill(child, signal.SIGKILL)
    os.waitpid(child, 0)
print(json.dumps(seen))
"""

KERNEL = {"close_range": None, "pidfd_open": None, "pidfd_send_signal": None,
          "pidfd_send_signal group": None, "pidfd_getfd": None, "open /proc/self/fd": None,
          "getppid": None}
NO_PIDFD = {"pidfd_open": "ENOSYS", "pidfd_send_signal": "ENOSYS", "pidfd_send_signal group": "ENOSYS",
            "pidfd_getfd": "ENOSYS"}


@pytest.fixture(scope="module")
def shim(tmp_path_factory):
    cc = shutil.which(os.environ.get("CC", "cc"))
    if not cc:
        pytest.skip("no C compiler (cc)")
    out = tmp_path_factory.mktemp("shim") / "kernel_shim.so"
    subprocess.run([cc, "-O2", "-Wall", "-Wextra", "-Werror", "-fPIC", "-shared", "-o", str(out), str(SOURCE),
                    "-ldl"], check=True, timeout=120)
    return out


def probe(shim, modes):
    env = dict(os.environ, LD_PRELOAD=str(shim), ORV_KERNEL_SHIM=modes)
    return subprocess.run([sys.executable, "-c", PROBE], env=env, capture_output=True, text=True, timeout=60)


@pytest.mark.parametrize("modes, refused", [
    ("", {}),
    ("close_range_enosys", {"close_range": "ENOSYS"}),
    ("close_range_eperm", {"close_range": "EPERM"}),
    ("no_pidfd", NO_PIDFD),
    ("no_pidfd_group", {"pidfd_send_signal group": "EINVAL"}),
    ("linux_5_4", {"close_range": "ENOSYS", "pidfd_getfd": "ENOSYS", "pidfd_send_signal group": "EINVAL"}),
    ("seccomp_eperm", {name: "EPERM" for name in NO_PIDFD} | {"close_range": "EPERM"}),
    ("close_range_eperm,no_pidfd_group", {"close_range": "EPERM", "pidfd_send_signal group": "EINVAL"}),
    ("close_range_enosys,no_proc_fd", {"close_range": "ENOSYS", "open /proc/self/fd": "ENOENT"}),
])
def test_each_mode_refuses_its_calls_and_passes_on_the_rest(shim, modes, refused):
    run = probe(shim, modes)
    assert run.returncode == 0, run.stderr
    # pidfd_getfd of another process's descriptor needs ptrace rights: EPERM
    # from the kernel is the call going through.
    seen = json.loads(run.stdout)
    if seen["pidfd_getfd"] == "EPERM" and "pidfd_getfd" not in refused:
        seen["pidfd_getfd"] = None
    assert seen == KERNEL | refused


def test_an_unknown_mode_stops_the_process(shim):
    run = probe(shim, "no_pidfd,close_range")
    assert run.returncode == 111
    assert run.stderr == "kernel shim: unknown mode in ORV_KERNEL_SHIM: close_range\n"
