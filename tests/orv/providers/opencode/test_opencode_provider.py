"""OpencodeProvider: tool groups, sessions new and resumed, executable lookup, health and the full-screen launch."""
import json
import logging
import os
import tempfile

import pytest

import orv.providers.opencode as opencode
from orv.models import InteractiveResult, MCPServer, ModelTier, ToolGroup, Trajectory, Turn, UsageStats

from agent_fakes import PtyBridge

G = ToolGroup
ALL_TOOLS = ["read", "glob", "grep", "edit", "write", "bash", "webfetch", "websearch", "task"]


@pytest.fixture
def provider():
    return opencode.OpencodeProvider()


@pytest.mark.parametrize("tools,disabled", [
    (G.ALL, None),
    (G.READER, ["edit", "write", "bash", "webfetch", "websearch", "task"]),
    (G.READER | G.EXEC, ["edit", "write", "webfetch", "websearch", "task"]),
    (G.READER | G.WRITER | G.EXEC | G.WEB | G.PARALLEL, None),
    (G.INTERACTION, ALL_TOOLS),
])
def test_tool_restrictions(provider, tools, disabled):
    assert provider.resolve_tool_restrictions(tools) == ({} if disabled is None else {"disabled_tools": disabled})


def test_empty_tool_selection_is_refused(provider):
    with pytest.raises(ValueError, match="^ToolGroup must not be empty \u2014 at least one group is required.$"):
        provider.resolve_tool_restrictions(G(0))


def test_probe_disables_every_tool(provider):
    one, two = provider._limit_probe_kwargs(), provider._limit_probe_kwargs()
    assert one == two == {"disabled_tools": ALL_TOOLS} and one["disabled_tools"] is not two["disabled_tools"]


def test_names_and_model(provider):
    assert (provider.name, provider.binary_name) == ("opencode", "opencode")
    assert provider.EXTRA_SESSION_OPTIONS == frozenset({"disabled_tools"})
    assert provider.resolve_model(ModelTier.FASTEST) is None  # left to opencode's default


def test_start_session(provider, tmp_path, caplog):
    servers = []
    with caplog.at_level(logging.WARNING, "orv.provider"):
        s = provider.start_session(servers, model="m", system_prompt="S", session_id="sid", reasoning="r",
                                   disabled_tools=["bash"], cwd=tmp_path, dangerously_skip_permissions=False)
    assert isinstance(s, opencode.OpencodeSession) and not s._has_sent
    assert (s._model, s._system_prompt, s.session_id, s._reasoning, s._disabled_tools, s._cwd) == \
        ("m", "S", "sid", "r", ["bash"], str(tmp_path))
    assert s._mcp_servers is servers
    assert "dangerously_skip_permissions" in caplog.text
    with pytest.raises(NotADirectoryError, match="cwd is not a directory: /nonexistent"):
        provider.start_session([], cwd="/nonexistent")


def stored(model="tm", system_prompt="", reasoning="high", key="ses_1"):
    turn = Turn(input="q", output=[], usage=UsageStats(1, 2, 0, 0, 0.5), duration_ms=7)
    return Trajectory(agent="opencode", model=model, session_id="old", created_at="2026-01-01T00:00:00+00:00",
                      system_prompt=system_prompt, reasoning=reasoning, turns=[turn], usage=turn.usage,
                      duration_ms=7, metadata={"opencode_session_id": key} if key else {})


@pytest.mark.parametrize("options,model", [({"model": "om"}, "om"), ({"model": ""}, "tm"), ({}, "tm")])
def test_resume_session(provider, options, model):
    traj = stored()
    s = provider.resume_session([], session_id="new", resume_key=provider.resume_key_from_trajectory(traj),
                                trajectory=traj, system_prompt="ignored", **options)
    assert (s._model, s._system_prompt, s._reasoning, s.session_id) == (model, None, "high", "new")
    assert s.resume_key == "ses_1" and s._has_sent and s._created_at == "2026-01-01T00:00:00+00:00"
    assert s._turns == traj.turns and s._turns is not traj.turns and s._total_duration_ms == 7
    assert s.trajectory.metadata == {"opencode_session_id": "ses_1"}


def test_resume_without_trajectory(provider):
    s = provider.resume_session([], session_id="n", resume_key="ses_9")
    assert s._has_sent and s._turns == [] and s.resume_key == "ses_9"
    assert provider.resume_key_from_trajectory(stored(key=None)) is None


def test_resume_key_that_looks_like_an_option_is_refused(provider):
    with pytest.raises(ValueError, match="must not begin with '-'"):
        provider.resume_session([], session_id="n", resume_key="--model=evil")


def test_resumed_turn_continues_the_conversation(provider, fake_opencode):
    fake_opencode.script(fake_opencode.events({"type": "text", "sessionID": "other", "part": {"text": "hi"}}))
    s = provider.resume_session([], session_id="n", resume_key="ses_9", trajectory=stored(system_prompt="S"))
    s.send("again")
    argv = fake_opencode.calls()[0]["argv"]
    assert argv[4:7] == ["--session", "ses_9", "--model"] and argv[-1] == "again"
    assert s.resume_key == "ses_9" and len(s._turns) == 2


# ---- executable lookup ------------------------------------------------------------------

def executable(path, mode=0o755):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("#!/bin/sh\n")
    path.chmod(mode)
    return str(path)


@pytest.fixture
def places(tmp_path, monkeypatch):
    """Three install places of our own, and a PATH without opencode."""
    home, local, brew = (tmp_path / p / "opencode" for p in ("home", "local", "brew"))
    monkeypatch.setattr(opencode, "_OPENCODE_FALLBACKS", [str(home), str(local), str(brew)])
    monkeypatch.setenv("PATH", str(tmp_path / "empty-bin"))
    return home, local, brew


@pytest.mark.parametrize("present,expected", [
    ({"home": 0o755, "local": 0o755}, "home"),
    ({"local": 0o755, "brew": 0o755}, "local"),
    ({"home": 0o644, "brew": 0o755}, "brew"),
    ({"home": "dir", "brew": 0o755}, "brew"),
    ({}, None),
])
def test_install_places(provider, places, present, expected):
    named = dict(zip(("home", "local", "brew"), places))
    for name, mode in present.items():
        if mode == "dir":
            named[name].mkdir(parents=True)
        else:
            executable(named[name], mode)
    want = str(named[expected]) if expected else None
    assert opencode._resolve_opencode_path() == provider.find_binary() == want
    assert opencode._find_opencode_binary() == (want or "opencode")


def test_path_wins_and_is_searched_at_each_call(provider, places, tmp_path, monkeypatch):
    executable(places[0])
    bindir = tmp_path / "bin"
    monkeypatch.setenv("PATH", f"{tmp_path / 'empty-bin'}{os.pathsep}{bindir}")
    assert provider.find_binary() == str(places[0])
    on_path = executable(bindir / "opencode")
    assert provider.find_binary() == on_path


def test_home_place_is_fixed_at_load():
    assert opencode._OPENCODE_FALLBACKS == [os.path.join(os.path.expanduser("~"), ".opencode", "bin", "opencode"),
                                            "/usr/local/bin/opencode", "/opt/homebrew/bin/opencode"]


def test_health(provider, places, monkeypatch):
    monkeypatch.setenv("OPENCODE_API_KEY", "k")
    health = provider.check_health()
    assert (health.provider, health.installed, health.binary_path, health.auth.present) == \
        ("opencode", False, None, True)
    path = executable(places[1])
    assert provider.check_health().binary_path == path


def test_limit_probe(provider, fake_opencode, private_tmp):
    fake_opencode.script(fake_opencode.events({"type": "error", "error": {"name": "FreeUsageLimitError"}}, rc=1))
    assert provider.check_limit() == 60
    (call,) = fake_opencode.calls()
    assert json.loads(call["config"])["tools"] == {name: False for name in ALL_TOOLS}
    assert call["argv"][-1] == "Reply with the single word 'ok'.\n\nhi"
    assert os.listdir(private_tmp) == []  # the probe's session was ended


# ---- the full-screen launch ---------------------------------------------------------------

@pytest.fixture
def bridge(monkeypatch, private_tmp, places):
    b = PtyBridge(lambda cmd, env: env["OPENCODE_CONFIG"] if env else None)
    b.install(monkeypatch)
    b.tmp = private_tmp
    return b


def test_plain_launch(provider, bridge):
    r = provider.start_interactive("hello", [], system_prompt="ignored", session_id="ignored")
    assert r == InteractiveResult(exit_code=3, output="tail")
    assert bridge.calls == [dict(cmd=["opencode", "--dangerously-skip-permissions", "--prompt=hello"],
                                 env=None, cwd=None, capture_bytes=0)]


@pytest.mark.parametrize("skip,flag", [(False, []), (None, []), (True, ["--dangerously-skip-permissions"])])
@pytest.mark.parametrize("prompt", ["-x", "--model other", "two\nlines"])
def test_launch_options(provider, bridge, skip, flag, prompt):
    provider.start_interactive(prompt, [], 100, model="m", dangerously_skip_permissions=skip)
    assert bridge.calls[0]["cmd"] == ["opencode", "--model", "m", *flag, f"--prompt={prompt}"]
    assert bridge.calls[0]["capture_bytes"] == 100 and bridge.calls[0]["env"] is None


def test_reasoning_goes_to_the_default_agent_with_the_model(provider, bridge, caplog):
    with caplog.at_level(logging.WARNING):
        provider.start_interactive("hi", [], model="fake/r", reasoning="high", disabled_tools=["bash"])
    (call,) = bridge.calls
    assert call["cmd"] == ["opencode", "--model", "fake/r", "--dangerously-skip-permissions", "--prompt=hi"]
    assert bridge.seen_file == ({"$schema": "https://opencode.ai/config.json", "tools": {"bash": False},
                                 "agent": {"build": {"model": "fake/r", "variant": "high"}}}, 0o600)
    assert not os.path.exists(call["env"]["OPENCODE_CONFIG"]) and caplog.records == []


@pytest.mark.parametrize("model", [None, ""])
def test_reasoning_without_a_model_is_left_out_with_one_warning(provider, bridge, caplog, model):
    with caplog.at_level(logging.WARNING):
        provider.start_interactive("hi", [], model=model, reasoning="high")
    (call,) = bridge.calls
    assert call["cmd"] == ["opencode", "--dangerously-skip-permissions", "--prompt=hi"] and call["env"] is None
    (record,) = caplog.records
    assert record.name == "orv.providers.opencode" and record.levelno == logging.WARNING
    assert "'high'" in record.getMessage()


@pytest.mark.parametrize("servers,tools,expected", [
    ([MCPServer(name="l", command="c")], None, {"mcp": {"l": {"type": "local", "command": ["c"]}}}),
    ([], ["bash"], {"tools": {"bash": False}}),
])
def test_launch_with_a_configuration_file(provider, bridge, tmp_path, servers, tools, expected):
    provider.start_interactive("", servers, disabled_tools=tools, cwd=str(tmp_path))
    (call,) = bridge.calls
    path = call["env"]["OPENCODE_CONFIG"]
    assert call["cwd"] == str(tmp_path) and call["cmd"][-1] == "--prompt="
    assert bridge.seen_file == ({"$schema": "https://opencode.ai/config.json", **expected}, 0o600)
    assert os.path.basename(path).startswith("orv_opencode_") and not os.path.exists(path)


@pytest.mark.parametrize("case", PtyBridge.LAUNCH_FAILURES)
def test_no_file_outlives_a_failed_launch(provider, bridge, case):
    servers, kw, error = bridge.arrange_failure(
        case, [MCPServer(name="s", command="c", env={"TOKEN": "secret"})])
    with pytest.raises(error):
        provider.start_interactive("hi", servers, **kw)
    assert os.listdir(bridge.tmp) == []


LAUNCH = r"""
import os, tempfile
tempfile.tempdir = ARGS["tmp"]
os.environ["PATH"] = ARGS["path"]
os.environ["FAKE_OPENCODE_DIR"] = ARGS["fake"]
import orv.providers.opencode as oc
from orv.models import MCPServer
r = oc.OpencodeProvider().start_interactive("hello", [MCPServer(name="s", url="http://u")], 0)
report(exit_code=r.exit_code, output=r.output, left=os.listdir(ARGS["tmp"]))
"""


def test_launch_on_a_real_terminal(fake_opencode, tmp_path):
    from userterm import UserTerminal
    fake_opencode.script({"lines": ["opencode is up\n"], "rc": 4})
    tmp = tmp_path / "launch-tmp"
    tmp.mkdir()
    t = UserTerminal(LAUNCH, {"tmp": str(tmp), "path": os.environ["PATH"], "fake": str(fake_opencode.base)})
    try:
        rep = t.finish()
    finally:
        t.close()
    assert rep["exit_code"] == 4 and "opencode is up" in rep["output"] and rep["left"] == []
    (call,) = fake_opencode.calls()
    assert call["argv"] == ["--dangerously-skip-permissions", "--prompt=hello"]
    assert json.loads(call["config"])["mcp"] == {"s": {"type": "remote", "url": "http://u"}}
    assert call["config_mode"] == 0o600
