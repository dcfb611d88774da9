"""Ownership closure for changed components that no leaf tracks."""

import logging

import pytest

from tarnwell.src.be.dependency_analyzer.models.core import Node
from tarnwell.src.be.updater import arbormend as am
from tarnwell.src.be.updater import ownership as ow
from tarnwell.src.be.updater import tree as T
from tarnwell.src.be.updater.deltascan import DeltaScan
from tarnwell.src.be.updater.options import UpdateOptions

RD = am.RoutingDecision


def leaf(*ids):
    return {"components": list(ids), "children": {}}


OLD_TREE = {"core": {"components": ["src/a.c::x", "src/b.c::y"],
                     "children": {"a": leaf("src/a.c::x"), "b": leaf("src/b.c::y")}},
            "gone": leaf("old/z.c::z")}
NEW_TREE = {"core": {"components": ["src/a.c::x", "src/b.c::y"],
                     "children": {"a": leaf("src/a.c::x"), "b": leaf("src/b.c::y")}}}


def graphs():
    old = {"src/a.c::x": Node(relative_path="src/a.c"), "src/b.c::y": Node(relative_path="src/b.c"),
           "old/z.c::z": Node(relative_path="old/z.c"), "old/z.c::del": Node(relative_path="old/z.c"),
           "far/q.c::lost": Node(relative_path="far/q.c")}
    new = {"src/a.c::x": Node(relative_path="src/a.c"), "src/b.c::y": Node(relative_path="src/b.c"),
           "src/a.c::helper": Node(relative_path="src/a.c"), "src/b.c::h2": Node(relative_path="src/b.c"),
           "tools/t.py::tool": Node(relative_path="tools/t.py"), "misc/m.py::m": Node(relative_path="misc/m.py")}
    return old, new


def test_rules_agent_and_log(caplog):
    old, new = graphs()
    diff = DeltaScan(added={"src/a.c::helper", "src/b.c::h2", "tools/t.py::tool", "misc/m.py::m"},
                     deleted={"old/z.c::del", "far/q.c::lost"}, body={"src/a.c::x", "nowhere::n"})
    seen = []
    first = RD("tools/t.py::tool", "agent", ("core",), False, "inner module is fine")
    second = RD("tools/t.py::tool", "agent", ("core", "b"))
    ignored = [RD("misc/m.py::m", "agent", ("core", "new"), True), RD("misc/m.py::m", "agent", None),
               RD("misc/m.py::m", "agent", ("nope",)), RD("src/a.c::x", "agent", ("core", "a")),
               RD("misc/m.py::m", "agent", ())]

    def agent(ids, ctx):
        seen.append((ids, list(ctx), ctx["purpose"], ctx["tree"] is NEW_TREE))
        return [first, second] + ignored

    with caplog.at_level(logging.INFO, logger="tarnwell.src.be.updater.ownership"):
        adopted = ow.close_ownership(diff, OLD_TREE, NEW_TREE, old, new, UpdateOptions(), agent)
    assert seen == [(["misc/m.py::m", "tools/t.py::tool"], ["tree", "owner", "graph", "purpose"], "ownership", True)]
    assert list(adopted) == ["old/z.c::del", "src/a.c::helper", "src/b.c::h2", "tools/t.py::tool"]
    dele = adopted["old/z.c::del"]
    assert (dele.deleted, dele.rule, dele.leaf_path) == (True, "1:same_file", ("gone",))   # old tree's leaf
    assert adopted["src/a.c::helper"].leaf_path == ("core", "a")
    tool = adopted["tools/t.py::tool"]
    assert tool.decision is first and first.rule == "4:routing_agent" and second.rule == "agent"
    assert all(d.rule == "agent" for d in ignored)
    assert tool.to_dict() == {"component_id": "tools/t.py::tool", "rule": "4:routing_agent", "leaf_path": ["core"],
                              "detail": "inner module is fine", "deleted": False}
    # far/q.c::lost (deleted, no rule), nowhere::n (in neither graph) and misc/m.py::m stay context.
    assert caplog.messages == ["Ownership closure: 7 untracked changed, 4 adopted "
                               "{'1:same_file': 3, '4:routing_agent': 1}, 3 left as context"]


def test_closure_off_builds_nothing(monkeypatch):
    monkeypatch.setattr(T, "owner_map", lambda tree: pytest.fail("owner_map called"))
    old, new = graphs()
    assert ow.close_ownership(DeltaScan(added={"misc/m.py::m"}), OLD_TREE, NEW_TREE, old, new,
                              UpdateOptions(use_ownership_closure=False)) == {}


def test_no_candidates_no_log(caplog):
    old, new = graphs()
    with caplog.at_level(logging.INFO, logger="tarnwell.src.be.updater.ownership"):
        assert ow.close_ownership(DeltaScan(body={"src/a.c::x"}), OLD_TREE, NEW_TREE, old, new, UpdateOptions()) == {}
    assert caplog.messages == []


def test_untracked_changed_filters():
    diff = DeltaScan(added={"n::new", "n::left"}, deleted={"o::old"}, body={"m.py::A.run", "m.py::B"})
    new_owner = {"m.py::A": ("core",)}          # class-resolved owner of A.run
    old_owner = {"o::old": ("gone",), "m.py::B": ()}
    assert ow.untracked_changed(diff, old_owner, new_owner, None) == ["m.py::B", "n::left", "n::new"]
    repair = am.RepairResult(tree={}, routing=[RD("n::left", am.RULE_UNTRACKED), RD("n::new", "1:same_file", ("x",))])
    assert ow.untracked_changed(diff, old_owner, new_owner, repair) == ["m.py::B", "n::new"]
    with pytest.raises(TypeError, match="old_owner"):
        ow.untracked_changed(diff, [], {}, None)


@pytest.mark.parametrize("agent,flag", [(None, True), ("agent", False)])
def test_agent_not_called(agent, flag):
    old, new = graphs()
    calls = []
    fn = None if agent is None else (lambda ids, ctx: calls.append(ids) or [])
    assert ow.close_ownership(DeltaScan(added={"misc/m.py::m"}), OLD_TREE, NEW_TREE, old, new,
                              UpdateOptions(use_routing_agent=flag), fn) == {}
    assert calls == []


def test_adoption_record():
    a = ow.Adoption(RD("c", "r", ()))
    assert a.to_dict()["leaf_path"] == [] and a.to_dict()["deleted"] is False
    with pytest.raises(AssertionError):
        ow.Adoption(RD("c", "r")).leaf_path
    assert ow.Adoption(RD("c", "r", ("a",)), True) == ow.Adoption(decision=RD("c", "r", ("a",)), deleted=True)


def test_argument_errors():
    for k, name in enumerate(["old_tree", "new_tree", "old_graph", "new_graph"]):
        args = [{}, {}, {}, {}]
        args[k] = []
        with pytest.raises(TypeError, match=name):
            ow.close_ownership(DeltaScan(), *args, UpdateOptions())
