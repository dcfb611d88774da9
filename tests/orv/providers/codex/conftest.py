import pytest

import orv.providers.codex as codex

from agent_fakes import agent_logger, display, install_fake, no_display  # noqa: F401 (fixtures)


@pytest.fixture
def fake_codex(tmp_path, monkeypatch):
    return install_fake(tmp_path, monkeypatch, "codex", "FAKE_CODEX_DIR")


@pytest.fixture
def priced(monkeypatch):
    """compute_cost replaced by a recorder that charges one cent per output token."""
    seen = []

    def compute_cost(agent, model, usage):
        seen.append((agent, model, usage.input_tokens, usage.cache_read_tokens, usage.output_tokens))
        return usage.output_tokens / 100

    monkeypatch.setattr(codex, "compute_cost", compute_cost, raising=False)
    return seen


@pytest.fixture(autouse=True)
def registry_left_empty():
    yield
    assert not codex._active_processes, "a codex child is still registered"
