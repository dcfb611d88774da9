"""OpencodeSession._process_event: one event at a time, on a session that never runs a child."""
import pytest

import orv.providers.opencode as opencode
from orv.logger import AgentLogger
from orv.models import TextBlock, ThinkingBlock, ToolUse, UsageStats


@pytest.fixture
def session():
    s = opencode.OpencodeSession([])
    s.set_logger(AgentLogger())
    return s


def run(session, *events, display=None):
    blocks, tool_blocks, results = [], {}, []
    for e in events:
        results.append(session._process_event(e, blocks, tool_blocks, display))
    return blocks, tool_blocks, results


def tool(status="completed", call="c1", **state):
    return {"type": "tool_use", "part": {"type": "tool", "tool": "bash", "callID": call,
                                         "state": {"status": status, **state}}}


def test_session_id_is_taken_from_the_first_event_that_carries_one(session):
    run(session, {"type": "step_start"}, {"type": "whatever", "sessionID": "ses_1"},
        {"type": "text", "sessionID": "ses_2", "part": {"text": "hi"}})
    assert session.resume_key == "ses_1"
    resumed = opencode.OpencodeProvider().resume_session([], session_id="s", resume_key="")
    run(resumed, {"type": "step_start", "sessionID": "ses_3"})
    assert resumed.resume_key == ""


@pytest.mark.parametrize("event,expected", [
    ({"type": "text", "part": {"text": "hello"}}, [TextBlock("hello")]),
    ({"type": "text", "part": {"text": ""}}, []),
    ({"type": "text"}, []),
    ({"type": "reasoning", "part": {"text": "hmm"}}, [ThinkingBlock("hmm")]),
    ({"type": "reasoning", "part": {"text": "", "metadata": {"openai": {"reasoningEncryptedContent": "x"}}}},
     [ThinkingBlock("[encrypted reasoning]")]),
    ({"type": "reasoning", "part": {"metadata": {"openai": {"itemId": "x"}, "k": "reasoningEncryptedContent"}}}, []),
    ({"type": "reasoning", "part": {"metadata": None}}, []),
    ({"type": "tool_use", "part": {"type": "patch", "callID": "c"}}, []),
    ({"type": "step_start", "part": {"text": "not a block"}}, []),
    ({"type": "unknown"}, []),
])
def test_blocks_from_events(session, event, expected):
    blocks, _, results = run(session, event)
    assert blocks == expected and results == [None]


def test_tool_call_reported_twice_updates_one_block(session, display):
    blocks, tool_blocks, _ = run(session, tool("running", input={"command": "ls"}),
                                 tool(input={"command": "other"}, output="a\nb"), display=display)
    (block,) = blocks
    assert tool_blocks == {"c1": block}
    assert (block.id, block.name, block.arguments, block.output, block.is_error) == \
        ("c1", "bash", {"command": "ls"}, "a\nb", False)
    assert [c[0] for c in display.calls] == ["on_tool_call", "on_tool_result", "on_tool_result"]
    assert session._logger.lines[0] == "TOOL bash {'command': 'ls'}"


def test_tool_calls_without_ids_each_get_a_block_of_their_own(session):
    event = {"type": "tool_use", "part": {"type": "tool", "state": {"status": "completed"}}}
    blocks, _, _ = run(session, event, event)
    assert len(blocks) == 2 and blocks[0].id != blocks[1].id
    assert all(len(b.id) == 36 and b.name == "tool" and b.arguments == {} for b in blocks)


@pytest.mark.parametrize("state,output", [
    ({"status": "error", "error": {"message": "denied"}}, "denied"),
    ({"status": "error", "error": {"code": 1, "why": "\u00e9"}}, '{"code": 1, "why": "\\u00e9"}'),
    ({"status": "error", "error": "plain failure"}, "plain failure"),
    ({"status": "error"}, "tool call failed"),
    ({"status": "error", "output": "partial"}, "partial"),
    ({"status": "error", "error": {"message": ""}}, ""),
    ({"status": "error", "error": {"message": None}}, "null"),
    ({"status": "completed", "output": {"a": [1, 2.5]}}, '{"a": [1, 2.5]}'),
    ({"status": "completed", "output": 3}, "3"),
    ({"status": "completed"}, ""),
])
def test_tool_outputs(session, state, output):
    blocks, _, _ = run(session, {"type": "tool_use", "part": {"type": "tool", "callID": "c", "state": state}})
    assert blocks[0].output == output
    assert blocks[0].is_error == (state["status"] == "error")


def step(cost=None, **tokens):
    part = {"tokens": tokens}
    if cost is not None:
        part["cost"] = cost
    return {"type": "step_finish", "part": part}


@pytest.mark.parametrize("event,model,expected", [
    (step(0.01, input=10, output=5, reasoning=3, cache={"read": 2, "write": 1}), "m", UsageStats(10, 8, 2, 1, 0.01)),
    (step(0, input=10, output=5, reasoning=3), "m", UsageStats(10, 8, 0, 0, 0.08)),
    (step(0, input=10, output=5), None, UsageStats(10, 5, 0, 0, 0.0)),
    (step(None, input=10.9, output="7", reasoning=None, cache=None), None, UsageStats(10, 7, 0, 0, 0.0)),
    ({"type": "step_finish"}, None, UsageStats()),
])
def test_step_usage(monkeypatch, event, model, expected):
    monkeypatch.setattr(opencode, "compute_cost", lambda agent, m, usage: usage.output_tokens / 100)
    s = opencode.OpencodeSession([], model=model)
    assert run(s, event)[2] == [expected]


def test_reported_cost_is_kept_and_zero_cost_is_priced_for_opencode(monkeypatch):
    seen = []
    monkeypatch.setattr(opencode, "compute_cost", lambda *a: seen.append(a) or 0.5)
    s = opencode.OpencodeSession([], model="openai/gpt-5.5")
    run(s, step(0.25, input=1), step(0, input=2))
    assert [(a[0], a[1], a[2].input_tokens) for a in seen] == [("opencode", "openai/gpt-5.5", 2)]


def test_pricing_failure_keeps_the_step_and_warns_once(monkeypatch, session):
    def broken(*a):
        raise ValueError("bad price table")
    monkeypatch.setattr(opencode, "compute_cost", broken)
    session._model = "m"
    _, _, results = run(session, step(0, output=4), step(0, output=6))
    assert [r.cost_usd for r in results] == [0.0, 0.0] and results[1].output_tokens == 6
    assert [l for l in session._logger.lines if l.startswith("WARN")] == [
        "WARN opencode: cost of model m could not be computed, counted as 0.0: bad price table"]


@pytest.mark.parametrize("error,text", [
    # What the real program sends: the text is in data.message, name is a class name.
    ({"name": "APIError", "data": {"message": "Rate limit reached"}, "message": "other"}, "Rate limit reached"),
    ({"name": "APIError", "data": {"message": ""}, "message": "from message"}, "from message"),
    ({"name": "APIError", "data": "not an object"}, "APIError"),
    ({"name": "", "message": ""}, '{"name": "", "message": ""}'),
    ("plain text", "plain text"),
    (None, "opencode error"),
])
def test_error_events_raise_with_their_text(session, error, text):
    event = {"type": "error"} if error is None else {"type": "error", "error": error}
    with pytest.raises(RuntimeError) as info:
        run(session, event)
    assert str(info.value) == "opencode error: " + text
    assert session._logger.lines == ["ERROR opencode error: " + text]


@pytest.mark.parametrize("error", [
    {"name": "FreeUsageLimitError"},
    {"name": "APIError", "data": {"message": "The usage limit has been reached"}},
])
def test_usage_limit_errors_become_answer_text(session, display, error):
    blocks, _, results = run(session, {"type": "error", "error": error}, display=display)
    text = error.get("data", {}).get("message") or error["name"]
    assert blocks == [TextBlock(text)] and results == [None]
    assert display.calls == [("on_text", (blocks[0],), {})]


@pytest.mark.parametrize("event", [
    ["not", "an", "object"],
    {"type": "text", "part": None},
    {"type": "tool_use", "part": {"type": "tool", "state": "running"}},
    {"type": "step_finish", "part": {"tokens": {"input": "many"}}},
    {"type": "error", "error": {"message": 42}},
])
def test_malformed_events_fail(session, event):
    with pytest.raises((TypeError, ValueError)):
        run(session, event)
