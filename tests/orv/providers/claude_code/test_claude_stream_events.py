"""Single events handed to _process_event, as the turn runner hands them."""
import pytest

from orv.models import TextBlock, ThinkingBlock, ToolUse, UsageStats
from orv.providers import claude_code as cc


@pytest.fixture
def s():
    return cc.ClaudeCodeSession([])


def run(s, *events, display=None):
    blocks, tools = [], {}
    results = [s._process_event(e, blocks, tools, display) for e in events]
    return blocks, tools, results


def test_assistant_items(s):
    content = [{"type": "text", "text": "a"}, {"type": "text", "text": ""},
               {"type": "thinking", "text": "reasoning in the wrong member"},
               {"type": "thinking", "thinking": "t"}, {"type": "tool_use", "name": "Bash"}, {"type": "image"}]
    blocks, tools, _ = run(s, {"type": "assistant", "message": {"content": content}})
    assert blocks == [TextBlock(text="a"), ThinkingBlock(text="t"), blocks[2]]
    assert (blocks[2].id, blocks[2].name, blocks[2].arguments) == ("", "Bash", {})
    assert tools == {"": blocks[2]}


@pytest.mark.parametrize("content, output", [
    ("plain", "plain"),
    ([{"type": "text", "text": "a"}, {"type": "image"}, {"type": "text"}, "x", {"type": "text", "text": "b"}],
     "a\n\nb"),
    ('{"result": "done", "other": 1}', "done"),
    ('{"result": 42}', "42"),
    ('{"result": null}', "None"),
    ('[1, 2]', "[1, 2]"),
    ('{"no": "result"}', '{"no": "result"}'),
    ("", ""),
    (None, ""),
])
def test_tool_result_output(s, content, output):
    use = {"type": "assistant", "message": {"content": [{"type": "tool_use", "id": "t", "input": {"k": 1}}]}}
    res = {"type": "user", "message": {"content": [
        {"type": "tool_result", "tool_use_id": "t", "content": content, "is_error": 1}]}}
    blocks, _, _ = run(s, use, res)
    assert blocks[0].output == output and blocks[0].is_error == 1


def test_tool_results_pair_only_known_ids_and_repeat(s):
    calls = []

    class D:
        def __getattr__(self, name):
            return lambda *a, **k: calls.append((name, a))

    use = {"type": "assistant", "message": {"content": [{"type": "tool_use", "id": "t", "input": {}}]}}
    res = lambda out, err: {"type": "user", "message": {"content": [
        {"type": "tool_result", "tool_use_id": "t", "content": out, "is_error": err},
        {"type": "tool_result", "tool_use_id": "unknown", "content": "x"},
        {"type": "tool_result", "content": "no id"}, "not an object"]}}
    blocks, _, _ = run(s, use, res("one", False), res("two", True),
                       {"type": "user", "message": {"content": "the prompt as plain text"}}, display=D())
    assert (blocks[0].output, blocks[0].is_error) == ("two", True)
    assert [c[0] for c in calls] == ["on_tool_call", "on_tool_result", "on_tool_result"]


def test_result_event(s):
    _, _, (r,) = run(s, {"type": "result", "subtype": "error_max_turns", "usage": {
        "input_tokens": 1, "output_tokens": 2, "cache_read_input_tokens": 3, "cache_creation_input_tokens": 4},
        "total_cost_usd": 0.25, "duration_ms": 10})
    assert r == (UsageStats(1, 2, 3, 4, 0.25), 10)
    assert (s._last_is_error, s._last_subtype) == (False, "error_max_turns")
    _, _, (r,) = run(s, {"type": "result", "is_error": "yes", "subtype": None})
    assert r == (UsageStats(), 0) and (s._last_is_error, s._last_subtype) == (True, "")
    run(s, {"type": "result", "subtype": 5})
    assert s._last_subtype == "5"


def test_init_event_learns_the_model_once(s):
    assert run(s, {"type": "system", "subtype": "init"})[2] == [None]
    assert s._model == ""
    run(s, {"type": "system", "subtype": "init", "model": "m1"}, {"type": "system", "subtype": "init", "model": "m2"},
        {"type": "system", "subtype": "other", "model": "m3"}, {"model": "m4"}, {"type": 3})
    assert s._model == "m1"


@pytest.mark.parametrize("event, blocks, tools, error", [
    ([], [], {}, TypeError),
    ({}, (), {}, TypeError),
    ({}, [], [], TypeError),
    ({"type": "assistant", "message": {"content": "text"}}, [], {}, AttributeError),
    ({"type": "assistant", "message": {"content": [{"type": "text", "text": "a"}, 7]}}, [], {}, AttributeError),
    ({"type": "result", "usage": []}, [], {}, AttributeError),
])
def test_malformed_events(s, event, blocks, tools, error):
    with pytest.raises(error):
        s._process_event(event, blocks, tools, None)
    assert blocks in ([], ())  # an event is parsed whole before any block is emitted


def test_message_must_be_text(s):
    with pytest.raises(TypeError, match="message"):
        s.send(None)
    with pytest.raises(TypeError, match="message"):
        s._emit_send_preamble(b"x", None)
