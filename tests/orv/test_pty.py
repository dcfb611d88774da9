import os
import signal
import subprocess
import sys
import termios
import time

import pytest

from orv._pty import drive_interactive_pty
from userterm import UserTerminal

# Runs the bridge with ARGS and reports what the caller would find afterwards.
BRIDGE = r"""
from orv._pty import drive_interactive_pty
if ARGS.get("ignore_hup"):  # a handler, unlike SIG_IGN, is not inherited by the child
    signal.signal(signal.SIGHUP, lambda *a: None)
hits = []
signal.signal(signal.SIGWINCH, lambda *a: hits.append(1))
before, fds = modes(), open_fds()
exits = []
def on_exit():
    exits.append(modes() == before)
    if ARGS.get("exit_raises"):
        raise RuntimeError("on_exit failed")
out = {}
if ARGS.get("probe_fds"):
    import subprocess, threading
    def probe():
        time.sleep(0.5)
        out["inherited"] = subprocess.run(
            ["ls", "-l", "/proc/self/fd"], close_fds=False, stdin=subprocess.DEVNULL,
            capture_output=True, text=True).stdout
    threading.Thread(target=probe).start()
started = time.monotonic()
try:
    r = drive_interactive_pty(ARGS["cmd"], on_exit=on_exit, **ARGS.get("kw", {}))
    out.update(exit_code=r.exit_code, output=r.output, type=type(r).__name__)
except BaseException as e:
    ctx = e.__context__
    out.update(error=type(e).__name__, message=str(e), context=type(ctx).__name__ if ctx else None)
out["seconds"] = time.monotonic() - started
hits.clear()
os.kill(os.getpid(), signal.SIGWINCH)
report(**out, modes_restored=modes() == before, on_exit=exits, fds_same=open_fds() == fds,
       unreaped=unreaped_children(), winch_handler_back=bool(hits))
"""

PY = sys.executable


def child(code, *args):
    return [PY, "-c", code, *args]


@pytest.fixture
def bridge():
    made = []

    def start(cmd, *, kw=None, exit_raises=False, ignore_hup=False, probe_fds=False, **term):
        args = {"cmd": cmd, "kw": kw or {}, "exit_raises": exit_raises, "ignore_hup": ignore_hup,
                "probe_fds": probe_fds}
        t = UserTerminal(BRIDGE, args, **term)
        made.append(t)
        return t

    yield start
    for t in made:
        t.close()


def assert_clean(rep):
    assert rep["modes_restored"]
    assert rep["on_exit"] == [True]  # once, and only after the terminal was restored
    assert rep["fds_same"]
    assert not rep["unreaped"]
    assert rep["winch_handler_back"]


ECHO = r"""
import os, tty
tty.setraw(0)
os.write(1, b"READY\x1b[31mred\x1b[0m\n")
data = b""
while len(data) < 8:
    data += os.read(0, 8 - len(data))
os.write(1, b"GOT " + data.hex().encode() + b"\n")
"""


def test_bytes_pass_both_ways_unchanged(bridge):
    t = bridge(child(ECHO))
    t.expect(b"READY\x1b[31mred\x1b[0m\n")
    lflag = t.modes()[3]
    assert not lflag & (termios.ICANON | termios.ECHO | termios.ISIG)  # the user's terminal is raw
    typed = b"\x1b[A\x03\x04\xc3\xa9\r"
    t.send(typed)
    t.expect(b"GOT " + typed.hex().encode() + b"\n")
    rep = t.finish()
    assert rep["type"] == "InteractiveResult"
    assert rep["exit_code"] == 0
    assert rep["output"] == "READY\x1b[31mred\x1b[0m\nGOT " + typed.hex() + "\n"
    assert_clean(rep)
    assert t.modes()[3] & termios.ICANON


WRITE = "import os, sys; os.write(1, bytes.fromhex(sys.argv[1]))"
SPLIT = b"abcdefghijklmn" + "é".encode() + b"123456789"  # 25 bytes


@pytest.mark.parametrize(
    "capture, data, expected",
    [
        (0, SPLIT, SPLIT.decode()),
        (-3, SPLIT, SPLIT.decode()),
        (10, SPLIT, "\ufffd123456789"),  # the cut splits "é"
        (25, SPLIT, SPLIT.decode()),
        (100, b"ok\xff\xfeend", "ok\ufffd\ufffdend"),
    ],
)
def test_capture_keeps_the_tail(bridge, capture, data, expected):
    t = bridge(child(WRITE, data.hex()), kw={"capture_bytes": capture})
    rep = t.finish()
    assert rep["output"] == expected
    assert t.screen == data  # the user always sees everything


def test_large_output_with_small_capture(bridge):
    code = "import os\nfor i in range(2000): os.write(1, b'%06d' % i * 50)"
    t = bridge(child(code), kw={"capture_bytes": 4096})
    rep = t.finish()
    assert len(t.screen) == 2000 * 300
    assert rep["output"].encode() == bytes(t.screen[-4096:])


@pytest.mark.parametrize(
    "code, status",
    [
        ("import sys; sys.exit(3)", 3),
        ("import os, signal; os.kill(os.getpid(), signal.SIGKILL)", -9),
        ("import os, signal; os.kill(os.getpid(), signal.SIGTERM)", -15),
    ],
)
def test_exit_code(bridge, code, status):
    rep = bridge(child(code)).finish()
    assert rep["exit_code"] == status
    assert_clean(rep)


@pytest.mark.parametrize(
    "cmd, cwd, message",
    [
        (["/nonexistent/prog"], None, "cannot run /nonexistent/prog: No such file or directory"),
        (["orv-no-such-program-xyz"], None, "cannot run orv-no-such-program-xyz: No such file or directory"),
        ([], None, "cannot run an empty command"),
        (["/"], None, "cannot run /: Permission denied"),
        (["true"], "/nonexistent/dir", "cannot change directory to /nonexistent/dir: No such file or directory"),
    ],
)
def test_program_that_cannot_be_started(bridge, cmd, cwd, message):
    rep = bridge(cmd, kw={"cwd": cwd}).finish()
    assert rep["exit_code"] in (1, 126, 127)
    assert message in rep["output"]
    assert_clean(rep)


SHOW_ENV = "import os; print(os.environ.get('ORV_A'), os.environ.get('ORV_B'), os.getcwd())"


@pytest.mark.parametrize(
    "env, use_cwd, expected",
    [
        (None, False, "outer None {here}"),
        ({}, False, "outer None {here}"),
        ({"ORV_A": "inner", "ORV_B": "new"}, False, "inner new {here}"),
        (None, "", "outer None {here}"),
        (None, True, "outer None {tmp}"),
    ],
)
def test_env_and_cwd(bridge, tmp_path, env, use_cwd, expected):
    cwd = str(tmp_path) if use_cwd is True else (use_cwd if use_cwd == "" else None)
    t = bridge(child(SHOW_ENV), kw={"env": env, "cwd": cwd}, env={**os.environ, "ORV_A": "outer"})
    rep = t.finish()
    assert rep["output"].strip() == expected.format(here=os.getcwd(), tmp=tmp_path)


def test_bridge_descriptors_are_close_on_exec(bridge):
    # Another thread of the host starts a program while the bridge runs: it
    # must not inherit the pseudo-terminal (its master or slave side).
    rep = bridge(child("import time; time.sleep(1.5)"), probe_fds=True).finish()
    assert "0 -> /dev/null" in rep["inherited"]
    assert "ptmx" not in rep["inherited"] and "/dev/pts" not in rep["inherited"]
    assert_clean(rep)


def test_program_is_searched_on_the_childs_path(bridge, tmp_path):
    prog = tmp_path / "orv-fake-agent"
    prog.write_text("#!/bin/sh\necho \"fake agent $1\"\nexit 4\n")
    prog.chmod(0o755)
    t = bridge(["orv-fake-agent", "hello"], kw={"env": {"PATH": f"/nonexistent:{tmp_path}"}})
    rep = t.finish()
    assert rep["exit_code"] == 4
    assert rep["output"] == "fake agent hello\r\n"


RESIZE = r"""
import os, signal, time
got = []
signal.signal(signal.SIGWINCH, lambda *a: got.append(1))
def size():
    c, r = os.get_terminal_size(0)
    os.write(1, b"SIZE %d %d\n" % (r, c))
size()
deadline = time.monotonic() + 10
while not got and time.monotonic() < deadline:
    time.sleep(0.01)
size()
"""


def test_resize_reaches_the_child(bridge):
    t = bridge(child(RESIZE), rows=24, cols=80)
    t.expect(b"SIZE 24 80\r\n")
    t.resize(33, 101)
    t.expect(b"SIZE 33 101\r\n", timeout=5)
    rep = t.finish()
    assert rep["exit_code"] == 0
    assert_clean(rep)


SLEEPER = r"""
import os, signal, sys, time
if sys.argv[1] == "ignore":
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    signal.signal(signal.SIGHUP, signal.SIG_IGN)
os.write(1, b"READY\n")
time.sleep(60)
"""


@pytest.mark.parametrize("on_term, at_least, at_most", [("die", 0, 2.5), ("ignore", 2.9, 8)])
def test_ctrl_c_terminates_the_child_and_restores(bridge, on_term, at_least, at_most):
    t = bridge(child(SLEEPER, on_term))
    t.expect(b"READY")
    t.proc.send_signal(signal.SIGINT)
    rep = t.finish()
    assert rep["error"] == "KeyboardInterrupt"
    # A child ignoring SIGTERM gets a grace period, then SIGKILL.
    assert at_least <= rep["seconds"] <= at_most
    assert_clean(rep)


@pytest.mark.parametrize(
    "on_term, status, at_most",
    [("die", -signal.SIGHUP, 2.5), ("ignore", -signal.SIGKILL, 9)],
)
def test_hang_up_of_the_users_terminal_ends_the_session(bridge, on_term, status, at_most):
    t = bridge(child(SLEEPER, on_term), ignore_hup=True)
    t.expect(b"READY")
    t.hang_up()
    rep = t.finish()
    assert rep["exit_code"] == status
    assert rep["seconds"] <= at_most
    assert rep["on_exit"] == [False]  # the terminal went away with its modes
    assert rep["fds_same"] and not rep["unreaped"]


ORPHAN = r"""
import os, signal, sys, time
pid = os.fork()
if pid == 0:
    signal.signal(signal.SIGHUP, signal.SIG_IGN)
    time.sleep(30)
    os._exit(0)
os.write(1, b"GRANDCHILD %d\n" % pid)
sys.exit(5)
"""


def test_session_ends_with_the_child_even_if_its_descendant_keeps_the_terminal(bridge):
    t = bridge(child(ORPHAN))
    try:
        rep = t.finish(timeout=10)
    finally:
        t.expect(b"\n")
        os.kill(int(t.screen.split()[1]), signal.SIGKILL)
    assert rep["exit_code"] == 5
    assert rep["seconds"] < 3
    assert_clean(rep)


def test_on_exit_error_propagates_after_restore(bridge):
    rep = bridge(child("pass"), exit_raises=True).finish()
    assert (rep["error"], rep["message"], rep["context"]) == ("RuntimeError", "on_exit failed", None)
    assert_clean(rep)


def test_on_exit_error_after_ctrl_c_keeps_the_interrupt_as_context(bridge):
    t = bridge(child(SLEEPER, "die"), exit_raises=True)
    t.expect(b"READY")
    t.proc.send_signal(signal.SIGINT)
    rep = t.finish()
    assert (rep["error"], rep["context"]) == ("RuntimeError", "KeyboardInterrupt")
    assert_clean(rep)


def test_stdin_not_a_terminal(bridge, tmp_path):
    marker = tmp_path / "started"
    code = f"open({str(marker)!r}, 'w').close()\n" + SLEEPER
    rep = bridge(child(code, "ignore"), stdin=subprocess.DEVNULL).finish()
    assert rep["error"] == "OSError"
    assert "standard input" in rep["message"]
    assert_clean(rep)  # the started child was terminated and reaped
    assert rep["seconds"] < 8


def test_stdout_not_a_terminal_starts_no_child(bridge, tmp_path):
    marker = tmp_path / "started"
    with open(tmp_path / "out", "wb") as out:
        t = bridge(child(f"open({str(marker)!r}, 'w').close()"), stdout=out)
        rep = t.finish()
    assert rep["error"] == "OSError"
    assert_clean(rep)
    assert not marker.exists()


@pytest.mark.parametrize(
    "args, kw",
    [
        (("ls",), {}),
        ((("ls",),), {}),
        ((["ls", 1],), {}),
        ((["ls"], None), {}),  # env is keyword-only
        ((["ls"],), {"env": ["A=1"]}),
        ((["ls"],), {"env": {"A": 1}}),
        ((["ls"],), {"env": {1: "a"}}),
        ((["ls"],), {"cwd": 5}),
        ((["ls"],), {"cwd": b"/tmp"}),
        ((["ls"],), {"capture_bytes": "10"}),
        ((["ls"],), {"capture_bytes": 1.5}),
        ((["ls"],), {"capture_bytes": None}),
    ],
)
def test_wrong_argument_kinds_are_refused_before_anything(args, kw):
    calls = []
    with pytest.raises(TypeError):
        drive_interactive_pty(*args, on_exit=lambda: calls.append(1), **kw)
    assert calls == []


def test_on_exit_must_be_callable():
    with pytest.raises(TypeError):
        drive_interactive_pty(["ls"], on_exit=5)


@pytest.mark.parametrize(
    "cmd, kw",
    [
        (["a\0b"], {}),
        (["ls"], {"env": {"A=B": "1"}}),
        (["ls"], {"env": {"": "1"}}),
        (["ls"], {"cwd": "/tmp\0x"}),
    ],
)
def test_unusable_values_fail_cleanly_and_still_run_on_exit(cmd, kw):
    calls = []
    with pytest.raises(ValueError):
        drive_interactive_pty(cmd, on_exit=lambda: calls.append(1), **kw)
    assert calls == [1]


SECOND = r"""
import threading, time
from orv._pty import drive_interactive_pty
started, done = os.path.join(ARGS["dir"], "started"), os.path.join(ARGS["dir"], "done")
# The first bridge's program runs from before the second call until after it.
FIRST = (f"import os, time; open({started!r}, 'w').close(); end = time.monotonic() + 60\n"
         f"while not os.path.exists({done!r}) and time.monotonic() < end: time.sleep(0.01)")
first = {}
def run_first():
    first["code"] = drive_interactive_pty([sys.executable, "-c", FIRST]).exit_code
th = threading.Thread(target=run_first)
th.start()
end = time.monotonic() + 60
while not os.path.exists(started) and time.monotonic() < end:
    time.sleep(0.01)
exits = []
try:
    drive_interactive_pty(["true"], on_exit=lambda: exits.append(1))
    second = "returned"
except RuntimeError as e:
    second = str(e)
open(done, "w").close()
th.join()
report(second=second, exits=exits, first=first.get("code"))
"""


def test_a_second_bridge_in_the_process_is_refused(tmp_path):
    # The terminal modes and the SIGWINCH disposition belong to one bridge.
    t = UserTerminal(SECOND, {"dir": str(tmp_path)})
    try:
        rep = t.finish(timeout=60)
    finally:
        t.close()
    assert rep == {"second": "drive_interactive_pty is already running in this process", "exits": [1], "first": 0}
