import json
import os
from pathlib import Path

import pytest

from orv.display import get_global_display, set_global_display
from orv.logger import AgentLogger

from fakes.claude_stream import FAKES, FakeClaude



@pytest.fixture
def fake_claude(tmp_path, monkeypatch):
    state = tmp_path / "fake-claude"
    state.mkdir()
    monkeypatch.setenv("PATH", f"{FAKES}{os.pathsep}{os.environ.get('PATH', '')}")
    monkeypatch.setenv("FAKE_CLAUDE_DIR", str(state))
    return FakeClaude(state)


class Recorder:
    """A live display that notes every call, in order, in a shared list."""

    def __init__(self, calls):
        self.calls = calls

    def __getattr__(self, name):
        if name.startswith("on_"):
            return lambda *a, **k: self.calls.append((name, a, k))
        raise AttributeError(name)


class RecordingLogger(AgentLogger):
    """An agent logger whose lines go to the same list as the display's calls."""

    def __init__(self, calls):
        super().__init__()
        self.calls = calls

    def _write(self, line):
        super()._write(line)
        self.calls.append(("log", line))


@pytest.fixture
def calls():
    return []


@pytest.fixture
def display(calls):
    rec = Recorder(calls)
    previous = get_global_display()
    set_global_display(rec)
    yield rec
    set_global_display(previous)


@pytest.fixture
def logger(calls):
    return RecordingLogger(calls)




@pytest.fixture
def no_display():
    previous = get_global_display()
    set_global_display(None)
    yield
    set_global_display(previous)
