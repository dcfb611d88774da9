"""A session's private configuration file (it holds the tool servers'
secrets) never outlives the session or the process, for every provider that
writes one."""
import gc
import json
import os
import signal
import stat
import subprocess
import sys

import pytest

import orv.providers.claude_code as claude_code
import orv.providers.opencode as opencode
from orv.models import MCPServer

SECRET = MCPServer(name="s", command="srv", env={"TOKEN": "secret"})

# module, how a session is made, its operation that writes the file
PROVIDERS = {
    "claude": ("orv.providers.claude_code", "ClaudeCodeSession", "_ensure_mcp_config"),
    "opencode": ("orv.providers.opencode", "OpencodeSession", "_ensure_config"),
}
MODULES = {"claude": claude_code, "opencode": opencode}
# the session attribute that holds the file's path
PATH_FIELDS = {"claude": "_mcp_config_path", "opencode": "_config_path"}


@pytest.fixture
def private_tmp(tmp_path, monkeypatch):
    import tempfile
    d = tmp_path / "tmp"
    d.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(d))
    return d


def new_session(name):
    module, cls, write = PROVIDERS[name]
    session = getattr(MODULES[name], cls)([SECRET])
    return session, getattr(session, write)()


@pytest.mark.parametrize("name", sorted(PROVIDERS))
def test_a_session_dropped_without_end_takes_its_file_along(name, private_tmp):
    session, path = new_session(name)
    assert os.path.exists(path) and "secret" in open(path).read()
    del session
    gc.collect()
    assert os.listdir(private_tmp) == [] and path not in MODULES[name]._config_files


@pytest.mark.parametrize("name", sorted(PROVIDERS))
def test_an_ended_session_gives_up_its_file(name, private_tmp):
    session, path = new_session(name)
    session.end()
    assert path not in MODULES[name]._config_files
    # A file that took the name since is not ours to remove when the session goes.
    with open(path, "w") as f:
        f.write("someone else's")
    os.chmod(path, 0o600)
    del session
    gc.collect()
    assert os.path.exists(path)


def put_a_foreign_file(path):
    with open(path, "w") as f:
        f.write("someone else's")
    os.chmod(path, 0o600)


def put_a_link(path):
    target = path + ".target"
    put_a_foreign_file(target)
    os.symlink(target, path)


# What may take the file's public name before end(); each is left as it is.
SQUATTERS = {
    "a foreign file": (put_a_foreign_file, lambda p: open(p).read() == "someone else's"),
    "a link": (put_a_link, lambda p: os.path.islink(p) and open(p).read() == "someone else's"),
    "a FIFO": (os.mkfifo, lambda p: stat.S_ISFIFO(os.lstat(p).st_mode)),
    "a directory": (os.mkdir, os.path.isdir),
}


@pytest.mark.parametrize("squatter", sorted(SQUATTERS))
@pytest.mark.parametrize("name", sorted(PROVIDERS))
def test_end_removes_only_the_file_it_made(name, squatter, private_tmp):
    put, intact = SQUATTERS[squatter]
    session, path = new_session(name)
    os.unlink(path)
    put(path)
    trajectory = session.end()
    assert trajectory.session_id == session.session_id and intact(path)
    # The name is given up: neither a later end, the finaliser nor the exit hook touches it.
    assert getattr(session, PATH_FIELDS[name]) is None and path not in MODULES[name]._config_files
    session.end()
    MODULES[name]._remove_config_files()
    del session
    gc.collect()
    assert intact(path)


@pytest.mark.parametrize("name", sorted(PROVIDERS))
def test_a_file_swapped_for_another_private_file_is_not_used_or_removed(name, private_tmp):
    session, path = new_session(name)
    os.unlink(path)
    put_a_foreign_file(path)  # owner-only, like ours, but not the file made
    assert getattr(session, PROVIDERS[name][2])() != path
    session.end()
    assert os.listdir(private_tmp) == [os.path.basename(path)]


# how the full-screen launch names its file: the module's provider, where the path is
LAUNCHES = {
    "claude": (lambda: claude_code.ClaudeCodeProvider(),
               lambda cmd, env: cmd[cmd.index("--mcp-config") + 1] if "--mcp-config" in cmd else None),
    "opencode": (lambda: opencode.OpencodeProvider(), lambda cmd, env: (env or {}).get("OPENCODE_CONFIG")),
}


@pytest.mark.parametrize("squatter", ["a foreign file", "a directory"])
@pytest.mark.parametrize("name", sorted(LAUNCHES))
def test_a_full_screen_run_removes_only_the_file_it_made(name, squatter, private_tmp, monkeypatch):
    from agent_fakes import PtyBridge
    provider, config_path = LAUNCHES[name]
    bridge = PtyBridge(config_path)
    bridge.install(monkeypatch)
    put, intact = SQUATTERS[squatter]
    seen = []

    def swap(path):
        os.unlink(path)
        put(path)
        seen.append(path)

    bridge.while_running = swap
    assert provider().start_interactive("hi", [SECRET]).exit_code == 3
    assert intact(seen[0])


EXIT_WAYS = {
    "normal exit": "",
    "uncaught Ctrl-C": "import os, signal; os.kill(os.getpid(), signal.SIGINT)\nimport time; time.sleep(5)\n",
}


@pytest.mark.parametrize("way", sorted(EXIT_WAYS))
@pytest.mark.parametrize("name", sorted(PROVIDERS))
def test_no_file_is_left_when_the_interpreter_exits(name, way, tmp_path):
    module, cls, write = PROVIDERS[name]
    code = ("import sys, tempfile; tempfile.tempdir = sys.argv[1]\n"
            f"import {module} as m\n"
            "from orv.models import MCPServer\n"
            f"kept = m.{cls}([MCPServer(name='s', command='srv', env={{'T': 'x'}})])\n"
            f"print(kept.{write}(), flush=True)\n" + EXIT_WAYS[way])
    run = subprocess.run([sys.executable, "-c", code, str(tmp_path)], capture_output=True, text=True,
                         env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}, timeout=60)
    assert run.returncode == (0 if way == "normal exit" else -signal.SIGINT), run.stderr
    assert run.stdout.strip().startswith(str(tmp_path)) and os.listdir(tmp_path) == []


ANSWERS = {
    "claude": [{"type": "assistant", "message": {"content": [{"type": "text", "text": "done"}]}},
               {"type": "result", "subtype": "success", "usage": {}}],
    "opencode": [{"type": "text", "sessionID": "ses_A", "part": {"text": "done"}},
                 {"type": "step_finish", "sessionID": "ses_A", "part": {"reason": "stop", "cost": 0, "tokens": {}}}],
}

MANY = """
import os, resource, sys, tempfile
tempfile.tempdir = sys.argv[1]
import {module} as m
from orv.models import MCPServer
resource.setrlimit(resource.RLIMIT_NOFILE, (128, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
sessions = [m.{cls}([MCPServer(name="s", command="srv", env={{"T": str(i)}})]) for i in range(300)]
paths = [s.{write}() for s in sessions]
# Every file is still told apart as the session's own, and every session can still run a turn.
assert [s.{write}() for s in sessions] == paths and len(set(paths)) == 300
assert all(s.send("hi").result == "done" for s in sessions[::60] + sessions[-1:])
# Another file put at a live file's name is still not taken for it.
os.unlink(paths[7])
with open(paths[7], "w") as f:
    f.write("someone else's")
os.chmod(paths[7], 0o600)
assert sessions[7].{write}() != paths[7]
print(len(os.listdir("/proc/self/fd")), flush=True)
for s in sessions:
    s.end()
os.unlink(paths[7])
"""


@pytest.mark.parametrize("name", sorted(PROVIDERS))
def test_many_live_sessions_hold_no_descriptor_each(name, tmp_path):
    module, cls, write = PROVIDERS[name]
    bin_dir, tmp = tmp_path / "bin", tmp_path / "tmp"
    bin_dir.mkdir()
    tmp.mkdir()
    (tmp_path / "lines").write_text("".join(json.dumps(e) + "\n" for e in ANSWERS[name]))
    (bin_dir / name).write_text(f'#!/bin/sh\ncat >/dev/null\ncat "{tmp_path / "lines"}"\n')
    (bin_dir / name).chmod(0o755)
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path),
           "PATH": f"{bin_dir}{os.pathsep}{os.environ.get('PATH', '')}"}
    run = subprocess.run([sys.executable, "-c", MANY.format(module=module, cls=cls, write=write), str(tmp)],
                         capture_output=True, text=True, env=env, timeout=240)
    assert run.returncode == 0, run.stderr
    # A handful of descriptors, not one per live file; and nothing is left once the sessions end.
    assert int(run.stdout) < 20 and os.listdir(tmp) == []


NO_PIN = """
import os, resource, sys, tempfile
tempfile.tempdir = sys.argv[1]
import {module} as m
from orv.models import MCPServer
new = lambda: m.{cls}([MCPServer(name="s", command="srv", env={{"T": "x"}})])
warm = new()
warm.{write}()  # everything the write imports, imported
warm.end()
# One descriptor number left: the file's. Its pin directory cannot be opened, so the file's
# descriptor is what keeps its identity.
def is_open(fd):
    try:
        os.fstat(fd)
        return True
    except OSError:
        return False
free = next(fd for fd in range(4096) if not is_open(fd))
limits = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (free + 1, limits[1]))
s = new()
path = s.{write}()
resource.setrlimit(resource.RLIMIT_NOFILE, limits)
assert is_open(free) and os.path.samestat(os.fstat(free), os.stat(path))
assert os.listdir(tempfile.tempdir) == [os.path.basename(path)] and s.{write}() == path
os.unlink(path)
with open(path, "w") as f:
    f.write("someone else's")
os.chmod(path, 0o600)
other = s.{write}()
assert other != path
s.end()
assert os.listdir(tempfile.tempdir) == [os.path.basename(path)] and open(path).read() == "someone else's"
os.unlink(path)
"""


@pytest.mark.parametrize("name", sorted(PROVIDERS))
def test_a_file_that_cannot_be_pinned_keeps_its_identity_by_its_descriptor(name, tmp_path):
    module, cls, write = PROVIDERS[name]
    run = subprocess.run([sys.executable, "-c", NO_PIN.format(module=module, cls=cls, write=write), str(tmp_path)],
                         capture_output=True, text=True, env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)},
                         timeout=60)
    assert run.returncode == 0, run.stderr
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("way", sorted(EXIT_WAYS))
@pytest.mark.parametrize("name", sorted(PROVIDERS))
def test_a_file_someone_else_removed_does_not_live_on_past_the_process(name, way, tmp_path):
    # The session's file is replaced while it lives: at exit the foreign file stays, and nothing
    # of ours (the first file's content, its link) is left.
    module, cls, write = PROVIDERS[name]
    code = ("import os, sys, tempfile; tempfile.tempdir = sys.argv[1]\n"
            f"import {module} as m\n"
            "from orv.models import MCPServer\n"
            f"kept = m.{cls}([MCPServer(name='s', command='srv', env={{'T': 'secret'}})])\n"
            f"path = kept.{write}()\n"
            # held for good, as objects the interpreter does not free at its end
            "import ctypes; ctypes.pythonapi.Py_IncRef(ctypes.py_object(kept))\n"
            "os.unlink(path)\n"
            "with open(path, 'w') as f:\n    f.write('someone else')\n" + EXIT_WAYS[way])
    run = subprocess.run([sys.executable, "-c", code, str(tmp_path)], capture_output=True, text=True,
                         env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}, timeout=60)
    assert run.returncode == (0 if way == "normal exit" else -signal.SIGINT), run.stderr
    [left] = os.listdir(tmp_path)
    assert open(tmp_path / left).read() == "someone else"
