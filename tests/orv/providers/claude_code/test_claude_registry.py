"""The registry of running children and its exit hook."""
import json
import os
import subprocess
import sys
import textwrap
import time

import pytest

from orv.providers import claude_code as cc

from fakes.claude_stream import FAKES, result, text


class Handle:
    def __init__(self, log, fail=False):
        self.log, self.fail = log, fail

    def kill(self):
        self.log.append(self)
        if self.fail:
            raise ProcessLookupError("gone")


@pytest.fixture
def registry():
    saved = set(cc._active_processes)
    cc._active_processes.clear()
    yield cc._active_processes
    cc._active_processes.clear()
    cc._active_processes.update(saved)


def test_register_and_unregister(registry):
    h = Handle([])
    cc._register_process(h)
    cc._register_process(h)
    cc._unregister_process(h)
    assert registry == set()
    cc._unregister_process(Handle([]))  # never registered: no error
    assert cc._process_lock.locked() is False


def test_cleanup_kills_every_child_despite_errors(registry):
    log = []
    a, b = Handle(log, fail=True), Handle(log)
    cc._register_process(a)
    cc._register_process(b)
    cc._cleanup_processes()
    assert sorted(map(id, log)) == sorted([id(a), id(b)])
    assert registry == {a, b}  # the hook kills, it does not unregister
    assert cc._cleanup_processes.__doc__ == "Kill all tracked subprocesses at interpreter exit."


def test_exit_during_a_turn_kills_the_child(tmp_path):
    state = tmp_path / "state"
    state.mkdir()
    (state / "script.json").write_text(json.dumps([{"stdout": json.dumps(text("a")) + "\n", "hang": 120}]))
    program = textwrap.dedent("""
        import os, threading, time, sys
        from orv.providers import claude_code as cc
        s = cc.ClaudeCodeSession([])
        threading.Thread(target=s.send, args=("hi",), daemon=True).start()
        calls = os.path.join(os.environ["FAKE_CLAUDE_DIR"], "calls.jsonl")
        deadline = time.monotonic() + 20
        while not (cc._active_processes and os.path.exists(calls)) and time.monotonic() < deadline:
            time.sleep(0.02)
        time.sleep(0.2)
        sys.exit(0)
    """)
    env = dict(os.environ, PATH=f"{FAKES}{os.pathsep}{os.environ['PATH']}", FAKE_CLAUDE_DIR=str(state),
               PYTHONPATH=str(FAKES.parents[1] / "python"))
    start = time.monotonic()
    subprocess.run([sys.executable, "-c", program], env=env, timeout=60, check=True)
    assert time.monotonic() - start < 30
    pid = json.loads((state / "calls.jsonl").read_text())["pid"]
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            break
        time.sleep(0.05)
    else:
        pytest.fail("the agent child outlived the host")


def test_reaped_child_is_not_signalled(fake_claude, no_display, registry):
    fake_claude.script(fake_claude.reply(text("a")))
    handles = []
    s = cc.ClaudeCodeSession([])
    s.set_step_callback(lambda blocks: handles.extend(registry))
    s.send("hi")
    (handle,) = handles
    assert handle.returncode == 0
    handle.kill()  # no signal to a pid that may belong to someone else now


REUSED_PID_HOST = """
import json, os, signal, subprocess, sys
from orv.providers import claude_code as cc
signal.signal(signal.SIGCHLD, signal.SIG_IGN)  # the kernel reaps the program as it exits
handles = []
s = cc.ClaudeCodeSession([])
s.set_step_callback(lambda blocks: handles or handles.extend(cc._active_processes))
s.send("hi")
signal.signal(signal.SIGCHLD, signal.SIG_DFL)
(handle,) = handles
# Its pid is free: the next process made gets it, in a session of its own
# (as the program was).
with open("/proc/sys/kernel/ns_last_pid", "w") as f:
    f.write(str(handle.pid - 1))
other = subprocess.Popen(["sleep", "60"], start_new_session=True)
if other.pid != handle.pid:
    other.kill()
    print(json.dumps("pid not reused"))
    sys.exit()
cc._register_process(handle)
cc._cleanup_processes()
try:
    other.wait(timeout=2)
    print(json.dumps("killed"))
except subprocess.TimeoutExpired:
    other.kill()
    print(json.dumps("alive"))
"""


def test_the_exit_hook_never_signals_a_process_that_got_the_programs_pid(fake_claude, tmp_path):
    # In a pid namespace of its own, where the test chooses the next pid; the
    # namespace goes with unshare (killed at the timeout), whatever hangs in it.
    # The turn ends with its result: the program's status is lost to the kernel.
    fake_claude.script(fake_claude.reply(text("a"), result()))
    env = dict(os.environ, PYTHONPATH=str(FAKES.parents[1] / "python"))
    try:
        out = subprocess.run(["unshare", "--pid", "--fork", "--kill-child", "--mount-proc", sys.executable, "-c",
                              REUSED_PID_HOST],
                             env=env, capture_output=True, text=True, timeout=60)
    except FileNotFoundError:
        pytest.skip("no unshare")
    if out.returncode != 0 and "unshare" in out.stderr:
        pytest.skip(f"no pid namespace here: {out.stderr.strip()}")
    assert out.returncode == 0, out.stderr
    outcome = json.loads(out.stdout)
    if outcome == "pid not reused":
        pytest.skip("the kernel did not give out the pid asked for")
    assert outcome == "alive"
