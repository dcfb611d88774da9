import json

import pytest


@pytest.fixture
def home(tmp_path, monkeypatch):
    """A host home with Claude Code credentials (expiring in 90.5 minutes) and settings."""
    import time

    h = tmp_path / "home"
    (h / ".claude").mkdir(parents=True)
    expires = int((time.time() + 90 * 60 + 30) * 1000)
    (h / ".claude" / ".credentials.json").write_text(json.dumps({"claudeAiOauth": {"expiresAt": expires}}))
    (h / ".claude.json").write_text(json.dumps({"theme": "dark", "projects": {"/secret": {}}}))
    monkeypatch.setenv("HOME", str(h))
    monkeypatch.delenv("ORV_AUTH_DIR", raising=False)
    monkeypatch.chdir(tmp_path)
    return h


@pytest.fixture
def printed(monkeypatch):
    """Everything the two modules print, as the markup texts they pass to rich."""
    import orv.auth.collector as collector
    import orv.auth.status as status

    lines = []

    class Recorder:
        def print(self, *args):
            lines.append(args[0] if args else "")

    monkeypatch.setattr(collector, "console", Recorder())
    monkeypatch.setattr(status, "console", Recorder())
    return lines
