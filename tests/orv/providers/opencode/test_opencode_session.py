"""OpencodeSession.send against a fake opencode program: command lines, configuration, turns, failures, clean-up."""
import json
import os
import stat
import time

import pytest

import orv.providers.opencode as opencode
from agent_fakes import interrupt_once_called
from orv.models import MCPServer, TextBlock

HEAD = ["run", "--format", "json", "--dangerously-skip-permissions"]


def text(t, sid="ses_A"):
    return {"type": "text", "sessionID": sid, "part": {"text": t}}


def finish(reason="stop", cost=0.5, sid="ses_A", **tokens):
    return {"type": "step_finish", "sessionID": sid,
            "part": {"reason": reason, "cost": cost, "tokens": tokens or {"input": 1, "output": 2}}}


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie is dead for our purposes only once reaped; we reap our own children.
    with open(f"/proc/{pid}/stat") as f:
        return f.read().split(")")[1].split()[0] != "Z"


def test_first_and_later_turns(fake_opencode, display, agent_logger):
    fake_opencode.script(fake_opencode.events(text("one"), finish(), sid="x"),
                         fake_opencode.events(text("two", sid="ses_B"), finish()))
    s = opencode.OpencodeSession([], system_prompt="S", session_id="sid", model="m", reasoning="high")
    s.set_logger(agent_logger)

    first = s.send("M")
    second = s.send("- N")

    one, two = fake_opencode.calls()
    assert one["argv"] == [*HEAD, "--model", "m", "--variant", "high", "--thinking", "--", "S\n\nM"]
    assert two["argv"] == [*HEAD, "--session", "ses_A", "--model", "m", "--variant", "high", "--thinking",
                           "--", "- N"]
    assert one["stdin_is_null"] and two["stdin_is_null"]
    assert (first.input, first.result, second.result) == ("M", "one", "two")
    assert s.resume_key == "ses_A"
    names = [c[0] for c in display.calls]
    assert names.count("on_metadata") == 1 and names.count("on_user_message") == 2
    assert display.calls[0] == ("on_metadata", (), {"agent": "opencode", "model": "m", "session": "sid"})
    assert [l for l in agent_logger.lines if l.startswith("META")] == ["META agent=opencode model=m session=sid"]
    traj = s.trajectory
    assert traj.turns == [first, second] and traj.metadata == {"opencode_session_id": "ses_A"}
    assert traj.usage.cost_usd == 1.0 and traj.duration_ms == first.duration_ms + second.duration_ms


def test_without_a_session_id_later_turns_start_new_conversations(fake_opencode):
    fake_opencode.script(fake_opencode.events({"type": "text", "part": {"text": "hi"}}))
    s = opencode.OpencodeSession([])
    s.send("a")
    s.send("b")
    assert [c["argv"] for c in fake_opencode.calls()] == [[*HEAD, "--thinking", "--", m] for m in "ab"]
    assert s.trajectory.metadata == {}


def test_steps_add_up_and_the_turn_is_timed(fake_opencode):
    fake_opencode.script(fake_opencode.events(
        finish("tool-calls", 0.25, input=10, output=1, cache={"read": 5}), text("ok"),
        finish("stop", 0.5, input=20, output=2, reasoning=3, cache={"write": 7}), hang=0.2))
    s = opencode.OpencodeSession([])
    turn = s.send("go")
    u = turn.usage
    assert (u.input_tokens, u.output_tokens, u.cache_read_tokens, u.cache_write_tokens, u.cost_usd) == \
        (30, 6, 5, 7, 0.75)
    assert 200 <= turn.duration_ms < 5000
    assert s._total_duration_ms == turn.duration_ms


def test_step_callback_gets_copies_once_a_block_exists(fake_opencode):
    fake_opencode.script(fake_opencode.events({"type": "step_start"}, text("a"), {"type": "step_start"}, finish()))
    seen = []
    s = opencode.OpencodeSession([])
    s.set_step_callback(seen.append)
    turn = s.send("go")
    assert len(seen) == 3 and all(lst == turn.output for lst in seen)
    assert seen[0] is not seen[1] and seen[0] is not turn.output


def test_raw_output_keeps_every_line(fake_opencode):
    fake_opencode.script({"lines": ["plain\r\n", "\n", json.dumps(text("a")) + "\r", "  {bad json\n"]})
    s = opencode.OpencodeSession([])
    assert s.send("go").result == "a"
    assert s.last_raw_output == "plain\n\n" + json.dumps(text("a")) + "\n  {bad json"


@pytest.mark.parametrize("lines,rc,stderr,error", [
    ([], 1, "boom\n", "opencode CLI exited with code 1: boom\n"),
    ([], 3, "", "opencode CLI exited with code 3: "),
    # A failed program that printed something but did no turn is still a failure.
    (['{"type": "step_start"}\n', "warning: something\n"], 2, "crash", "opencode CLI exited with code 2: crash"),
    ([json.dumps(text("partial answer")) + "\n"], 1, "late crash", None),
    ([json.dumps(finish(cost=0)) + "\n"], 1, "", None),
])
def test_exit_status(fake_opencode, lines, rc, stderr, error):
    fake_opencode.script({"lines": lines, "rc": rc, "stderr": stderr})
    s = opencode.OpencodeSession([], system_prompt="S")
    if error is None:
        s.send("go")
        assert s._has_sent
        return
    with pytest.raises(RuntimeError) as info:
        s.send("go")
    assert str(info.value) == error
    assert not s._has_sent and s._turns == [] and s._total_duration_ms == 0
    fake_opencode.script(fake_opencode.events(text("ok")))
    s.send("again")  # still a first turn: the system prompt goes again
    assert fake_opencode.calls()[-1]["argv"][-1] == "S\n\nagain"


def test_a_program_that_lingers_after_its_final_event_is_ended(fake_opencode, monkeypatch):
    monkeypatch.setattr(opencode, "_EXIT_GRACE_SECONDS", 0.3)
    fake_opencode.script(fake_opencode.events(text("done"), finish(), hang=60, ignore_term=True))
    s = opencode.OpencodeSession([])
    start = time.monotonic()
    turn = s.send("go")
    assert time.monotonic() - start < 10
    assert turn.result == "done" and turn.usage.cost_usd == 0.5
    assert not alive(fake_opencode.calls()[0]["pid"])


def test_an_unfinished_step_is_waited_for(fake_opencode, monkeypatch):
    monkeypatch.setattr(opencode, "_EXIT_GRACE_SECONDS", 0.1)
    fake_opencode.script(fake_opencode.events(text("a"), finish("tool-calls"), hang=1))
    turn = opencode.OpencodeSession([]).send("go")
    assert turn.duration_ms >= 1000


@pytest.mark.parametrize("line,error", [
    (json.dumps({"type": "error", "error": {"name": "APIError", "data": {"message": "bad key"}}}) + "\n",
     "opencode error: bad key"),
    ("[1, 2]\n", "an opencode event must be a JSON object, not list"),
])
def test_a_failing_event_kills_the_program(fake_opencode, line, error):
    fake_opencode.script({"lines": [line], "hang": 60})
    s = opencode.OpencodeSession([])
    start = time.monotonic()
    with pytest.raises((RuntimeError, TypeError), match=error):
        s.send("go")
    assert time.monotonic() - start < 10
    assert not alive(fake_opencode.calls()[0]["pid"])


def test_missing_program(fake_opencode, monkeypatch):
    monkeypatch.setenv("PATH", "/nonexistent")
    monkeypatch.setattr(opencode, "_OPENCODE_FALLBACKS", [])
    with pytest.raises(RuntimeError, match=r"^opencode CLI not found\. Install it from .* or make sure the binary "
                                           r"is on PATH\.$"):
        opencode.OpencodeSession([]).send("go")


def test_a_session_key_that_looks_like_an_option_is_refused(fake_opencode):
    fake_opencode.script(fake_opencode.events(text("a", sid="-c"), finish(sid="-c")))
    s = opencode.OpencodeSession([])
    s.send("go")
    with pytest.raises(ValueError, match="must not begin with '-'"):
        s.send("again")
    assert len(fake_opencode.calls()) == 1


def test_working_directory(fake_opencode, tmp_path):
    fake_opencode.script(fake_opencode.events(text("a")))
    opencode.OpencodeSession([], cwd=str(tmp_path)).send("go")
    assert fake_opencode.calls()[0]["cwd"] == str(tmp_path)


# ---- the configuration file ------------------------------------------------------------

SCHEMA = "https://opencode.ai/config.json"


@pytest.mark.parametrize("servers,tools,expected", [
    ([], ["bash", "webfetch", "bash"], {"$schema": SCHEMA, "tools": {"bash": False, "webfetch": False}}),
    ([MCPServer(name="h", url="http://u", command="c", args=["a"], env={"K": "V"})], None,
     {"$schema": SCHEMA, "mcp": {"h": {"type": "remote", "url": "http://u"}}}),
    ([MCPServer(name="l", command="c", args=["a1", "a2"], env={})], None,
     {"$schema": SCHEMA, "mcp": {"l": {"type": "local", "command": ["c", "a1", "a2"]}}}),
    ([MCPServer(name="l", command="c", args=None, env={"K": "V"})], ["read"],
     {"$schema": SCHEMA, "mcp": {"l": {"type": "local", "command": ["c"], "environment": {"K": "V"}}},
      "tools": {"read": False}}),
    ([MCPServer(name="a", command="first"), MCPServer(name="b", url="http://b"), MCPServer(name="a", url="http://a")],
     None, {"$schema": SCHEMA, "mcp": {"a": {"type": "remote", "url": "http://a"},
                                        "b": {"type": "remote", "url": "http://b"}}}),
])
def test_configuration_document(private_tmp, servers, tools, expected):
    s = opencode.OpencodeSession(servers, disabled_tools=tools)
    path = s._ensure_config()
    text = open(path, encoding="ascii").read()
    assert json.loads(text) == expected and list(json.loads(text)) == list(expected)
    assert text == json.dumps(expected)  # one line, ", " and ": ", ASCII only
    assert os.path.dirname(path) == str(private_tmp) and os.path.basename(path).startswith("orv_opencode_")
    assert os.stat(path).st_mode & 0o777 == 0o600
    s.end()
    assert not os.path.exists(path) and s._config_path is None


def test_non_ascii_values_are_escaped(private_tmp):
    s = opencode.OpencodeSession([MCPServer(name="caf\u00e9", command="\u2603")])
    text = open(s._ensure_config(), encoding="ascii").read()
    assert "\\u00e9" in text and json.loads(text)["mcp"]["caf\u00e9"]["command"] == ["\u2603"]
    s.end()


def test_every_send_uses_one_file_and_a_missing_one_is_made_anew(fake_opencode, private_tmp):
    fake_opencode.script(fake_opencode.events(text("a")))
    s = opencode.OpencodeSession([MCPServer(name="h", url="http://u")])
    s.send("1")
    s.send("2")
    one, two = fake_opencode.calls()
    assert one["config_env"] == two["config_env"] == s._config_path
    assert one["config_mode"] == 0o600
    os.unlink(s._config_path)
    s.send("3")
    three = fake_opencode.calls()[2]
    # Never the old name again: it was public while the file was gone.
    assert three["config_env"] != one["config_env"] and json.loads(three["config"])["mcp"]["h"]["url"] == "http://u"
    # Beside the live file, only the directory that keeps its identity (no other file can take
    # its inode while it is there), ours alone.
    files, pins = [], []
    for name in os.listdir(private_tmp):
        (pins if name.startswith("orv_pins_") else files).append(name)
    assert files == [os.path.basename(three["config_env"])] and len(pins) == 1
    assert stat.S_IMODE(os.lstat(private_tmp / pins[0]).st_mode) == 0o700
    s.end()
    assert os.listdir(private_tmp) == []


def test_a_replaced_file_is_not_used(fake_opencode, private_tmp):
    fake_opencode.script(fake_opencode.events(text("a")))
    s = opencode.OpencodeSession([], disabled_tools=["bash"])
    path = s._ensure_config()
    os.chmod(path, 0o644)  # no longer private: anyone may have written it
    assert s._ensure_config() != path
    s.end()


def test_no_file_without_servers_or_tools(fake_opencode, private_tmp, monkeypatch):
    monkeypatch.setenv("OPENCODE_CONFIG", "/host/own.json")
    fake_opencode.script(fake_opencode.events(text("a")))
    s = opencode.OpencodeSession([], disabled_tools=[])
    s.send("go")
    assert fake_opencode.calls()[0]["config_env"] == "/host/own.json"
    assert os.listdir(private_tmp) == [] and s._ensure_config() is None


def test_a_value_without_json_form_leaves_no_file(fake_opencode, private_tmp):
    s = opencode.OpencodeSession([MCPServer(name="l", command="c", env={"K": object()})])
    with pytest.raises(TypeError):
        s.send("go")
    assert os.listdir(private_tmp) == [] and s._config_path is None and fake_opencode.calls() == []


def test_end_survives_a_file_removed_by_someone_else(private_tmp):
    s = opencode.OpencodeSession([], disabled_tools=["bash"])
    path = s._ensure_config()
    os.unlink(path)
    assert s.end().agent == "opencode"
    assert s._config_path == path


def test_fresh_session_record():
    s = opencode.OpencodeSession([])
    t = s.trajectory
    assert (t.agent, t.model, t.system_prompt, t.reasoning, t.turns, t.duration_ms, t.metadata) == \
        ("opencode", "", "", "", [], 0, {})
    assert s.resume_key is None and s.last_raw_output == "" and len(s.session_id) == 36
    assert t.turns is not s.trajectory.turns


def test_ctrl_c_during_a_turn_kills_the_program(fake_opencode):
    fake_opencode.script(fake_opencode.events({"type": "step_start"}, hang=60))
    with interrupt_once_called(fake_opencode.base / "calls.jsonl") as sent:
        with pytest.raises(KeyboardInterrupt):
            opencode.OpencodeSession([]).send("go")
    assert time.monotonic() - sent[0] < 5
    assert not alive(fake_opencode.calls()[0]["pid"])


def test_files_of_sessions_never_ended_are_removed_at_exit(private_tmp):
    ended = opencode.OpencodeSession([], disabled_tools=["bash"])
    gone = ended._ensure_config()
    ended.end()
    kept = opencode.OpencodeSession([], disabled_tools=["bash"])
    path = kept._ensure_config()
    assert path in opencode._config_files and gone not in opencode._config_files
    opencode._remove_config_files()  # what the exit hook runs
    assert os.listdir(private_tmp) == [] and opencode._config_files == set()


def test_exit_hook_runs_at_interpreter_exit(tmp_path):
    import subprocess
    import sys
    code = ("import tempfile, sys; tempfile.tempdir = sys.argv[1]\n"
            "import orv.providers.opencode as oc\n"
            "print(oc.OpencodeSession([], disabled_tools=['bash'])._ensure_config())\n")
    out = subprocess.run([sys.executable, "-c", code, str(tmp_path)], capture_output=True, text=True,
                         env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}, check=True).stdout
    assert out.strip().startswith(str(tmp_path)) and os.listdir(tmp_path) == []
