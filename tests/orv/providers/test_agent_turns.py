"""What every agent provider's turn shares, run against one fake program
installed under each agent's name: the bounded end of a turn, the program's
whole process group put down, start errors, and output cut off mid-event."""
import abc
import contextlib
import errno
import functools
import json
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

import orv.providers.claude_code as claude_code
import orv.providers.codex as codex
import orv.providers.opencode as opencode
from orv.logger import AgentLogger

from agent_fakes import display  # noqa: F401 (fixture)

FAKE = Path(__file__).resolve().parents[2] / "fakes" / "agent_tree.py"


def claude_events(answer):
    return [{"type": "assistant", "message": {"content": [{"type": "text", "text": answer}]}},
            {"type": "result", "subtype": "success", "usage": {}}]


def codex_events(answer):
    return [{"type": "thread.started", "thread_id": "T1"},
            {"type": "item.completed", "item": {"id": "m", "type": "agent_message", "text": answer}},
            {"type": "turn.completed", "usage": {}}]


def opencode_events(answer):
    return [{"type": "text", "sessionID": "ses_A", "part": {"text": answer}},
            {"type": "step_finish", "sessionID": "ses_A", "part": {"reason": "stop", "cost": 0, "tokens": {}}}]


PROVIDERS = {
    "claude": (claude_code, lambda: claude_code.ClaudeCodeSession([]), claude_events),
    "codex": (codex, lambda: codex.CodexSession([]), codex_events),
    "opencode": (opencode, lambda: opencode.OpencodeSession([]), opencode_events),
}


PROVIDER_CLASSES = {"claude": claude_code.ClaudeCodeProvider, "codex": codex.CodexProvider,
                    "opencode": opencode.OpencodeProvider}


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()[0] != "Z"


class Agent:
    def __init__(self, name, base, monkeypatch):
        self.module, self.new_session, self.events = PROVIDERS[name]
        self.name, self.plan = name, base / "plan.json"
        bin_dir = base / "bin"
        bin_dir.mkdir()
        program = bin_dir / name
        program.write_text(f'#!/bin/sh\nexec "{sys.executable}" "{FAKE}" "$@"\n')
        program.chmod(0o755)
        self.bin_dir = bin_dir
        monkeypatch.setenv("PATH", f"{bin_dir}{os.pathsep}{os.environ.get('PATH', '')}")
        monkeypatch.setenv("AGENT_TREE_PLAN", str(self.plan))
        if name == "opencode":
            monkeypatch.setattr(opencode, "_OPENCODE_FALLBACKS", [])

    def run(self, **plan):
        self.plan.write_text(json.dumps(plan))

    def answer(self, text, **plan):
        self.run(lines=[json.dumps(e) + "\n" for e in self.events(text)], **plan)

    def started(self):
        path = Path(str(self.plan) + ".run")
        return json.loads(path.read_text()) if path.exists() else None


@pytest.fixture(params=sorted(PROVIDERS))
def agent(request, tmp_path, monkeypatch):
    a = Agent(request.param, tmp_path, monkeypatch)
    yield a
    assert not a.module._active_processes
    run = a.started()
    for pid in ([run["pid"]] + run["tools"]) if run else []:
        if alive(pid):
            os.kill(pid, signal.SIGKILL)


@pytest.mark.parametrize("final_event", [True, False])
def test_a_background_process_holding_the_output_does_not_hold_the_turn(agent, monkeypatch, final_event):
    monkeypatch.setattr(agent.module, "_EXIT_GRACE_SECONDS", 0.5)
    # Without its final event the turn is bounded once the program itself has exited.
    events = agent.events("done")[:None if final_event else -1]
    agent.run(lines=[json.dumps(e) + "\n" for e in events], background=45)
    start = time.monotonic()
    turn = agent.new_session().send("hi")
    assert turn.result == "done"
    assert time.monotonic() - start < 0.5 + 2 + 3  # grace, kill time, and the fake's start-up
    assert not any(alive(pid) for pid in agent.started()["tools"])


def test_a_program_lingering_after_its_final_event_is_put_down(agent, monkeypatch):
    monkeypatch.setattr(agent.module, "_EXIT_GRACE_SECONDS", 0.3)
    agent.answer("done", hang=60, ignore_term=True, tools=1)
    start = time.monotonic()
    assert agent.new_session().send("hi").result == "done"
    assert time.monotonic() - start < 0.3 + 2 + 3
    run = agent.started()
    assert not any(alive(pid) for pid in [run["pid"]] + run["tools"])


@pytest.mark.parametrize("grace", [float("inf"), 1e300, -1.0])
def test_any_grace_the_host_sets_is_a_wait_not_an_overflow(agent, monkeypatch, grace):
    # A grace too long for the clock waits without limit; none ends the turn at once.
    monkeypatch.setattr(agent.module, "_EXIT_GRACE_SECONDS", grace)
    agent.answer("done")
    assert agent.new_session().send("hi").result == "done"


@pytest.mark.parametrize("how", ["ctrl-c", "bad event"])
def test_an_interrupted_or_failed_turn_puts_down_every_process_of_the_agent(agent, how):
    lines = ["[1, 2]\n"] if how == "bad event" else []
    agent.run(lines=lines, tools=2, detached=1, hang=60)
    if how == "ctrl-c":
        def interrupt():
            # Once the program and its tools run.
            deadline = time.monotonic() + 10
            while agent.started() is None and time.monotonic() < deadline:
                time.sleep(0.02)
            os.kill(os.getpid(), signal.SIGINT)
        threading.Thread(target=interrupt, daemon=True).start()
    with pytest.raises(KeyboardInterrupt if how == "ctrl-c" else TypeError):
        agent.new_session().send("hi")
    run = agent.started()
    assert len(run["tools"]) == 3
    assert not any(alive(pid) for pid in [run["pid"]] + run["tools"])


@pytest.mark.parametrize("kind", ["no execute bit", "a directory"])
def test_a_program_that_cannot_be_executed_keeps_its_error(agent, tmp_path, monkeypatch, kind):
    program = agent.bin_dir / agent.name
    if kind == "a directory":
        program.unlink()
        program.mkdir()
    else:
        program.chmod(0o644)
    monkeypatch.setenv("PATH", str(agent.bin_dir))
    with pytest.raises(PermissionError) as info:
        agent.new_session().send("hi")
    assert info.value.filename == agent.name
    # The live health report agrees: the program found, and why it cannot run.
    health = PROVIDER_CLASSES[agent.name]().check_health(live=True)
    assert (health.installed, health.binary_path, health.probed) == (False, str(program), False)
    assert health.error == str(PermissionError(info.value.errno, info.value.strerror, str(program)))
    assert PROVIDER_CLASSES[agent.name]().check_health().binary_path is None  # no live look


def test_a_missing_program_is_reported_as_not_installed(agent, tmp_path, monkeypatch):
    monkeypatch.setenv("PATH", str(tmp_path / "nowhere"))
    with pytest.raises(RuntimeError, match=f"^{agent.name} CLI not found. Install it "):
        agent.new_session().send("hi")
    health = PROVIDER_CLASSES[agent.name]().check_health(live=True)
    assert (health.installed, health.binary_path, health.probed, health.error) == (False, None, False, None)


def test_a_vanished_working_directory_is_named(agent, tmp_path):
    gone = tmp_path / "gone"
    gone.mkdir()
    session = agent.new_session()
    session._cwd = str(gone)
    gone.rmdir()
    agent.answer("done")
    with pytest.raises(FileNotFoundError) as info:
        session.send("hi")
    assert info.value.filename == str(gone)


@pytest.mark.parametrize("rc", [0, 1])
def test_output_cut_off_mid_event_is_a_failed_turn(agent, rc):
    first, last = [json.dumps(e) for e in agent.events("x" * 200_000)][-2:]
    agent.run(lines=[first[:65536]], rc=rc)
    session = agent.new_session()
    with pytest.raises(RuntimeError, match=f"^{agent.name} CLI output ended mid-event"):
        session.send("hi")
    assert session._turns == [] and session.last_raw_output == first[:65536]


def test_a_last_line_without_line_end_that_is_whole_is_kept(agent):
    lines = [json.dumps(e) + "\n" for e in agent.events("done")]
    agent.run(lines=lines[:-1] + [lines[-1].rstrip("\n")])
    assert agent.new_session().send("hi").result == "done"


@pytest.mark.parametrize("answers", [
    ["plain"],
    ["a" * 300_000],
    ["first", "sé cond", "third"],
    ["ascii " * 50_000, "then ü " * 20_000, "and ascii again"],
    ["\u00e9" * 100_000 + "x" * 100_000],
], ids=["short", "large", "non-ascii-later", "large-mixed", "large-non-ascii"])
def test_raw_output_is_every_line_as_written(agent, answers):
    events = [e for text in answers for e in agent.events(text)[:-1]] + agent.events("")[-1:]
    lines = ["", "not json"] + [json.dumps(e, ensure_ascii=False) for e in events]
    agent.run(lines=[line + "\n" for line in lines])
    session = agent.new_session()
    turn = session.send("hi")
    assert session.last_raw_output == "\n".join(lines)
    assert [b.text for b in turn.output] == answers


# Events each provider reads without making Python objects of them, with odd
# ones around them: both ways of handling an event must come to the same turn.
def _assistant(*items, **event):
    return {"type": "assistant", "message": {"content": list(items)}, **event}


def _text(text, **more):
    return {"type": "text", "text": text, **more}


ODD_STREAMS = {
    "claude": [[
        _assistant(_text("plain")),
        _assistant(_text("é ü \u4e2d \U0001f600"), {"type": "thinking", "thinking": "hm"}, _text("two")),
        _assistant(_text('esc \\ " \n \t \u00e9 \ud83d\ude00 lone \ud800 end')),
        '{"type": "assistant", "message": {"content": [{"type": "text", "text": "\\ud800\\u0041", '
        '"text": "last of a repeated key"}]}}',
        '{"type": "user", "type": "assistant", "message": {"content": [{"type": "text", "text": "dup"}]}}',
        '{"type": "assistant", "type": "user", "message": {"content": [{"type": "text", "text": "no"}]}}',
        _assistant(_text("x", extra={"deep": [1, 2.5, None, True]}), n=10 ** 30, f=1e300),
        '{"type": "assistant", "n": ' + "7" * 700 + ', "message": {"content": [{"type": "text", "text": "big"}]}}',
        '{"type": "assistant", "n": ' + "7" * 5000 + ', "message": {"content": [{"type": "text", "text": "bad"}]}}',
        '{"type": "assistant", "x": NaN, "y": -Infinity, "message": {"content": [{"type": "text", "text": "nan"}]}}',
        _assistant(_text(""), _text(None), _text(0), _text(5), _text([1]), {"type": "text"}, {"type": 3},
                   {"type": "image", "text": "skip"}, {"text": "no type"}),
        _assistant({"type": "thinking", "thinking": ""}, {"type": "thinking", "text": "wrong field"}),
        _assistant(*[_text(f"block {i}") for i in range(12)]),
        _assistant({"type": "tool_use", "id": "t1", "name": "Read", "input": {"p": 1}}, _text("with tool")),
        {"type": "assistant"}, {"type": "assistant", "message": {}}, {"type": "assistant", "message": {"content": None}},
        {"type": "assistant", "message": {"content": ""}}, {"type": "assistant", "message": {"content": []}},
        "", "   ", "not json", "\ufeff" + json.dumps(_assistant(_text("bom"))), json.dumps(_assistant(_text("cr"))) + "\r",
        "[1, 2]", "7", '"text"',
        {"type": "result", "subtype": "success", "usage": {}},
    ], [_assistant("not an object")], [_assistant(_text("a"), 5)], [{"type": "assistant", "message": [1]}],
        [{"type": "assistant", "message": {"content": "abc"}}]],
    "codex": [[
        {"type": "thread.started", "thread_id": "T1"},
        *[{"type": "item.completed", "item": {"id": "m", "type": kind, "text": text}}
          for kind in ("agent_message", "reasoning")
          for text in ("plain", "é \U0001f600", "esc \\ \" \n lone \ud800", "", None, 0, 1.5, [1], {"a": 1})],
        {"type": "item.completed", "item": {"type": "agent_message"}},
        {"type": "item.completed"}, {"type": "item.completed", "item": {}},
        {"type": "item.completed", "item": {"type": "other", "text": "skip"}},
        {"type": "item.started", "item": {"id": "m", "type": "agent_message", "text": "not yet"}},
        {"type": "item.updated", "item": {"id": "m", "type": "agent_message", "text": "not yet"}},
        '{"type": "item.completed", "item": {"type": "agent_message", "text": "a", "text": "repeated"}}',
        '{"type": "item.started", "type": "item.completed", "item": {"type": "agent_message", "text": "dup"}}',
        '{"type": "item.completed", "item": {"type": "agent_message", "text": "one"}, "item": {"type": "x"}}',
        '{"type": "item.completed", "n": ' + "9" * 5000 + ', "item": {"type": "agent_message", "text": "bad"}}',
        '{"type": "item.completed", "n": -0, "f": 1E400, "item": {"type": "agent_message", "text": "nums"}}',
        "", "not json", "\ufeff{}", "[1]",
        {"type": "turn.completed", "usage": {"input_tokens": 3, "output_tokens": 2}},
    ], [{"type": "item.completed", "item": None}], [{"type": "item.completed", "item": [1]}], ["[1, 2]"]],
    "opencode": [[
        {"type": "text", "part": {"text": "before any session id"}},
        {"type": "text", "sessionID": "ses_A", "part": {"text": "plain"}},
        {"type": "text", "sessionID": "ses_B", "part": {"text": "é \U0001f600 \n \\ lone \udc00"}},
        *[{"type": "text", "part": {"text": text}} for text in ("", None, 0, 2.5, ["x"], {"a": "b"})],
        {"type": "text"}, {"type": "text", "part": {}}, {"type": "reasoning", "part": {"text": "thought"}},
        '{"type": "text", "part": {"text": "a", "text": "repeated"}}',
        '{"type": "step_start", "type": "text", "part": {"text": "dup type"}}',
        '{"type": "text", "part": {"text": "x"}, "part": {"text": "last part"}}',
        '{"type": "text", "n": ' + "8" * 5000 + ', "part": {"text": "bad"}}',
        "", "not json", "[3]",
        {"type": "step_finish", "part": {"reason": "stop", "cost": 0, "tokens": {}}},
    ], [{"type": "text", "sessionID": "ses_C", "part": None}], [{"type": "text", "part": "text"}]],
}


def _turn_outcome(agent, session, display, raw_lines):
    agent.run(lines=[line + "\n" for line in raw_lines])
    steps, logger = [], AgentLogger()
    session.set_step_callback(lambda blocks: steps.append(repr(blocks)))
    session.set_logger(logger)
    try:
        result = repr(session.send("hi").output)
    except Exception as e:  # the same failure, whichever way the event went
        result = (type(e).__name__, str(e))
    ids = {k: v for k, v in vars(session).items() if k in ("_thread_id", "_opencode_session_id")}
    outcome = result, steps, logger.lines, display.calls, session.last_raw_output, ids
    return repr(outcome).replace(session.session_id, "<session>")


@pytest.mark.parametrize("stream", range(5))
def test_events_read_natively_make_the_turn_the_python_objects_make(agent, display, stream):
    streams = ODD_STREAMS[agent.name]
    if stream >= len(streams):
        pytest.skip("no such stream for this provider")
    raw = [e if isinstance(e, str) else json.dumps(e, ensure_ascii=bool(i % 2) or "\\ud" in json.dumps(e))
           for i, e in enumerate(streams[stream])]
    native = _turn_outcome(agent, agent.new_session(), display, raw)
    display.calls.clear()
    session = agent.new_session()
    # A replaced handler receives every event as Python objects.
    own = type(session)._process_event
    session._process_event = lambda *args: own(session, *args)
    assert _turn_outcome(agent, session, display, raw) == native


class _Recorded:
    def __init__(self, *, text):
        self.text, self.seen = text, [text]


class _ReturnsValue:
    def __init__(self, *, text):
        return 5


class _OwnNew:
    def __new__(cls, *, text):
        return ("made", text)


class _Abstract(abc.ABC):
    @abc.abstractmethod
    def f(self): ...

    def __init__(self, *, text):
        self.text = text


class _Meta(type):
    def __call__(cls, **kwargs):
        return ("meta", kwargs)


class _ByMeta(metaclass=_Meta):
    pass


class _InitNotAFunction:
    __init__ = functools.partialmethod(lambda self, tag, *, text: setattr(self, "text", (tag, text)), "p")


@pytest.mark.parametrize("record", [_Recorded, _ReturnsValue, _OwnNew, _Abstract, _ByMeta, _InitNotAFunction])
@pytest.mark.parametrize("name", ["codex", "opencode"])
def test_a_text_block_is_made_as_calling_its_class_makes_it(name, record, tmp_path, monkeypatch):
    a = Agent(name, tmp_path, monkeypatch)
    monkeypatch.setattr(a.module, "TextBlock", record)
    a.run(lines=[json.dumps(e) + "\n" for e in a.events("answer")])
    try:
        expected = record(text="answer")
        expected = repr(expected if isinstance(expected, tuple) else vars(expected))
    except TypeError as e:
        with pytest.raises(TypeError, match=re.escape(str(e))):
            a.new_session().send("hi")
        return
    [block] = a.new_session().send("hi").output
    assert repr(block if isinstance(block, tuple) else vars(block)) == expected


# What a turn's tools leave behind, and the host's end.

LEFT_BEHIND = ["job", "holder", "daemon"]


def wait_gone(pids, timeout=10.0):
    """The pids of `pids` still alive after waiting at most `timeout` seconds for them to go."""
    deadline = time.monotonic() + timeout
    while any(alive(pid) for pid in pids) and time.monotonic() < deadline:
        time.sleep(0.05)
    return [pid for pid in pids if alive(pid)]


@pytest.mark.parametrize("how", ["final event", "grace timeout", "ctrl-c", "bad event"])
def test_nothing_a_tool_left_behind_outlives_the_turn(agent, monkeypatch, how):
    # A job the tool shell put in the background, a tool that left the
    # session holding the output, a daemon that double-forked away: all
    # have left the program's tree by the time the turn ends.
    monkeypatch.setattr(agent.module, "_EXIT_GRACE_SECONDS", 0.3 if how == "grace timeout" else 60)
    final = [json.dumps(e) + "\n" for e in agent.events("done")]
    lines = {"final event": final, "grace timeout": final, "ctrl-c": [], "bad event": ["[1, 2]\n"]}[how]
    agent.run(lines=lines, leave=LEFT_BEHIND, hang=60 if how in ("ctrl-c", "grace timeout") else 0)
    start = time.monotonic()
    with interrupt_once_started(agent) if how == "ctrl-c" else contextlib.nullcontext():
        if how in ("final event", "grace timeout"):
            assert agent.new_session().send("hi").result == "done"
        else:
            with pytest.raises(KeyboardInterrupt if how == "ctrl-c" else TypeError):
                agent.new_session().send("hi")
    # Not the grace: nothing of the program is left to wait for.
    assert time.monotonic() - start < 30
    run = agent.started()
    assert len(run["tools"]) == len(LEFT_BEHIND)
    assert not any(alive(pid) for pid in [run["pid"]] + run["tools"])


@contextlib.contextmanager
def interrupt_once_started(agent):
    def interrupt():
        deadline = time.monotonic() + 10
        while agent.started() is None and time.monotonic() < deadline:
            time.sleep(0.02)
        os.kill(os.getpid(), signal.SIGINT)
    thread = threading.Thread(target=interrupt, daemon=True)
    thread.start()
    try:
        yield
    finally:
        thread.join(timeout=15)


def test_what_the_host_starts_during_a_turn_is_left_alone(agent):
    # Started while the program runs, in a session of its own, as a
    # descendant of the program's host rather than of the program.
    others = []

    def start_other(blocks):
        if not others:
            others.append(subprocess.Popen(["sleep", "60"], start_new_session=True))

    agent.answer("done", leave=["job"])
    session = agent.new_session()
    session.set_step_callback(start_other)
    try:
        assert session.send("hi").result == "done"
        assert wait_gone(agent.started()["tools"]) == []
        assert others[0].poll() is None
    finally:
        for proc in others:
            proc.kill()
            proc.wait(timeout=10)


def test_an_agent_its_wrapper_handed_off_is_put_down_after_the_turn(agent, tmp_path):
    # The program started is a wrapper that starts the agent in a session of
    # its own and exits; the agent writes the turn.
    program = agent.bin_dir / agent.name
    # (A job started with & reads the null device unless given stdin by another descriptor.)
    program.write_text(f'#!/bin/sh\nexec 3<&0\nsetsid "{sys.executable}" "{FAKE}" "$@" <&3 &\nexit 0\n')
    agent.answer("done", hang=60)
    assert agent.new_session().send("hi").result == "done"
    assert not alive(agent.started()["pid"])


HOST = """
import json, os, signal, sys, threading
sys.path[:0] = [os.environ["TEST_PYTHONPATH"]]
from orv.providers import {module} as m
m._EXIT_GRACE_SECONDS = 20
# The host dies of the signals the test sends, whatever it inherited.
for sig in (signal.SIGHUP, signal.SIGTERM):
    signal.signal(sig, signal.SIG_DFL)
signal.pthread_sigmask(signal.SIG_SETMASK, [])
how = sys.argv[1]
signal.signal(signal.SIGCHLD, signal.SIG_IGN if how == "SIGCHLD ignored" else signal.SIG_DFL)
if how == "inheritable":
    # A descriptor of the host's that a child would keep unless closed.
    os.dup2(os.pipe()[1], 200)
elif how == "reaper":
    def reap():
        while True:
            try:
                os.waitpid(-1, 0)
            except ChildProcessError:
                threading.Event().wait(0.01)
    threading.Thread(target=reap, daemon=True).start()
if len(sys.argv) == 2:
    turn = m.{session}([]).send("hi")
    print(json.dumps(turn.result), flush=True)
else:
    # Every plan of the file in turn: what the send gave, and the turns kept.
    plan_path = os.environ["AGENT_TREE_PLAN"]
    outcomes = []
    for plan in json.loads(open(sys.argv[2]).read()):
        with open(plan_path, "w") as f:
            json.dump(plan, f)
        session = m.{session}([], session_id="s-1")
        try:
            outcome = ["turn", session.send("hi").result]
        except Exception as e:
            outcome = [type(e).__name__, str(e)]
        outcomes.append(outcome + [len(session._turns)])
    print(json.dumps(outcomes), flush=True)
"""

SESSIONS = {"claude": ("claude_code", "ClaudeCodeSession"), "codex": ("codex", "CodexSession"),
            "opencode": ("opencode", "OpencodeSession")}


def host(agent, how, *more, **env):
    module, session = SESSIONS[agent.name]
    env = dict(os.environ, TEST_PYTHONPATH=str(Path(claude_code.__file__).parents[2]), **env)
    return subprocess.Popen([sys.executable, "-c", HOST.format(module=module, session=session), how, *more],
                            env=env, stdout=subprocess.PIPE, text=True)


@pytest.mark.parametrize("how", ["SIGCHLD ignored", "reaper"])
def test_a_program_reaped_by_the_host_ends_the_turn_at_once(agent, how):
    # The host's own reaping takes the exit status: the program's end is
    # still seen at once, and taken as a success.
    agent.answer("done", leave=["job"])
    start = time.monotonic()
    with host(agent, how) as proc:
        out, _ = proc.communicate(timeout=60)
    assert proc.returncode == 0 and json.loads(out) == "done"
    assert time.monotonic() - start < 10  # the grace is 20 s
    assert wait_gone(agent.started()["tools"]) == []


FORKING_HOST = """
import json, multiprocessing, os, signal, subprocess, sys, threading, time, warnings
sys.path[:0] = [os.environ["TEST_PYTHONPATH"]]
from orv.providers import {module} as m
warnings.simplefilter("ignore")  # a host with threads forks: that is the point
signal.signal(signal.SIGINT, signal.default_int_handler)
signal.signal(signal.SIGTERM, signal.SIG_DFL)
signal.signal(signal.SIGCHLD, signal.SIG_DFL)
m._EXIT_GRACE_SECONDS = 0.1
how, made, turns = sys.argv[1], sys.argv[2], int(sys.argv[3])
plan_path = os.environ["AGENT_TREE_PLAN"]
expected = {{"grace": None, "ctrl-c": KeyboardInterrupt, "bad event": TypeError}}[how]
report = {{}}


def wait_for(path):
    deadline = time.monotonic() + 30
    while not os.path.exists(path) and time.monotonic() < deadline:
        time.sleep(0.01)


def fork_worker():
    # Lives until the host closes its pipe, then exits 0; a signal would end it otherwise.
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(w)
        os.read(r, 1)
        os._exit(0)
    os.close(r)
    return pid, w


def during_turn():
    # Once the program runs, the host forks; then the program writes its output.
    wait_for(plan_path + ".run")
    if made == "fork":
        report["worker"] = fork_worker()
    elif made == "pool":
        report["pool"] = multiprocessing.get_context("fork").Pool(2)
        report["workers"] = sorted(p.pid for p in multiprocessing.active_children())
    elif made == "writer":
        # A child of the host's that opens the program's output for writing.
        with open(plan_path + ".run") as f:
            program = json.load(f)["pid"]
        writer = subprocess.Popen(["sh", "-c", 'exec 3>"$1"; echo open; exec sleep 60', "sh",
                                   f"/proc/{{program}}/fd/1"], stdout=subprocess.PIPE, text=True)
        report["writer"] = writer
        report["writer opened"] = writer.stdout.readline().strip()
    open(plan_path + ".gate", "w").close()
    if how == "ctrl-c":
        os.kill(os.getpid(), signal.SIGINT)


runs, signalled, stop = [0], [], threading.Event()


def run_loop():
    while not stop.is_set():
        rc = subprocess.run(["true"]).returncode
        runs[0] += 1
        if rc != 0:
            signalled.append(rc)


loops = [threading.Thread(target=run_loop) for _ in range(2 if made == "run loop" else 0)]
for loop in loops:
    loop.start()
try:
    for _ in range(turns):
        for path in (plan_path + ".run", plan_path + ".gate"):
            if os.path.exists(path):
                os.unlink(path)
        thread = threading.Thread(target=during_turn)
        if made != "run loop":
            thread.start()
        try:
            outcome = m.{session}([]).send("hi").result
        except BaseException as e:
            if expected is None or not isinstance(e, expected):
                raise
            outcome = type(e).__name__
        if thread.is_alive():
            thread.join(timeout=30)
        report.setdefault("outcomes", []).append(outcome)
finally:
    stop.set()
    for loop in loops:
        loop.join(timeout=30)
if made == "fork":
    pid, w = report.pop("worker")
    os.close(w)
    report["worker status"] = os.waitpid(pid, 0)[1]
elif made == "pool":
    pool = report.pop("pool")
    try:
        report["map"] = pool.map_async(abs, [-1, -2, -3]).get(timeout=30)
        report["workers after"] = sorted(p.pid for p in multiprocessing.active_children())
    except multiprocessing.TimeoutError:
        report["map"] = "no answer"
        for p in multiprocessing.active_children():
            p.kill()  # a worker may hold the pool's queue, so terminate() would wait for ever
    finally:
        pool.terminate()
        pool.join()
elif made == "writer":
    writer = report.pop("writer")
    report["writer status"] = writer.poll()
    writer.kill()
    writer.communicate()
else:
    report.update(runs=runs[0], signalled=signalled)
print(json.dumps(report), flush=True)
"""


def forking_host(agent, how, made, turns=1):
    module, session = SESSIONS[agent.name]
    env = dict(os.environ, TEST_PYTHONPATH=str(Path(claude_code.__file__).parents[2]))
    code = FORKING_HOST.format(module=module, session=session)
    with subprocess.Popen([sys.executable, "-c", code, how, made, str(turns)], env=env,
                          stdout=subprocess.PIPE, text=True) as proc:
        try:
            out, _ = proc.communicate(timeout=120)
        finally:
            proc.kill()
    assert proc.returncode == 0
    return json.loads(out)


def forked_turn(agent, how):
    """Plans a turn that ends by `how`, with its output held until the host has forked."""
    gate = str(agent.plan) + ".gate"
    if how == "grace":
        agent.answer("done", gate=gate, hang=60)
    else:
        agent.run(lines=["[1, 2]\n"] if how == "bad event" else [], gate=gate, hang=60)
    return {"grace": "done", "ctrl-c": "KeyboardInterrupt", "bad event": "TypeError"}[how]


@pytest.mark.parametrize("how", ["grace", "ctrl-c", "bad event"])
def test_a_worker_the_host_forks_during_a_turn_is_left_alone(agent, how):
    # The worker holds copies of the turn's output pipes, their read ends.
    outcome = forked_turn(agent, how)
    report = forking_host(agent, how, "fork")
    assert report["outcomes"] == [outcome]
    assert report["worker status"] == 0  # exited by itself: no signal
    run = agent.started()
    assert wait_gone([run["pid"]] + run["tools"]) == []


def test_a_child_of_the_host_holding_the_programs_output_is_left_alone(agent):
    # Not the program's, though it holds the output open as a tool would.
    forked_turn(agent, "grace")
    report = forking_host(agent, "grace", "writer")
    assert report["outcomes"] == ["done"] and report["writer opened"] == "open"
    assert report["writer status"] is None  # still running


def test_a_process_pool_the_host_forks_during_a_turn_still_answers(agent):
    forked_turn(agent, "grace")
    report = forking_host(agent, "grace", "pool")
    assert report["outcomes"] == ["done"]
    assert report["map"] == [1, 2, 3]
    assert report["workers after"] == report["workers"] and len(report["workers"]) == 2


def test_the_children_the_host_runs_during_turns_are_never_signalled(agent):
    # Each turn ends by its grace, so its put-down looks for holders of its
    # output while the host starts children (each holds the output's read
    # ends for a moment before its exec).
    agent.answer("done", hang=60)
    report = forking_host(agent, "grace", "run loop", turns=10)
    assert report["outcomes"] == ["done"] * 10
    assert report["runs"] > 0 and report["signalled"] == []


# A first event of each program that makes no block: the program has started its turn.
STARTED = {"claude": {"type": "system", "subtype": "init", "session_id": "s-1"},
           "codex": {"type": "thread.started", "thread_id": "T1"},
           "opencode": {"type": "step_start", "sessionID": "ses_A", "part": {}}}


def ends(agent):
    """How the program's turn may end, as plans of the fake: (name, plan)."""
    lines = [json.dumps(e) + "\n" for e in agent.events("done")]
    started = json.dumps(STARTED[agent.name]) + "\n"
    return [
        ("killed", dict(stderr="out of memory\n", signal=signal.SIGKILL)),
        # More error output than a pipe holds, all of it kept.
        ("exit 1", dict(stderr="bad flag\n" * 40_000, rc=1)),
        ("killed halfway", dict(lines=[started], stderr="lost\n", signal=signal.SIGKILL)),
        ("killed after a partial answer", dict(lines=lines[:-1], stderr="lost\n", signal=signal.SIGKILL)),
        ("killed after its final event", dict(lines=lines, stderr="late\n", signal=signal.SIGKILL)),
        ("final event, exit 1", dict(lines=lines, rc=1)),
    ]


def any_code(outcome):
    return [re.sub(r"code (-?\d+|unknown)", "code ?", item) if isinstance(item, str) else item
            for item in outcome]


@pytest.mark.parametrize("how", ["SIGCHLD ignored", "reaper"])
def test_a_program_reaped_by_the_host_never_fails_as_a_success(agent, tmp_path, how):
    # The host takes the exit status; without the program's final event the
    # turn fails as the status would have made it fail, error output and
    # retries included; with the final event it is the turn as written.
    cases = ends(agent)
    plans = tmp_path / "plans.json"
    plans.write_text(json.dumps([plan for _, plan in cases]))
    results = {}
    for mode in ("plain", how):
        with host(agent, mode, str(plans)) as proc:
            try:
                out, _ = proc.communicate(timeout=120)
            finally:
                proc.kill()
        assert proc.returncode == 0
        results[mode] = dict(zip([name for name, _ in cases], json.loads(out)))
    plain, reaped = results["plain"], results[how]
    for name, _ in cases:
        assert any_code(reaped[name]) == any_code(plain[name]), name
    # The turns whose program failed before any output fail with its error
    # output; so do those it had only started, but claude's, whose failed
    # turns are tried again and then named by their reason.
    stderr_kept = ["killed", "exit 1"] + (["killed halfway"] if agent.name != "claude" else [])
    for name, plan in cases:
        if name in stderr_kept:
            assert plain[name][0] == "RuntimeError" and plan["stderr"].strip() in plain[name][1], name
    assert plain["killed halfway"][0] == "RuntimeError"
    # The turns whose program wrote its final event are kept.
    assert plain["killed after its final event"] == plain["final event, exit 1"] == ["turn", "done", 1]
    if how == "SIGCHLD ignored":  # the status is always lost
        assert [outcome[1] for outcome in reaped.values() if "code " in outcome[1]]
        assert all("code unknown" in outcome[1] for outcome in reaped.values() if "code " in outcome[1])


@pytest.mark.parametrize("sig", [signal.SIGKILL, signal.SIGTERM, signal.SIGHUP])
def test_the_program_and_its_tools_die_with_the_host(agent, sig):
    agent.run(leave=LEFT_BEHIND, tools=1, detached=1, hang=120)
    with host(agent, "plain") as proc:
        try:
            deadline = time.monotonic() + 30
            while agent.started() is None and time.monotonic() < deadline and proc.poll() is None:
                time.sleep(0.02)
            run = agent.started()
            assert run is not None
            proc.send_signal(sig)
            proc.wait(timeout=30)
        finally:
            proc.kill()
    assert wait_gone([run["pid"]] + run["tools"]) == []


@pytest.fixture(scope="module")
def refusing_close_range(tmp_path_factory):
    """The environment that preloads the kernel shim in the modes given."""
    cc = shutil.which(os.environ.get("CC", "cc"))
    if cc is None:
        pytest.skip("no C compiler (cc)")
    shim = tmp_path_factory.mktemp("shim") / "kernel_shim.so"
    subprocess.run([cc, "-O2", "-fPIC", "-shared", "-o", str(shim),
                    str(Path(__file__).parents[2] / "shim" / "kernel_shim.c"), "-ldl"], check=True, timeout=120)
    # After what is preloaded already (a sanitizer's runtime must come first).
    preload = " ".join(filter(None, [os.environ.get("LD_PRELOAD"), str(shim)]))
    return lambda modes: {"LD_PRELOAD": preload, "ORV_KERNEL_SHIM": modes}


@pytest.mark.parametrize("refusal", [None, "close_range_enosys", "close_range_eperm",
                                     "close_range_enosys,no_proc_fd"])
def test_nothing_started_for_a_turn_keeps_a_descriptor_of_the_host(agent, refusing_close_range, refusal):
    # Without close_range (a kernel before 5.9, a seccomp profile), and
    # without /proc/self/fd as well: a watcher that kept the host's end of
    # the program's stdin would hang the turn, as the program waits for the
    # end of its input.
    env = refusing_close_range(refusal) if refusal else {}
    if refusal:
        # close_range is refused (by this shim, or by one preloaded before it).
        probe = "import ctypes; libc = ctypes.CDLL(None, use_errno=True); " \
                "print(libc.syscall(436, 1000, 1000, 0), ctypes.get_errno())"
        check = subprocess.run([sys.executable, "-c", probe], env=dict(os.environ, **env), capture_output=True,
                               text=True, timeout=60)
        rc, error = map(int, check.stdout.split())
        assert rc == -1 and error in (errno.ENOSYS, errno.EPERM)
    agent.answer("done", fds=True)
    with host(agent, "inheritable", **env) as proc:
        try:
            out, _ = proc.communicate(timeout=60)
        finally:
            proc.kill()
    assert proc.returncode == 0 and json.loads(out) == "done"
    run = agent.started()
    assert 200 not in run["fds"]
    assert run["watcher_fds"] == [0, 1, 2]  # its pipe from the host, and the null device


def test_the_tree_is_followed_past_thousands_of_processes(tmp_path, monkeypatch):
    # A build's worth of short processes, each seen by the turn, then a
    # daemon that detached (a new session, an environment of its own, its
    # parent gone) after the turn had seen it: only its mark ties it to the turn.
    a = Agent("claude", tmp_path, monkeypatch)
    a.answer("done", churn=[5, 900, 0.7], leave=["hidden"])
    try:
        assert a.new_session().send("hi").result == "done"
        [daemon] = a.started()["tools"]
        assert not alive(daemon)
    finally:
        run = a.started()
        for pid in run["tools"] if run else []:
            if alive(pid):
                os.kill(pid, signal.SIGKILL)


def test_a_turn_without_its_watcher_does_not_run(tmp_path, monkeypatch):
    # The modules installed without the watcher program: the turn fails
    # naming it, rather than run a program that could outlive its host.
    a = Agent("codex", tmp_path, monkeypatch)
    a.answer("done", hang=60)
    site = tmp_path / "site"
    shutil.copytree(Path(codex.__file__).parents[1], site / "orv",
                    ignore=shutil.ignore_patterns("orv-tree-watcher", "__pycache__"))
    env = dict(os.environ, TEST_PYTHONPATH=str(site))
    host_code = HOST.format(module="codex", session="CodexSession")
    r = subprocess.run([sys.executable, "-c", host_code, "plain"], env=env, capture_output=True, text=True,
                       timeout=60)
    assert r.returncode == 1
    assert f"RuntimeError: cannot start {site / 'orv' / 'providers' / 'orv-tree-watcher'}: " in r.stderr
    run = a.started()
    assert run is None or wait_gone([run["pid"]]) == []
