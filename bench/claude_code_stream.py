"""Throughput of ClaudeCodeSession.send over large recorded-style streams.

Run after scripts/test.sh has built the modules:
    .venv/bin/python bench/claude_code_stream.py [--events N] [--tools N] [--tool-bytes N]

The fake `claude` (tests/fakes/claude) replays a generated stream. The floor
is the same fake's output piped into bench/line_floor.cpp, a C++ reader that
only splits lines (compiled on the fly with c++). Each scenario runs in a
fresh process so that its peak memory is its own. No display, logger or step
callback is attached. Figures are ratios from one run on one machine; these
machines are noisy.
"""
import argparse
import json
import os
import resource
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
FAKES = ROOT / "tests" / "fakes"


def small_events(n):
    yield {"type": "system", "subtype": "init", "model": "m"}
    for i in range(n):
        yield {"type": "assistant", "message": {"content": [{"type": "text", "text": f"line {i} of the answer"}]}}
    yield {"type": "result", "subtype": "success", "is_error": False, "total_cost_usd": 0.1,
           "duration_ms": 5, "usage": {"input_tokens": 1, "output_tokens": 2}}


def tool_events(n, size):
    payload = "x" * size
    yield {"type": "system", "subtype": "init", "model": "m"}
    for i in range(n):
        yield {"type": "assistant", "message": {"content": [
            {"type": "tool_use", "id": f"t{i}", "name": "Read", "input": {"file_path": f"/f{i}"}}]}}
        yield {"type": "user", "message": {"content": [
            {"type": "tool_result", "tool_use_id": f"t{i}", "content": payload}]}}
    yield {"type": "result", "subtype": "success", "is_error": False, "total_cost_usd": 0.1,
           "duration_ms": 5, "usage": {"input_tokens": 1, "output_tokens": 2}}


def write_stream(path, events):
    count = 0
    with open(path, "w", encoding="utf-8") as f:
        for e in events:
            f.write(json.dumps(e) + "\n")
            count += 1
    return count


def child_run(state):
    """In a fresh process: one send; prints seconds and peak RSS growth."""
    sys.path[:0] = [str(ROOT / "python")]
    import orv.display
    from orv.providers import claude_code as cc
    orv.display.set_global_display(None)
    base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    s = cc.ClaudeCodeSession([])
    start = time.perf_counter()
    turn = s.send("go")
    took = time.perf_counter() - start
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(json.dumps({"seconds": took, "blocks": len(turn.output), "peak_mb": peak / 1024,
                      "growth_mb": (peak - base) / 1024}))


def run_scenario(name, stream, events, stderr_bytes, floor_exe, env_base):
    with tempfile.TemporaryDirectory() as state:
        Path(state, "script.json").write_text(json.dumps([{"stdout_file": str(stream),
                                                           "stderr_bytes": stderr_bytes}]))
        env = dict(env_base, FAKE_CLAUDE_DIR=state, FAKE_PYTHON=sys.executable)
        start = time.perf_counter()
        subprocess.run(f"{FAKES / 'claude'} -p </dev/null 2>/dev/null | {floor_exe}", shell=True, env=env,
                       check=True, stdout=subprocess.DEVNULL)
        floor = time.perf_counter() - start
        os.unlink(Path(state, "calls.jsonl"))
        out = subprocess.run([sys.executable, __file__, "--child", state], env=env, check=True,
                             capture_output=True, text=True).stdout
    r = json.loads(out)
    size = stream.stat().st_size
    print(f"{name:34} {events:>9,} events {size / 1e6:9.1f} MB | floor {floor:7.2f} s | send {r['seconds']:7.2f} s"
          f" = {r['seconds'] / floor:5.2f}x floor | {events / r['seconds']:>10,.0f} events/s"
          f" | peak RSS {r['peak_mb']:8.1f} MB (+{r['growth_mb']:.1f} MB in send)")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--events", type=int, default=100_000)
    ap.add_argument("--tools", type=int, default=1_000)
    ap.add_argument("--tool-bytes", type=int, default=1 << 20)
    ap.add_argument("--stderr-bytes", type=int, default=10 << 20)
    ap.add_argument("--child")
    args = ap.parse_args()
    if args.child:
        return child_run(args.child)

    env = dict(os.environ, PATH=f"{FAKES}{os.pathsep}{os.environ['PATH']}")
    with tempfile.TemporaryDirectory() as tmp:
        floor_exe = Path(tmp, "line_floor")
        subprocess.run(["c++", "-O2", "-o", str(floor_exe), str(ROOT / "bench" / "line_floor.cpp")], check=True)
        small = Path(tmp, "small.jsonl")
        n_small = write_stream(small, small_events(args.events))
        run_scenario("small events", small, n_small, 0, floor_exe, env)
        run_scenario(f"small events, {args.stderr_bytes >> 20} MB stderr first", small, n_small,
                     args.stderr_bytes, floor_exe, env)
        os.unlink(small)
        big = Path(tmp, "tools.jsonl")
        n_big = write_stream(big, tool_events(args.tools, args.tool_bytes))
        run_scenario(f"{args.tools} tool calls, {args.tool_bytes >> 10} KB results", big, n_big, 0, floor_exe, env)


if __name__ == "__main__":
    main()
