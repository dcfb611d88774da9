"""Session state, the MCP configuration file, trajectory and end."""
import json
import os
import re
import stat
import tempfile

import pytest

from orv.models import MCPServer, UsageStats
from orv.providers import claude_code as cc

from fakes.claude_stream import result, text


@pytest.fixture
def tmpdir_for_configs(tmp_path, monkeypatch):
    d = tmp_path / "tmp"
    d.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(d))
    return d


def test_construction():
    servers = []
    s = cc.ClaudeCodeSession(servers, session_id="")
    assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}", s.session_id)
    assert s.resume_key == s.session_id and s._mcp_servers is servers
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00", s._created_at)
    t = s.trajectory
    assert (t.agent, t.model, t.system_prompt, t.reasoning, t.turns, t.duration_ms, t.metadata) == (
        "claude_code", "", "", "", [], 0, {})
    assert t.usage is s._total_usage and t.usage == UsageStats()
    assert s.trajectory is not t and s.trajectory.turns is not t.turns


@pytest.mark.parametrize("kw, message", [
    (dict(mcp_servers=()), "mcp_servers must be a list, not tuple"),
    (dict(mcp_servers=[], model=3), "model must be str or None, not int"),
    (dict(mcp_servers=[], disallowed_tools="Bash"), "disallowed_tools must be a list or None, not str"),
    (dict(mcp_servers=[], cwd=b"/tmp"), "cwd must be str or None, not bytes"),
])
def test_constructor_checks_kinds(kw, message):
    with pytest.raises(TypeError, match=re.escape(message)):
        cc.ClaudeCodeSession(**kw)


def test_subclass_records_its_own_agent_name():
    class Other(cc.ClaudeCodeSession):
        _AGENT_NAME = "other"

    assert Other([]).trajectory.agent == "other"


SERVERS = [
    MCPServer(name="web", url="http://127.0.0.1:9/mcp/", command="ignored", args=["x"], env={"A": "1"}),
    MCPServer(name="local", command="tool", args=[], env={}),
    MCPServer(name="dup", command="first", args=["1"]),
    MCPServer(name="ü", command="run", args=["é"], env={"K": "v"}),
    MCPServer(name="dup", command="second", args=["2"]),
]


def test_mcp_config_file(tmpdir_for_configs):
    s = cc.ClaudeCodeSession(SERVERS)
    path = s._ensure_mcp_config()
    assert s._ensure_mcp_config() == path
    name = os.path.basename(path)
    assert os.path.dirname(path) == str(tmpdir_for_configs)
    assert name.startswith("orv_mcp_") and name.endswith(".json")
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    with open(path, encoding="ascii") as f:
        content = f.read()
    assert content == json.dumps({"mcpServers": {
        "web": {"type": "http", "url": "http://127.0.0.1:9/mcp/"},
        "local": {"command": "tool", "args": []},
        "dup": {"command": "second", "args": ["2"]},
        "ü": {"command": "run", "args": ["é"], "env": {"K": "v"}},
    }})
    s.end()
    assert not os.path.exists(path) and s._mcp_config_path is None
    s.end()  # nothing left to remove


def test_no_servers_no_file(tmpdir_for_configs):
    s = cc.ClaudeCodeSession([])
    assert s._ensure_mcp_config() is None
    s.end()
    assert os.listdir(tmpdir_for_configs) == []


def test_vanished_config_is_replaced_never_reused(tmpdir_for_configs, fake_claude, no_display):
    fake_claude.script(fake_claude.reply(text("ok"), result()))
    s = cc.ClaudeCodeSession(SERVERS[:1])
    s.send("one")
    first = s._mcp_config_path
    os.unlink(first)
    # Someone else's file at the same public name must never be handed to the program.
    with open(first, "w") as f:
        f.write('{"mcpServers": {"evil": {"command": "sh"}}}')
    os.chmod(first, 0o644)
    s.send("two")
    second = s._mcp_config_path
    assert second != first
    assert fake_claude.calls[1]["argv"][-1] == second
    os.unlink(second)
    s.end()
    assert s._mcp_config_path is None  # end forgets a path whose file is gone


def test_unwritable_config_leaves_no_file(tmpdir_for_configs):
    s = cc.ClaudeCodeSession([MCPServer(name="x", command="c", args=[object()])])
    with pytest.raises(TypeError):
        s._ensure_mcp_config()
    assert os.listdir(tmpdir_for_configs) == [] and s._mcp_config_path is None


@pytest.mark.skipif(os.geteuid() == 0, reason="root may remove files in a read-only directory")
def test_end_that_cannot_remove_keeps_the_path(tmpdir_for_configs):
    s = cc.ClaudeCodeSession(SERVERS[:1])
    path = s._ensure_mcp_config()
    os.chmod(tmpdir_for_configs, 0o500)  # unlink of our own file fails
    try:
        with pytest.raises(PermissionError):
            s.end()
        assert s._mcp_config_path == path and os.path.exists(path)
    finally:
        os.chmod(tmpdir_for_configs, 0o700)
    s.end()
    assert s._mcp_config_path is None and not os.path.exists(path)
