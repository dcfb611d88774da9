"""QuickTally.iter_directory over a seeded tree of 10,000 trajectories.

Run after scripts/test.sh has built the modules:
    .venv/bin/python bench/quicktally_scan.py [--files N] [--seed S] [--rounds R]

The tree holds `sessions/<id>/trajectory.json` files (most small, one in
twenty large with a long tool output), some `*.traj.json` files, nested
directories, noise files and a symbolic-link loop. Reported: files per
second for the scan, and the floor measured in the same run: a C++ program
(bench/head_tail_floor.cpp, built here with c++ -O2) that walks the tree
once per pattern, as the scan must, and opens each matching file, reads the
same head and tail bytes and closes it. Best of R rounds, warm page cache.
Memory: the growth of the process's peak RSS during one scan. Figures are
ratios from one run on one machine.
"""
import argparse
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(ROOT / "python")]

from orv.models import Trajectory, UsageStats  # noqa: E402
from orv.quicktally import QuickTally  # noqa: E402


def trajectory_text(rng: random.Random, large: bool) -> str:
    traj = Trajectory(agent=rng.choice(["codex", "opencode", "claude_code"]), model="gpt-5.5",
                      session_id=f"{rng.getrandbits(64):016x}", created_at="2026-12-17T09:00:00+00:00",
                      system_prompt="Document the repository. " * rng.randint(1, 20),
                      usage=UsageStats(input_tokens=rng.randint(1, 10**6), output_tokens=rng.randint(1, 10**5),
                                       cost_usd=round(rng.random(), 6)),
                      duration_ms=rng.randint(1, 10**6))
    data = traj.to_dict()
    if large:
        data["turns"] = [{"input": "read everything", "output": [{"type": "tool_use", "output": "x" * 200_000}]}]
    return json.dumps(data, indent=2) + "\n"


def build_tree(root: Path, files: int, seed: int) -> None:
    rng = random.Random(seed)
    for i in range(files):
        large = rng.random() < 0.05
        if rng.random() < 0.9:
            d = root / "sessions" / f"{i:05d}"
            name = "trajectory.json"
        else:
            d = root / "imports" / f"batch{i % 37}" / ("deep/er" if i % 3 == 0 else "")
            name = f"run-{i}.traj.json"
        d.mkdir(parents=True, exist_ok=True)
        (d / name).write_text(trajectory_text(rng, large))
        if rng.random() < 0.3:
            (d / "notes.md").write_text("noise\n")
            (d / "tool-output.json").write_text("{}\n")
    (root / "sessions" / "00001" / "loop").symlink_to(root)


PATTERNS = ("**/trajectory.json", "**/*.traj.json")


def rss_kib(field: str) -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def scan_peak_growth_kib(root: Path) -> int:
    """Peak RSS growth while one scan runs (the peak is reset first)."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        return -1
    before = rss_kib("VmRSS")
    for _ in QuickTally.iter_directory(root):
        pass
    return max(0, rss_kib("VmHWM") - before)


class WalkOnly(QuickTally):
    """The same scan without reading the files: the cost of the walk itself."""

    @classmethod
    def from_path(cls, path):
        return path


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--files", type=int, default=10_000)
    parser.add_argument("--seed", type=int, default=7)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    cxx = os.environ.get("CXX", "c++")
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        floor_bin = tmp / "head_tail_floor"
        subprocess.run([cxx, "-O2", "-std=c++17", "-o", str(floor_bin), str(ROOT / "bench" / "head_tail_floor.cpp")],
                       check=True)
        root = tmp / "tree"
        build_tree(root, args.files, args.seed)
        yielded = [str(r.path) for r in QuickTally.iter_directory(root)]  # also warms the cache
        assert len(yielded) == args.files, len(yielded)

        best_scan = best_floor = best_walk = float("inf")
        for _ in range(args.rounds):
            start = time.perf_counter()
            assert sum(1 for _ in WalkOnly.iter_directory(root)) == args.files
            best_walk = min(best_walk, time.perf_counter() - start)
            start = time.perf_counter()
            n = sum(1 for _ in QuickTally.iter_directory(root))
            best_scan = min(best_scan, time.perf_counter() - start)
            assert n == args.files
            out = subprocess.run([str(floor_bin), "1", str(root), *PATTERNS], capture_output=True, text=True,
                                 check=True).stdout.split()
            assert int(out[0]) == args.files
            best_floor = min(best_floor, float(out[1]))
        print(f"files: {args.files}")
        print(f"iter_directory: {args.files / best_scan:10.0f} files/s  ({best_scan * 1e3:.1f} ms)")
        print(f"C++ floor:      {args.files / best_floor:10.0f} files/s  ({best_floor * 1e3:.1f} ms)")
        print(f"ratio:          {best_scan / best_floor:10.2f} x the floor")
        print(f"walk alone:     {args.files / best_walk:10.0f} files/s  ({best_walk * 1e3:.1f} ms; the same scan"
              " with from_path returning the path unread)")
        print(f"memory:         {scan_peak_growth_kib(root):10d} KiB peak RSS growth during one scan")
        shutil.rmtree(root)


if __name__ == "__main__":
    main()
