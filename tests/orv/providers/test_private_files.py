"""A session's private configuration file (it holds the tool servers'
secrets) never outlives the session or the process, for every provider that
writes one."""
import gc
import os
import signal
import subprocess
import sys

import pytest

import orv.providers.claude_code as claude_code
import orv.providers.opencode as opencode
from orv.models import MCPServer

SECRET = MCPServer(name="s", command="srv", env={"TOKEN": "secret"})

# module, how a session is made, its operation that writes the file
PROVIDERS = {
    "claude": ("orv.providers.claude_code", "ClaudeCodeSession", "_ensure_mcp_config"),
    "opencode": ("orv.providers.opencode", "OpencodeSession", "_ensure_config"),
}
MODULES = {"claude": claude_code, "opencode": opencode}


@pytest.fixture
def private_tmp(tmp_path, monkeypatch):
    import tempfile
    d = tmp_path / "tmp"
    d.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(d))
    return d


def new_session(name):
    module, cls, write = PROVIDERS[name]
    session = getattr(MODULES[name], cls)([SECRET])
    return session, getattr(session, write)()


@pytest.mark.parametrize("name", sorted(PROVIDERS))
def test_a_session_dropped_without_end_takes_its_file_along(name, private_tmp):
    session, path = new_session(name)
    assert os.path.exists(path) and "secret" in open(path).read()
    del session
    gc.collect()
    assert os.listdir(private_tmp) == [] and path not in MODULES[name]._config_files


@pytest.mark.parametrize("name", sorted(PROVIDERS))
def test_an_ended_session_gives_up_its_file(name, private_tmp):
    session, path = new_session(name)
    session.end()
    assert path not in MODULES[name]._config_files
    # A file that took the name since is not ours to remove when the session goes.
    with open(path, "w") as f:
        f.write("someone else's")
    os.chmod(path, 0o600)
    del session
    gc.collect()
    assert os.path.exists(path)


EXIT_WAYS = {
    "normal exit": "",
    "uncaught Ctrl-C": "import os, signal; os.kill(os.getpid(), signal.SIGINT)\nimport time; time.sleep(5)\n",
}


@pytest.mark.parametrize("way", sorted(EXIT_WAYS))
@pytest.mark.parametrize("name", sorted(PROVIDERS))
def test_no_file_is_left_when_the_interpreter_exits(name, way, tmp_path):
    module, cls, write = PROVIDERS[name]
    code = ("import sys, tempfile; tempfile.tempdir = sys.argv[1]\n"
            f"import {module} as m\n"
            "from orv.models import MCPServer\n"
            f"kept = m.{cls}([MCPServer(name='s', command='srv', env={{'T': 'x'}})])\n"
            f"print(kept.{write}(), flush=True)\n" + EXIT_WAYS[way])
    run = subprocess.run([sys.executable, "-c", code, str(tmp_path)], capture_output=True, text=True,
                         env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}, timeout=60)
    assert run.returncode == (0 if way == "normal exit" else -signal.SIGINT), run.stderr
    assert run.stdout.strip().startswith(str(tmp_path)) and os.listdir(tmp_path) == []
