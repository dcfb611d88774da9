"""A fake agent program for the turn-runner tests, installed under the name
of any of the three agents. AGENT_TREE_PLAN names a JSON file:
  {"lines": [raw stdout text written in order],
   "tools": N tool processes to start first (each `sleep 60`, in our group),
   "detached": N more in sessions of their own (as some agents run tools),
   "background": seconds a background process sleeps holding stdout open,
   "ignore_term": true to ignore SIGTERM,
   "hang": seconds to sleep after the output,
   "rc": exit status}
Every run writes {"pid", "tools": [pids]} to AGENT_TREE_PLAN + ".run" once
its tools are started, before any output.
"""
import json
import os
import signal
import subprocess
import sys
import time


def main() -> int:
    plan_path = os.environ["AGENT_TREE_PLAN"]
    with open(plan_path, encoding="utf-8") as f:
        plan = json.load(f)
    if plan.get("ignore_term"):
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    if not sys.stdin.isatty():
        sys.stdin.read()
    tools = [subprocess.Popen(["sleep", "60"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
             for _ in range(plan.get("tools", 0))]
    tools += [subprocess.Popen(["sleep", "60"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               start_new_session=True) for _ in range(plan.get("detached", 0))]
    background = []
    if plan.get("background"):
        # Inherits stdout, as a server a tool started with `&` does.
        background.append(subprocess.Popen(["sleep", str(plan["background"])], stderr=subprocess.DEVNULL))
    with open(plan_path + ".run.tmp", "w", encoding="utf-8") as f:
        json.dump({"pid": os.getpid(), "tools": [p.pid for p in tools + background]}, f)
    os.replace(plan_path + ".run.tmp", plan_path + ".run")
    out = sys.stdout.buffer
    for line in plan.get("lines", []):
        out.write(line.encode("utf-8"))
    out.flush()
    time.sleep(plan.get("hang", 0))
    return plan.get("rc", 0)


if __name__ == "__main__":
    sys.exit(main())
