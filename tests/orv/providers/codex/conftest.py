import json
import os
from pathlib import Path

import pytest

import orv.display
import orv.providers.codex as codex
from orv.logger import AgentLogger

FAKES = Path(__file__).resolve().parents[3] / "fakes"


class FakeCodex:
    """Drives tests/fakes/codex: what the next calls print, and what they were given."""

    def __init__(self, base: Path):
        self.base = base

    def script(self, *entries):
        (self.base / "script.json").write_text(json.dumps(list(entries)), encoding="utf-8")

    def events(self, *events, rc=0, **extra):
        """One call that prints `events` as JSON lines."""
        lines = [json.dumps(e) + "\n" for e in events]
        return {"lines": lines, "rc": rc, **extra}

    def calls(self):
        path = self.base / "calls.jsonl"
        if not path.exists():
            return []
        return [json.loads(line) for line in path.read_text(encoding="utf-8").splitlines()]


@pytest.fixture
def fake_codex(tmp_path, monkeypatch):
    base = tmp_path / "fake-codex"
    base.mkdir()
    monkeypatch.setenv("FAKE_CODEX_DIR", str(base))
    monkeypatch.setenv("PATH", f"{FAKES}{os.pathsep}{os.environ.get('PATH', '')}")
    fake = FakeCodex(base)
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
def priced(monkeypatch):
    """compute_cost replaced by a recorder that charges one cent per output token."""
    seen = []

    def compute_cost(agent, model, usage):
        seen.append((agent, model, usage.input_tokens, usage.cache_read_tokens, usage.output_tokens))
        return usage.output_tokens / 100

    monkeypatch.setattr(codex, "compute_cost", compute_cost, raising=False)
    return seen


@pytest.fixture
def agent_logger():
    return AgentLogger()


@pytest.fixture(autouse=True)
def registry_left_empty():
    yield
    assert not codex._active_processes, "a codex child is still registered"
