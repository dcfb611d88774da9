"""A fake agent program for the turn-runner tests, installed under the name
of any of the three agents. AGENT_TREE_PLAN names a JSON file:
  {"lines": [raw stdout text written in order],
   "tools": N tool processes to start first (each `sleep 60`, in our group),
   "detached": N more in sessions of their own (as some agents run tools),
   "background": seconds a background process sleeps holding stdout open,
   "leave": what a tool shell leaves behind when it exits, any of
       "job" (`sleep 300 >/dev/null 2>&1 &`),
       "holder" (`setsid sleep 300 &`, holding stdout),
       "daemon" (double-forked into a session of its own, holding nothing),
       "hidden" (as "daemon", with an environment of its own, its parent
           lingering two seconds first so that the turn has seen it),
   "churn": [waves, processes, seconds]: before all else, `waves` times
       `processes` short processes at once, each living `seconds`,
   "fds": true to add to the record the descriptors this program holds
       ("fds") and those of its host's tree watcher ("watcher_fds"),
   "ignore_term": true to ignore SIGTERM,
   "gate": a file to wait for (30 s at most) before writing anything,
   "stderr": text written to stderr before the output,
   "hang": seconds to sleep after the output,
   "signal": a signal number the program then kills itself with,
   "rc": exit status}
Every run writes {"pid", "tools": [pids]} to AGENT_TREE_PLAN + ".run" once
its tools are started, before any output (the pids of what "leave" left
among the tools).
"""
import json
import os
import signal
import subprocess
import sys
import tempfile
import time

LEAVE = {
    "job": "sleep 300 >/dev/null 2>&1 & echo $! > \"$1\"",
    "holder": "setsid sleep 300 2>/dev/null & echo $! > \"$1\"",
    "daemon": "( setsid sleep 300 >/dev/null 2>&1 & echo $! > \"$1\" )",
    "hidden": "exec env -i sh -c 'setsid sleep 300 >/dev/null 2>&1 & echo $! > \"$1\"; sleep 2' sh \"$1\"",
}


def churn(waves, count, seconds):
    """`waves` times, `count` processes at once that live `seconds` each."""
    for _ in range(waves):
        pids = []
        for _ in range(count):
            pid = os.fork()
            if pid == 0:
                time.sleep(seconds)
                os._exit(0)
            pids.append(pid)
        for pid in pids:
            os.waitpid(pid, 0)


def descriptors(pid):
    try:
        return sorted(int(fd) for fd in os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return None


def watcher_descriptors():
    """The descriptors of the tree watcher our host started (None: none found)."""
    host = os.getppid()
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/stat") as f:
                name, rest = f.read().rsplit(")", 1)
        except (OSError, ValueError):
            continue
        if name.endswith("(orv-tree-watche") and int(rest.split()[1]) == host:
            return descriptors(entry)
    return None


def leave(kind):
    """Runs a tool shell that leaves `kind` behind and exits; gives the pid left."""
    fd, pid_file = tempfile.mkstemp()
    os.close(fd)
    try:
        subprocess.run(["sh", "-c", LEAVE[kind], "sh", pid_file], stderr=subprocess.DEVNULL, check=True)
        with open(pid_file, encoding="utf-8") as f:
            return int(f.read())
    finally:
        os.unlink(pid_file)


def main() -> int:
    plan_path = os.environ["AGENT_TREE_PLAN"]
    with open(plan_path, encoding="utf-8") as f:
        plan = json.load(f)
    if plan.get("ignore_term"):
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    if not sys.stdin.isatty():
        sys.stdin.read()
    if plan.get("churn"):
        churn(*plan["churn"])
    tools = [subprocess.Popen(["sleep", "60"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
             for _ in range(plan.get("tools", 0))]
    tools += [subprocess.Popen(["sleep", "60"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               start_new_session=True) for _ in range(plan.get("detached", 0))]
    background = []
    if plan.get("background"):
        # Inherits stdout, as a server a tool started with `&` does.
        background.append(subprocess.Popen(["sleep", str(plan["background"])], stderr=subprocess.DEVNULL))
    left = [leave(kind) for kind in plan.get("leave", [])]
    with open(plan_path + ".run.tmp", "w", encoding="utf-8") as f:
        record = {"pid": os.getpid(), "tools": [p.pid for p in tools + background] + left}
        if plan.get("fds"):
            record.update(fds=descriptors("self"), watcher_fds=watcher_descriptors())
        json.dump(record, f)
    os.replace(plan_path + ".run.tmp", plan_path + ".run")
    deadline = time.monotonic() + 30
    while plan.get("gate") and not os.path.exists(plan["gate"]) and time.monotonic() < deadline:
        time.sleep(0.01)
    sys.stderr.buffer.write(plan.get("stderr", "").encode("utf-8"))
    sys.stderr.flush()
    out = sys.stdout.buffer
    for line in plan.get("lines", []):
        out.write(line.encode("utf-8"))
    out.flush()
    time.sleep(plan.get("hang", 0))
    if plan.get("signal"):
        os.kill(os.getpid(), plan["signal"])
    return plan.get("rc", 0)


if __name__ == "__main__":
    sys.exit(main())
