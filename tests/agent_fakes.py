"""What the provider tests share: a fake agent program on PATH, and a display
that records its calls."""
import contextlib
import json
import os
import signal
import sys
import threading
import time
import types
from pathlib import Path

import pytest

import orv.display
from orv.logger import AgentLogger
from orv.models import InteractiveResult

FAKES = Path(__file__).resolve().parent / "fakes"


class FakeAgent:
    """Drives a fake program under tests/fakes: what the next calls print, and what they were given."""

    def __init__(self, base: Path):
        self.base = base

    def script(self, *entries):
        (self.base / "script.json").write_text(json.dumps(list(entries)), encoding="utf-8")

    def events(self, *events, rc=0, **extra):
        """One call that prints `events` as JSON lines."""
        return {"lines": [json.dumps(e) + "\n" for e in events], "rc": rc, **extra}

    def calls(self):
        path = self.base / "calls.jsonl"
        if not path.exists():
            return []
        return [json.loads(line) for line in path.read_text(encoding="utf-8").splitlines()]


@contextlib.contextmanager
def interrupt_once_called(calls_file, timeout=30.0):
    """While the block runs, sends this process SIGINT as soon as a fake program
    has written its call record to `calls_file` (a fixed delay would interrupt
    a slow start, under a sanitizer say, before the program runs), or after
    `timeout` seconds. Yields a list that receives the monotonic time of the signal."""
    sent, stop = [], threading.Event()

    def run():
        deadline = time.monotonic() + timeout
        while not stop.wait(0.01):
            try:
                called = calls_file.read_text(encoding="utf-8").endswith("\n")
            except FileNotFoundError:
                called = False
            if called or time.monotonic() > deadline:
                sent.append(time.monotonic())
                os.kill(os.getpid(), signal.SIGINT)
                return

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    try:
        yield sent
    finally:
        stop.set()
        thread.join()


def install_fake(tmp_path, monkeypatch, name, dir_variable):
    """Puts the fake `name` first on PATH with its own state directory; the
    fake's first call prints nothing until the test scripts it."""
    base = tmp_path / f"fake-{name}"
    base.mkdir()
    monkeypatch.setenv(dir_variable, str(base))
    monkeypatch.setenv("PATH", f"{FAKES}{os.pathsep}{os.environ.get('PATH', '')}")
    fake = FakeAgent(base)
    fake.script({"lines": []})
    return fake


class RecordingDisplay(orv.display.Display):
    def __init__(self):
        self.calls = []

    def __getattribute__(self, name):
        if name.startswith("on_"):
            calls = object.__getattribute__(self, "calls")
            return lambda *a, **k: calls.append((name, a, k))
        return object.__getattribute__(self, name)


# Fixtures for a conftest to import.

@pytest.fixture
def display():
    d = RecordingDisplay()
    saved = orv.display.get_global_display()
    orv.display.set_global_display(d)
    yield d
    orv.display.set_global_display(saved)


@pytest.fixture(autouse=True)
def no_display():
    saved = orv.display.get_global_display()
    orv.display.set_global_display(None)
    yield
    orv.display.set_global_display(saved)


@pytest.fixture
def agent_logger():
    return AgentLogger()


class PtyBridge:
    """Stands in for orv._pty: records the call, runs on_exit as the bridge does.
    `config_path(cmd, env)` names the configuration file the launch was given
    (or None); its content and mode are noted while the call lasts."""

    def __init__(self, config_path):
        self.calls, self.fail, self.accept, self.seen_file = [], None, True, None
        self.config_path = config_path
        self.while_running = None  # called with the file's path while the program runs

    def drive_interactive_pty(self, cmd, *, env=None, cwd=None, capture_bytes=0, on_exit=None):
        if not self.accept:
            raise TypeError("bad arguments")
        self.calls.append(dict(cmd=cmd, env=env, cwd=cwd, capture_bytes=capture_bytes))
        path = self.config_path(cmd, env)
        if path:
            with open(path) as f:
                self.seen_file = (json.load(f), os.stat(path).st_mode & 0o777)
            if self.while_running:
                self.while_running(path)
        try:
            if self.fail:
                raise self.fail
            return InteractiveResult(exit_code=3, output="tail")
        finally:
            on_exit()

    LAUNCH_FAILURES = ["bad cwd", "bridge fails", "bridge refuses", "bad server"]

    def arrange_failure(self, case, servers):
        """Sets up one of LAUNCH_FAILURES; gives (servers, keyword options, expected error)."""
        from orv.models import MCPServer

        if case == "bad cwd":
            return servers, {"cwd": "/nonexistent"}, NotADirectoryError
        if case == "bridge fails":
            self.fail = OSError("pty broke")
            return servers, {}, OSError
        if case == "bridge refuses":
            self.accept = False
            return servers, {}, TypeError
        return [MCPServer(name="x", command="c", args=[object()])], {}, TypeError

    def install(self, monkeypatch):
        module = types.ModuleType("orv._pty")
        module.drive_interactive_pty = self.drive_interactive_pty
        monkeypatch.setitem(sys.modules, "orv._pty", module)
