import pytest

import orv.providers.opencode as opencode

from agent_fakes import agent_logger, display, install_fake, no_display  # noqa: F401 (fixtures)


@pytest.fixture
def fake_opencode(tmp_path, monkeypatch):
    return install_fake(tmp_path, monkeypatch, "opencode", "FAKE_OPENCODE_DIR")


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
