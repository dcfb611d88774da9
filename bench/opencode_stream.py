"""Throughput of OpencodeSession.send over large event streams.

Run after scripts/test.sh has built the modules:
    .venv/bin/python bench/opencode_stream.py [--events N]

A fake `opencode` (tests/fakes/opencode) replays a generated stream; the
same stream is also read by a plain Python loop (Popen, line iteration,
json.loads, no handling) as the floor. Figures are ratios from one run on
one machine; these machines are noisy.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(ROOT / "python")]

import orv.display  # noqa: E402
import orv.providers.opencode as opencode  # noqa: E402

SID = "ses_bench"


def texts(n):
    for i in range(n):
        yield {"type": "text", "sessionID": SID, "part": {"type": "text", "text": f"line {i}"}}
    yield finish("stop")


def finish(reason):
    return {"type": "step_finish", "sessionID": SID,
            "part": {"reason": reason, "tokens": {"input": 10, "output": 5, "reasoning": 1,
                                                  "cache": {"read": 3, "write": 0}}, "cost": 0.001}}


def tools(n, size):
    out = "x" * size
    for i in range(n):
        part = {"type": "tool", "tool": "bash", "callID": f"c{i}"}
        yield {"type": "tool_use", "sessionID": SID,
               "part": {**part, "state": {"status": "running", "input": {"command": "ls"}}}}
        yield {"type": "tool_use", "sessionID": SID,
               "part": {**part, "state": {"status": "completed", "input": {"command": "ls"}, "output": out}}}
        yield finish("tool-calls")
    yield finish("stop")


def write_stream(path, events):
    with open(path, "w", encoding="utf-8") as f:
        for e in events:
            f.write(json.dumps(e) + "\n")


def floor(path):
    start = time.perf_counter()
    with subprocess.Popen(["cat", str(path)], stdout=subprocess.PIPE, text=True) as p:
        for line in p.stdout:
            if line.strip():
                json.loads(line)
    return time.perf_counter() - start


def through_send(base, path, display):
    (base / "script.json").write_text(json.dumps([{"stream": str(path)}]))
    calls = base / "calls.jsonl"
    if calls.exists():
        calls.unlink()
    orv.display.set_global_display(display)
    try:
        start = time.perf_counter()
        turn = opencode.OpencodeSession([]).send("go")
        return time.perf_counter() - start, len(turn.output)
    finally:
        orv.display.set_global_display(None)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--events", type=int, default=100_000)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        base = Path(tmp)
        os.environ["FAKE_OPENCODE_DIR"] = str(base)
        os.environ["PATH"] = f"{ROOT / 'tests' / 'fakes'}{os.pathsep}{os.environ['PATH']}"
        cases = {
            f"{args.events} text parts": texts(args.events),
            "2000 tool calls, 100 KB output each": tools(2000, 100_000),
        }
        for name, events in cases.items():
            path = base / "stream.jsonl"
            write_stream(path, events)
            mb = path.stat().st_size / 1e6
            f = floor(path)
            for label, display in (("no display", None), ("display", orv.display.Display())):
                t, blocks = through_send(base, path, display)
                print(f"{name:38} {label:10} {mb:7.1f} MB  send {t:6.2f}s  floor {f:6.2f}s  "
                      f"ratio {t / f:5.2f}  blocks {blocks}")


if __name__ == "__main__":
    main()
