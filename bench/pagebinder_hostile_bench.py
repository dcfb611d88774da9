"""Benchmark of the cross-linking pass (tarnwell.src.be.pagebinder) on hostile pages.

Lines: one page holding a single long line of a repeated shape (link
openers "[a](" and "[a](<", and the other openers the pass's scanners know:
code spans, comments, autolinks, tags, references), at 100 KB and 200 KB,
beside the same openers on lines of their own; each figure is the time of a
whole pass (construction and run), best of --repeat. Time linear in the
line's length shows as the 200 KB figure being about twice the 100 KB one.

Memory: with --page-mb N, one page of N MB of ordinary wiki text (headings,
prose naming the other pages, links, code) among a few small pages, passed
in a fresh process; prints the growth of peak memory (RSS) during the pass
beside the page's size.

    python bench/pagebinder_hostile_bench.py [--repeat 3] [--sizes 100,200] [--page-mb 60]

Run from the checkout after scripts/test.sh has built the modules.
"""

import argparse
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Name -> (lead, repeated unit[, end]) of a line. A line that starts with "<" is
# HTML, never linked: the lines lead with text.
SHAPES = {
    "[a](": ("x ", "[a]("),
    "[a](<": ("x ", "[a](<"),
    "![a](": ("x ", "![a]("),
    "[a](x ": ("x ", "[a](x "),
    "[[a](": ("x ", "[[a]("),
    "`` `": ("x ", "`` `"),
    "<!--": ("x ", "<!--"),
    "<http:": ("x ", "<http:"),
    "<a": ("x ", "<a"),
    "[a][": ("x ", "[a]["),
    "http://": ("x ", "http://x "),
    "names": ("x ", "alpha beta gamma "),
    "[x](names": ("x [x](", "alpha,beta,gamma,"),
    "# a   b": ("# a", " ", "b"),
}


def small_wiki(root):
    os.makedirs(root, exist_ok=True)
    for name in ("alpha", "beta", "gamma"):
        with open(os.path.join(root, name + ".md"), "w") as f:
            f.write(f"# {name}\nsee alpha and beta and gamma\n")
    return {"alpha": {}, "beta": {}, "gamma": {}}


def time_line(pb, tmp, text, repeat):
    best = None
    for _ in range(repeat):
        root = os.path.join(tmp, "wiki")
        shutil.rmtree(root, ignore_errors=True)
        tree = small_wiki(root)
        with open(os.path.join(root, "page.md"), "w") as f:
            f.write("# page\nsee alpha\n" + text + "\n")
        t0 = time.perf_counter()
        pb.crosslink_docs(root, tree)
        took = time.perf_counter() - t0
        best = took if best is None else min(best, took)
    return best


def big_page(mb):
    para = ("## Section {n}\n\nThe alpha module reads beta, and gamma writes it back; "
            "see [alpha](alpha.md) and `beta` for the rest. Each value is checked "
            "first, then stored.\n\n```python\ndef f():\n    return [x](y.md)\n```\n\n")
    out, size, n = [], 0, 0
    while size < mb * 1_000_000:
        piece = para.format(n=n)
        out.append(piece)
        size += len(piece)
        n += 1
    return "# big\n\n" + "".join(out)


def child_memory(wiki):
    sys.path.insert(0, os.path.join(ROOT, "python"))
    from tarnwell.src.be import pagebinder as pb
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    t0 = time.perf_counter()
    pb.crosslink_docs(wiki, {"alpha": {}, "beta": {}, "gamma": {}, "big": {}})
    took = time.perf_counter() - t0
    after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(f"{(after - before) / 1024:.0f} {took:.2f}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--sizes", default="100,200", help="line lengths in KB")
    ap.add_argument("--shapes", default=",".join(SHAPES), help="which repeated shapes")
    ap.add_argument("--page-mb", type=float, default=0)
    ap.add_argument("--child-memory")
    args = ap.parse_args()
    if args.child_memory:
        child_memory(args.child_memory)
        return
    sys.path.insert(0, os.path.join(ROOT, "python"))
    from tarnwell.src.be import pagebinder as pb
    sizes = [int(s) for s in args.sizes.split(",") if s]
    with tempfile.TemporaryDirectory() as tmp:
        print(f"{'shape':12} " + " ".join(f"{s:>5} KB line" for s in sizes) +
              " " + " ".join(f"{s:>3} KB of lines" for s in sizes))
        for name in args.shapes.split(","):
            lead, unit, end = (SHAPES[name] + ("",))[:3]
            row = []
            for kb in sizes:
                n = kb * 1000 // len(unit)
                row.append(time_line(pb, tmp, lead + unit * n + end, args.repeat))
            for kb in sizes:
                n = kb * 1000 // len(unit)
                row.append(time_line(pb, tmp, (lead + unit + end + "\n") * n, args.repeat))
            print(f"{name:12} " + " ".join(f"{t:11.3f} s" for t in row))
        if args.page_mb:
            wiki = os.path.join(tmp, "big")
            small_wiki(wiki)
            text = big_page(args.page_mb)
            with open(os.path.join(wiki, "big.md"), "w") as f:
                f.write(text)
            del text
            size = os.path.getsize(os.path.join(wiki, "big.md"))
            out = subprocess.run([sys.executable, __file__, "--child-memory", wiki],
                                 capture_output=True, text=True, check=True).stdout.split()
            print(f"page of {size / 2**20:.1f} MiB: peak memory grew {float(out[0]):.0f} MiB "
                  f"({float(out[0]) * 2**20 / size:.1f}x the page), pass {out[1]} s")


if __name__ == "__main__":
    main()
