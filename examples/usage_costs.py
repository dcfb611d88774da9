"""Prints the cost table of the sample trajectories in examples/trajectories/.

Each file is read by QuickTally from its first and last 4 KB where it can.
"""
import pathlib
import sys

from orv.quicktally import QuickTally

ROOT = pathlib.Path(__file__).resolve().parent / "trajectories"


def main(root: pathlib.Path = ROOT) -> None:
    header = f"{'trajectory':38} {'agent':12} {'model':28} {'tokens':>8} {'cached':>8} {'cost $':>9}"
    print(header)
    print("-" * len(header))
    for rec in QuickTally.iter_directory(root):
        name = str(rec.path.relative_to(root))
        limited = "  (usage limit)" if rec.usage_limited else ""
        print(f"{name:38} {rec.agent:12} {rec.model:28} {rec.total_tokens:8d} {rec.cache_read_tokens:8d}"
              f" {rec.cost_usd:9.4f}{limited}")
    print("-" * len(header))
    print(f"{'total':38} {'':12} {'':28} {'':8} {'':8} {QuickTally.directory_total_cost(root):9.4f}")


if __name__ == "__main__":
    main(pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT)
