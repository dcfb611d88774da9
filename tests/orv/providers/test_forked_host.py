"""A child the host forks (no exec) inherits the modules' state, which stays
the parent's: whatever the child does with its copy (its exit hooks, its
garbage, an inherited session it ends) leaves the parent's running agent and
its sessions' files alone, and the child's own turns work."""
import json
import os
import signal
import subprocess
import sys
from pathlib import Path

import pytest

import orv.providers.claude_code as claude_code

# module, session class, its operation that writes the session's file (none: it has none)
PROVIDERS = {
    "claude": ("claude_code", "ClaudeCodeSession", "_ensure_mcp_config"),
    "codex": ("codex", "CodexSession", None),
    "opencode": ("opencode", "OpencodeSession", "_ensure_config"),
}

EVENTS = {
    "claude": [{"type": "assistant", "message": {"content": [{"type": "text", "text": "done"}]}},
               {"type": "result", "subtype": "success", "usage": {}}],
    "codex": [{"type": "thread.started", "thread_id": "T1"},
              {"type": "item.completed", "item": {"id": "m", "type": "agent_message", "text": "done"}},
              {"type": "turn.completed", "usage": {}}],
    "opencode": [{"type": "text", "sessionID": "ses_A", "part": {"text": "done"}},
                 {"type": "step_finish", "sessionID": "ses_A",
                  "part": {"reason": "stop", "cost": 0, "tokens": {}}}],
}

# The agent: notes its pid under its tag, waits (bounded) until $FAKE_GO exists, answers.
FAKE = """#!/bin/sh
cat >/dev/null
echo $$ > "$FAKE_STATE/pid.$FAKE_TAG.new" && mv "$FAKE_STATE/pid.$FAKE_TAG.new" "$FAKE_STATE/pid.$FAKE_TAG"
i=0
while [ ! -e "$FAKE_GO" ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done
cat "$FAKE_STATE/lines"
"""

HOST = r"""
import gc, json, os, signal, sys, tempfile, threading, time, warnings
warnings.simplefilter("ignore", DeprecationWarning)  # fork() with threads running: that is the point
sys.path[:0] = [os.environ["TEST_PYTHONPATH"]]
from orv.models import MCPServer
from orv.providers import {module} as m

state, way = sys.argv[1], sys.argv[2]
tempfile.tempdir = os.path.join(state, "tmp")
SERVERS = [MCPServer(name="s", command="srv", env={{"TOKEN": "secret"}})]
write = {write!r}


def session():
    s = m.{cls}(SERVERS)
    return s, getattr(s, write)() if write else None


def wait_for(path, what):
    deadline = time.monotonic() + 60
    while not os.path.exists(path):
        if time.monotonic() > deadline:
            sys.exit(what + " never came")
        time.sleep(0.02)
    with open(path) as f:
        return f.read().strip()


def alive(pid):
    try:
        with open(f"/proc/{{pid}}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] not in "ZX"
    except FileNotFoundError:
        return False


m._EXIT_GRACE_SECONDS = 30
(running, running_file), (kept, kept_file), (dropped, dropped_file) = session(), session(), session()
os.environ.update(FAKE_TAG="parent", FAKE_GO=os.path.join(state, "go"))
outcome = {{}}


def turn():
    try:
        outcome["turn"] = running.send("hi").result
    except BaseException as e:
        outcome["turn"] = repr(e)


thread = threading.Thread(target=turn)
thread.start()
agent = int(wait_for(os.path.join(state, "pid.parent"), "the parent's agent"))
held = way == "forked while a thread held the registry's lock"
if held:
    m._process_lock.acquire()
child = os.fork()
if child == 0:
    report = {{}}
    try:
        os.environ.update(FAKE_TAG="child", FAKE_GO=os.path.join(state, "lines"))
        if way == "ends and drops the inherited sessions":
            # A turn of the child's on an inherited session gets a file of the child's.
            report["inherited"] = kept.send("hi").result
            if write:
                report["inherited_file"] = getattr(kept, write)()
            report["ended"] = kept.end().session_id == kept.session_id
            del dropped
            gc.collect()
        own, report["own_file"] = session()
        report["own"] = own.send("hi").result
    except BaseException as e:
        report["error"] = repr(e)
    with open(os.path.join(state, "child.json"), "w") as f:
        json.dump(report, f)
    sys.exit(0)  # through the interpreter's exit: its hooks and finalizers run
if held:
    m._process_lock.release()
deadline = time.monotonic() + 60
while os.waitpid(child, os.WNOHANG) == (0, 0):
    if time.monotonic() > deadline:
        os.kill(child, signal.SIGKILL)
        os.waitpid(child, 0)
        sys.exit("the child hung")
    time.sleep(0.02)
parent_files = [p for p in (running_file, kept_file, dropped_file) if p]
seen = {{"agent_alive": alive(agent), "files": [os.path.exists(p) for p in parent_files], "parent_files": parent_files}}
with open(os.path.join(state, "child.json")) as f:
    seen["child"] = json.load(f)
own_file = seen["child"].get("own_file")
seen["own_file_left"] = bool(own_file) and os.path.exists(own_file)
open(os.path.join(state, "go"), "w").close()
thread.join(60)
seen["turn"] = outcome.get("turn")
for s in (running, kept, dropped):
    s.end()
seen["left"] = os.listdir(tempfile.tempdir)
print(json.dumps(seen), flush=True)
"""


@pytest.mark.parametrize("way", ["exits", "ends and drops the inherited sessions",
                                 "forked while a thread held the registry's lock"])
@pytest.mark.parametrize("name", sorted(PROVIDERS))
def test_a_forked_child_leaves_the_parents_agent_and_files_alone(name, way, tmp_path):
    module, cls, write = PROVIDERS[name]
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / name).write_text(FAKE)
    (bin_dir / name).chmod(0o755)
    (tmp_path / "lines").write_text("".join(json.dumps(e) + "\n" for e in EVENTS[name]))
    (tmp_path / "tmp").mkdir()
    env = dict(os.environ, TEST_PYTHONPATH=str(Path(claude_code.__file__).parents[2]),
               FAKE_STATE=str(tmp_path), PATH=f"{bin_dir}{os.pathsep}{os.environ.get('PATH', '')}")
    host = HOST.format(module=module, cls=cls, write=write)
    run = subprocess.run([sys.executable, "-c", host, str(tmp_path), way], env=env, capture_output=True,
                         text=True, timeout=240)
    agents = [int((tmp_path / f"pid.{tag}").read_text()) for tag in ("parent", "child")
              if (tmp_path / f"pid.{tag}").exists()]
    for pid in agents:  # a hang guard's leftovers
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    assert run.returncode == 0, run.stderr
    seen = json.loads(run.stdout)
    assert seen["agent_alive"] and seen["turn"] == "done"
    # The parent's files outlive the child, whatever it did with its copies.
    assert seen["files"] == ([True] * 3 if write else [])
    if way == "ends and drops the inherited sessions":
        assert seen["child"]["inherited"] == "done" and seen["child"]["ended"]
        if write:
            assert seen["child"]["inherited_file"] not in seen["parent_files"]
    # The child's own turn ran, and its own file went with it.
    assert seen["child"].get("own") == "done", seen["child"]
    assert bool(seen["child"]["own_file"]) == bool(write) and not seen["own_file_left"]
    assert seen["left"] == []
