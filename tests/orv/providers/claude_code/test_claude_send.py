"""Turns run through the fake program: the command line, the stream, retries and the child."""
import json
import os
import signal
import threading
import time

import pytest

from orv.models import MCPServer, TextBlock, ToolUse
from orv.providers import claude_code as cc

from agent_fakes import interrupt_once_called
from fakes.claude_stream import init, result, text, tool_result, tool_use

HEAD = ["-p", "--verbose", "--output-format", "stream-json", "--dangerously-skip-permissions"]


def session(**kw):
    return cc.ClaudeCodeSession(kw.pop("mcp_servers", []), **kw)


def test_command_line_first_and_later_turns(fake_claude, tmp_path):
    fake_claude.script(fake_claude.reply(text("ok"), result()))
    s = session(mcp_servers=[MCPServer(name="t", url="http://x")], model="m", reasoning="high",
                disallowed_tools=["Bash", "Write"], system_prompt="be brief", session_id="sid-1",
                cwd=str(tmp_path))
    s.send("one")
    s.send("two")
    first, second = fake_claude.calls
    path = s._mcp_config_path
    assert first["argv"] == HEAD + ["--disallowedTools", "Bash,Write", "--model", "m", "--effort", "high",
                                    "--session-id", "sid-1", "--system-prompt", "be brief",
                                    "--mcp-config", path]
    assert second["argv"] == HEAD + ["--disallowedTools", "Bash,Write", "--model", "m", "--effort", "high",
                                     "--resume", "sid-1", "--mcp-config", path]
    assert [c["stdin"] for c in fake_claude.calls] == ["one", "two"]
    assert first["cwd"] == str(tmp_path)
    s.end()


def test_empty_options_add_no_flags(fake_claude):
    fake_claude.script(fake_claude.reply(result()))
    s = session(model="", reasoning="", disallowed_tools=[], system_prompt="", session_id="x")
    s.send("hi")
    assert fake_claude.calls[0]["argv"] == HEAD + ["--session-id", "x"]


def test_events_reach_display_then_logger_in_order(fake_claude, display, logger, calls):
    fake_claude.script(fake_claude.reply(
        init("m1"), text("a", ""), tool_use("t1", "Bash", {"command": "ls"}),
        tool_result("t1", [{"type": "text", "text": "x"}, {"type": "image"}, {"type": "text", "text": "y"}]),
        result(cost=0.5, duration=77)))
    s = session(session_id="sid")
    s.set_logger(logger)
    turn = s.send("hello")

    names = [c[0] if c[0] != "log" else c[1].split(" ")[0] for c in calls]
    assert names == ["on_metadata", "on_user_message", "META", "USER", "on_metadata", "META",
                     "on_text", "TEXT", "on_tool_call", "TOOL", "on_tool_result", "RESULT",
                     "on_turn_end", "END"]
    assert calls[0][2] == {"agent": "claude_code", "model": "", "session": "sid"}
    assert calls[4][2] == {"model": "m1"}
    tool = turn.output[1]
    assert calls[8][1][0] is tool and calls[10][1][0] is tool
    assert tool.output == "x\ny" and tool.is_error is False
    assert calls[12][1] == ("a", turn.usage, 77)
    assert turn.usage.cost_usd == 0.5 and turn.duration_ms == 77
    assert s.trajectory.turns == [turn] and s.trajectory.usage is s._total_usage

    calls.clear()
    s.send("again")  # a later send announces only the message
    assert [c[0] for c in calls][:2] == ["on_user_message", "log"] and calls[1][1] == "USER again"


def test_step_callback_gets_growing_copies(fake_claude, no_display):
    fake_claude.script(fake_claude.reply(init(), text("a"), {"type": "other"}, text("b"), result()))
    seen = []
    s = session()
    s.set_step_callback(seen.append)
    turn = s.send("hi")
    # Once per event from the first block on, also for events that add none.
    assert [[b.text for b in lst] for lst in seen] == [["a"], ["a"], ["a", "b"], ["a", "b"]]
    seen[-1].clear()
    assert len(turn.output) == 2 and all(lst is not turn.output for lst in seen)


def failed(*events, rc=1):
    return dict(stdout="".join(json.dumps(e) + "\n" for e in events), rc=rc)


def test_retry_after_failed_turn_with_no_work(fake_claude, logger, no_display):
    fake_claude.script(failed(text("API Error: 529 overloaded"), result(is_error=True, duration=5)),
                       dict(stdout=json.dumps(result(duration=7)) + "\n"))
    s = session(session_id="sid")
    s.set_logger(logger)
    turn = s.send("go")
    warnings = [l for l in logger.lines if l.startswith("WARN")]
    assert warnings == ["WARN claude reported a failed turn with no work done (is_error); retrying (2 left)"]
    assert "--resume" in fake_claude.calls[1]["argv"]
    assert len(s._turns) == 2 and s._turns[1] is turn
    assert s._total_duration_ms == 12 and s._total_usage.input_tokens == 20


def test_retries_used_up_raise(fake_claude, logger, no_display):
    fake_claude.script(failed(result(is_error=False, subtype="error_during_execution")))
    s = session(session_id="sid")
    s.set_logger(logger)
    with pytest.raises(RuntimeError) as e:
        s.send("go")
    assert str(e.value) == ("claude reported a failed turn 3 times with no work done "
                            "(error_during_execution, session sid); the turn did not run")
    assert [l for l in logger.lines if l.startswith("WARN")] == [
        f"WARN claude reported a failed turn with no work done (error_during_execution); {tail}"
        for tail in ("retrying (2 left)", "retrying (1 left)", "no retries left")]
    assert len(s._turns) == 3


@pytest.mark.parametrize("events, warning", [
    ((tool_use("a"), tool_use("b"), result(subtype="error_max_turns")),
     "WARN claude reported a failed turn (error_max_turns) after 2 tool call(s); keeping the partial turn"),
    ((tool_use("a"), text("Usage limit reached, resets 3pm (UTC)"), result(is_error=True)), None),
])
def test_failed_turns_returned_without_retry(fake_claude, logger, no_display, events, warning):
    fake_claude.script(failed(*events, rc=0))
    s = session()
    s.set_logger(logger)
    s.send("go")
    assert len(fake_claude.calls) == 1
    assert [l for l in logger.lines if l.startswith("WARN")] == ([warning] if warning else [])


@pytest.mark.parametrize("step", [
    failed(text("partial answer"), rc=1),  # crashed before reporting the turn
    dict(stdout="\n", rc=1),
    dict(stdout=json.dumps(text("partial")) + "\n", signal=signal.SIGKILL),
])
def test_child_dying_without_result_is_a_failed_attempt(fake_claude, no_display, logger, step):
    fake_claude.script(step)
    s = session(session_id="sid")
    s.set_logger(logger)
    with pytest.raises(RuntimeError, match="3 times with no work done .exit code -?[19]"):
        s.send("go")
    assert len(fake_claude.calls) == 3


def test_nonzero_exit_with_no_output_raises_with_stderr(fake_claude, no_display):
    fake_claude.script(dict(stderr="boom\n", rc=3))
    s = session()
    with pytest.raises(RuntimeError) as e:
        s.send("go")
    assert str(e.value) == "claude CLI exited with code 3: boom\n"
    assert s._turns == [] and s.last_raw_output == "" and s._has_sent is False


def test_session_id_in_use_after_an_interrupted_first_attempt(fake_claude, display, calls):
    fake_claude.script(fake_claude.reply(text("first"), result()), fake_claude.reply(text("second"), result()))
    s = session(session_id="sid")
    display.on_text = lambda block: (_ for _ in ()).throw(ValueError("display broke"))
    with pytest.raises(ValueError, match="display broke"):
        s.send("one")
    del display.on_text
    turn = s.send("two")
    assert turn.result == "second"
    argvs = [c["argv"] for c in fake_claude.calls]
    assert [a[a.index("--session-id") if "--session-id" in a else a.index("--resume")] for a in argvs] == [
        "--session-id", "--session-id", "--resume"]
    # The conversation's first completed turn is still announced as such.
    assert sum(1 for c in calls if c[0] == "on_metadata" and "agent" in c[2]) == 2


def test_missing_program_and_vanished_cwd(fake_claude, monkeypatch, tmp_path, no_display):
    gone = tmp_path / "gone"
    gone.mkdir()
    s = session(cwd=str(gone))
    gone.rmdir()
    with pytest.raises(FileNotFoundError) as info:
        s.send("hi")
    assert info.value.filename == str(gone)
    monkeypatch.setenv("PATH", str(tmp_path))
    with pytest.raises(RuntimeError, match="^claude CLI not found. Install it with: "
                                           "npm install -g @anthropic-ai/claude-code$"):
        session().send("hi")
    assert cc._active_processes == set()


def test_stderr_flood_and_huge_line(fake_claude, no_display):
    big = "x" * (6 << 20)
    fake_claude.script(dict(stderr_bytes=3 << 20,
                            stdout=json.dumps(tool_use("t")) + "\n" + json.dumps(tool_result("t", big)) + "\n"
                            + json.dumps(result()) + "\n"))
    turn = session().send("hi")
    assert turn.output[0].output == big


def test_stderr_flood_reported_whole_on_failure(fake_claude, no_display):
    fake_claude.script(dict(stderr_bytes=1 << 20, rc=2))
    with pytest.raises(RuntimeError) as e:
        session().send("hi")
    assert str(e.value) == "claude CLI exited with code 2: " + "e" * (1 << 20)


def test_large_message_to_a_chatty_child(fake_claude, no_display):
    # The fake reads all input first; a message far larger than a pipe must still get through.
    fake_claude.script(fake_claude.reply(text("done"), result(), stderr_bytes=1 << 20))
    message = "m" * (4 << 20)
    assert session().send(message).result == "done"
    assert fake_claude.calls[0]["stdin"] == message


def test_line_ends_whitespace_and_raw_output(fake_claude, no_display):
    ev = lambda t: json.dumps(text(t))
    stdout = (ev("crlf") + "\r\n" + ev("cr") + "\r" + "\u3000\x1c" + ev("padded") + "\u2003\n"
              + "not json\n" + "\n" + ev("last"))
    fake_claude.script(dict(stdout=stdout))
    s = session()
    turn = s.send("hi")
    assert [b.text for b in turn.output] == ["crlf", "cr", "padded", "last"]
    assert s.last_raw_output == "\n".join(
        [ev("crlf"), ev("cr"), "\u3000\x1c" + ev("padded") + "\u2003", "not json", "", ev("last")])


@pytest.mark.parametrize("line, error", [
    ("[1, 2]", TypeError),                                              # JSON but not an object
    ('{"type": "assistant", "message": "text"}', AttributeError),       # a message that is no object
    (b'{"type": "assistant", "x": "\xff"}', UnicodeDecodeError),
])
def test_bad_events_kill_the_child_and_drop_the_turn(fake_claude, no_display, line, error):
    data = line if isinstance(line, str) else line.decode("latin-1")
    fake_claude.script(dict(stdout=json.dumps(text("a")) + "\n" + data + "\n", hang=30))
    s = session()
    s._last_raw_output = "previous"
    if isinstance(line, bytes):
        (fake_claude.state / "raw").write_bytes(json.dumps(text("a")).encode() + b"\n" + line + b"\n")
        fake_claude.script(dict(stdout_file=str(fake_claude.state / "raw"), hang=30))
    start = time.monotonic()
    with pytest.raises(error):
        s.send("hi")
    assert time.monotonic() - start < 10  # the hanging child was killed, not waited for
    assert s._turns == [] and s.last_raw_output == "previous" and cc._active_processes == set()
    pid = fake_claude.calls[0]["pid"]
    with pytest.raises(ProcessLookupError):
        os.kill(pid, 0)


def test_ctrl_c_kills_and_reaps_the_child(fake_claude, no_display):
    fake_claude.script(dict(stdout=json.dumps(text("a")) + "\n", hang=60))
    with interrupt_once_called(fake_claude.state / "calls.jsonl") as sent:
        with pytest.raises(KeyboardInterrupt):
            session().send("hi")
    assert time.monotonic() - sent[0] < 5
    assert cc._active_processes == set()
    with pytest.raises(ProcessLookupError):
        os.kill(fake_claude.calls[0]["pid"], 0)


def test_a_child_is_registered_exactly_while_it_runs(fake_claude, no_display):
    # The result comes a while after the text, so the child still runs when the step is seen.
    fake_claude.script(dict(stdout=json.dumps(text("a")) + "\n" + json.dumps(result()) + "\n", line_delay=0.5))
    seen = []
    s = session()
    s.set_step_callback(lambda blocks: seen.append([(h, h.poll()) for h in cc._active_processes]))
    s.send("hi")
    (handle, running), = seen[0]
    assert handle.pid == fake_claude.calls[0]["pid"] and running is None
    assert cc._active_processes == set() and handle.returncode == 0


def test_concurrent_sessions_each_see_their_own_end(fake_claude, no_display):
    # A child that inherited another turn's pipe would keep that turn from seeing end of output.
    fake_claude.script(dict(stdout=json.dumps(text("a")) + "\n" + json.dumps(result()) + "\n", delay=0.3))
    results, errors = [], []

    def run():
        try:
            results.append(session().send("hi").result)
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=run) for _ in range(4)]
    start = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert errors == [] and results == ["a"] * 4
    assert time.monotonic() - start < 10 and cc._active_processes == set()
