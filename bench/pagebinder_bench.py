"""Benchmark of the wiki cross-linking pass (tarnwell.src.be.pagebinder).

Generates a seeded synthetic wiki (pages of about 15 KB with about 30
headings, a module tree and a component graph), then measures, each pass in
a fresh process: the cold pass and the second (no-change) pass with the time
of each step, and the growth of peak memory (RSS) during the pass beside the
wiki's size. The floors are measured in the same run, in C++
(bench/page_rewrite_floor.cpp, built here with c++): for the cold pass,
reading every page and writing it back the safe way (temporary file and
rename); for the second pass, reading every page plus the host's
relative_link stand-in timed for the calls the pass makes. Each figure is
the best of --repeat runs (the machine may be shared); --scale adds a run
from 500 to 4000 pages. --cpus adds the passes confined (taskset) to 1, 2
and all the CPUs the benchmark may use, each with the pool sized from the
CPUs allowed, beside the one-thread pass (the pool sized for one CPU) and,
on one CPU, the pool sized for all of them as if the confinement were not
seen.

    python bench/pagebinder_bench.py [--pages 2000] [--components 20000] [--seed 1] [--repeat 3] [--scale] [--cpus]

Run from the checkout after scripts/test.sh has built the modules.
"""

import argparse
import json
import os
import random
import resource
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# Running text, and the (distinct) vocabulary that module names are made of.
WORDS = ("the a of to and in is for with that this it reads writes returns when each "
         "value first next all one two more than from by on at as be or not can may").split()
PARTS = ("storage engine parser lexer router session cache index token stream buffer handler "
         "request response schema graph planner scheduler worker queue codec auth billing "
         "metrics tracing config loader writer reader builder resolver registry").split()


class Node:
    def __init__(self, depends_on):
        self.depends_on = depends_on
        self.component_type = "function"
        self.node_type = "function"


def make_model(n_modules, n_components, rng):
    tops = max(1, int(n_modules ** 0.5))
    names = [f"{rng.choice(PARTS)}_{rng.choice(PARTS)}_{i}" for i in range(n_modules)]
    tree, leaves = {}, []
    for t in range(tops):
        tree[names[t]] = {"components": [], "children": {}}
    for i in range(tops, n_modules):
        parent = names[i % tops]
        tree[parent]["children"][names[i]] = {"components": []}
        leaves.append((parent, names[i]))
    components, per_leaf = {}, {}
    for k in range(n_components):
        parent, leaf = leaves[k % len(leaves)]
        short = rng.choice([f"parse{rng.choice(PARTS).title()}{k}", f"load_{rng.choice(PARTS)}_{k}",
                            f"Handler{k}", f"x{k}"])
        cid = f"src/{parent}/{leaf}.py::{short}"
        tree[parent]["children"][leaf]["components"].append(cid)
        tree[parent]["components"].append(cid)
        per_leaf.setdefault(leaf, []).append((cid, short))
        components[cid] = None
    ids = list(components)
    for cid in ids:
        components[cid] = Node(rng.sample(ids, 3))
    return tree, components, names, per_leaf


def make_page(name, module_names, comps, rng, target_bytes=15000):
    out = [f"# {name.replace('_', ' ')}", ""]
    headings = 1
    shorts = [s for _, s in comps]
    while sum(len(l) + 1 for l in out) < target_bytes:
        if headings < 30 and rng.random() < 0.2:
            level = rng.choice([2, 2, 3])
            label = rng.choice(shorts) if shorts and rng.random() < 0.6 else " ".join(rng.choices(PARTS, k=2)).title()
            out += ["", "#" * level + " " + label, ""]
            headings += 1
            continue
        r = rng.random()
        if r < 0.05:
            out += ["```python", f"def {rng.choice(PARTS)}():", "    return [x](y.md)", "```"]
        elif r < 0.1:
            other = rng.choice(module_names)
            out.append(f"See [{other}]({other.title()}.md#{rng.choice(PARTS).title()}) and [gone](missing_{rng.randint(0, 9)}.md).")
        else:
            words = rng.choices(WORDS, k=rng.randint(8, 20))
            for _ in range(rng.randint(0, 3)):
                pick = rng.random()
                mention = (rng.choice(module_names) if pick < 0.5 else
                           f"`{rng.choice(shorts)}`" if shorts and pick < 0.8 else
                           (rng.choice(shorts) if shorts else "x"))
                words.insert(rng.randrange(len(words)), mention)
            out.append(" ".join(words) + ".")
    return "\n".join(out) + "\n"


def generate(root, n_pages, n_components, seed):
    rng = random.Random(seed)
    tree, components, names, per_leaf = make_model(n_pages, n_components, rng)
    tops = set(tree)
    for i, name in enumerate(names):
        sub = "" if name in tops else f"{names[i % len(tops)]}/"
        path = os.path.join(root, sub + name + ".md")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(make_page(name, names, per_leaf.get(name, []), rng))
    with open(os.path.join(root, "overview.md"), "w", encoding="utf-8") as f:
        f.write(make_page("overview", names, [], rng))
    return tree, components


def page_paths(wiki, tree):
    from tarnwell.src.be.doc_layout import list_doc_files
    return [os.path.join(wiki, rel) for rel in list_doc_files(wiki, tree).values()]


def child(mode, wiki, seed, pages, n_components, pairs_file, assume=None):
    sys.path.insert(0, os.path.join(ROOT, "python"))
    tree, components = make_model(pages, n_components, random.Random(seed))[:2]
    from tarnwell.src.be import doc_layout
    if mode == "links":
        # The host's relative_link for the page pairs a pass asked for, in a
        # fresh process (the stand-in's own caches start empty, as in a pass).
        with open(pairs_file) as f:
            pairs = json.load(f)
        relative_link = doc_layout.relative_link
        t0 = time.perf_counter()
        for a, b in pairs:
            relative_link(a, b)
        print(json.dumps({"seconds": time.perf_counter() - t0, "calls": len(pairs)}))
        return
    from tarnwell.src.be import pagebinder as pb
    if assume:
        pb._assume_cpus(assume)
    if mode == "pairs":
        asked = []
        real = doc_layout.relative_link

        def counting(a, b):
            asked.append((a, b))
            return real(a, b)

        doc_layout.relative_link = counting
        report = pb.PageBinder(wiki, tree, components).run()
        assert not report.pages_changed, "the wiki is not at rest"
        with open(pairs_file, "w") as f:
            json.dump(asked, f)
        print(json.dumps({"calls": len(asked)}))
        return
    base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    t0, c0 = time.perf_counter(), time.process_time()
    t_build = time.perf_counter()
    binder = pb.PageBinder(wiki, tree, components)
    build = time.perf_counter() - t_build
    report = binder.run()
    result = {"summary": report.summary(), "links_added": report.links_added + report.related_added,
              "steps": {"construct (read pages)": build, **pb._last_pass_timings()}}
    result["seconds"] = time.perf_counter() - t0
    result["cpu"] = time.process_time() - c0
    result["rss_growth_mb"] = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - base) / 1024
    result["workers"] = pb._worker_threads()
    print(json.dumps(result))


def run_child(mode, wiki, args, pages, components, pairs_file="", cpus=None, assume=0):
    """`cpus`: the CPUs the child is confined to (taskset); `assume`: the CPU
    count its pools are sized for (0: those it may use)."""
    # Every timed run starts with nothing left to write back from the one
    # before (writes of a run before slow the renames of the next).
    os.sync()
    wrap = ["taskset", "-c", ",".join(map(str, cpus))] if cpus else []
    out = subprocess.run(wrap + [sys.executable, __file__, "--child", mode, "--wiki", wiki, "--seed", str(args.seed),
                                 "--pages", str(pages), "--components", str(components), "--pairs", pairs_file,
                                 "--assume", str(assume)],
                         check=True, capture_output=True, text=True)
    return json.loads(out.stdout)


def floor(exe, mode, paths):
    os.sync()
    out = subprocess.run([exe, mode], input="\n".join(paths) + "\n", check=True, capture_output=True, text=True)
    return float(out.stdout.split()[0])


def wiki_size(wiki):
    return sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(wiki) for f in fs)


def measure(tmp, exe, args, pages, components, repeat):
    """Best of `repeat` runs of each measurement, each cold pass on a fresh
    copy of the generated wiki."""
    pristine = os.path.join(tmp, f"pristine-{pages}")
    os.mkdir(pristine)
    t = time.perf_counter()
    generate(pristine, pages, components, args.seed)
    size = wiki_size(pristine)
    print(f"wiki: {pages + 1} pages, {size / 1e6:.1f} MB, {components} components "
          f"(generated in {time.perf_counter() - t:.1f} s)", flush=True)
    sys.path.insert(0, os.path.join(ROOT, "python"))
    tree = make_model(pages, components, random.Random(args.seed))[0]
    best = {}

    def keep(name, value, key):
        if name not in best or key(value) < key(best[name]):
            best[name] = value

    wiki = os.path.join(tmp, "wiki")
    pairs_file = os.path.join(tmp, "pairs.json")
    for _ in range(repeat):
        shutil.rmtree(wiki, ignore_errors=True)
        shutil.copytree(pristine, wiki)
        paths = page_paths(wiki, tree)
        keep("floor safe", floor(exe, "safe", paths), float)
        cold = run_child("pass", wiki, args, pages, components)
        keep("cold", cold, lambda r: r["seconds"])
        keep("cold rss", cold["rss_growth_mb"], float)
        size_after = wiki_size(wiki)
        keep("floor read", floor(exe, "read", paths), float)
        if "calls" not in best:
            best["calls"] = run_child("pairs", wiki, args, pages, components, pairs_file)["calls"]
        keep("links", run_child("links", wiki, args, pages, components, pairs_file)["seconds"], float)
        warm = run_child("pass", wiki, args, pages, components)
        keep("second", warm, lambda r: r["seconds"])
        keep("second rss", warm["rss_growth_mb"], float)
    shutil.rmtree(pristine)
    best["size"], best["size_after"] = size, size_after
    return best


def measure_cpus(tmp, args):
    """Best of --repeat cold and second passes on fresh copies of one wiki,
    for each CPU confinement and pool sizing."""
    allowed = sorted(os.sched_getaffinity(0))
    pristine = os.path.join(tmp, "pristine-cpus")
    os.mkdir(pristine)
    generate(pristine, args.pages, args.components, args.seed)
    configs = [("1 CPU", allowed[:1], 0), ("1 CPU, one-thread pass", allowed[:1], 1),
               (f"1 CPU, pool sized for {len(allowed)} CPUs", allowed[:1], len(allowed))]
    if len(allowed) >= 2:
        configs.append(("2 CPUs", allowed[:2], 0))
    configs += [(f"all {len(allowed)} CPUs", allowed, 0), (f"all {len(allowed)} CPUs, one-thread pass", allowed, 1)]
    wiki = os.path.join(tmp, "wiki-cpus")
    rows = []
    for name, cpus, assume in configs:
        best = {}
        for _ in range(args.repeat):
            shutil.rmtree(wiki, ignore_errors=True)
            shutil.copytree(pristine, wiki)
            for kind in ("cold", "second"):
                r = run_child("pass", wiki, args, args.pages, args.components, cpus=cpus, assume=assume)
                if kind not in best or r["seconds"] < best[kind]["seconds"]:
                    best[kind] = r
        rows.append((name, best))
        print(f"  measured: {name}", flush=True)
    shutil.rmtree(pristine)
    shutil.rmtree(wiki, ignore_errors=True)
    print(f"\npass by CPUs allowed (taskset; best of {args.repeat}; wall s, CPU s in brackets; workers: the pass's "
          f"pool beside its own thread)")
    print(f"{'':44s} {'workers':>7} {'cold s':>16} {'second s':>16}")
    for name, best in rows:
        cold, warm = best["cold"], best["second"]
        print(f"{name:44s} {cold['workers']:>7} {cold['seconds']:8.3f} ({cold['cpu']:6.3f}) "
              f"{warm['seconds']:8.3f} ({warm['cpu']:6.3f})")


def report(b, repeat):
    cold_floor = b["floor safe"]
    warm_floor = b["floor read"] + b["links"]
    print(f"floors (C++, best of {repeat}): read + safe write of every page {cold_floor:.3f} s; "
          f"read every page {b['floor read']:.3f} s + host relative_link for the {b['calls']} calls "
          f"the pass makes {b['links']:.3f} s = {warm_floor:.3f} s")
    for name, r, fl, size, rss in [("cold pass", b["cold"], cold_floor, b["size"], b["cold rss"]),
                                   ("second pass", b["second"], warm_floor, b["size_after"], b["second rss"])]:
        print(f"{name}: {r['seconds']:.3f} s = {r['seconds'] / fl:.1f} x its floor (goal <= 5; CPU {r['cpu']:.3f} s); "
              f"RSS growth {rss:.0f} MB = {rss * 1048576 / size:.1f} x the wiki's {size / 1e6:.1f} MB (goal <= 5)")
        print(f"    {r['summary']}")
        for step, s in r["steps"].items():
            print(f"    {step:24s} {s:8.3f} s")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--pages", type=int, default=2000)
    ap.add_argument("--components", type=int, default=20000)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--repeat", type=int, default=3, help="best of this many runs of each measurement")
    ap.add_argument("--scale", action="store_true",
                    help="also run 500 to 4000 pages (10 components a page) and report the cost per page and link")
    ap.add_argument("--cpus", action="store_true",
                    help="also run the pass confined to 1, 2 and all CPUs, beside the one-thread pass")
    ap.add_argument("--child")
    ap.add_argument("--wiki")
    ap.add_argument("--pairs", default="")
    ap.add_argument("--assume", type=int, default=0)
    args = ap.parse_args()
    if args.child:
        return child(args.child, args.wiki, args.seed, args.pages, args.components, args.pairs, args.assume)
    tmp = tempfile.mkdtemp(prefix="pagebinder-bench-")
    try:
        exe = os.path.join(tmp, "page_rewrite_floor")
        subprocess.run(["c++", "-O2", "-std=c++17", "-o", exe, os.path.join(ROOT, "bench", "page_rewrite_floor.cpp")],
                       check=True)
        report(measure(tmp, exe, args, args.pages, args.components, args.repeat), args.repeat)
        if args.cpus:
            measure_cpus(tmp, args)
        if not args.scale:
            return
        rows = []
        for pages in (500, 1000, 2000, 4000):
            b = measure(tmp, exe, args, pages, pages * 10, args.repeat)
            rows.append((pages, b))
        print(f"\nscaling (best of {args.repeat}; /floor is the ratio to the pass's floor, us/link is per link the cold "
              f"pass adds; goal: us/page and us/link flat)")
        print(f"{'pages':>6} {'cold s':>8} {'/floor':>7} {'us/page':>8} {'us/link':>8} {'second s':>9} {'/floor':>7}"
              f" {'us/page':>8} {'RSS/wiki':>9}")
        for pages, b in rows:
            cold, warm = b["cold"], b["second"]
            print(f"{pages:>6} {cold['seconds']:8.3f} {cold['seconds'] / b['floor safe']:7.1f} "
                  f"{cold['seconds'] / pages * 1e6:8.0f} {cold['seconds'] / max(1, cold['links_added']) * 1e6:8.2f} "
                  f"{warm['seconds']:9.3f} {warm['seconds'] / (b['floor read'] + b['links']):7.1f} "
                  f"{warm['seconds'] / pages * 1e6:8.0f} {b['cold rss'] * 1048576 / b['size']:9.1f}")
    finally:
        shutil.rmtree(tmp)


if __name__ == "__main__":
    main()
