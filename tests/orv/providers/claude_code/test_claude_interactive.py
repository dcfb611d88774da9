"""start_interactive: the full-screen command line and its configuration file."""
import os
import tempfile

import pytest

from orv.models import InteractiveResult, MCPServer
from orv.providers import claude_code as cc

from agent_fakes import PtyBridge


def mcp_config(cmd, env):
    return cmd[cmd.index("--mcp-config") + 1] if "--mcp-config" in cmd else None


@pytest.fixture
def bridge(monkeypatch, tmp_path):
    b = PtyBridge(mcp_config)
    b.install(monkeypatch)
    d = tmp_path / "tmp"
    d.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(d))
    b.tmp = d
    return b


SERVER = MCPServer(name="s", command="run", args=["-x"], env={"TOKEN": "secret"})


def test_plain_launch(bridge):
    r = cc.ClaudeCodeProvider().start_interactive("hello", [], session_id="ignored", other=1)
    assert r == InteractiveResult(exit_code=3, output="tail")
    assert bridge.calls == [dict(cmd=["claude", "--", "hello"], env=None, cwd=None, capture_bytes=0)]


def test_full_launch_and_file_removed(bridge, tmp_path):
    r = cc.ClaudeCodeProvider().start_interactive(
        "-p --dangerously-skip-permissions", [SERVER], 500, model="m", system_prompt="sp", reasoning="high",
        disallowed_tools=["Bash", "Write"], cwd=str(tmp_path))
    (call,) = bridge.calls
    path = call["cmd"][10]
    assert call["cmd"] == ["claude", "--model", "m", "--system-prompt", "sp", "--effort", "high",
                           "--disallowedTools", "Bash,Write", "--mcp-config", path, "--",
                           "-p --dangerously-skip-permissions"]
    assert (call["cwd"], call["capture_bytes"]) == (str(tmp_path), 500)
    assert bridge.seen_file == ({"mcpServers": {"s": {"command": "run", "args": ["-x"],
                                                      "env": {"TOKEN": "secret"}}}}, 0o600)
    assert os.path.basename(path).startswith("orv_mcp_") and not os.path.exists(path)
    assert r.exit_code == 3


@pytest.mark.parametrize("case", PtyBridge.LAUNCH_FAILURES)
def test_no_file_outlives_a_failure(bridge, case):
    servers, kw, error = bridge.arrange_failure(case, [SERVER])
    with pytest.raises(error):
        cc.ClaudeCodeProvider().start_interactive("hi", servers, **kw)
    assert os.listdir(bridge.tmp) == []


@pytest.mark.parametrize("args", [(None, []), ("hi", ()), ("hi", [], "10")])
def test_argument_kinds(bridge, args):
    with pytest.raises(TypeError):
        cc.ClaudeCodeProvider().start_interactive(*args)
    assert bridge.calls == []
