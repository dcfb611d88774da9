"""Streams recorded from the real codex program, replayed through a session."""
from pathlib import Path

import pytest

import orv.providers.codex as codex
from orv.models import MCPServer, TextBlock, ThinkingBlock, ToolUse

# What the real program printed for one headless turn each (NAME.jsonl), its
# command line (NAME.argv) and exit status (NAME.rc).
STREAMS = Path(__file__).resolve().parents[3] / "fixtures" / "agent-streams" / "codex"

LIMIT_TEXT = (
    "You\u2019ve hit your usage limit. Upgrade to Pro (https://chatgpt.com/explore/pro), visit "
    "https://chatgpt.com/settings/usage to purchase more credits or try again at 12:00 PM."
)
RESUMED_THREAD = "01a283a4-7b08-7fd0-850f-2fa00ace7a48"
MODEL = {"model": "gpt-5.5"}


def blocks_of(turn):
    out = []
    for b in turn.output:
        if isinstance(b, ToolUse):
            out.append(("tool", b.name, b.arguments, b.output, b.is_error))
        else:
            out.append((type(b).__name__, b.text))
    return out


# name, session options, resumed thread, expected blocks, (uncached input, cache reads, output) or None
REPLAYS = [
    ("text", MODEL, None,
     [("TextBlock", "Hello from the fake model (gpt-5.5).")], (900, 300, 45)),
    ("reasoning", {**MODEL, "reasoning": "high"}, None,
     [("ThinkingBlock", "The user wants a greeting. I will answer briefly."),
      ("TextBlock", "Hello after thinking.")], (900, 300, 45)),
    ("resume", MODEL, RESUMED_THREAD,
     [("TextBlock", "Resumed: this request carried 6 messages/items.")], (1800, 600, 90)),
    ("tool-shell", MODEL, None,
     [("TextBlock", "I will run a command."),
      ("tool", "command_execution", {"command": "/bin/bash -lc 'echo hi'"}, "hi\n", False),
      ("TextBlock", "The command printed hi.")], (1800, 600, 90)),
    ("tool-patch", MODEL, None,
     [("tool", "file_change", {"changes": [{"path": "/scratch/codex/work/new.txt", "kind": "add"}]}, "", False),
      ("TextBlock", "I created new.txt.")], (1800, 600, 90)),
    ("mcp", MODEL, None,
     [("tool", "fake.echo", {"text": "ping"}, "echo: ping", False),
      ("TextBlock", "The MCP tool answered.")], (2700, 900, 135)),
    ("err-usage-limit", MODEL, None, [("TextBlock", LIMIT_TEXT)], None),
]


def make_session(options, thread, mcp_servers):
    provider = codex.CodexProvider()
    if thread:
        return provider.resume_session(mcp_servers, session_id="s1", resume_key=thread, **options)
    return provider.start_session(mcp_servers, **options)


@pytest.mark.parametrize("name,options,thread,expected,usage", REPLAYS, ids=[r[0] for r in REPLAYS])
def test_recorded_stream_replays_to_its_turn(fake_codex, priced, agent_logger, name, options, thread,
                                             expected, usage):
    fake_codex.script({"stream": str(STREAMS / f"{name}.jsonl"),
                       "rc": int((STREAMS / f"{name}.rc").read_text())})
    servers = [MCPServer(name="fake", url="http://127.0.0.1:18080/mcp")] if name == "mcp" else []
    session = make_session(options, thread, servers)
    session.set_logger(agent_logger)

    turn = session.send("hello")

    # The command line is the one the real program was run with.
    assert fake_codex.calls()[0]["argv"] == (STREAMS / f"{name}.argv").read_text().split()[1:]
    assert blocks_of(turn) == expected
    if usage is None:
        assert priced == []
        assert (turn.usage.input_tokens, turn.usage.output_tokens) == (0, 0)
        minutes = session.detect_usage_limit(turn)
        assert minutes == codex.detect_codex_usage_limit(LIMIT_TEXT)
        assert 5 <= minutes <= 1445
    else:
        assert priced == [("codex", "gpt-5.5", *usage)]
        u = turn.usage
        assert (u.input_tokens, u.cache_read_tokens, u.output_tokens, u.cache_write_tokens) == (*usage, 0)
        assert u.cost_usd == usage[2] / 100
        assert session.detect_usage_limit(turn) is None
    assert session.resume_key == (thread or _first_thread(name))
    assert session.trajectory.metadata == {"thread_id": session.resume_key}


def _first_thread(name):
    import json
    first = (STREAMS / f"{name}.jsonl").read_text().splitlines()[0]
    return json.loads(first)["thread_id"]


def test_rate_limited_stream_warns_on_reconnects_then_fails(fake_codex, priced, agent_logger):
    fake_codex.script({"stream": str(STREAMS / "err-429.jsonl"), "rc": 1})
    session = codex.CodexProvider().start_session([], model="gpt-5.5")
    session.set_logger(agent_logger)

    with pytest.raises(RuntimeError) as info:
        session.send("hello")

    reason = "exceeded retry limit, last status: 429 Too Many Requests, request id: req_e9d1a92304874dc2bfd9610d"
    assert str(info.value) == "Codex turn failed: " + reason
    warnings = [l for l in agent_logger.lines if l.startswith("WARN ")]
    assert len(warnings) == 2
    assert all(w.startswith("WARN codex transient stream error, letting it retry: Reconnecting... ") for w in warnings)
    assert agent_logger.lines[-1] == "ERROR codex turn failed: " + reason
    assert session._has_sent is False and session._turns == []


@pytest.fixture
def home(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    return tmp_path


def test_turn_is_priced_with_the_shipped_table(fake_codex, home):
    pricing = pytest.importorskip("orv.pricing")
    fake_codex.script({"stream": str(STREAMS / "text.jsonl")})
    turn = codex.CodexProvider().start_session([], model="gpt-5.5").send("hello")
    assert turn.usage.cost_usd == pricing.compute_cost("codex", "gpt-5.5", turn.usage)
    assert turn.usage.cost_usd == pytest.approx((900 * 5.0 + 300 * 0.5 + 45 * 30.0) / 1e6)


def test_broken_price_override_keeps_the_finished_turn(fake_codex, home, agent_logger):
    pytest.importorskip("orv.pricing")
    (home / ".orv").mkdir()
    (home / ".orv" / "config.json").write_text('{"pricing": {"codex": "not a table"}}')
    fake_codex.script({"stream": str(STREAMS / "tool-shell.jsonl")})
    session = codex.CodexProvider().start_session([], model="gpt-5.5")
    session.set_logger(agent_logger)

    turn = session.send("hello")

    assert turn.result == "I will run a command.\nThe command printed hi."
    assert (turn.usage.input_tokens, turn.usage.cost_usd) == (1800, 0.0)
    assert len([l for l in agent_logger.lines if l.startswith("WARN ")]) == 1
    assert session._turns == [turn] and session.resume_key is not None
