"""Throughput of OpencodeSession.send over large event streams.

Run after scripts/test.sh has built the modules:
    .venv/bin/python bench/opencode_stream.py [--events N]

A fake `opencode` (tests/fakes/opencode) replays a generated stream; the
same stream is also read by a plain Python loop (Popen, line iteration,
json.loads, no handling) as the floor. Figures are ratios from one run on
one machine; these machines are noisy.
"""
import argparse
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from _stream_common import run  # noqa: E402  (also puts python/ on the path)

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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--events", type=int, default=100_000)
    args = ap.parse_args()
    cases = {
        f"{args.events} text parts": (texts(args.events), "\n"),
        "2000 tool calls, 100 KB output each": (tools(2000, 100_000), "\n"),
    }
    run(cases, "FAKE_OPENCODE_DIR", lambda: opencode.OpencodeSession([]))


if __name__ == "__main__":
    main()
