"""QuickTally.from_path cost per file as the file grows.

Run after scripts/test.sh has built the modules:
    .venv/bin/python bench/quicktally_per_file.py [--calls N]

Each file is a stored trajectory whose long system prompt fills the middle;
files of 10 MB and more are sparse (the middle is a hole), which the fast
path never reads. Reported per size: microseconds per call, bytes read per
call (from /proc/self/io), and the growth of peak resident memory over all
calls. The time and the bytes should stay flat across sizes.
"""
import argparse
import json
import os
import resource
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(ROOT / "python")]

from orv.models import Trajectory, UsageStats  # noqa: E402
from orv.quicktally import QuickTally  # noqa: E402

SIZES = [("1 KB", 1_000), ("6 KB", 6_000), ("100 KB", 100_000), ("10 MB", 10_000_000), ("500 MB", 500_000_000)]


def make_file(path: Path, size: int) -> None:
    traj = Trajectory(agent="codex", model="gpt-5.5", session_id="bench", created_at="2026-12-17T09:00:00+00:00",
                      system_prompt="@PROMPT@", usage=UsageStats(input_tokens=1000, output_tokens=200,
                                                                 cost_usd=0.011), duration_ms=5000)
    text = json.dumps(traj.to_dict(), indent=2) + "\n"
    head, tail = text.split("@PROMPT@")
    fill = size - len(head) - len(tail)
    assert fill >= 0, size
    with open(path, "wb") as f:
        f.write(head.encode())
        if fill > 1_000_000:
            f.seek(len(head) + fill)  # a hole: never read by the fast path
        else:
            f.write(b"x" * fill)
        f.write(tail.encode())
    assert path.stat().st_size == size


def read_bytes() -> int:
    with open("/proc/self/io") as f:
        return int(next(line for line in f if line.startswith("rchar:")).split()[1])


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--calls", type=int, default=20_000)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        print(f"{'size':>8} {'us/call':>9} {'bytes read/call':>16} {'peak RSS growth':>16}")
        for label, size in SIZES:
            path = Path(tmp) / f"t{size}.json"
            make_file(path, size)
            assert QuickTally.from_path(path).cost_usd == 0.011
            rss0 = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
            io0 = read_bytes()
            start = time.perf_counter()
            for _ in range(args.calls):
                QuickTally.from_path(path)
            elapsed = time.perf_counter() - start
            io1 = read_bytes()
            rss1 = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
            # rchar also counts the two reads of /proc/self/io themselves.
            print(f"{label:>8} {elapsed / args.calls * 1e6:9.2f} {(io1 - io0) / args.calls:16.0f}"
                  f" {(rss1 - rss0):13d} KB")
            path.unlink()


if __name__ == "__main__":
    main()
