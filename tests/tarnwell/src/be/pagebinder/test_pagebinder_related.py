"""Dependency neighbours, related groups and the managed block."""

import pytest
from conftest import Node

from tarnwell.src.be import pagebinder as pb

START, END = pb.RELATED_START, pb.RELATED_END


def binder_for(make_wiki, tree, components=None, pages=None):
    names = pages if pages is not None else [n for path, _ in pb._walk(tree) for n in path[-1:]]
    root = make_wiki({f"{n}.md": f"# {n}\n" for n in names} | {"overview.md": "# Overview\n"})
    return pb.PageBinder(root, tree, components)


def test_dependency_counts(make_wiki):
    tree = {"a": {"components": ["a1", "a2", "a3"]}, "b": {"components": ["b1"]}}
    comps = {"a1": Node(["b1", "b1", "ghost", "a2"]), "a2": Node({"b1"}), "a3": Node(None), "b1": Node([])}
    uses, used_by = binder_for(make_wiki, tree, comps)._dependency_neighbours()
    assert uses == {"a": {"b": 3}}
    assert used_by == {"b": {"a": 3}}


def test_dependency_counts_keep_first_edge_order_for_many_neighbours(make_wiki):
    # "hub" depends on 60 modules, some several times, in a shuffled order;
    # the counts and their order (first edge first) match a plain reading.
    import random
    rng = random.Random(5)
    others = [f"m{i}" for i in range(60)]
    deps = [f"{m}::c" for m in others for _ in range(rng.randint(1, 3))]
    rng.shuffle(deps)
    tree = {"hub": {"components": ["hub::c"]}} | {m: {"components": [f"{m}::c"]} for m in others}
    comps = {"hub::c": Node(deps)} | {f"{m}::c": Node(["hub::c"]) for m in others}
    uses, used_by = binder_for(make_wiki, tree, comps)._dependency_neighbours()
    expected = {}
    for d in deps:
        expected[d.split("::")[0]] = expected.get(d.split("::")[0], 0) + 1
    assert list(uses["hub"].items()) == list(expected.items())
    assert list(used_by) == list(expected) + ["hub"]
    assert list(used_by["hub"].items()) == [(m, 1) for m in others]


def test_related_groups_rank_cap_and_tree_line(make_wiki):
    tree = {"core": {"children": {"me": {"children": {"kid": {}, "nopage_kid": {}}}, "sib": {}}},
            "n1": {}, "n2": {}, "n3": {}, "n4": {}, "n5": {}, "n6": {}, "n7": {}}
    pages = ["core", "me", "kid", "sib", "n1", "n2", "n4", "n5", "n6", "n7"]
    b = binder_for(make_wiki, tree, pages=pages)
    uses = {"me": {"core": 9, "kid": 9, "n1": 1, "n2": 2, "n3": 3, "n4": 4, "n5": 5, "n6": 6, "sib": 6}}
    groups = b._related("me", uses, {})
    assert groups == [("Parent", ["core"]), ("Sub-modules", ["kid"]),
                      ("Depends on", ["n6", "sib", "n5", "n4"]), ("Used by", [])]
    assert b._related(None, {}, {}) == [("Modules", ["core", "n1", "n2", "n4", "n5", "n6", "n7"])]
    assert b._related("core", {}, {})[0] == ("Parent", [])
    with pytest.raises(TypeError):
        b._related(3, {}, {})
    with pytest.raises(KeyError):
        b._related("unknown", {}, {})


def test_equal_counts_rank_by_name(make_wiki):
    b = binder_for(make_wiki, {"a": {}, "B": {}, "C": {}, "D": {}})
    assert b._related("a", {"a": {"C": 3, "B": 3, "D": 5}}, {})[2] == ("Depends on", ["D", "B", "C"])


def test_block_lists_unlinked_neighbours(make_wiki):
    tree = {"core": {"children": {"me": {}, "io_layer": {}, "net": {}}}, "x": {}}
    b = binder_for(make_wiki, tree)
    uses = {"me": {"io_layer": 1, "net": 1}}
    body = "# me\ntext\n\n\n"
    out, added = b._append_related("me", body, "me", uses, {"me": {"net": 1}})
    assert out == ("# me\ntext\n\n" + START + "\n## Related pages\n\n"
                   "- **Parent:** [core](core.md)\n"
                   "- **Depends on:** [io layer](io_layer.md), [net](net.md)\n"
                   "- **Used by:** [net](net.md)\n" + END + "\n")
    assert added == 4


@pytest.mark.parametrize("links, listed", [
    ("[c](core.md)", False),
    ("[c](../x/core.md#setup)", False),
    ("[c](<core.md>)", False),
    ("`[c](core.md)`", False),
    ("```\n[c](core.md)\n```", False),
    ("[c](core)", False),
    ("[c](sub/core)", True),
    ("[c](core.MD)", True),
    ("[c](#core)", True),
    ("[c](co%72e.md)", False),
])
def test_existing_links_mark_pages_present(make_wiki, links, listed):
    b = binder_for(make_wiki, {"core": {"children": {"me": {}}}})
    out, added = b._append_related("me", links + "\n", "me", {}, {})
    assert ("[core](core.md)" in out) is listed and added == int(listed)


def test_pages_without_module_or_block(make_wiki):
    b = binder_for(make_wiki, {"core": {}})
    assert b._append_related("notes", "x\n\n", None, {}, {}) == ("x\n\n", 0)
    assert b._append_related("core", "x\r\n\n", "core", {}, {}) == ("x\r\n\n", 0)
    out, added = b._append_related("overview", "", None, {}, {})
    assert out == "\n\n" + START + "\n## Related pages\n\n- **Modules:** [core](core.md)\n" + END + "\n"
    assert added == 1
    out, _ = b._append_related("overview", "x\r\n", None, {}, {})
    assert out.startswith("x\r\n\n" + START)


def test_display_names_are_not_escaped(make_wiki):
    b = binder_for(make_wiki, {"a]b": {"children": {"me": {}}}})
    out, _ = b._append_related("me", "", "me", {}, {})
    assert "- **Parent:** [a]b](a%5Db.md)" in out
