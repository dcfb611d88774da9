"""A pseudo-terminal standing in for the user's terminal in tests.

The code under test runs in a child Python whose standard input and output
are the slave side; the test types into the master and reads what the user
would see. The child reports its findings as JSON in a file, so the screen
holds only what the code under test wrote.
"""

import fcntl
import json
import os
import select
import struct
import subprocess
import sys
import tempfile
import termios
import time

# Prologue run by every child before its own body: it takes the terminal as
# its controlling terminal (so resizes signal it) and provides `report`.
_PROLOGUE = r"""
import fcntl, json, os, signal, sys, termios, time
_spec = json.loads(sys.argv[1])
sys.path[:0] = _spec["path"]
if os.isatty(1):
    fcntl.ioctl(1, termios.TIOCSCTTY, 0)
def modes(fd=0):
    try:
        return termios.tcgetattr(fd)
    except termios.error:
        return None
def open_fds():
    return sorted(os.listdir("/proc/self/fd"))
def unreaped_children():
    try:
        os.waitpid(-1, os.WNOHANG)
        return True
    except ChildProcessError:
        return False
def report(**kw):
    with open(_spec["report"], "w") as f:
        json.dump(kw, f)
ARGS = _spec["args"]
"""


def _winsize(rows, cols):
    return struct.pack("HHHH", rows, cols, 0, 0)


class UserTerminal:
    def __init__(self, body, args=None, *, rows=24, cols=80, stdin=None, stdout=None, env=None):
        self.master, slave = os.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, _winsize(rows, cols))
        fd, self._report = tempfile.mkstemp(suffix=".json")
        os.close(fd)
        self._stderr = tempfile.TemporaryFile()
        spec = {"path": [p for p in sys.path if p], "report": self._report, "args": args}
        self.screen = bytearray()
        self.proc = subprocess.Popen(
            [sys.executable, "-c", _PROLOGUE + body, json.dumps(spec)],
            stdin=slave if stdin is None else stdin,
            stdout=slave if stdout is None else stdout,
            stderr=self._stderr,
            start_new_session=True,
            env=env,
        )
        os.close(slave)

    def _pump(self, timeout):
        if self.master is None:
            return False
        r, _, _ = select.select([self.master], [], [], timeout)
        if not r:
            return False
        try:
            data = os.read(self.master, 65536)
        except OSError:  # EIO: every slave descriptor is closed
            return False
        self.screen += data
        return bool(data)

    def expect(self, needle, timeout=10):
        deadline = time.monotonic() + timeout
        while needle not in self.screen:
            left = deadline - time.monotonic()
            if left <= 0 or (not self._pump(left) and self.proc.poll() is not None):
                raise AssertionError(f"{needle!r} not seen; screen: {bytes(self.screen)!r}; "
                                     f"stderr: {self.stderr()}")
        return self

    def send(self, data):
        os.write(self.master, data)

    def send_read(self, data, timeout=10):
        """Sends `data` and waits until the child has read as many bytes (by
        its read calls), so the next send arrives apart from it whenever the
        child gets to run."""
        start = self._bytes_read()
        self.send(data)
        deadline = time.monotonic() + timeout
        while self._bytes_read() < start + len(data):
            if self.proc.poll() is not None:
                return self
            if time.monotonic() > deadline:
                raise AssertionError(f"the child did not read {data!r}; screen: {bytes(self.screen)!r}")
            self._pump(0.005)
        return self

    def _bytes_read(self):
        try:
            with open(f"/proc/{self.proc.pid}/io") as f:
                return next(int(line.split()[1]) for line in f if line.startswith("rchar:"))
        except (FileNotFoundError, ProcessLookupError):
            return float("inf")  # the child has gone

    def hang_up(self):
        """Closes the master, as when the user's terminal window goes away."""
        os.close(self.master)
        self.master = None

    def resize(self, rows, cols):
        fcntl.ioctl(self.master, termios.TIOCSWINSZ, _winsize(rows, cols))

    def modes(self):
        return termios.tcgetattr(self.master)

    def finish(self, timeout=15):
        """Waits for the child, reading the screen meanwhile; returns its report."""
        deadline = time.monotonic() + timeout
        while self.proc.poll() is None:
            if time.monotonic() > deadline:
                self.proc.kill()
                self.proc.wait()
                raise AssertionError(f"child did not finish; screen: {bytes(self.screen)!r}; "
                                     f"stderr: {self.stderr()}")
            if not self._pump(0.02) and self.master is None:
                time.sleep(0.02)
        while self._pump(0):
            pass
        assert self.proc.returncode == 0, self.stderr()
        with open(self._report) as f:
            return json.load(f)

    def stderr(self):
        self._stderr.seek(0)
        return self._stderr.read().decode(errors="replace")

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if self.master is not None:
            os.close(self.master)
        os.unlink(self._report)
        self._stderr.close()
