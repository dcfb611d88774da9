"""The harness the agent-stream benchmarks share: a generated stream is
replayed by the fake program under tests/fakes and read once by a session's
send, once by a plain Python loop (Popen, line iteration, json.loads, no
handling) as the floor."""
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


def through_send(base, path, display, new_session):
    (base / "script.json").write_text(json.dumps([{"stream": str(path)}]))
    calls = base / "calls.jsonl"
    if calls.exists():
        calls.unlink()
    orv.display.set_global_display(display)
    try:
        start = time.perf_counter()
        turn = new_session().send("go")
        return time.perf_counter() - start, len(turn.output)
    finally:
        orv.display.set_global_display(None)


def run(cases, dir_variable, new_session):
    """Prints one line per case and display: `cases` maps a name to
    (events, line ending); the fake reads its script from `dir_variable`."""
    with tempfile.TemporaryDirectory() as tmp:
        base = Path(tmp)
        os.environ[dir_variable] = str(base)
        os.environ["PATH"] = f"{ROOT / 'tests' / 'fakes'}{os.pathsep}{os.environ['PATH']}"
        os.environ["FAKE_PYTHON"] = sys.executable
        for name, (events, ending) in cases.items():
            path = base / "stream.jsonl"
            write_stream(path, events, ending)
            mb = path.stat().st_size / 1e6
            f = floor(path)
            for label, display in (("no display", None), ("display", orv.display.Display())):
                t, blocks = through_send(base, path, display, new_session)
                print(f"{name:38} {label:10} {mb:7.1f} MB  send {t:6.2f}s  floor {f:6.2f}s  "
                      f"ratio {t / f:5.2f}  blocks {blocks}")
