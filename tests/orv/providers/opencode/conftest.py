import json
import os
from pathlib import Path

import pytest

import orv.display
import orv.providers.opencode as opencode
from orv.logger import AgentLogger

FAKES = Path(__file__).resolve().parents[3] / "fakes"


class FakeOpencode:
    """Drives tests/fakes/opencode: what the next calls print, and what they were given."""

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


@pytest.fixture
def fake_opencode(tmp_path, monkeypatch):
    base = tmp_path / "fake-opencode"
    base.mkdir()
    monkeypatch.setenv("FAKE_OPENCODE_DIR", str(base))
    monkeypatch.setenv("PATH", f"{FAKES}{os.pathsep}{os.environ.get('PATH', '')}")
    fake = FakeOpencode(base)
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


@pytest.fixture
def display():
    d = RecordingDisplay()
    orv.display.set_global_display(d)
    yield d


@pytest.fixture(autouse=True)
def no_display():
    saved = orv.display.get_global_display()
    orv.display.set_global_display(None)
    yield
    orv.display.set_global_display(saved)


@pytest.fixture
def agent_logger():
    return AgentLogger()


@pytest.fixture(autouse=True)
def registry_left_empty():
    yield
    assert not opencode._active_processes, "an opencode child is still registered"


@pytest.fixture
def private_tmp(tmp_path, monkeypatch):
    """Temporary files of this test go to their own directory."""
    import tempfile
    d = tmp_path / "tmp"
    d.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(d))
    return d
