"""Streams recorded from the real opencode program, replayed through a session."""
from pathlib import Path

import pytest

import orv.providers.opencode as opencode
from orv.models import MCPServer, TextBlock, ThinkingBlock, ToolUse, UsageStats

# What the real program printed for one headless turn each (NAME.jsonl), its
# command line (NAME.argv) and exit status (NAME.rc).
STREAMS = Path(__file__).resolve().parents[3] / "fixtures" / "agent-streams" / "opencode"

STEP = (900, 45, 300, 0.003465)  # input, output + reasoning, cache reads, reported cost of one step


def blocks_of(turn):
    out = []
    for b in turn.output:
        if isinstance(b, ToolUse):
            out.append(("tool", b.name, b.arguments, b.output[:40], b.is_error))
        else:
            out.append((type(b).__name__, b.text))
    return out


# name, session options, message, resume key, tool servers, expected blocks, steps
REPLAYS = [
    ("text", {"system_prompt": "You are a terse test agent."}, "Say hello.", None, [],
     [("TextBlock", "Hello from the fake model (fake-model).")], 1),
    ("reasoning", {"model": "fake/fake-reasoner", "reasoning": "high"}, "Greet me.", None, [],
     [("ThinkingBlock", "The user wants a greeting. I will answer briefly."),
      ("TextBlock", "Hello after thinking.")], 1),
    ("resume", {}, "What did I say before?", "ses_d7c59c366ffeTG8PWgLA1tbciJ", [],
     [("TextBlock", "Resumed: this request carried 4 messages/items.")], 1),
    ("tool-shell", {}, "Run echo hi.", None, [],
     [("TextBlock", "I will run a command."),
      ("tool", "bash", {"command": "echo hi", "workdir": "/scratch/opencode/work"}, "hi\n", False),
      ("TextBlock", "The command printed hi.")], 2),
    ("tool-read", {}, "Read hello.txt.", None, [],
     [("tool", "read", {"filePath": "/scratch/opencode/work/hello.txt"},
       "<path>/scratch/opencode/work/hello.txt</", False),
      ("TextBlock", "The file says hello.")], 2),
    ("mcp", {}, "Call the echo tool.", None, [MCPServer(name="fake", url="http://127.0.0.1:9/mcp")],
     [("tool", "fake_echo", {"text": "ping"}, "echo: ping", False),
      ("TextBlock", "The MCP tool answered.")], 2),
    ("err-usage-limit", {}, "Say hello.", None, [], [("TextBlock", "The usage limit has been reached")], 0),
]


def replay(fake_opencode, name, options, message, resume_key, servers):
    rc = int((STREAMS / f"{name}.rc").read_text())
    fake_opencode.script({"stream": str(STREAMS / f"{name}.jsonl"), "rc": rc})
    provider = opencode.OpencodeProvider()
    if resume_key:
        session = provider.resume_session(servers, session_id="s1", resume_key=resume_key, **options)
    else:
        session = provider.start_session(servers, **options)
    return session, session.send(message)


@pytest.mark.parametrize("name,options,message,resume_key,servers,expected,steps", REPLAYS,
                         ids=[r[0] for r in REPLAYS])
def test_replay(fake_opencode, private_tmp, name, options, message, resume_key, servers, expected, steps):
    session, turn = replay(fake_opencode, name, options, message, resume_key, servers)

    assert blocks_of(turn) == expected
    inp, out, cache, cost = STEP
    assert turn.usage == UsageStats(inp * steps, out * steps, cache * steps, 0, pytest.approx(cost * steps))
    (call,) = fake_opencode.calls()
    recorded = (STREAMS / f"{name}.argv").read_text().rstrip("\n")
    argv = call["argv"]
    assert argv[-2] == "--"  # the prompt can never be read as an option
    assert " ".join(["opencode", *argv[:-2], argv[-1]]) == recorded
    assert call["stdin_is_null"]
    assert (call["config"] is not None) == bool(servers)
    assert session.resume_key.startswith("ses_")


def test_usage_limit_replay_reports_the_default_wait(fake_opencode):
    session, turn = replay(fake_opencode, "err-usage-limit", {}, "Say hello.", None, [])
    assert session.detect_usage_limit(turn) == 60


def test_rate_limit_replay_fails_with_the_real_message(fake_opencode):
    with pytest.raises(RuntimeError, match=r"^opencode error: Rate limit reached for fake-model"):
        replay(fake_opencode, "err-429", {}, "Say hello.", None, [])
