"""Runs the real agent programs through the providers, offline, and checks
that nothing a turn's tools started outlives it: two turns of a session (the
second resumes the first) whose tool leaves `sleep 300 &` and
`setsid sleep 301 &` running, a turn ended by Ctrl-C, and a host killed
mid-turn by SIGKILL, SIGTERM and SIGHUP. Not part of the suite: it needs the
programs and the agent lab (../shared/tools/agent-lab from a checkout beside
shared/), and runs inside it, after scripts/test.sh has built the modules:

    lab.sh run --scenarios tests/lab/scenarios.json --timeout 900 background -- \\
        env PYTHONPATH=python .venv/bin/python tests/lab/agent_lifecycle.py [claude] [codex] [opencode]

Prints a line per check and exits 1 if one failed.
"""
import contextlib
import json
import os
import secrets
import signal
import subprocess
import sys
import threading
import time
import urllib.request

MARK = "AGENT_LIFECYCLE_MARK"

PROVIDERS = {
    "claude": ("orv.providers.claude_code", "ClaudeCodeProvider", "AGENT_LAB_CLAUDE_MODEL"),
    "codex": ("orv.providers.codex", "CodexProvider", "AGENT_LAB_CODEX_MODEL"),
    "opencode": ("orv.providers.opencode", "OpencodeProvider", "AGENT_LAB_OPENCODE_MODEL"),
}

# A host of its own: argv[1] the program. Says "turn" before the turn starts.
HOST = """
import importlib, os, signal, sys
for sig in (signal.SIGHUP, signal.SIGTERM):
    signal.signal(sig, signal.SIG_DFL)
module, cls, model = {spec!r}
provider = getattr(importlib.import_module(module), cls)()
session = provider.start_session([], model=os.environ[model], cwd=os.environ["FAKE_WORKDIR"])
print("turn", flush=True)
session.send("Start the jobs, then wait.")
"""


class Hung(Exception):
    pass


@contextlib.contextmanager
def bounded(seconds):
    """Raises Hung in the block after `seconds` (opencode's shell tool waits
    2 minutes for a background job that holds its output)."""
    def hung(signum, frame):
        raise Hung(f"no end after {seconds} s")

    previous = signal.signal(signal.SIGALRM, hung)
    signal.alarm(seconds)
    try:
        yield
    finally:
        signal.alarm(0)
        signal.signal(signal.SIGALRM, previous)


def use_scenario(name):
    req = urllib.request.Request(os.environ["AGENT_LAB_CONTROL"], data=json.dumps({"scenario": name}).encode(),
                                 headers={"Content-Type": "application/json"})
    urllib.request.urlopen(req, timeout=10).read()


def marked(mark):
    """(pid, command line) of every process but this one whose environment carries `mark`."""
    needle = f"\0{MARK}={mark}\0".encode()
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit() or int(name) == os.getpid():
            continue
        try:
            with open(f"/proc/{name}/environ", "rb") as f:
                env = b"\0" + f.read()
            with open(f"/proc/{name}/cmdline", "rb") as f:
                cmd = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
            with open(f"/proc/{name}/stat") as f:
                if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                    continue
        except OSError:
            continue
        if needle in env:
            found.append((int(name), cmd))
    return found


def wait_until(condition, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.1)
    return condition()


def jobs_running(mark):
    cmds = [cmd for _, cmd in marked(mark)]
    return any(cmd == "sleep 300" for cmd in cmds) and any(cmd == "sleep 301" for cmd in cmds)


def left_behind(mark, timeout=10.0):
    """What carries `mark` once it has had `timeout` seconds to go."""
    wait_until(lambda: not marked(mark), timeout)
    return marked(mark)


def put_down(pids):
    for pid, _ in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


class Checks:
    def __init__(self):
        self.failed = 0

    def report(self, name, ok, detail=""):
        self.failed += not ok
        print(f"{'ok  ' if ok else 'FAIL'} {name}{': ' + detail if detail else ''}", flush=True)


def new_mark():
    mark = secrets.token_hex(8)
    os.environ[MARK] = mark
    return mark


def two_turns(checks, name, spec):
    module, cls, model = spec
    use_scenario("background")
    mark = new_mark()
    provider = getattr(__import__(module, fromlist=[cls]), cls)()
    session = provider.start_session([], model=os.environ[model], cwd=os.environ["FAKE_WORKDIR"])
    counts = []
    for turn_no in (1, 2):
        start = time.monotonic()
        try:
            with bounded(200):
                turn = session.send("Start the two jobs.")
        except Exception as e:
            checks.report(f"{name} turn {turn_no}", False, f"{type(e).__name__}: {e}")
            put_down(marked(mark))
            return
        took = time.monotonic() - start
        words = turn.result.split()
        counts.append(int(words[words.index("carried") + 1]) if "carried" in words else None)
        tools = [(c.name, c.output) for c in turn.tool_calls]
        left = left_behind(mark, 2.0)  # (killed by then: a moment to go)
        checks.report(f"{name} turn {turn_no} leaves nothing", not left,
                      f"{took:.1f} s, tools {tools}" + (f", left {left}" if left else ""))
        put_down(left)
    session.end()
    checks.report(f"{name} second turn resumes the first", None not in counts and counts[1] > counts[0],
                  f"messages/items per request {counts}")


def ctrl_c(checks, name, spec):
    module, cls, model = spec
    use_scenario("background_slow")
    mark = new_mark()
    provider = getattr(__import__(module, fromlist=[cls]), cls)()
    session = provider.start_session([], model=os.environ[model], cwd=os.environ["FAKE_WORKDIR"])
    sent = threading.Event()

    def interrupt():
        # (Sent in any case, so that a turn that hangs before its tool ends.)
        if wait_until(lambda: jobs_running(mark), 60):
            sent.set()
        os.kill(os.getpid(), signal.SIGINT)

    thread = threading.Thread(target=interrupt, daemon=True)
    thread.start()
    outcome = "returned"
    try:
        session.send("Start the jobs, then wait.")
    except KeyboardInterrupt:
        outcome = "KeyboardInterrupt"
    except Exception as e:
        outcome = f"{type(e).__name__}: {e}"
    thread.join(timeout=70)
    left = left_behind(mark)
    checks.report(f"{name} Ctrl-C leaves nothing", sent.is_set() and outcome == "KeyboardInterrupt" and not left,
                  f"jobs seen {sent.is_set()}, {outcome}" + (f", left {left}" if left else ""))
    put_down(left)


def host_death(checks, name, spec, sig):
    use_scenario("background_slow")
    mark = new_mark()
    host = subprocess.Popen([sys.executable, "-c", HOST.format(spec=spec)], stdout=subprocess.PIPE, text=True)
    try:
        seen = wait_until(lambda: jobs_running(mark), 60)
        host.send_signal(sig)
        host.wait(timeout=30)
    finally:
        host.kill()
        host.wait()
    left = left_behind(mark, 15.0)
    checks.report(f"{name} host killed by {sig.name} leaves nothing", seen and not left,
                  f"jobs seen {seen}, host {host.returncode}" + (f", left {left}" if left else ""))
    put_down(left)


def main(names):
    for sig in (signal.SIGHUP, signal.SIGTERM):
        signal.signal(sig, signal.SIG_DFL)
    signal.signal(signal.SIGINT, signal.default_int_handler)
    checks = Checks()
    for name in names or sorted(PROVIDERS):
        spec = PROVIDERS[name]
        two_turns(checks, name, spec)
        ctrl_c(checks, name, spec)
        for sig in (signal.SIGKILL, signal.SIGTERM, signal.SIGHUP):
            host_death(checks, name, spec, sig)
    return 1 if checks.failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
