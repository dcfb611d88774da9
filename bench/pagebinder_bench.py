"""Benchmark of the wiki cross-linking pass (tarnwell.src.be.pagebinder).

Generates a seeded synthetic wiki (pages of about 15 KB with about 30
headings, a module tree and a component graph), then measures in fresh
processes: the floor (reading and writing the same pages), the cold pass,
the second (no-change) pass with the time of each step, and peak memory.

    python bench/pagebinder_bench.py [--pages 2000] [--components 20000] [--seed 1]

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


def child(mode, wiki, seed, pages, n_components):
    sys.path.insert(0, os.path.join(ROOT, "python"))
    rng_tree, components = make_model(pages, n_components, random.Random(seed))[:2]
    from tarnwell.src.be import pagebinder as pb
    from tarnwell.src.be.doc_layout import list_doc_files
    base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    t0, c0 = time.perf_counter(), time.process_time()
    if mode == "floor":
        for rel in list_doc_files(wiki, rng_tree).values():
            path = os.path.join(wiki, rel)
            with open(path, encoding="utf-8") as f:
                text = f.read()
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
        result = {}
    else:
        t_build = time.perf_counter()
        binder = pb.PageBinder(wiki, rng_tree, components)
        build = time.perf_counter() - t_build
        report = binder.run()
        result = {"summary": report.summary(), "steps": {"construct (read pages)": build, **pb._last_pass_timings()}}
    result["seconds"] = time.perf_counter() - t0
    result["cpu"] = time.process_time() - c0
    result["peak_mb"] = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - base) / 1024
    print(json.dumps(result))


def run_child(mode, wiki, args):
    out = subprocess.run([sys.executable, __file__, "--child", mode, "--wiki", wiki, "--seed", str(args.seed),
                          "--pages", str(args.pages), "--components", str(args.components)],
                         check=True, capture_output=True, text=True)
    return json.loads(out.stdout)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--pages", type=int, default=2000)
    ap.add_argument("--components", type=int, default=20000)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--child")
    ap.add_argument("--wiki")
    args = ap.parse_args()
    if args.child:
        return child(args.child, args.wiki, args.seed, args.pages, args.components)
    tmp = tempfile.mkdtemp(prefix="pagebinder-bench-")
    try:
        wiki = os.path.join(tmp, "wiki")
        os.mkdir(wiki)
        t = time.perf_counter()
        generate(wiki, args.pages, args.components, args.seed)
        size = sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(wiki) for f in fs)
        print(f"wiki: {args.pages + 1} pages, {size / 1e6:.1f} MB, {args.components} components "
              f"(generated in {time.perf_counter() - t:.1f} s)")
        floor = run_child("floor", wiki, args)
        cold = run_child("pass", wiki, args)
        size_after = sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(wiki) for f in fs)
        warm = run_child("pass", wiki, args)
        # Wall time on a shared disk varies a lot with other writers; CPU time
        # is given beside it.
        print(f"floor (read + write every page): {floor['seconds']:.3f} s, CPU {floor['cpu']:.3f} s")
        for name, r, size in [("cold pass", cold, size), ("second pass", warm, size_after)]:
            print(f"{name}: {r['seconds']:.3f} s = {r['seconds'] / floor['seconds']:.1f} x floor "
                  f"(CPU {r['cpu']:.3f} s = {r['cpu'] / floor['cpu']:.1f} x); "
                  f"peak memory +{r["peak_mb"]:.0f} MB = {r["peak_mb"] * 1048576 / size:.1f} x the wiki's "
                  f"{size / 1e6:.1f} MB; {r['summary']}")
            for step, s in r["steps"].items():
                print(f"    {step:24s} {s:8.3f} s")
    finally:
        shutil.rmtree(tmp)


if __name__ == "__main__":
    main()
