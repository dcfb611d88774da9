"""Routing records, placement rules 1-3 and the tree repair."""

import copy
import logging

import pytest
from hypothesis import given, settings, strategies as st

from tarnwell.src.be import module_naming
from tarnwell.src.be.dependency_analyzer.models.core import Node
from tarnwell.src.be.updater import arbormend as am
from tarnwell.src.be.updater import tree as T
from tarnwell.src.be.updater.deltascan import DeltaScan
from tarnwell.src.be.updater.options import UpdateOptions

RD = am.RoutingDecision


def leaf(*ids):
    return {"components": list(ids), "children": {}}


def inner(children):
    ids = []
    for child in children.values():
        ids.extend(c for c in child["components"] if c not in ids)
    return {"components": ids, "children": children}


# ---- records ---------------------------------------------------------------

@pytest.mark.parametrize("path,expected", [(None, None), ((), None), (("core", "io"), ["core", "io"])])
def test_decision_to_dict(path, expected):
    assert RD("c", "r", path).to_dict() == {
        "component_id": "c", "rule": "r", "leaf_path": expected, "new_leaf": False, "detail": ""}


def test_repair_result_defaults_and_to_dict_order():
    a, b = am.RepairResult(tree={}), am.RepairResult(tree={})
    a.routing.append(1)
    a.growth[("x",)] = 1.0
    assert b.routing == [] and b.growth == {}
    assert list(b.to_dict()) == ["renamed", "removed", "routing", "orphans", "deleted_nodes",
                                 "created_leaves", "growth", "growth_flagged"]
    r = am.RepairResult(tree={}, renamed={"b::x": "b::y", "a::x": "a::z"}, orphans=["z", "a"],
                        removed=[("z::1", ("m",)), ("a::1", ("n", "o"))],
                        routing=[RD("c", am.RULE_AGENT, ("m",))], growth={("core", "io"): 2 / 3, ("a",): 0.5})
    d = r.to_dict()
    assert list(d["renamed"]) == ["a::x", "b::x"] and d["orphans"] == ["a", "z"]
    assert d["removed"] == [{"component_id": "z::1", "leaf_path": ["m"]}, {"component_id": "a::1", "leaf_path": ["n", "o"]}]
    assert d["growth"] == {"core/io": 0.6667, "a": 0.5} and r.growth[("core", "io")] == 2 / 3
    assert d["routing"][0]["rule"] == "4:routing_agent"


@given(st.floats(min_value=0, max_value=1) | st.integers(0, 10**6).map(lambda i: i / 10**6)
       | st.sampled_from([0.00005, 0.12345, 0.876543, 2 / 3, 0.99995, 0.33335, 1e-300]))
def test_growth_rounding_matches_round(x):
    assert am.RepairResult(tree={}, growth={("a",): x}).to_dict()["growth"]["a"] == round(x, 4)


@pytest.mark.parametrize("rel,expected", [
    ("src/pkg/mod.c", "src/pkg"), ("mod.c", ""), ("src\\pkg\\mod.c", "src/pkg"), ("/x.c", "/"),
    ("a//b.c", "a"), ("//x.c", "//"), ("src/pkg/", "src/pkg"),
])
def test_dirname(rel, expected):
    assert am._dirname(rel) == expected


# ---- placement rules -------------------------------------------------------

def graph_of(**paths):
    return {cid: Node(relative_path=p) for cid, p in paths.items()}


def test_rule1_majority_and_first_vote_tie():
    g = {"pkg/a.c::x": Node(relative_path="pkg/a.c"), "pkg/a.c::y": Node(relative_path="pkg/a.c"),
         "pkg/a.c::z": Node(relative_path="pkg/a.c"), "pkg/a.c::new": Node(relative_path="pkg/a.c")}
    owner = {"pkg/a.c::z": ("util",), "pkg/a.c::x": ("core",), "pkg/a.c::y": ("core",)}
    d = am.route_by_rules("pkg/a.c::new", g["pkg/a.c::new"], owner, g, UpdateOptions())
    assert (d.rule, d.leaf_path, d.detail, d.new_leaf) == ("1:same_file", ("core",), "2 tracked components in file", False)
    owner = {"pkg/a.c::z": ("util",), "pkg/a.c::x": ("core",)}
    assert am.route_by_rules("pkg/a.c::new", g["pkg/a.c::new"], owner, g, UpdateOptions()).leaf_path == ("util",)
    # Its own entry counts too, and a tracked id the graph lacks does not.
    d = am.route_by_rules("pkg/a.c::new", g["pkg/a.c::new"], {"gone::q": ("x",), "pkg/a.c::new": ("own",)}, g, UpdateOptions())
    assert (d.leaf_path, d.detail) == (("own",), "1 tracked components in file")


@pytest.mark.parametrize("tracked,path,expected", [
    ({"pkg\\a.c": ("core",)}, "pkg/a.c", ("2:same_dir", ("core",), "dir 'pkg'")),   # backslashes: no rule 1
    ({"src/b.c": ("core",), "src/c.c": ("core",)}, "src/a.c", ("2:same_dir", ("core",), "dir 'src'")),
    ({"src/b.c": ("core",), "src/c.c": ("util",)}, "src/a.c", None),
    ({"src/sub/b.c": ("core",)}, "src/a.c", None),
    ({"b.c": ("top",)}, "a.c", ("2:same_dir", ("top",), "dir ''")),
    ({"it's/b.c": ("q",)}, "it's/a.c", ("2:same_dir", ("q",), "dir \"it's\"")),
])
def test_rule2_single_leaf_of_directory(tracked, path, expected):
    g = {f"{p}::f": Node(relative_path=p) for p in tracked}
    g["new::f"] = Node(relative_path=path)
    owner = {f"{p}::f": leaf_path for p, leaf_path in tracked.items()}
    d = am.route_by_rules("new::f", g["new::f"], owner, g, UpdateOptions())
    assert (d and (d.rule, d.leaf_path, d.detail)) == (expected or None)


@pytest.mark.parametrize("tau,expected", [(0.6, ("core",)), (0.7, None)])
def test_rule3_share_threshold(tau, expected):
    g = {"n::f": Node(relative_path="n/f.c", depends_on=["a::1", "b::1", "untracked::1"]),
         "a::1": Node(relative_path="a/1.c"), "b::1": Node(relative_path="b/1.c"),
         "c::1": Node(relative_path="c/1.c", depends_on=["n::f"]), "untracked::1": Node(relative_path="u/1.c")}
    owner = {"a::1": ("core",), "b::1": ("core",), "c::1": ("util",)}
    d = am.route_by_rules("n::f", g["n::f"], owner, g, UpdateOptions(tau_nb=tau))
    if expected is None:
        assert d is None
    else:
        assert (d.rule, d.leaf_path, d.detail) == ("3:neighbor_majority", expected, "2/3 neighbours (0.67)")


def test_rule3_equality_places_and_ties_follow_ascending_ids():
    for deps in (["b::1", "a::1"], ["a::1", "b::1"]):
        g = {"n::f": Node(relative_path="n/f.c", depends_on=deps),
             "a::1": Node(relative_path="a/1.c"), "b::1": Node(relative_path="b/1.c")}
        d = am.route_by_rules("n::f", g["n::f"], {"b::1": ("bee",), "a::1": ("ay",)}, g, UpdateOptions(tau_nb=0.5))
        assert (d.leaf_path, d.detail) == (("ay",), "1/2 neighbours (0.50)")


def test_rule3_uses_class_resolved_owner_and_none_when_no_neighbour():
    g = {"n::f": Node(relative_path="n/f.c", depends_on=["m.py::A.run"])}
    d = am.route_by_rules("n::f", g["n::f"], {"m.py::A": ("core",)}, g, UpdateOptions())
    assert d.leaf_path == ("core",) and d.detail == "1/1 neighbours (1.00)"
    assert am.route_by_rules("n::f", g["n::f"], {}, g, UpdateOptions()) is None


def test_route_by_rules_argument_errors():
    with pytest.raises(TypeError, match="cid"):
        am.route_by_rules(1, Node(), {}, {}, UpdateOptions())
    with pytest.raises(TypeError, match="owner"):
        am.route_by_rules("c", Node(), [], {}, UpdateOptions())
    with pytest.raises(TypeError, match="new_graph"):
        am.route_by_rules("c", Node(), {}, [], UpdateOptions())


# ---- tree repair -------------------------------------------------------------

def base_setup():
    tree = {
        "core": inner({"io": leaf("src/io.c::read", "src/io.c::write"), "net": leaf("src/net.c::send")}),
        "util": leaf("lib/str.c::cat", "lib/old.c::gone"),
    }
    graph = {
        "src/io.c::read": Node(relative_path="src/io.c"), "src/io.c::write": Node(relative_path="src/io.c"),
        "src/net.c::send": Node(relative_path="src/net.c"), "lib/str.c::cat": Node(relative_path="lib/str.c"),
        "src/io.c::seek": Node(relative_path="src/io.c"), "lib/str.c::cpy": Node(relative_path="lib/str.c"),
        "tools/x.py::orphan": Node(relative_path="tools/x.py"), "top.py::main": Node(relative_path="top.py"),
        "ext/y.c::skip": Node(relative_path="ext/y.c"),
    }
    return tree, graph


def test_repair_tree_end_to_end(caplog):
    tree, graph = base_setup()
    tree["util"]["components"].append("lib/str.c::dup")
    original = copy.deepcopy(tree)
    diff = DeltaScan(added={"src/io.c::seek", "lib/str.c::cpy", "tools/x.py::orphan", "ext/y.c::skip",
                            "top.py::main", "ghost::g"},
                     deleted={"lib/old.c::gone", "never::owned"}, renamed={"lib/str.c::dup": "lib/str.c::dup2"})
    graph["lib/str.c::dup2"] = Node(relative_path="lib/str.c")
    tracked = set(graph) - {"ext/y.c::skip"} | {"ghost::g"}
    calls = []

    def agent(ids, ctx):
        calls.append((ids, list(ctx)))
        assert ctx["owner"]["src/io.c::seek"] == ("core", "io")      # rule placements are visible
        return iter([RD("tools/x.py::orphan", "mine", ("tools",), True, "new area"),
                     RD("top.py::main", "mine", ("core",), False, "inner module")])

    with caplog.at_level(logging.INFO, logger="tarnwell.src.be.updater.arbormend"):
        r = am.repair_tree(tree, diff, graph, tracked, UpdateOptions(tau_grow=0.5), agent)
    assert tree == original
    assert calls == [(["tools/x.py::orphan", "top.py::main"], ["tree", "owner", "graph"])]
    assert r.renamed == {"lib/str.c::dup": "lib/str.c::dup2"}
    assert r.removed == [("lib/old.c::gone", ("util",))]
    routing = [(d.component_id, d.rule, d.leaf_path, d.detail) for d in r.routing]
    assert routing == [
        ("lib/str.c::cpy", "1:same_file", ("util",), "2 tracked components in file"),
        ("src/io.c::seek", "1:same_file", ("core", "io"), "2 tracked components in file"),
        ("ext/y.c::skip", "untracked", None, "not a selected leaf node"),
        ("tools/x.py::orphan", "4:routing_agent", ("tools",), "new area"),
        ("top.py::main", "4:routing_agent", ("core",), "inner module"),
    ]
    assert r.orphans == [] and r.created_leaves == [("tools",)]
    assert r.tree["tools"]["path_hint"] == "tools"
    assert r.entered[("util",)] == ["lib/str.c::cpy", "lib/str.c::dup2"]
    assert r.left[("util",)] == ["lib/old.c::gone", "lib/str.c::dup"]
    assert r.growth[("util",)] == 2 / 3 and r.growth[("tools",)] == 1.0
    assert ("core",) not in r.growth and ("core",) in r.entered     # inner nodes: movement only
    assert r.growth_flagged == [("util",)]                          # 2/3 >= 0.5; the new leaf never
    assert caplog.messages == ["Tree repair: 1 renamed, 1 removed, 4 routed, 0 orphans, 0 nodes deleted, "
                               "1 leaves created, 1 growth-flagged"]


def test_repair_tree_prunes_emptied_nodes_and_reports_them():
    tree = {"a": leaf("x::1"), "b": inner({"c": leaf("y::1")})}
    r = am.repair_tree(tree, DeltaScan(deleted={"y::1"}), {}, set(), UpdateOptions())
    assert r.removed == [("y::1", ("b", "c"))]
    assert sorted(r.deleted_nodes) == [("b",), ("b", "c")]
    assert r.left == {("b", "c"): ["y::1"], ("b",): ["y::1"]}


# Answers as decision fields; records are made inside the test, not at import.
@pytest.mark.parametrize("agent_answer,why", [
    (None, "no routing agent"),
    ([], "agent left untracked"),
    ([("nowhere",), False], "unknown leaf ('nowhere',)"),
    ([("docs", "new"), True], "unknown parent ('docs',)"),
])
def test_unplaced_orphans_get_one_decision_each(agent_answer, why):
    tree, graph = base_setup()
    answers = [RD("tools/x.py::orphan", "x", *agent_answer)] if agent_answer else []
    agent = None if agent_answer is None else (lambda ids, ctx: answers)
    r = am.repair_tree(tree, DeltaScan(added={"tools/x.py::orphan"}), graph, set(graph), UpdateOptions(), agent)
    assert [(d.rule, d.leaf_path, d.detail) for d in r.routing] == [("4:routing_agent", None, why)]
    assert r.orphans == ["tools/x.py::orphan"]


def test_agent_not_called_when_switched_off_and_last_answer_wins():
    tree, graph = base_setup()
    diff = DeltaScan(added={"tools/x.py::orphan"})
    called = []
    r = am.repair_tree(tree, diff, graph, set(graph), UpdateOptions(use_routing_agent=False),
                       lambda ids, ctx: called.append(ids))
    assert called == [] and r.routing[0].detail == "no routing agent"
    first, last = RD("tools/x.py::orphan", "a", ("util",)), RD("tools/x.py::orphan", "b", ("core", "net"))
    other = RD("lib/str.c::cat", "c", ("util",))
    r = am.repair_tree(tree, diff, graph, set(graph), UpdateOptions(), lambda ids, ctx: [first, other, last])
    assert r.routing == [last] and last.rule == "4:routing_agent" and first.rule == "a" and other.rule == "c"
    kept = RD("tools/x.py::orphan", "agent-rule", None, False, "no idea")
    r = am.repair_tree(tree, diff, graph, set(graph), UpdateOptions(), lambda ids, ctx: [kept])
    assert r.routing[0] is kept and kept.rule == "agent-rule" and r.orphans == ["tools/x.py::orphan"]


@pytest.mark.parametrize("bad_path", [(), [], "tools", ("core", 3), ("",) * 0, 17, ("core", None)])
def test_malformed_agent_paths_leave_the_tree_root_alone(bad_path):
    tree, graph = base_setup()
    before = copy.deepcopy(tree)
    answers = [RD("tools/x.py::orphan", "x", bad_path, True), RD(["unhashable"], "x", ("core",)),
               RD("not::asked", "x", ("core",))]
    r = am.repair_tree(tree, DeltaScan(added={"tools/x.py::orphan"}), graph, set(graph), UpdateOptions(),
                       lambda ids, ctx: answers)
    assert set(r.tree) == set(before) and "components" not in r.tree
    assert r.orphans == ["tools/x.py::orphan"]
    (d,) = r.routing
    assert d.leaf_path is None and d.rule == "4:routing_agent" and d.detail.startswith("unknown leaf ")


def test_list_path_is_accepted_as_a_tuple():
    tree, graph = base_setup()
    dec = RD("tools/x.py::orphan", "x", ["core", "net"])
    r = am.repair_tree(tree, DeltaScan(added={"tools/x.py::orphan"}), graph, set(graph), UpdateOptions(),
                       lambda ids, ctx: [dec])
    assert dec.leaf_path == ("core", "net") and "tools/x.py::orphan" in r.tree["core"]["children"]["net"]["components"]


def test_same_new_leaf_request_makes_one_leaf():
    tree, graph = base_setup()
    graph["tools/y.py::two"] = Node(relative_path="tools/y.py")
    asks = [RD(i, "x", ("New Tools",), True) for i in ("tools/x.py::orphan", "tools/y.py::two")]
    r = am.repair_tree(tree, DeltaScan(added={"tools/x.py::orphan", "tools/y.py::two"}), graph, set(graph),
                       UpdateOptions(), lambda ids, ctx: asks)
    assert r.created_leaves == [("new_tools",)]
    assert r.tree["new_tools"]["components"] == ["tools/x.py::orphan", "tools/y.py::two"]
    assert [d.leaf_path for d in asks] == [("new_tools",), ("new_tools",)]


def test_new_leaf_name_is_made_unique_and_root_files_hint_dot():
    tree, graph = base_setup()
    d = RD("top.py::main", "x", ("core", "util"), True)   # "util" is taken elsewhere in the tree
    r = am.repair_tree(tree, DeltaScan(added={"top.py::main"}), graph, set(graph), UpdateOptions(),
                       lambda ids, ctx: [d])
    (made,) = r.created_leaves
    assert made[0] == "core" and made[1] != "util" and d.leaf_path == made
    assert T.node_at(r.tree, made)["path_hint"] == "."


def test_later_ids_see_earlier_placements():
    tree = {"core": leaf("a/x.c::1")}
    graph = {"a/x.c::1": Node(relative_path="a/x.c"), "b/y.c::1": Node(relative_path="b/y.c"),
             "b/y.c::2": Node(relative_path="b/y.c", depends_on=["a/x.c::1"])}
    # Ascending order: ::1 finds no rule; ::2 is placed by rule 3 only after it.
    r = am.repair_tree(tree, DeltaScan(added={"b/y.c::1", "b/y.c::2"}), graph, set(graph),
                       UpdateOptions(use_routing_agent=False))
    assert [(d.component_id, d.rule) for d in r.routing] == [("b/y.c::2", "3:neighbor_majority"),
                                                              ("b/y.c::1", "4:routing_agent")]
    graph["b/y.c::0"] = Node(relative_path="b/y.c", depends_on=["a/x.c::1"])
    r = am.repair_tree(tree, DeltaScan(added={"b/y.c::0", "b/y.c::1"}), graph, set(graph), UpdateOptions())
    assert [(d.component_id, d.rule) for d in r.routing] == [("b/y.c::0", "3:neighbor_majority"),
                                                              ("b/y.c::1", "1:same_file")]


def test_growth_equal_to_tau_is_flagged():
    tree = {"m": leaf("a/x.c::1")}
    graph = {"a/x.c::1": Node(relative_path="a/x.c"), "a/x.c::2": Node(relative_path="a/x.c")}
    r = am.repair_tree(tree, DeltaScan(added={"a/x.c::2"}), graph, set(graph), UpdateOptions(tau_grow=0.5))
    assert r.growth == {("m",): 0.5} and r.growth_flagged == [("m",)]


def test_repair_tree_argument_errors():
    for args, name in [(([], DeltaScan(), {}, set(), UpdateOptions()), "tree"),
                       (({}, DeltaScan(), [], set(), UpdateOptions()), "new_graph"),
                       (({}, DeltaScan(), {}, ["x"], UpdateOptions()), "tracked_new")]:
        with pytest.raises(TypeError, match=name):
            am.repair_tree(*args)


# ---- the indexed rules equal the plain walk --------------------------------

FILES = ["a/x.c", "a/y.c", "a/b/z.c", "c.c", "d\\w.c"]


@settings(max_examples=120, deadline=None)
@given(st.data())
def test_indexed_rules_equal_plain_rules(data):
    ids = [f"{f}::{n}" for f in FILES for n in "pq"]
    graph = {}
    for cid in ids:
        deps = data.draw(st.lists(st.sampled_from(ids), max_size=3))
        graph[cid] = Node(relative_path=cid.split("::")[0], depends_on=deps)
    leaves = {"m1": [], "m2": [], "m3": []}
    for cid in ids:
        where = data.draw(st.sampled_from(["m1", "m2", "m3", None, None]))
        if where:
            leaves[where].append(cid)
    tree = {"g": inner({"m1": leaf(*leaves["m1"]), "m2": leaf(*leaves["m2"])}), "m3": leaf(*leaves["m3"])}
    tree = {k: v for k, v in tree.items() if v["components"]}
    untracked = [c for c in ids if not any(c in v for v in leaves.values())]
    added = set(data.draw(st.lists(st.sampled_from(untracked), max_size=len(untracked), unique=True))) if untracked else set()
    opts = UpdateOptions(tau_nb=data.draw(st.sampled_from([0.3, 0.5, 0.67, 1.0])), use_routing_agent=False)
    diff = DeltaScan(added=added)
    fast = am.repair_tree(tree, diff, graph, set(graph), opts)
    original = am.route_by_rules
    am.route_by_rules = lambda *a: original(*a)
    try:
        plain = am.repair_tree(tree, diff, graph, set(graph), opts)
    finally:
        am.route_by_rules = original
    assert fast.to_dict() == plain.to_dict() and fast.tree == plain.tree


# ---- module-name stand-in ---------------------------------------------------

@pytest.mark.parametrize("name", ["../etc", "a/b", "a\\b", ".hidden", "x\x00y", "..", "", "/", "New Tools"])
def test_sanitized_names_never_form_paths(name):
    clean = module_naming.sanitize_module_name(name)
    assert clean and not clean.startswith(".")
    assert not any(bad in clean for bad in ("/", "\\", "..", "\x00"))


def test_path_text_is_the_host_repr_for_every_code_point():
    tree, graph = base_setup()
    names = ("".join(chr(c) for c in range(k, min(k + 0x8000, 0x110000))) for k in range(0, 0x110000, 0x8000))
    for name in names:
        path = (name, "q'\"\\")
        r = am.repair_tree(tree, DeltaScan(added={"tools/x.py::orphan"}), graph, set(graph), UpdateOptions(),
                           lambda ids, ctx: [RD("tools/x.py::orphan", "x", path)])
        assert r.routing[0].detail == "unknown leaf " + repr(path)
