"""The event handler: codex JSON events into blocks, tool results, thread id and usage."""
import re

import pytest

import orv.providers.codex as codex
from orv.models import TextBlock, ThinkingBlock, ToolUse


@pytest.fixture
def session(agent_logger):
    s = codex.CodexSession([], model="gpt-5.5")
    s.set_logger(agent_logger)
    return s


class Turn:
    """The per-send state the handler works on."""

    def __init__(self, session, display=None):
        self.session, self.display = session, display
        self.blocks, self.tools = [], {}

    def __call__(self, event):
        return self.session._process_event(event, self.blocks, self.tools, self.display)


def started(kind, id="c1", **fields):
    return {"type": "item.started", "item": {"id": id, "type": kind, **fields}}


def completed(kind, id="c1", final=True, **fields):
    return {"type": "item.completed" if final else "item.updated", "item": {"id": id, "type": kind, **fields}}


def test_thread_started_sets_and_replaces_the_resume_key(session):
    turn = Turn(session)
    turn({"type": "thread.started", "thread_id": "T"})
    assert session.resume_key == "T"
    turn({"type": "thread.started", "thread_id": "U"})
    assert session.resume_key == "U"
    turn({"type": "thread.started"})
    assert session.resume_key is None


def test_command_lifecycle_reports_the_result_once_at_completion(session, display, agent_logger):
    turn = Turn(session, display)
    turn(started("command_execution", command="ls"))
    [block] = turn.blocks
    assert (block.name, block.arguments) == ("command_execution", {"command": "ls"})
    turn(completed("command_execution", final=False, output="A"))
    assert block.output == "A"
    assert [c[0] for c in display.calls] == ["on_tool_call"]
    turn(completed("command_execution", output="B", exit_code=0))
    assert (block.output, block.is_error) == ("B", False)
    assert [c[0] for c in display.calls] == ["on_tool_call", "on_tool_result"]
    assert display.calls[1][1][0] is block
    assert [l.split()[0] for l in agent_logger.lines] == ["TOOL", "RESULT"]


@pytest.mark.parametrize("fields,is_error", [
    ({"exit_code": 2}, True),
    ({}, False),
    ({"exit_code": None}, True),
    ({"exit_code": 0}, False),
    ({"exit_code": 0.0}, False),
])
def test_command_exit_code_decides_the_error_flag(session, fields, is_error):
    turn = Turn(session)
    turn(started("command_execution", command="x"))
    turn(completed("command_execution", **fields))
    assert turn.blocks[0].is_error is is_error


@pytest.mark.parametrize("fields,output", [
    ({"aggregated_output": "hi\n", "output": "old"}, "hi\n"),   # the real program's field wins
    ({"aggregated_output": "", "output": "old"}, "old"),        # ... unless it is empty
    ({"output": "old"}, "old"),
    ({"aggregated_output": "hi\n"}, "hi\n"),
    ({}, ""),
])
def test_command_output_prefers_aggregated_output(session, fields, output):
    turn = Turn(session)
    turn(started("command_execution", command="x"))
    turn(completed("command_execution", exit_code=0, **fields))
    assert turn.blocks[0].output == output


def test_completion_of_an_unknown_item_does_nothing(session, display):
    turn = Turn(session, display)
    turn(completed("command_execution", id="never", output="x"))
    turn({"type": "item.completed", "item": {"type": "mcp_tool_call"}})
    assert turn.blocks == [] and display.calls == []


def test_tool_item_without_id_gets_a_generated_id(session):
    turn = Turn(session)
    turn({"type": "item.started", "item": {"type": "command_execution", "command": "ls"}})
    [block] = turn.blocks
    assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}", block.id)
    turn({"type": "item.completed", "item": {"type": "command_execution", "output": "x"}})
    assert block.output == ""


@pytest.mark.parametrize("fields,name,arguments", [
    ({"server": "git", "tool": "log", "arguments": {"n": 1}}, "git.log", {"n": 1}),
    ({"server": "", "tool": "log"}, "log", {}),
    ({"tool": "log", "arguments": '{"n": 1}'}, "log", {"input": '{"n": 1}'}),
])
def test_mcp_call_name_and_arguments(session, fields, name, arguments):
    turn = Turn(session)
    turn(started("mcp_tool_call", **fields))
    assert (turn.blocks[0].name, turn.blocks[0].arguments) == (name, arguments)


def test_mcp_arguments_object_is_kept_as_given(session):
    args = {"path": "a"}
    turn = Turn(session)
    turn(started("mcp_tool_call", tool="read", arguments=args))
    assert turn.blocks[0].arguments is args


RESULT = {"content": [{"type": "text", "text": "A"}, {"type": "image", "data": "..."}, "B"]}


@pytest.mark.parametrize("fields,output,is_error", [
    ({"result": RESULT}, "A\nB", False),
    ({"result": RESULT, "error": {"message": "D"}}, "D", True),
    ({"result": RESULT, "error": "plain"}, "plain", True),
    ({"result": RESULT, "status": "failed"}, "A\nB", True),
    ({"result": None, "error": None, "status": "completed"}, "", False),
])
def test_mcp_completion(session, fields, output, is_error):
    turn = Turn(session)
    turn(started("mcp_tool_call", tool="t"))
    turn(completed("mcp_tool_call", **fields))
    assert (turn.blocks[0].output, turn.blocks[0].is_error) == (output, is_error)


@pytest.mark.parametrize("fields,output", [
    ({"patch": "P", "content": "C"}, "P"),
    ({"content": "C"}, "C"),
    ({}, ""),
])
def test_file_change_output(session, fields, output):
    turn = Turn(session)
    turn(started("file_change", file="a.txt", action="edit"))
    assert turn.blocks[0].arguments == {"file": "a.txt", "action": "edit"}
    turn(completed("file_change", **fields))
    assert turn.blocks[0].output == output


def test_file_change_arguments_come_from_changes_when_present(session):
    turn = Turn(session)
    turn(started("file_change", changes=[{"path": "/a", "kind": "add", "extra": 1}, {"path": "/b"}]))
    assert turn.blocks[0].arguments == {"changes": [{"path": "/a", "kind": "add"}, {"path": "/b", "kind": ""}]}


def test_messages_and_reasoning_become_blocks_only_when_completed(session, display, agent_logger):
    turn = Turn(session, display)
    turn(completed("reasoning", final=False, text="partial"))
    turn(completed("reasoning", text=""))
    turn(completed("agent_message", final=False, text="partial"))
    assert turn.blocks == []
    turn(completed("reasoning", text="think"))
    turn(completed("agent_message", id="m1", text="one"))
    turn(completed("agent_message", id="m2", text="two"))
    assert turn.blocks == [ThinkingBlock(text="think"), TextBlock(text="one"), TextBlock(text="two")]
    assert [c[0] for c in display.calls] == ["on_thinking", "on_text", "on_text"]
    assert agent_logger.lines == ["THINK think", "TEXT one", "TEXT two"]


@pytest.mark.parametrize("usage,counts", [
    ({"input_tokens": 100, "cached_input_tokens": 30, "output_tokens": 20}, (70, 30, 20)),
    (None, (0, 0, 0)),
])
def test_turn_completed_gives_priced_usage(session, priced, usage, counts):
    event = {"type": "turn.completed"}
    if usage is not None:
        event["usage"] = usage
    stats = Turn(session)(event)
    assert (stats.input_tokens, stats.cache_read_tokens, stats.output_tokens, stats.cache_write_tokens) == (*counts, 0)
    assert priced == [("codex", "gpt-5.5", *counts)]
    assert stats.cost_usd == counts[2] / 100


def test_pricing_failure_keeps_the_usage_with_zero_cost_and_one_warning(session, agent_logger, monkeypatch):
    def broken(agent, model, usage):
        raise ValueError("pricing table for 'codex' is not an object")

    monkeypatch.setattr(codex, "compute_cost", broken, raising=False)
    stats = Turn(session)({"type": "turn.completed", "usage": {"input_tokens": 5, "output_tokens": 2}})
    assert (stats.input_tokens, stats.output_tokens, stats.cost_usd) == (5, 2, 0.0)
    [line] = agent_logger.lines
    assert line.startswith("WARN ") and "pricing table for 'codex' is not an object" in line


LIMIT = "You've hit your usage limit. Try again at 3:47 PM."


def test_usage_limit_failure_is_one_text_block(session, display, agent_logger):
    turn = Turn(session, display)
    # The real program reports the limit twice: an "error" event, then "turn.failed".
    assert turn({"type": "error", "message": LIMIT}) is None
    assert turn({"type": "turn.failed", "error": {"message": LIMIT}}) is None
    assert turn.blocks == [TextBlock(text=LIMIT)]
    assert [c[0] for c in display.calls] == ["on_text"]
    assert agent_logger.lines == ["TEXT " + LIMIT]


@pytest.mark.parametrize("event,message", [
    ({"type": "turn.failed", "error": {"message": "M"}}, "M"),
    ({"type": "turn.failed"}, "Unknown error"),
    ({"type": "error", "message": "boom"}, "boom"),
    ({"type": "error", "error": {"error": "inner"}}, "inner"),
    ({"type": "turn.failed", "message": "Reconnecting... 2/5 (stream closed)"}, "Reconnecting... 2/5 (stream closed)"),
    ({"type": "error", "message": "Stream: Reconnecting... 2/5"}, "Stream: Reconnecting... 2/5"),
])
def test_failure_events_fail_the_turn(session, agent_logger, event, message):
    with pytest.raises(RuntimeError) as info:
        Turn(session)(event)
    assert str(info.value) == "Codex turn failed: " + message
    assert agent_logger.lines == ["ERROR codex turn failed: " + message]


def test_reconnect_error_only_warns(session, agent_logger):
    turn = Turn(session)
    text = "Reconnecting... 2/5 (stream disconnected before completion)"
    assert turn({"type": "error", "message": text}) is None
    assert turn.blocks == []
    assert agent_logger.lines == ["WARN codex transient stream error, letting it retry: " + text]


def test_reconnect_without_logger_is_silent():
    s = codex.CodexSession([])
    assert s._process_event({"type": "error", "message": "Reconnecting... 1/5"}, [], {}, None) is None


@pytest.mark.parametrize("event", [
    {"type": "turn.started"},
    {"type": "something.new", "item": 5},
    {"no_type": True},
])
def test_other_events_are_ignored(session, event):
    turn = Turn(session)
    assert turn(event) is None
    assert turn.blocks == []


@pytest.mark.parametrize("event,error", [
    ([1, 2], TypeError),
    ({"type": "item.started", "item": "text"}, TypeError),
    ({"type": "turn.completed", "usage": [1]}, TypeError),
    ({"type": "turn.completed", "usage": {"input_tokens": "5", "cached_input_tokens": 1}}, TypeError),
])
def test_malformed_events_raise(session, event, error):
    with pytest.raises(error):
        Turn(session)(event)


def test_failure_text_that_is_not_valid_unicode_is_still_reported(session):
    with pytest.raises(RuntimeError) as info:
        Turn(session)({"type": "turn.failed", "error": {"message": "bad \ud800 byte"}})
    assert str(info.value) == "Codex turn failed: bad \ud800 byte"


def _rss_kb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4


@pytest.mark.memory_growth
def test_memory_stays_flat_over_many_events(session, priced):
    def one_turn():
        turn = Turn(session)
        turn({"type": "thread.started", "thread_id": "T"})
        turn(started("mcp_tool_call", server="s", tool="t", arguments={"a": [1, 2]}))
        turn(completed("mcp_tool_call", result={"content": [{"type": "text", "text": "r" * 200}, "x"]}))
        turn(completed("agent_message", text="done"))
        turn({"type": "error", "message": "You've hit your usage limit. try again at 3:47 PM"})
        turn({"type": "turn.completed", "usage": {"input_tokens": 10, "cached_input_tokens": 2}})
        codex._build_extra_config_args({"k": {"nested": ["v\u00e9", 1.5, True]}})
        priced.clear()
        session.set_logger(None)

    for _ in range(2000):
        one_turn()
    before = _rss_kb()
    for _ in range(20000):
        one_turn()
    assert _rss_kb() - before < 4096
