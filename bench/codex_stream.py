"""Throughput of CodexSession.send over large event streams.

Run after scripts/test.sh has built the modules:
    .venv/bin/python bench/codex_stream.py [--events N]

A fake `codex` (tests/fakes/codex) replays a generated stream; the same
stream is also read by a plain Python loop (Popen, line iteration,
json.loads, no handling) as the floor. Figures are ratios from one run on
one machine; these machines are noisy.
"""
import argparse
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from _stream_common import run  # noqa: E402  (also puts python/ on the path)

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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--events", type=int, default=100_000)
    args = ap.parse_args()
    cases = {
        f"{args.events} messages": (messages(args.events), "\n"),
        f"{args.events} messages, CRLF": (messages(args.events), "\r\n"),
        "2000 commands, 100 KB output each": (tools(2000, 100_000), "\n"),
    }
    run(cases, "FAKE_CODEX_DIR", lambda: codex.CodexSession([]))


if __name__ == "__main__":
    main()
