"""One update end to end: diff two versions of a small repository, repair its
module tree with a scripted routing agent, then close ownership."""

from tarnwell.src.be.dependency_analyzer.models.core import Node
from tarnwell.src.be.updater import arbormend as am
from tarnwell.src.be.updater import ownership as ow
from tarnwell.src.be.updater.deltascan import diff_graphs
from tarnwell.src.be.updater.options import UpdateOptions


def n(path, name, body, deps=(), params=None, ctype="function"):
    return Node(name=name, relative_path=path, component_type=ctype, source_code=body,
                depends_on=list(deps), parameters=params)


PARSE = "def parse(text):\n    tokens = text.split()\n    return [t.strip() for t in tokens]\n"
RENDER = "def render(doc):\n    out = []\n    for block in doc:\n        out.append(str(block))\n    return '\\n'.join(out)\n"
CACHE = "class Cache:\n    def __init__(self):\n        self.items = {}\n"

V1 = {
    "app/parse.py::parse": n("app/parse.py", "parse", PARSE),
    "app/render.py::render": n("app/render.py", "render", RENDER, deps=["app/parse.py::parse"]),
    "app/util.py::slug": n("app/util.py", "slug", "def slug(s):\n    return s.lower()\n"),
    "app/util.py::old": n("app/util.py", "old", "def old():\n    return 0\n"),
    "lib/cache.py::Cache": n("lib/cache.py", "Cache", CACHE, ctype="class"),
    "scripts/dev.py::main": n("scripts/dev.py", "main", "def main():\n    run()\n"),
}
V2 = {
    "app/parse.py::parse": n("app/parse.py", "parse", PARSE.replace("split()", "split(None)")),
    "app/render.py::render": n("app/render.py", "render", RENDER, deps=["app/parse.py::parse"],
                               params=["doc"]),
    "app/text.py::slug": n("app/text.py", "slug", "def slug(s):\n    return s.lower()\n"),
    "app/parse.py::lex": n("app/parse.py", "lex", "def lex(text):\n    return iter(text)\n"),
    "app/extra/fmt.py::fmt": n("app/extra/fmt.py", "fmt", "def fmt(x):\n    return repr(x)\n"),
    "lib/cache.py::Cache": n("lib/cache.py", "Cache", CACHE, deps=["app/util.py::slug"], ctype="class"),
    "tools/gen.py::gen": n("tools/gen.py", "gen", "def gen():\n    yield 1\n"),
    "scripts/dev.py::main": n("scripts/dev.py", "main", "def main():\n    run(fast=True)\n"),
}
TREE = {
    "app": {"components": ["app/parse.py::parse", "app/render.py::render", "app/util.py::slug", "app/util.py::old"],
            "children": {
                "parsing": {"components": ["app/parse.py::parse"], "children": {}},
                "output": {"components": ["app/render.py::render", "app/util.py::slug", "app/util.py::old"],
                           "children": {}},
            }},
    "storage": {"components": ["lib/cache.py::Cache"], "children": {}},
}


def test_update_end_to_end():
    diff = diff_graphs(V1, V2, UpdateOptions(tau_ren=0.8))
    assert diff.counts() == {"added": 3, "deleted": 1, "interface": 1, "body": 2, "edge": 1, "renamed": 1}
    assert diff.added == {"app/extra/fmt.py::fmt", "app/parse.py::lex", "tools/gen.py::gen"}
    assert diff.deleted == {"app/util.py::old"}
    assert diff.renamed == {"app/util.py::slug": "app/text.py::slug"}
    assert diff.interface == {"app/render.py::render"}
    assert diff.body == {"app/parse.py::parse", "scripts/dev.py::main"}
    assert diff.edge == {"lib/cache.py::Cache"}
    assert diff.record_for("lib/cache.py::Cache").edges_added == ["app/util.py::slug"]
    assert diff.record_for("app/text.py::slug").similarity == 1.0

    def agent(ids, ctx):
        return [am.RoutingDecision("app/extra/fmt.py::fmt", "agent", ("app", "Formatting!"), True, "formatting")]

    tracked = {cid for cid in V2 if not cid.startswith("scripts/")} - {"tools/gen.py::gen"}
    repair = am.repair_tree(TREE, diff, V2, tracked, UpdateOptions(tau_grow=0.5), agent)
    assert repair.to_dict() == {
        "renamed": {"app/util.py::slug": "app/text.py::slug"},
        "removed": [{"component_id": "app/util.py::old", "leaf_path": ["app", "output"]}],
        "routing": [
            {"component_id": "app/parse.py::lex", "rule": "1:same_file", "leaf_path": ["app", "parsing"],
             "new_leaf": False, "detail": "1 tracked components in file"},
            {"component_id": "tools/gen.py::gen", "rule": "untracked", "leaf_path": None, "new_leaf": False,
             "detail": "not a selected leaf node"},
            {"component_id": "app/extra/fmt.py::fmt", "rule": "4:routing_agent", "leaf_path": ["app", "formatting"],
             "new_leaf": True, "detail": "formatting"},
        ],
        "orphans": [],
        "deleted_nodes": [],
        "created_leaves": [["app", "formatting"]],
        "growth": {"app/parsing": 0.5, "app/output": 0.5, "app/formatting": 1.0},
        "growth_flagged": [["app", "parsing"], ["app", "output"]],
    }
    assert repair.tree["app"]["children"]["formatting"]["path_hint"] == "app/extra"

    adopted = ow.close_ownership(diff, TREE, repair.tree, V1, V2, UpdateOptions(), None, repair)
    assert {cid: a.to_dict() for cid, a in adopted.items()} == {}
    # Without the repair record, the untracked tool and the script are candidates; the script's
    # directory has no tracked component and neither has a neighbour, so both stay context.
    adopted = ow.close_ownership(diff, TREE, repair.tree, V1, V2, UpdateOptions(), lambda ids, ctx: [
        am.RoutingDecision("scripts/dev.py::main", "agent", ("storage",), False, "dev helper")])
    assert {cid: a.to_dict() for cid, a in adopted.items()} == {
        "scripts/dev.py::main": {"component_id": "scripts/dev.py::main", "rule": "4:routing_agent",
                                 "leaf_path": ["storage"], "detail": "dev helper", "deleted": False}}
