"""Benchmark of incremental update planning on seeded synthetic data.

    PYTHONPATH=python .venv/bin/python bench/update_planning.py [--seed N] [--step NAME]

Steps: diff (two 20,000-component graphs), renames (3,000 x 3,000 same-type
pairing, checked against the plain pairing on a sample), repair (tree of
2,000 modules), closure (5,000 candidates). Each step runs in its own process
so its peak memory is its own; host calls into the tree helpers are counted.
"""

import argparse
import difflib
import json
import random
import re
import resource
import subprocess
import sys
import time

from tarnwell.src.be.dependency_analyzer.models.core import Node
from tarnwell.src.be.updater import tree as T
from tarnwell.src.be.updater.options import UpdateOptions

KEYWORDS = ["def", "return", "if", "else", "for", "in", "self", "None", "True", "(", ")", ":", "=", ".", ",", "[", "]", "+"]


def body(rnd, ident, lines):
    out = [f"def {ident}(self, a, b):"]
    local = [f"{ident}_{k}" for k in range(6)]
    for _ in range(lines):
        words = [rnd.choice(local) if rnd.random() < 0.4 else rnd.choice(KEYWORDS) for _ in range(rnd.randint(3, 9))]
        out.append("    " + " ".join(words))
    return "\n".join(out) + "\n"


def line_count(rnd):
    r = rnd.random()
    if r < 0.0005:
        return rnd.randint(5000, 10000)
    return max(2, int(rnd.lognormvariate(3.2, 0.6)))


def make_graphs(seed, n=20000):
    rnd = random.Random(seed)
    ids = [f"pkg{i // 400}/mod{i // 20}.py::f{i}" for i in range(n)]
    old = {}
    for i, cid in enumerate(ids):
        path = cid.split("::")[0]
        old[cid] = Node(name=f"f{i}", relative_path=path, component_type=rnd.choice(["function", "method", "class"]),
                        source_code=body(rnd, f"f{i}", line_count(rnd)), parameters=["a", "b"],
                        depends_on=rnd.sample(ids, 8))
    new = {cid: Node(**vars(node)) for cid, node in old.items()}
    pool = list(ids)
    rnd.shuffle(pool)
    deleted, renamed, rest = pool[:500], pool[500:800], pool[800:]
    for cid in deleted:
        del new[cid]
    for k, cid in enumerate(renamed):
        node = new.pop(cid)
        lines = node.source_code.split("\n")
        lines[1] = lines[1] + " + 1"
        new_id = f"moved/m{k // 10}.py::{node.name}"
        new[new_id] = Node(**{**vars(node), "relative_path": new_id.split("::")[0],
                              "source_code": "\n".join(lines)})
    for k in range(500):
        cid = f"fresh/n{k // 10}.py::g{k}"
        new[cid] = Node(name=f"g{k}", relative_path=cid.split("::")[0], component_type="function",
                        source_code=body(rnd, f"g{k}", line_count(rnd)), depends_on=rnd.sample(ids, 8))
    n_body, n_sig, n_edge = int(0.05 * n), int(0.02 * n), int(0.01 * n)
    for cid in rest[:n_body]:
        lines = new[cid].source_code.split("\n")
        for _ in range(3):
            j = rnd.randrange(1, max(2, len(lines) - 1))
            lines[j] = "    changed = " + lines[j].strip()
        new[cid] = Node(**{**vars(new[cid]), "source_code": "\n".join(lines)})
    for cid in rest[n_body:n_body + n_sig]:
        new[cid] = Node(**{**vars(new[cid]), "parameters": ["a", "b", "c"]})
    for cid in rest[n_body + n_sig:n_body + n_sig + n_edge]:
        new[cid] = Node(**{**vars(new[cid]), "depends_on": rnd.sample(ids, 8)})
    return old, new


def make_tree(graph, rnd, share=0.6):
    # 500 inner modules of 3 leaves each (2,000 modules); each file's tracked
    # components sit in one or two leaves.
    files = sorted({node.relative_path for node in graph.values()})
    file_index = {f: k for k, f in enumerate(files)}
    by_leaf = {}
    for cid in sorted(graph):
        if rnd.random() >= share:
            continue
        k = (file_index[graph[cid].relative_path] + 1000 * (int(cid.rsplit("f", 1)[1]) % 2)) % 1500
        by_leaf.setdefault(k, []).append(cid)
    tree = {}
    for m in range(500):
        children = {f"leaf{k}": {"components": by_leaf[k], "children": {}}
                    for k in range(m * 3, m * 3 + 3) if by_leaf.get(k)}
        if children:
            tree[f"inner{m}"] = {"components": [c for ch in children.values() for c in ch["components"]],
                                 "children": children}
    return tree


class Counted:
    """Counts the calls a module makes into the tree helpers (its `T`)."""

    def __init__(self, module):
        self.module = module
        self.calls = {}
        self.seconds = [0.0]

    def __enter__(self):
        calls, spent = self.calls, self.seconds

        class Proxy:
            def __getattr__(self, name):
                fn = getattr(T, name)

                def wrapper(*a, **kw):
                    calls[name] = calls.get(name, 0) + 1
                    t = time.perf_counter()
                    try:
                        return fn(*a, **kw)
                    finally:
                        spent[0] += time.perf_counter() - t
                return wrapper
        self.module.T = Proxy()
        return self

    def __exit__(self, *exc):
        self.module.T = T


def peak_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def step_diff(seed):
    from tarnwell.src.be.updater.deltascan import diff_graphs
    old, new = make_graphs(seed)
    base = peak_mb()
    t = time.perf_counter()
    d = diff_graphs(old, new, UpdateOptions())
    return {"seconds": time.perf_counter() - t, "peak_mb": peak_mb(), "peak_before_mb": base, "counts": d.counts()}


_TOKEN = re.compile(r"\w+|[^\w\s]")
_WS = re.compile(r"\s+")


def plain_pairs(deleted, added, old, new, tau):
    cands = []
    for o in deleted:
        ob = _WS.sub(" ", old[o].source_code.strip())
        for n in added:
            if new[n].component_type != old[o].component_type:
                continue
            nb = _WS.sub(" ", new[n].source_code.strip())
            if 0.9 * tau > min(len(ob), len(nb)) / max(len(ob), len(nb)):
                continue
            s = difflib.SequenceMatcher(None, _TOKEN.findall(old[o].source_code),
                                        _TOKEN.findall(new[n].source_code), autojunk=False).ratio()
            if s >= tau:
                cands.append((s, o, n))
    cands.sort(reverse=True)
    uo, un, out = set(), set(), []
    for s, o, n in cands:
        if o not in uo and n not in un:
            uo.add(o), un.add(n), out.append((o, n, s))
    return out


def rename_case(seed, size):
    rnd = random.Random(seed)
    old, new = {}, {}
    for k in range(size):
        old[f"a/o{k}.py::f{k}"] = Node(component_type="function", source_code=body(rnd, f"f{k}", rnd.randint(25, 35)))
    olds = list(old)
    for k in range(size):
        if k % 3 == 0:
            src = old[olds[k]].source_code.replace("return", "return  ", 1) + "    pass\n"
        else:
            src = body(rnd, f"g{k}", rnd.randint(25, 35))
        new[f"b/n{k}.py::g{k}"] = Node(component_type="function", source_code=src)
    return old, new


def step_renames(seed):
    from tarnwell.src.be.updater.deltascan import _pair_renames
    out = {}
    old, new = rename_case(seed, 100)
    for tau in (0.8, 0.95):
        assert _pair_renames(set(old), set(new), old, new, tau) == plain_pairs(set(old), set(new), old, new, tau)
    out["sample_100x100_equal_to_plain"] = True
    old, new = rename_case(seed, 3000)
    base = peak_mb()
    for tau in (0.8, 0.95):
        t = time.perf_counter()
        pairs = _pair_renames(set(old), set(new), old, new, tau)
        out[f"tau_{tau}"] = {"seconds": time.perf_counter() - t, "pairs": len(pairs)}
    out["peak_mb"], out["peak_before_mb"] = peak_mb(), base
    return out


def update_inputs(seed):
    from tarnwell.src.be.updater.deltascan import diff_graphs
    old, new = make_graphs(seed)
    rnd = random.Random(seed + 1)
    tree = make_tree(old, rnd)
    # The update adds 2,000 components (1,500 to be tracked) and deletes 1,000.
    for k in range(1500):
        src = rnd.choice(list(old.values()))
        cid = f"{src.relative_path}::extra{k}" if k % 2 else f"newpkg{k % 40}/x{k % 200}.py::extra{k}"
        new[cid] = Node(name=f"extra{k}", relative_path=cid.split("::")[0], component_type="function",
                        source_code=f"def extra{k}():\n    return {k}\n", depends_on=rnd.sample(list(old), 8))
    diff = diff_graphs(old, new, UpdateOptions())
    tracked = {cid for cid in new if hash(cid) % 5} | {cid for cid in diff.added if not cid.startswith("fresh/")}
    return old, new, tree, diff, tracked


def step_repair(seed):
    from tarnwell.src.be.updater import arbormend as am
    old, new, tree, diff, tracked = update_inputs(seed)

    def agent(ids, ctx):
        top = next(iter(ctx["tree"]))
        return [am.RoutingDecision(cid, "agent", (top, f"new{k % 50}") if k % 2 else ("nowhere",), bool(k % 2))
                for k, cid in enumerate(ids)]

    base = peak_mb()
    with Counted(am) as c:
        t = time.perf_counter()
        r = am.repair_tree(tree, diff, new, tracked, UpdateOptions(), agent)
        secs = time.perf_counter() - t
    return {"seconds": secs, "peak_mb": peak_mb(), "peak_before_mb": base, "routed": len(r.routing),
            "orphans": len(r.orphans), "created": len(r.created_leaves), "host_calls": c.calls,
            "seconds_in_host_tree_helpers": c.seconds[0],
            "added": len(diff.added)}


def step_closure(seed):
    from tarnwell.src.be.updater import arbormend as am, ownership as ow
    from tarnwell.src.be.updater.deltascan import DeltaScan
    old, new, tree, diff, tracked = update_inputs(seed)
    rnd = random.Random(seed + 2)
    owned = set(T.owner_map(tree))
    untracked_new = [cid for cid in new if cid not in owned and cid in old]
    untracked_old = [cid for cid in old if cid not in owned and cid not in new]
    cands = DeltaScan(body=set(rnd.sample(untracked_new, 4500)), deleted=set(untracked_old[:500]))
    base = peak_mb()
    top = next(iter(tree))
    with Counted(ow) as c:
        t = time.perf_counter()
        adopted = ow.close_ownership(cands, tree, tree, old, new, UpdateOptions(),
                                     lambda ids, ctx: [am.RoutingDecision(i, "agent", (top,)) for i in ids])
        secs = time.perf_counter() - t
    return {"seconds": secs, "peak_mb": peak_mb(), "peak_before_mb": base, "candidates": 4500 + min(500, len(untracked_old)),
            "adopted": len(adopted), "host_calls": c.calls, "seconds_in_host_tree_helpers": c.seconds[0]}


STEPS = {"diff": step_diff, "renames": step_renames, "repair": step_repair, "closure": step_closure}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--seed", type=int, default=7)
    p.add_argument("--step", choices=list(STEPS))
    a = p.parse_args()
    if a.step:
        print(json.dumps(STEPS[a.step](a.seed)))
        return
    for name in STEPS:
        r = subprocess.run([sys.executable, __file__, "--seed", str(a.seed), "--step", name],
                           capture_output=True, text=True, check=True)
        print(f"{name}: {r.stdout.strip()}")


if __name__ == "__main__":
    main()
