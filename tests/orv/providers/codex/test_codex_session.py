"""CodexSession.send against a fake codex program: command lines, turns, failures, clean-up."""
import os
import signal
import threading
import time

import pytest

import orv.providers.codex as codex
from orv.models import MCPServer, TextBlock

BYPASS = "--dangerously-bypass-approvals-and-sandbox"
THREAD = {"type": "thread.started", "thread_id": "T1"}


def message(text, id="m"):
    return {"type": "item.completed", "item": {"id": id, "type": "agent_message", "text": text}}


def test_first_and_later_turns(fake_codex, display, agent_logger):
    fake_codex.script(fake_codex.events(THREAD, message("one")),
                      fake_codex.events({"type": "thread.started", "thread_id": "T2"}, message("two")))
    s = codex.CodexSession([], system_prompt="S", session_id="sid")
    s.set_logger(agent_logger)

    first = s.send("M")
    second = s.send("N")

    first_call, second_call = fake_codex.calls()
    assert first_call["argv"] == ["exec", BYPASS, "--skip-git-repo-check", "--json", "-"]
    assert first_call["stdin"] == "S\n\nM"
    assert second_call["argv"] == ["exec", "resume", "T1", BYPASS, "--skip-git-repo-check", "--json", "-"]
    assert second_call["stdin"] == "N"
    assert (first.input, first.result, second.result) == ("M", "one", "two")
    assert (first.duration_ms, s.trajectory.duration_ms) == (0, 0)
    assert s.resume_key == "T2"
    names = [c[0] for c in display.calls]
    assert names.count("on_metadata") == 1 and names.count("on_user_message") == 2
    assert display.calls[0] == ("on_metadata", (), {"agent": "codex", "model": "", "session": "sid"})
    assert [l for l in agent_logger.lines if l.startswith("META")] == ["META agent=codex model= session=sid"]
    assert s.trajectory.turns == [first, second]


@pytest.mark.parametrize("sandbox,first,later", [
    (None, [BYPASS], [BYPASS]),
    ("danger-full-access", [BYPASS], [BYPASS]),
    ("read-only", ["--sandbox", "read-only"], ["-c", 'sandbox_mode="read-only"']),
    ("", ["--sandbox", ""], ["-c", 'sandbox_mode=""']),
])
def test_sandbox_flags(fake_codex, sandbox, first, later):
    fake_codex.script(fake_codex.events(THREAD, message("ok")))
    s = codex.CodexSession([], sandbox=sandbox)
    s.send("a")
    s.send("b")
    one, two = (c["argv"] for c in fake_codex.calls())
    assert one == ["exec", *first, "--skip-git-repo-check", "--json", "-"]
    assert two == ["exec", "resume", "T1", *later, "--skip-git-repo-check", "--json", "-"]


def test_option_order_and_shared_server_list(fake_codex):
    fake_codex.script(fake_codex.events(THREAD, message("ok")))
    servers = [MCPServer(name="h", url="http://x")]
    extra = {"k": 1}
    s = codex.CodexSession(servers, model="m1", reasoning="high", extra_config=extra)
    s.send("a")
    servers.append(MCPServer(name="l", command="tool"))
    extra["k"] = 2  # the session took a copy
    s.send("b")
    one, two = (c["argv"] for c in fake_codex.calls())
    tail = ["-m", "m1", "-c", 'model_reasoning_effort="high"', "-c", 'mcp_servers.h.url="http://x"']
    assert one == ["exec", BYPASS, "--skip-git-repo-check", "--json", *tail, "-c", "k=1", "-"]
    assert two[-7:] == ["-c", 'mcp_servers.h.url="http://x"', "-c", 'mcp_servers.l.command="tool"', "-c", "k=1", "-"]


def test_failed_exit_reports_stderr_and_plain_lines(fake_codex):
    fake_codex.script({"lines": ['{"type": "turn.started"}\n', "\n", "  plain line  \n"], "stderr": "  oops\n",
                       "rc": 2})
    s = codex.CodexSession([])
    with pytest.raises(RuntimeError) as info:
        s.send("a")
    assert str(info.value) == "codex CLI exited with code 2: oops; plain line"
    assert s.last_raw_output == '{"type": "turn.started"}\n\n  plain line  '
    assert (s._has_sent, s._turns) == (False, [])


def test_failed_exit_with_only_json_output_ends_after_the_colon(fake_codex):
    fake_codex.script(fake_codex.events({"type": "turn.started"}, rc=3))
    with pytest.raises(RuntimeError, match=r"^codex CLI exited with code 3: $"):
        codex.CodexSession([]).send("a")


def test_child_killed_by_a_signal_reports_the_negated_signal(fake_codex):
    fake_codex.script({"lines": [], "signal": signal.SIGTERM})
    with pytest.raises(RuntimeError, match=r"^codex CLI exited with code -15: $"):
        codex.CodexSession([]).send("a")


def test_non_zero_exit_with_an_answer_is_a_turn(fake_codex):
    fake_codex.script(fake_codex.events(THREAD, message("You've hit your usage limit."), rc=1))
    s = codex.CodexSession([])
    turn = s.send("a")
    assert s.detect_usage_limit(turn) == 60 and s._has_sent is True


def test_a_failed_first_turn_is_retried_as_a_first_turn(fake_codex):
    fake_codex.script(fake_codex.events(THREAD, {"type": "turn.failed", "error": {"message": "no"}}),
                      fake_codex.events(THREAD, message("ok")))
    s = codex.CodexSession([], system_prompt="S")
    with pytest.raises(RuntimeError, match="Codex turn failed: no"):
        s.send("a")
    assert s.resume_key == "T1" and s._has_sent is False
    s.send("b")
    second = fake_codex.calls()[1]
    assert second["argv"][:2] == ["exec", BYPASS] and second["stdin"] == "S\n\nb"


def test_step_callback_gets_fresh_copies_once_blocks_exist(fake_codex):
    start = {"type": "item.started", "item": {"id": "c", "type": "command_execution", "command": "ls"}}
    done = {"type": "item.completed", "item": {"id": "c", "type": "command_execution", "output": "x"}}
    fake_codex.script(fake_codex.events(THREAD, {"type": "turn.started"}, start, done, {"type": "turn.completed"}))
    seen = []
    s = codex.CodexSession([])
    s.set_step_callback(lambda blocks: seen.append((blocks, [b.output for b in blocks])))
    turn = s.send("a")
    assert [outputs for _, outputs in seen] == [[""], ["x"], ["x"]]
    assert all(blocks is not turn.output and blocks[0] is turn.output[0] for blocks, _ in seen)


@pytest.mark.parametrize("ending", ["\n", "\r\n", "\r"])
def test_line_endings(fake_codex, ending):
    lines = ['{"type": "thread.started", "thread_id": "T"}', "noise", '{"type": "item.completed", '
             '"item": {"type": "agent_message", "text": "hi"}}']
    fake_codex.script({"lines": [l + ending for l in lines]})
    s = codex.CodexSession([])
    assert s.send("a").result == "hi"
    assert s.last_raw_output == "\n".join(lines)


def test_a_json_line_that_is_not_an_object_fails_the_turn_and_reaps_the_child(fake_codex):
    fake_codex.script({"lines": ["[1, 2]\n"], "hang": 30})
    start = time.monotonic()
    with pytest.raises(TypeError):
        codex.CodexSession([]).send("a")
    assert time.monotonic() - start < 10
    assert not _alive(fake_codex.calls()[0]["pid"])


def test_stderr_flood_does_not_stall_the_turn(fake_codex):
    fake_codex.script(fake_codex.events(THREAD, message("ok"), stderr_bytes=1 << 20))
    assert codex.CodexSession([]).send("a").result == "ok"


def test_ctrl_c_kills_the_child_and_propagates(fake_codex):
    fake_codex.script({"lines": [], "hang": 60})
    s = codex.CodexSession([])
    def interrupt_once_running():
        deadline = time.monotonic() + 30
        while not fake_codex.calls() and time.monotonic() < deadline:
            time.sleep(0.02)
        time.sleep(0.1)
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)

    sent = []

    timer = threading.Thread(target=interrupt_once_running)
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            s.send("a")
        interrupted = time.monotonic()
    finally:
        timer.join()
    assert interrupted - sent[0] < 5  # against the program's 60 s
    assert not _alive(fake_codex.calls()[0]["pid"])
    assert s._has_sent is False


def test_missing_program_is_reported_with_the_install_hint(monkeypatch, tmp_path):
    monkeypatch.setenv("PATH", str(tmp_path))
    with pytest.raises(RuntimeError) as info:
        codex.CodexSession([]).send("a")
    assert str(info.value) == "codex CLI not found. Install it with: npm install -g @openai/codex"


@pytest.mark.parametrize("thread", [None, ""])
def test_later_turn_without_a_thread_id_is_refused(fake_codex, thread):
    s = codex.CodexSession([])
    s._has_sent, s._thread_id = True, thread
    with pytest.raises(RuntimeError, match="cannot be resumed"):
        s.send("a")
    assert fake_codex.calls() == []


def test_thread_id_that_looks_like_an_option_is_refused(fake_codex):
    s = codex.CodexSession([])
    s._has_sent, s._thread_id = True, "--config=x"
    with pytest.raises(ValueError):
        s.send("a")
    assert fake_codex.calls() == []


def test_cwd_is_the_childs_working_directory(fake_codex, tmp_path):
    fake_codex.script(fake_codex.events(THREAD, message("ok")))
    codex.CodexSession([], cwd=str(tmp_path)).send("a")
    assert fake_codex.calls()[0]["cwd"] == str(tmp_path)


def test_trajectory_and_end(fake_codex):
    fake_codex.script(fake_codex.events(THREAD, message("ok")))
    s = codex.CodexSession([], model="m", reasoning="low")
    before = s.end()
    assert (before.agent, before.model, before.reasoning, before.system_prompt) == ("codex", "m", "low", "")
    assert (before.turns, before.metadata, s.resume_key, s.last_raw_output) == ([], {}, None, "")
    s.send("a")
    after = s.end()
    assert before.turns == [] and len(after.turns) == 1
    assert after.metadata == {"thread_id": "T1"} and after.usage is s._total_usage
    assert s.end() == after
    s._thread_id = ""
    assert s.trajectory.metadata == {} and s.resume_key == ""


def _alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


def test_exit_hook_kills_registered_children_only():
    killed = []

    class Child:
        def __init__(self, name, error=None):
            self.name, self.error = name, error

        def kill(self):
            killed.append(self.name)
            if self.error:
                raise self.error

    a, gone = Child("a"), Child("gone", ProcessLookupError())
    codex._register_process(a)
    codex._register_process(gone)
    codex._unregister_process(Child("never registered"))
    try:
        codex._cleanup_processes()
        assert sorted(killed) == ["a", "gone"]
        assert codex._active_processes == {a, gone}   # the hook neither waits nor empties the set
    finally:
        codex._unregister_process(a)
        codex._unregister_process(gone)


def test_child_that_refuses_its_prompt_is_reported_by_its_exit(fake_codex):
    # The prompt is larger than a pipe holds, so the write meets a closed pipe.
    fake_codex.script({"lines": [], "stderr": "error: unexpected argument", "rc": 2, "ignore_stdin": True})
    with pytest.raises(RuntimeError) as info:
        codex.CodexSession([]).send("x" * (4 << 20))
    assert str(info.value) == "codex CLI exited with code 2: error: unexpected argument"
