"""CodexProvider: tool restrictions, sessions, resumption, the limit probe and the interactive launch."""
import logging
import sys
import types

import pytest

import orv.providers.codex as codex
from orv.models import InteractiveResult, MCPServer, TextBlock, ToolGroup, Trajectory, Turn, UsageStats
from orv.provider import Provider, ProviderSession

G = ToolGroup
LOST = "Codex provider cannot enforce per-tool restrictions for %s; these distinctions are lost in sandbox-level mapping."
DEFAULT = "Codex: no file/exec groups enabled; defaulting to read-only sandbox."


@pytest.fixture
def provider():
    return codex.CodexProvider()


def test_classes_and_names(provider):
    assert isinstance(provider, Provider) and issubclass(codex.CodexSession, ProviderSession)
    assert (provider.name, provider.binary_name) == ("codex", "codex")
    assert provider.EXTRA_SESSION_OPTIONS == frozenset({"sandbox", "extra_config"})


@pytest.mark.parametrize("tools,result,warnings", [
    (G.ALL, {}, []),
    (G.READER | G.WRITER | G.EXEC | G.WEB | G.PARALLEL | G.INTERACTION, {}, []),
    (G.READER, {"sandbox": "read-only"}, [(LOST, "PARALLEL, WEB, INTERACTION")]),
    (G.READER | G.WRITER, {"sandbox": "workspace-write"}, [(LOST, "PARALLEL, WEB, INTERACTION")]),
    (G.EXEC, {"sandbox": "danger-full-access"}, [(LOST, "PARALLEL, WEB, INTERACTION")]),
    (G.ALL & ~G.INTERACTION, {"sandbox": "danger-full-access"}, [(LOST, "INTERACTION")]),
    (G.READER | G.WEB | G.PARALLEL | G.INTERACTION, {"sandbox": "read-only"}, []),
    (G.WEB, {"sandbox": "read-only"}, [(LOST, "PARALLEL, INTERACTION"), (DEFAULT, None)]),
])
def test_tool_restrictions(provider, caplog, tools, result, warnings):
    with caplog.at_level(logging.WARNING, logger="orv.providers.codex"):
        assert provider.resolve_tool_restrictions(tools) == result
    got = [(r.msg, r.args[0] if r.args else None) for r in caplog.records]
    assert got == warnings
    assert all(r.name == "orv.providers.codex" for r in caplog.records)


def test_empty_tool_group_is_refused(provider):
    with pytest.raises(ValueError, match="^ToolGroup must not be empty — at least one group is required.$"):
        provider.resolve_tool_restrictions(G(0))


def test_probe_options_are_a_new_mapping_each_time(provider):
    first = provider._limit_probe_kwargs()
    first["sandbox"] = "changed"
    assert provider._limit_probe_kwargs() == {"sandbox": "read-only"}


def test_start_session_passes_options_and_warns_about_unknown_ones(provider, caplog, tmp_path):
    servers = []
    with caplog.at_level(logging.WARNING):
        s = provider.start_session(servers, model="m", system_prompt="S", reasoning="r", sandbox="read-only",
                                   extra_config={"a": 1}, cwd=tmp_path, bogus=1)
    assert [r.args for r in caplog.records] == [("codex", "bogus")]
    assert s._mcp_servers is servers
    assert (s._model, s._system_prompt, s._reasoning, s._sandbox, s._cwd, s._extra_config) == \
        ("m", "S", "r", "read-only", str(tmp_path), {"a": 1})
    assert len(s.session_id) == 36 and s._has_sent is False


def test_bad_cwd_is_refused_after_the_warning(provider, caplog, tmp_path):
    with caplog.at_level(logging.WARNING), pytest.raises(NotADirectoryError, match="cwd is not a directory: "):
        provider.start_session([], cwd=tmp_path / "missing", bogus=1)
    assert len(caplog.records) == 1


def stored(**fields):
    base = dict(agent="codex", model="stored-model", session_id="old", created_at="2020-01-01T00:00:00+00:00",
                system_prompt="S", reasoning="high", turns=[Turn(input="q", output=[TextBlock(text="a")])],
                usage=UsageStats(input_tokens=7), duration_ms=12, metadata={"thread_id": "T9"})
    base.update(fields)
    return Trajectory(**base)


def test_resume_session_continues_the_stored_thread(provider, fake_codex):
    fake_codex.script(fake_codex.events({"type": "item.completed",
                                         "item": {"type": "agent_message", "text": "again"}}))
    t = stored()
    key = provider.resume_key_from_trajectory(t)
    s = provider.resume_session([], session_id="new", resume_key=key, trajectory=t, system_prompt="ignored",
                                reasoning="ignored")
    assert (s.session_id, s.resume_key, s._has_sent) == ("new", "T9", True)
    assert (s._model, s._system_prompt, s._reasoning) == ("stored-model", "S", "high")
    assert (s._created_at, s._total_duration_ms, len(s._turns)) == (t.created_at, 12, 1)
    assert s.trajectory.metadata == {"thread_id": "T9"}
    s.send("next")
    [call] = fake_codex.calls()
    assert call["argv"][:3] == ["exec", "resume", "T9"] and call["stdin"] == "next"
    assert "-m" in call["argv"] and "stored-model" in call["argv"]
    assert len(s.end().turns) == 2


def test_resume_options(provider):
    s = provider.resume_session([], session_id="x", resume_key="T", trajectory=stored(system_prompt="", reasoning=""),
                                model="newer")
    assert (s._model, s._system_prompt, s._reasoning) == ("newer", None, None)
    bare = provider.resume_session([], session_id="x", resume_key="T")
    assert (bare._turns, bare._has_sent, bare._model) == ([], True, None)
    assert provider.resume_key_from_trajectory(stored(metadata={})) is None


def test_resume_key_that_looks_like_an_option_is_refused(provider):
    with pytest.raises(ValueError, match="must not begin with '-'"):
        provider.resume_session([], session_id="x", resume_key="-c=mcp_servers.x.command=evil")


def test_limit_probe_runs_read_only_and_reads_the_limit(provider, fake_codex):
    text = "You've hit your usage limit."
    fake_codex.script(fake_codex.events({"type": "error", "message": text},
                                        {"type": "turn.failed", "error": {"message": text}}, rc=1))
    assert provider.check_limit(model="m") == 60
    [call] = fake_codex.calls()
    assert call["argv"][:3] == ["exec", "--sandbox", "read-only"]
    assert call["stdin"] == "Reply with the single word 'ok'.\n\nhi"


def test_auth_and_model_lookups(provider, monkeypatch):
    import orv.config
    import orv.health
    monkeypatch.setattr(orv.health, "codex_auth_signal", lambda: "signal")
    monkeypatch.setattr(orv.config, "get_model", lambda name, tier: (name, tier))
    assert provider.check_auth() == "signal"
    assert provider.resolve_model("tier") == ("codex", "tier")


@pytest.fixture
def pty(monkeypatch):
    calls = []
    fake = types.ModuleType("orv._pty")

    def drive_interactive_pty(cmd, **kwargs):
        calls.append((cmd, kwargs))
        return InteractiveResult(exit_code=3, output="tail")

    fake.drive_interactive_pty = drive_interactive_pty
    monkeypatch.setitem(sys.modules, "orv._pty", fake)
    return calls


@pytest.mark.parametrize("options,argv", [
    ({}, ["codex", "--dangerously-bypass-approvals-and-sandbox", "--", "go"]),
    ({"model": "", "reasoning": "", "sandbox": "danger-full-access"},
     ["codex", "--dangerously-bypass-approvals-and-sandbox", "--", "go"]),
    ({"model": "m", "reasoning": "low", "sandbox": "read-only", "system_prompt": "S", "session_id": "ignored",
      "extra_config": {"k": "v"}},
     ["codex", "-m", "m", "-c", 'model_reasoning_effort="low"', "--sandbox", "read-only",
      "-c", 'mcp_servers.h.url="u"', "-c", 'k="v"', "--", "S\n\ngo"]),
])
def test_interactive_command_line(provider, pty, options, argv):
    servers = [MCPServer(name="h", url="u")] if "extra_config" in options else []
    result = provider.start_interactive("go", servers, 10, **options)
    assert result == InteractiveResult(exit_code=3, output="tail")
    assert pty == [(argv, {"cwd": None, "capture_bytes": 10})]


def test_interactive_prompt_that_starts_with_a_dash_stays_an_argument(provider, pty):
    provider.start_interactive("- fix the bug", [])
    cmd = pty[0][0]
    assert cmd[-2:] == ["--", "- fix the bug"]


def test_interactive_bad_cwd_fails_before_the_terminal_is_touched(provider, pty, tmp_path):
    with pytest.raises(NotADirectoryError):
        provider.start_interactive("go", [], cwd=str(tmp_path / "missing"))
    assert pty == []
    provider.start_interactive("go", [], cwd=tmp_path)
    assert pty[0][1]["cwd"] == str(tmp_path)


@pytest.mark.parametrize("key", [None, ""])
def test_resumed_session_without_a_key_fails_at_its_first_send(provider, fake_codex, key):
    s = provider.resume_session([], session_id="x", resume_key=key)
    with pytest.raises(RuntimeError, match="cannot be resumed"):
        s.send("a")
    assert fake_codex.calls() == []


def test_interactive_run_through_the_terminal_bridge(fake_codex, tmp_path):
    pytest.importorskip("orv._pty")
    from userterm import UserTerminal
    import os

    fake_codex.script({"screen": "codex is ready", "rc": 4})
    term = UserTerminal(
        "import orv.providers.codex as codex\n"
        "r = codex.CodexProvider().start_interactive('- first task', [], 0, model='m', cwd=ARGS)\n"
        "report(exit_code=r.exit_code, output=r.output)\n",
        str(tmp_path), env=dict(os.environ))
    try:
        term.expect(b"codex is ready")
        result = term.finish()
    finally:
        term.close()
    assert result == {"exit_code": 4, "output": "codex is ready"}
    [call] = fake_codex.calls()
    assert call["argv"] == ["-m", "m", "--dangerously-bypass-approvals-and-sandbox", "--", "- first task"]
    assert call["tty"] is True and call["cwd"] == str(tmp_path)
