"""Throughput of CodexSession.send over large event streams.

Run after scripts/test.sh has built the modules:
    .venv/bin/python bench/codex_stream.py [--events N]

A fake `codex` (tests/fakes/codex) replays a generated stream; the same
stream is also read by a plain Python loop (Popen, line iteration,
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
import orv.providers.codex as codex  # noqa: E402


def messages(n):
    yield {"type": "thread.started", "thread_id": "T"}
    for i in range(n):
        yield {"type": "item.completed", "item": {"id": f"m{i}", "type": "agent_message", "text": f"line {i}"}}
    yield {"type": "turn.completed", "usage": {"input_tokens": 10, "output_tokens": 5}}


def tools(n, size):
    out = "x" * size
    yield {"type": "thread.started", "thread_id": "T"}
    for i in range(n):
        item = {"id": f"c{i}", "type": "command_execution", "command": "ls"}
        yield {"type": "item.started", "item": item}
        yield {"type": "item.completed", "item": {**item, "aggregated_output": out, "exit_code": 0}}
    yield {"type": "turn.completed", "usage": {"input_tokens": 10, "output_tokens": 5}}


def write_stream(path, events, ending="\n"):
    with open(path, "w", encoding="utf-8", newline="") as f:
        for e in events:
            f.write(json.dumps(e) + ending)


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
        turn = codex.CodexSession([]).send("go")
        return time.perf_counter() - start, len(turn.output)
    finally:
        orv.display.set_global_display(None)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--events", type=int, default=100_000)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        base = Path(tmp)
        os.environ["FAKE_CODEX_DIR"] = str(base)
        os.environ["PATH"] = f"{ROOT / 'tests' / 'fakes'}{os.pathsep}{os.environ['PATH']}"
        cases = {
            f"{args.events} messages": (messages(args.events), "\n"),
            f"{args.events} messages, CRLF": (messages(args.events), "\r\n"),
            "2000 commands, 100 KB output each": (tools(2000, 100_000), "\n"),
        }
        for name, (events, ending) in cases.items():
            path = base / "stream.jsonl"
            write_stream(path, events, ending)
            mb = path.stat().st_size / 1e6
            f = floor(path)
            for label, display in (("no display", None), ("display", orv.display.Display())):
                t, blocks = through_send(base, path, display)
                print(f"{name:38} {label:10} {mb:7.1f} MB  send {t:6.2f}s  floor {f:6.2f}s  "
                      f"ratio {t / f:5.2f}  blocks {blocks}")


if __name__ == "__main__":
    main()
