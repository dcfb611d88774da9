"""Turns of the three agent providers (claude, codex, opencode), measured the
same way against one floor.

Run after scripts/test.sh has built the modules:
    .venv/bin/python bench/agent_turns.py [--runs N] [--events N] [--tools N]
                                          [--tool-bytes N] [--turns N] [--only NAME]
                                          [--host-gib N] [--host-turns N]
                                          [--scenarios small,tools,turns,host]

For each provider and scenario a generated stream in that program's event
format is replayed by the tests' fake program (tests/fakes/claude, codex,
opencode, run by this interpreter). The floor is the same fake's output
piped into bench/line_floor.cpp, a C++ reader that only splits lines, in
the same run: the least any reader of that program's stream can take. The
bare pipe (`cat` of the stream into the same reader) is shown beside it.
`send` runs in a fresh process per scenario, so its peak memory is its own;
times are the best of --runs runs (the machine is shared; take the best
and say so).

Scenarios:
- small events: --events short text events and the final event;
- tool calls: --tools tool calls whose results are --tool-bytes each;
- many turns: --turns turns of one session (a small answer each, from a
  shell stand-in that only copies the stream, so that ten thousand turns
  take seconds); the memory after 10% of the turns and after all of them,
  and what each later turn added (a session keeps its turns, so a little
  per turn is expected).
- host size: the fixed cost of a turn (a one-line answer from the shell
  stand-in) in a host of a few dozen MB and in one that has touched
  --host-gib GiB (written, so every page is its own): the median (and the
  best) of --host-turns turns each, beside the median of subprocess.Popen of
  the same program with the same pipes in the same host as the floor
  (CPython starts it without copying the host). A turn's cost must not grow
  with the host.
"""
import argparse
import json
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]

# ---- streams in each program's format ------------------------------------------


def claude_stream(texts, tools, size):
    payload = "x" * size
    yield {"type": "system", "subtype": "init", "model": "m"}
    for i in range(texts):
        yield {"type": "assistant", "message": {"content": [{"type": "text", "text": f"line {i} of the answer"}]}}
    for i in range(tools):
        yield {"type": "assistant", "message": {"content": [
            {"type": "tool_use", "id": f"t{i}", "name": "Read", "input": {"file_path": f"/f{i}"}}]}}
        yield {"type": "user", "message": {"content": [
            {"type": "tool_result", "tool_use_id": f"t{i}", "content": payload}]}}
    yield {"type": "result", "subtype": "success", "is_error": False, "total_cost_usd": 0.1,
           "duration_ms": 5, "usage": {"input_tokens": 1, "output_tokens": 2}}


def codex_stream(texts, tools, size):
    payload = "x" * size
    yield {"type": "thread.started", "thread_id": "T"}
    for i in range(texts):
        yield {"type": "item.completed", "item": {"id": f"m{i}", "type": "agent_message",
                                                  "text": f"line {i} of the answer"}}
    for i in range(tools):
        item = {"id": f"c{i}", "type": "command_execution", "command": "cat f"}
        yield {"type": "item.started", "item": {**item, "status": "in_progress"}}
        yield {"type": "item.completed", "item": {**item, "status": "completed", "exit_code": 0,
                                                  "aggregated_output": payload}}
    yield {"type": "turn.completed", "usage": {"input_tokens": 10, "cached_input_tokens": 0, "output_tokens": 5}}


def opencode_stream(texts, tools, size):
    payload = "x" * size
    sid = "ses_bench"

    def finish(reason):
        return {"type": "step_finish", "sessionID": sid,
                "part": {"reason": reason, "cost": 0.001,
                         "tokens": {"input": 10, "output": 5, "reasoning": 0, "cache": {"read": 0, "write": 0}}}}

    for i in range(texts):
        yield {"type": "text", "sessionID": sid, "part": {"text": f"line {i} of the answer"}}
    for i in range(tools):
        part = {"type": "tool", "tool": "bash", "callID": f"c{i}"}
        yield {"type": "tool_use", "sessionID": sid,
               "part": {**part, "state": {"status": "completed", "input": {"command": "cat f"}, "output": payload}}}
        yield finish("tool-calls")
    yield finish("stop")


PROVIDERS = {
    # name: (module, session class, stream, the fake's state variable, its script entry, floor arguments)
    "claude": ("orv.providers.claude_code", "ClaudeCodeSession", claude_stream, "FAKE_CLAUDE_DIR",
               lambda path: {"stdout_file": str(path)}, "-p"),
    "codex": ("orv.providers.codex", "CodexSession", codex_stream, "FAKE_CODEX_DIR",
              lambda path: {"stream": str(path)}, "exec --json -"),
    "opencode": ("orv.providers.opencode", "OpencodeSession", opencode_stream, "FAKE_OPENCODE_DIR",
                 lambda path: {"stream": str(path)}, "run --format json"),
}


def write_stream(path, events):
    with open(path, "w", encoding="utf-8") as f:
        for e in events:
            f.write(json.dumps(e) + "\n")
    return path.stat().st_size


def install_cat(bin_dir, name, stream):
    """A shell stand-in `name` on PATH: takes its input, prints the stream."""
    program = bin_dir / name
    program.write_text(f'#!/bin/sh\n[ -t 0 ] || cat >/dev/null\nexec cat "{stream}"\n')
    program.chmod(0o755)
    return program


def install_fake(bin_dir, name, state, stream, env):
    """The tests' fake `name` on PATH, run by this interpreter, replaying `stream`."""
    _, _, _, variable, entry, _ = PROVIDERS[name]
    program = bin_dir / name
    program.write_text(f'#!/bin/sh\nexec "{sys.executable}" "{ROOT / "tests" / "fakes" / name}" "$@"\n')
    program.chmod(0o755)
    (state / "script.json").write_text(json.dumps([entry(stream)]))
    env[variable] = str(state)
    return program


# ---- the measured process ------------------------------------------------------


def rss_mb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def child(args):
    """One provider, one scenario, in a fresh process; prints a JSON result."""
    sys.path[:0] = [str(ROOT / "python")]
    import importlib

    import orv.display
    orv.display.set_global_display(None)
    module_name, cls_name = PROVIDERS[args.child][:2]
    cls = getattr(importlib.import_module(module_name), cls_name)
    if args.child == "opencode":
        importlib.import_module(module_name)._OPENCODE_FALLBACKS = []
    if args.scenario == "host":
        # Touched, so that every page is the host's own, as in a host that works.
        ballast = bytearray(b"\1") * (args.host_mb << 20) if args.host_mb else b""
        program = shutil.which(args.child)
        session = cls([])
        session.send("go")  # the first turn's one-time work (the module's set-up) is not measured
        turns, popens = [], []
        for _ in range(args.host_turns):
            start = time.perf_counter()
            session.send("go")
            turns.append(time.perf_counter() - start)
            start = time.perf_counter()
            with subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE) as proc:
                proc.communicate(b"go")
            popens.append(time.perf_counter() - start)
        print(json.dumps({"turn_ms": statistics.median(turns) * 1000, "turn_best_ms": min(turns) * 1000,
                          "popen_ms": statistics.median(popens) * 1000, "rss_mb": rss_mb()}))
        del ballast
        return
    if args.scenario == "turns":
        session = cls([])
        first = max(1, args.turns // 10)
        for _ in range(first):
            session.send("go")
        at_first = rss_mb()
        start = time.perf_counter()
        for _ in range(args.turns - first):
            session.send("go")
        took = time.perf_counter() - start
        at_end = rss_mb()
        print(json.dumps({"at_first": at_first, "at_end": at_end, "per_turn_kb":
                          (at_end - at_first) * 1024 / max(1, args.turns - first),
                          "turn_ms": took * 1000 / max(1, args.turns - first)}))
        return
    base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    best, blocks = None, 0
    for _ in range(args.runs):
        start = time.perf_counter()
        turn = cls([]).send("go")
        took = time.perf_counter() - start
        blocks = len(turn.output)
        del turn
        best = took if best is None else min(best, took)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(json.dumps({"seconds": best, "blocks": blocks, "growth_mb": (peak - base) / 1024}))


# ---- the driver ----------------------------------------------------------------


def floor(command, floor_exe, runs, env):
    best = None
    for _ in range(runs):
        start = time.perf_counter()
        subprocess.run(f"{command} </dev/null | {floor_exe}", shell=True, check=True, stdout=subprocess.DEVNULL,
                       env=env)
        took = time.perf_counter() - start
        best = took if best is None else min(best, took)
    return best


def measure(name, scenario, env, args, host_mb=0):
    cmd = [sys.executable, __file__, "--child", name, "--scenario", scenario, "--runs", str(args.runs),
           "--turns", str(args.turns), "--host-turns", str(args.host_turns), "--host-mb", str(host_mb)]
    return json.loads(subprocess.run(cmd, env=env, check=True, capture_output=True, text=True).stdout)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--events", type=int, default=100_000)
    ap.add_argument("--tools", type=int, default=300)
    ap.add_argument("--tool-bytes", type=int, default=1 << 20)
    ap.add_argument("--turns", type=int, default=10_000)
    ap.add_argument("--only", choices=sorted(PROVIDERS))
    ap.add_argument("--host-gib", type=float, default=3.0)
    ap.add_argument("--host-turns", type=int, default=30)
    ap.add_argument("--host-mb", type=int, default=0)  # the child's ballast
    ap.add_argument("--scenarios", default="small,tools,turns,host")
    ap.add_argument("--child")
    ap.add_argument("--scenario")
    args = ap.parse_args()
    if args.child:
        return child(args)

    names = [args.only] if args.only else sorted(PROVIDERS)
    print(f"best of {args.runs} runs; floor: the same program's output into a C++ line splitter")
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        floor_exe = tmp / "line_floor"
        subprocess.run(["c++", "-O2", "-o", str(floor_exe), str(ROOT / "bench" / "line_floor.cpp")], check=True)
        for name in names:
            stream_of, floor_args = PROVIDERS[name][2], PROVIDERS[name][5]
            bin_dir, state = tmp / f"bin-{name}", tmp / f"state-{name}"
            bin_dir.mkdir()
            state.mkdir()
            env = dict(os.environ, PATH=f"{bin_dir}{os.pathsep}{os.environ['PATH']}")
            wanted = args.scenarios.split(",")
            for scenario, label, events in (
                ("small", f"{args.events:,} small events", stream_of(args.events, 0, 0)),
                ("tools", f"{args.tools} tool calls of {args.tool_bytes >> 10} KB", stream_of(0, args.tools,
                                                                                            args.tool_bytes)),
            ):
                if scenario not in wanted:
                    continue
                stream = tmp / f"{name}-{scenario}.jsonl"
                size = write_stream(stream, events)
                program = install_fake(bin_dir, name, state, stream, env)
                f = floor(f"{program} {floor_args}", floor_exe, args.runs, env)
                pipe = floor(f"cat {stream}", floor_exe, args.runs, env)
                r = measure(name, scenario, env, args)
                print(f"{name:9} {label:28} {size / 1e6:7.1f} MB | floor {f:6.3f} s (bare pipe {pipe:6.3f} s)"
                      f" | send {r['seconds']:6.3f} s = {r['seconds'] / f:5.2f}x floor"
                      f" | +{r['growth_mb']:.0f} MB peak RSS in send | {r['blocks']} blocks", flush=True)
                stream.unlink()
            stream = tmp / f"{name}-turn.jsonl"
            write_stream(stream, stream_of(1, 0, 0))
            install_cat(bin_dir, name, stream)
            if "turns" in wanted:
                r = measure(name, "turns", env, args)
                print(f"{name:9} {args.turns:,} turns of one session | RSS {r['at_first']:.1f} MB after "
                      f"{max(1, args.turns // 10):,} turns, {r['at_end']:.1f} MB after {args.turns:,}"
                      f" = {r['per_turn_kb']:.2f} KB per later turn | {r['turn_ms']:.2f} ms per turn", flush=True)
            # The fixed cost of a turn against the host's size, one host after the other.
            for host_mb in (0, int(args.host_gib * 1024)) if "host" in wanted else ():
                r = measure(name, "host", env, args, host_mb)
                print(f"{name:9} host of {r['rss_mb']:6,.0f} MB RSS | turn {r['turn_ms']:6.2f} ms median "
                      f"(best {r['turn_best_ms']:6.2f}) | floor subprocess.Popen {r['popen_ms']:6.2f} ms "
                      f"| {r['turn_ms'] - r['popen_ms']:+6.2f} ms over it ({args.host_turns} turns)", flush=True)


if __name__ == "__main__":
    main()
