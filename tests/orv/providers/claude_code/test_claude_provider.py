"""ClaudeCodeProvider: tool restrictions, sessions, resumption and the usage-limit probe."""
import logging

import pytest

from orv.models import ModelTier, ToolGroup, Trajectory, Turn, UsageStats
from orv.providers import claude_code as cc

from fakes.claude_stream import FIXTURES, result, text

ALL13 = ["Read", "Glob", "Grep", "Write", "Edit", "NotebookEdit", "Bash", "WebFetch", "WebSearch",
         "Task", "TaskOutput", "TaskStop", "AskUserQuestion"]


@pytest.fixture
def provider():
    return cc.ClaudeCodeProvider()


def test_names(provider):
    assert (provider.name, provider.binary_name) == ("claude_code", "claude")
    assert cc.ClaudeCodeProvider.EXTRA_SESSION_OPTIONS == frozenset({"disallowed_tools"})
    assert list(cc._TOOL_GROUP_MAP) == [ToolGroup.READER, ToolGroup.WRITER, ToolGroup.EXEC, ToolGroup.WEB,
                                        ToolGroup.PARALLEL, ToolGroup.INTERACTION]


@pytest.mark.parametrize("tools, expected", [
    (ToolGroup.ALL, {}),
    (ToolGroup.READER, {"disallowed_tools": ALL13[3:]}),
    (ToolGroup.READER | ToolGroup.WEB, {"disallowed_tools": ALL13[3:7] + ALL13[9:]}),
    (ToolGroup.READER | ToolGroup.WRITER | ToolGroup.EXEC | ToolGroup.WEB | ToolGroup.PARALLEL,
     {"disallowed_tools": ["AskUserQuestion"]}),
])
def test_tool_restrictions(provider, tools, expected):
    assert provider.resolve_tool_restrictions(tools) == expected


def test_empty_tool_group_refused(provider):
    with pytest.raises(ValueError, match="^ToolGroup must not be empty — at least one group is required.$"):
        provider.resolve_tool_restrictions(ToolGroup(0))


def test_probe_options_are_fresh(provider):
    first = provider._limit_probe_kwargs()
    assert first == {"disallowed_tools": ALL13}
    first["disallowed_tools"].clear()
    assert provider._limit_probe_kwargs() == {"disallowed_tools": ALL13}


def test_resolve_model_asks_the_host(provider, monkeypatch):
    from orv import config
    monkeypatch.setattr(config, "get_model", lambda p, tier: f"{p}:{tier.name}")
    assert provider.resolve_model(ModelTier.STRONGEST) == "claude_code:STRONGEST"
    monkeypatch.setattr(config, "get_model", lambda p, tier: 5)
    with pytest.raises(TypeError):
        provider.resolve_model(ModelTier.STRONGEST)


def test_start_session(provider, caplog, tmp_path):
    with caplog.at_level(logging.WARNING):
        s = provider.start_session([], model="m", disallowed_tools=["Bash"], temperature=1, cwd=str(tmp_path))
    assert [r.args for r in caplog.records] == [("claude_code", "temperature")]
    assert (s._model, s._disallowed_tools, s._cwd, s._system_prompt) == ("m", ["Bash"], str(tmp_path), None)
    with pytest.raises(NotADirectoryError, match="cwd is not a directory: /nonexistent"):
        provider.start_session([], cwd="/nonexistent")
    with pytest.raises(TypeError):
        provider.start_session(())


def trajectory(**kw):
    turn = Turn(input="q", output=[], usage=UsageStats(input_tokens=3), duration_ms=9)
    base = dict(agent="claude_code", model="tm", session_id="old", created_at="2020-01-01T00:00:00+00:00",
                system_prompt="", reasoning="", turns=[turn], usage=UsageStats(input_tokens=3), duration_ms=9)
    base.update(kw)
    return Trajectory(**base)


def test_resume_session(provider, caplog):
    t = trajectory(system_prompt="sp", reasoning="high")
    with caplog.at_level(logging.WARNING):
        s = provider.resume_session([], session_id="lib-id", resume_key="conv", trajectory=t, model="",
                                    system_prompt="ignored", reasoning="ignored")
    assert caplog.records == []
    assert (s.session_id, s.resume_key, s._model, s._system_prompt, s._reasoning) == (
        "conv", "conv", "tm", "sp", "high")
    assert s._has_sent is True and s._turns == t.turns and s._total_usage is t.usage
    assert s._created_at == "2020-01-01T00:00:00+00:00" and s._disallowed_tools is None

    bare = provider.resume_session([], session_id="x", resume_key="conv", system_prompt="p", reasoning="r")
    assert (bare._model, bare._system_prompt, bare._reasoning, bare._turns, bare._has_sent) == (
        None, None, None, [], True)


@pytest.mark.parametrize("kw", [dict(resume_key="k"), dict(session_id="s"), dict(session_id=1, resume_key="k")])
def test_resume_session_needs_text_ids(provider, kw):
    with pytest.raises(TypeError):
        provider.resume_session([], **kw)


@pytest.mark.parametrize("sid, expected", [("abc", "abc"), ("", None)])
def test_resume_key_from_trajectory(provider, sid, expected):
    assert provider.resume_key_from_trajectory(trajectory(session_id=sid)) == expected


def test_resumed_session_continues_the_conversation(provider, fake_claude, no_display):
    fake_claude.script(fake_claude.reply(text("again"), result()))
    s = provider.resume_session([], session_id="x", resume_key="conv", trajectory=trajectory(system_prompt="sp"))
    s.send("more")
    argv = fake_claude.calls[0]["argv"]
    assert argv[-2:] == ["--resume", "conv"] and "--session-id" not in argv and "--system-prompt" not in argv
    assert len(s.trajectory.turns) == 2 and s.trajectory.usage.input_tokens == 13


def test_check_limit_probes_with_every_tool_disallowed(provider, fake_claude, monkeypatch):
    fake_claude.script(dict(stdout_file=str(FIXTURES / "oauth-usage-limit.jsonl"), rc=1))
    monkeypatch.setattr(cc, "_now", lambda tz: __import__("datetime").datetime(2026, 1, 1, 11, 0, tzinfo=tz))
    assert provider.check_limit(model="m") == 65
    (call,) = fake_claude.calls
    assert call["stdin"] == "hi"
    assert call["argv"][5:] == ["--disallowedTools", ",".join(ALL13), "--model", "m", "--session-id",
                                call["argv"][10], "--system-prompt", "Reply with the single word 'ok'."]
