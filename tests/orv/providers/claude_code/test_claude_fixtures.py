"""Streams recorded from the real program replay to the turns they stand for."""
from datetime import datetime

import pytest

from orv.models import MCPServer, TextBlock, ThinkingBlock, ToolUse
from orv.providers import claude_code as cc

from fakes.claude_stream import FIXTURES

USAGE_1 = (900, 45, 300, 100)
USAGE_2 = (1800, 90, 600, 200)
ZERO = (0, 0, 0, 0)

# name: (blocks, usage counts, cost, duration, failed, usage-limit minutes)
CASES = {
    "text": ([("text", "Hello from the fake model (claude-sonnet-4-5).")], USAGE_1, 0.00384, 128, False, None),
    "probe": ([("text", "Hello from the fake model (claude-sonnet-4-5).")], USAGE_1, 0.00384, 109, False, None),
    "resume": ([("text", "Resumed: this request carried 3 messages/items.")], USAGE_1, 0.00768, 137, False, None),
    "thinking": ([("thinking", "The user wants a greeting. I will answer briefly."),
                  ("text", "Hello after thinking.")], USAGE_1, 0.00384, 136, False, None),
    "tool-read": ([("tool", "Read", "1\thello from the test file\n2\t", False),
                   ("text", "The file says hello.")], USAGE_2, 0.00768, 180, False, None),
    "tool-shell": ([("text", "I will run a command."), ("tool", "Bash", "hi", False),
                    ("text", "The command printed hi.")], USAGE_2, 0.00768, 225, False, None),
    "mcp": ([("tool", "ToolSearch", "", False), ("tool", "mcp__fake__echo", "echo: ping", False),
             ("text", "The MCP tool answered.")], (2700, 135, 900, 300), 0.01152, 208, False, None),
    "err-429": ([("text", None)], ZERO, 0, 2510, True, None),
    "err-usage-limit": ([("text", "API Error: Request rejected (429) · Error")], ZERO, 0, 64, True, None),
    # Recorded at 10:18:40 UTC; the limit resets at 12:00 UTC.
    "oauth-usage-limit": ([("text", "You've hit your 5-hour limit · resets 12pm (UTC)")], ZERO, 0, 227, True, 106),
}


def shape(block):
    if isinstance(block, TextBlock):
        return ("text", block.text)
    if isinstance(block, ThinkingBlock):
        return ("thinking", block.text)
    assert isinstance(block, ToolUse)
    return ("tool", block.name, block.output, block.is_error)


def session_for(argv_line, provider):
    """The session whose first send gives the recorded command line."""
    words = argv_line.split(" ")
    opt = lambda flag: words[words.index(flag) + 1] if flag in words else None
    prompt = argv_line.split(" --system-prompt ", 1)[1] if "--system-prompt" in words else None
    tools = opt("--disallowedTools")
    servers = [MCPServer(name="fake", url="http://127.0.0.1:1/mcp/")] if "--mcp-config" in words else []
    options = dict(model=opt("--model"), reasoning=opt("--effort"),
                   disallowed_tools=tools.split(",") if tools else None)
    if "--resume" in words:
        return provider.resume_session(servers, session_id="s", resume_key=opt("--resume"), **options)
    return provider.start_session(servers, session_id=opt("--session-id"), system_prompt=prompt, **options)


@pytest.mark.parametrize("name", sorted(CASES))
def test_recorded_stream(fake_claude, monkeypatch, name):
    blocks, counts, cost, duration, failed, limit = CASES[name]
    argv_line = (FIXTURES / f"{name}.argv").read_text().strip()
    rc = int((FIXTURES / f"{name}.rc").read_text())
    fake_claude.script(dict(stdout_file=str(FIXTURES / f"{name}.jsonl"), rc=rc))
    monkeypatch.setattr(cc, "_now", lambda tz: datetime(2026, 12, 17, 10, 18, 40, tzinfo=tz))

    session = session_for(argv_line, cc.ClaudeCodeProvider())
    turn = session._send_once("hi")

    got = [shape(b) for b in turn.output]
    assert len(got) == len(blocks)
    for g, want in zip(got, blocks):
        assert g[0] == want[0]
        if want[1] is not None:
            assert g == want
    u = turn.usage
    assert (u.input_tokens, u.output_tokens, u.cache_read_tokens, u.cache_write_tokens) == counts
    assert u.cost_usd == cost and turn.duration_ms == duration
    assert cc._turn_failed(turn, is_error=session._last_is_error, subtype=session._last_subtype) is failed
    assert session.detect_usage_limit(turn) == limit
    assert session._model == "claude-sonnet-4-5"

    (call,) = fake_claude.calls
    sent = " ".join(["claude"] + call["argv"])
    if session._mcp_config_path:
        sent = sent.replace(session._mcp_config_path, argv_line.split("--mcp-config ")[1])
    assert sent == argv_line
    assert call["stdin"] == "hi"
    session.end()
