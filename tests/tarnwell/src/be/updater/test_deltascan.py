"""Change records, rename pairing and the graph diff."""

import difflib
import logging
import re

import pytest
from hypothesis import given, settings, strategies as st

from tarnwell.src.be.dependency_analyzer.models.core import Node
from tarnwell.src.be.updater import deltascan as ds
from tarnwell.src.be.updater.options import UpdateOptions

_TOKEN = re.compile(r"\w+|[^\w\s]")
_WS = re.compile(r"\s+")


def node(body, ctype="function", name="f", path="p.py", deps=None, params=None, bases=None):
    return Node(name=name, source_code=body, component_type=ctype, relative_path=path,
                depends_on=deps, parameters=params, base_classes=bases)


def reference_pairs(deleted, added, old, new, tau):
    """The pairing exactly as specified, quadratic and unpruned."""
    def sim(a, b):
        ta, tb = _TOKEN.findall(a or ""), _TOKEN.findall(b or "")
        if not ta and not tb:
            return 1.0
        if not ta or not tb:
            return 0.0
        return difflib.SequenceMatcher(None, ta, tb, autojunk=False).ratio()

    cands = []
    for o in deleted:
        ob = _WS.sub(" ", (old[o].source_code or "").strip())
        if not ob:
            continue
        for n in added:
            if new[n].component_type != old[o].component_type:
                continue
            nb = _WS.sub(" ", (new[n].source_code or "").strip())
            if not nb:
                continue
            ratio = min(len(ob), len(nb)) / max(len(ob), len(nb))
            if 0.9 * tau > ratio:
                continue
            s = sim(old[o].source_code, new[n].source_code)
            if s >= tau:
                cands.append((s, o, n))
    cands.sort(reverse=True)
    used_o, used_n, pairs = set(), set(), []
    for s, o, n in cands:
        if o in used_o or n in used_n:
            continue
        used_o.add(o)
        used_n.add(n)
        pairs.append((o, n, s))
    return pairs


bodies = st.lists(st.sampled_from(["a", "b", "(", ")", "x", "  ", "\n"]), max_size=14).map("".join)


@settings(max_examples=150, deadline=None)
@given(st.dictionaries(st.sampled_from(["o1", "o2", "O3", "o4"]), st.tuples(bodies, st.sampled_from(["f", "c"])), max_size=4),
       st.dictionaries(st.sampled_from(["n1", "n2", "N3", "n4", "n5"]), st.tuples(bodies, st.sampled_from(["f", "c"])), max_size=5),
       st.sampled_from([-0.5, 0.0, 0.3, 0.5, 0.7, 0.8, 0.95, 1.0, 1.1]))
def test_pair_renames_equals_unpruned_reference(old_spec, new_spec, tau):
    old = {k: node(b, t) for k, (b, t) in old_spec.items()}
    new = {k: node(b, t) for k, (b, t) in new_spec.items()}
    got = ds._pair_renames(set(old), set(new), old, new, tau)
    assert got == reference_pairs(set(old), set(new), old, new, tau)


def test_pair_renames_tie_breaks_and_one_to_one():
    body = "def f(x): return x"
    old = {"a::x": node(body), "b::x": node(body)}
    new = {"c::x": node(body)}
    # Equal similarity: the greater old id is taken.
    assert ds._pair_renames(set(old), set(new), old, new, 0.8) == [("b::x", "c::x", 1.0)]
    old = {"a::x": node(body)}
    new = {"c::x": node(body), "d::x": node(body)}
    assert ds._pair_renames(set(old), set(new), old, new, 0.8) == [("a::x", "d::x", 1.0)]


@pytest.mark.parametrize("old_body,new_body,old_type,new_type,tau,paired", [
    ("a b c", "a b c", "function", "Function", 0.5, False),       # types differ by case
    ("   ", "a", "function", "function", 0.0, False),             # empty normalised body
    ("(" * 50, "(" * 40 + " (" * 10, "function", "function", 0.95, False),  # 50 vs 60 chars
    ("(" * 50, "(" * 40 + " (" * 10, "function", "function", 0.9, True),
    ("x = 1", "x=1", "function", "function", 1.0, False),          # identical tokens, lengths 5/3
    ("x = 1", "x  =  1", "function", "function", 1.0, True),
])
def test_pair_renames_cases(old_body, new_body, old_type, new_type, tau, paired):
    old = {"o::f": node(old_body, old_type)}
    new = {"n::f": node(new_body, new_type)}
    assert bool(ds._pair_renames({"o::f"}, {"n::f"}, old, new, tau)) is paired


def test_pair_renames_rejects_non_number_tau():
    with pytest.raises(TypeError, match="tau_ren"):
        ds._pair_renames(set(), set(), {}, {}, "0.8")


def test_records_defaults_are_fresh_and_to_dict_is_deep():
    a, b = ds.DeltaScan(), ds.DeltaScan()
    a.added.add("x")
    a.renamed["p"] = "q"
    assert b.added == set() and b.renamed == {}
    r1, r2 = ds.ChangeRecord("c", "body"), ds.ChangeRecord("c", "body")
    r1.edges_added.append("e")
    assert r2.edges_added == []
    rec = ds.ChangeRecord("c", "interface", old_signature={"name": "f", "parameters": ["a"], "base_classes": []})
    d = rec.to_dict()
    assert list(d) == ["component_id", "change_class", "old_id", "new_id", "relative_path", "component_type",
                       "old_signature", "new_signature", "diff", "similarity", "signature_changed",
                       "edges_added", "edges_removed"]
    d["old_signature"]["parameters"].append("b")
    assert rec.old_signature["parameters"] == ["a"]
    assert ds.ChangeRecord("c", "x", diff="d") == ds.ChangeRecord(component_id="c", change_class="x", diff="d")
    with pytest.raises(TypeError):
        ds.ChangeRecord("c")
    with pytest.raises(TypeError, match="cid"):
        ds.DeltaScan().record_for(1)


def test_delta_scan_views():
    d = ds.DeltaScan(added={"b::x", "B::x", "a::y"}, interface={"n"}, renamed={"z::o": "n", "a::o": "m"})
    assert d.changed_ids == {"b::x", "B::x", "a::y", "n", "m"}
    assert not d.is_empty and ds.DeltaScan(renamed={"o": "n"}).is_empty is False
    assert d.counts() == {"added": 3, "deleted": 0, "interface": 1, "body": 0, "edge": 0, "renamed": 2}
    out = d.to_dict()
    assert out["added"] == ["B::x", "a::y", "b::x"]
    assert list(out["renamed"].items()) == [("a::o", "m"), ("z::o", "n")]
    assert "records" not in out
    assert ds.DeltaScan().to_dict()["counts"] == dict.fromkeys(
        ["added", "deleted", "interface", "body", "edge", "renamed"], 0)


BASE = "def f(a):\n    return a + 1\n"


@pytest.mark.parametrize("old_node,new_node,klass,sig_changed,has_diff,eadd,erem", [
    (node(BASE), node("def f(a):\n  return a   +   1\n"), None, None, None, None, None),   # whitespace only
    (node(BASE, deps=None), node(BASE, deps=[]), None, None, None, None, None),
    (node(BASE, deps=["b", "a"]), node(BASE, deps=("a", "b", "a")), None, None, None, None, None),
    (node(BASE, deps=["a", "c"]), node(BASE, deps=["d", "b", "a"]), "edge", False, False, ["b", "d"], ["c"]),
    (node(BASE, params=["a"]), node(BASE, params=["a", "b"]), "interface", True, False, [], []),
    (node(BASE, params=["a", "b"]), node(BASE, params=["b", "a"]), "interface", True, False, [], []),
    (node(BASE, params=["a"]), node(BASE + "x\n", params=["b"], deps=["z"]), "interface", True, True, ["z"], []),
    (node(BASE), node(BASE.replace("1", "2")), "body", False, True, [], []),
    (node(BASE), node(BASE.replace("a +", "a+")), "body", False, True, [], []),
])
def test_diff_graphs_classification(old_node, new_node, klass, sig_changed, has_diff, eadd, erem):
    d = ds.diff_graphs({"m.py::f": old_node}, {"m.py::f": new_node})
    if klass is None:
        assert d.is_empty and d.records == {}
        return
    rec = d.record_for("m.py::f")
    assert rec.change_class == klass and getattr(d, klass) == {"m.py::f"}
    assert rec.signature_changed is sig_changed
    assert bool(rec.diff) is has_diff
    assert (rec.edges_added, rec.edges_removed) == (eadd, erem)
    assert rec.old_id == rec.new_id == "m.py::f" and rec.similarity is None


def test_diff_graphs_rename_add_delete_and_log(caplog):
    old = {
        "a.py::g": node("def g(x):\n    return x * 2\n", name="g", path="a.py"),
        "a.py::gone": node("def gone():\n    pass\n", name="gone", path="a.py"),
        "a.py::same": node("s", name="same"),
    }
    new = {
        "b.py::h": node("def h(x):\n    return x * 2\n", name="h", path="b.py"),
        "b.py::new": node("def new():\n    return 1\n", name="new", path="b.py"),
        "c.py::empty": node(None, name="empty", path="c.py"),
        "a.py::same": node("s", name="same"),
    }
    with caplog.at_level(logging.INFO, logger="tarnwell.src.be.updater.deltascan"):
        d = ds.diff_graphs(old, new, UpdateOptions(tau_ren=0.7))
    assert d.renamed == {"a.py::g": "b.py::h"}
    assert d.added == {"b.py::new", "c.py::empty"} and d.deleted == {"a.py::gone"}
    assert d.interface == {"b.py::h"}  # the name is part of the signature
    ren = d.record_for("b.py::h")
    assert d.record_for("a.py::g") is None
    assert (ren.change_class, ren.old_id, ren.new_id, ren.relative_path) == ("renamed", "a.py::g", "b.py::h", "b.py")
    assert ren.signature_changed and ren.diff.startswith("--- a/b.py::h\n+++ b/b.py::h\n")
    s = ds.body_similarity(old["a.py::g"].source_code, new["b.py::h"].source_code)
    assert ren.similarity == round(s, 4)
    added = d.record_for("b.py::new")
    assert added.old_id is None and added.old_signature is None
    assert added.diff == "--- a/b.py::new\n+++ b/b.py::new\n@@ -0,0 +1,2 @@\n+def new():\n+    return 1\n"
    assert d.record_for("c.py::empty").diff == ""
    gone = d.record_for("a.py::gone")
    assert gone.new_id is None and gone.relative_path == "a.py" and gone.diff.endswith("-    pass\n")
    assert caplog.messages == [
        "Graph diff: {'added': 2, 'deleted': 1, 'interface': 1, 'body': 0, 'edge': 0, 'renamed': 1}"]


def test_diff_graphs_identical_graphs_and_caps(caplog):
    g = {"m::f": node("x")}
    with caplog.at_level(logging.INFO, logger="tarnwell.src.be.updater.deltascan"):
        assert ds.diff_graphs(g, dict(g)).to_dict()["counts"] == ds.DeltaScan().counts()
        ds.diff_graphs({}, {})
    assert caplog.messages[-1].endswith("{'added': 0, 'deleted': 0, 'interface': 0, 'body': 0, 'edge': 0, 'renamed': 0}")
    long_body = "".join(f"line {i}\n" for i in range(400))
    for cap, cut in [(0, False), (-3, False), (50, True)]:
        d = ds.diff_graphs({}, {"m::f": node(long_body)}, UpdateOptions(max_diff_tokens=cap))
        text = d.record_for("m::f").diff
        assert (ds.DIFF_TRUNCATED_MARKER in text) is cut
        if cut:
            assert len(text) == 4 * cap + 26


def test_diff_graphs_rename_with_identical_body_has_no_diff():
    d = ds.diff_graphs({"a::f": node("x = 1")}, {"b::f": node("x  =  1")})
    rec = d.record_for("b::f")
    assert rec.similarity == 1.0 and rec.diff == "" and not d.interface


def test_diff_graphs_argument_errors():
    with pytest.raises(TypeError, match="old"):
        ds.diff_graphs([], {})
    with pytest.raises(TypeError, match="new"):
        ds.diff_graphs({}, "x")
    with pytest.raises(TypeError, match="tau_ren"):
        ds.diff_graphs({}, {}, UpdateOptions(tau_ren="high"))


@pytest.mark.parametrize("text,cap,expected", [
    ("abc", 1, "abc"),
    ("abcd", 1, "ab\n... [diff truncated] ...\ncd"),
    ("x" * 1000, 0, "x" * 1000),
    ("x" * 1000, -1, "x" * 1000),
    ("éàüö" * 3, 2, "éàüö\n... [diff truncated] ...\néàüö"),
])
def test_truncate_to_tokens(text, cap, expected):
    assert ds.truncate_to_tokens(text, cap) == expected


def test_primitive_argument_kinds():
    assert ds._approx_tokens("") == 1 and ds._approx_tokens("abcd") == 2
    assert ds.normalize_body(None) == "" and ds.body_similarity(None, "") == 1.0
    assert ds.body_similarity("x", "  ") == 0.0
    assert ds.signature(Node(name="n")) == {"name": "n", "parameters": [], "base_classes": []}
    for call, name in [(lambda: ds.normalize_body(3), "text"), (lambda: ds.body_similarity(1, ""), "a"),
                       (lambda: ds.body_similarity("", 1), "b"), (lambda: ds.truncate_to_tokens("x", "1"), "max_tokens"),
                       (lambda: ds.unified_body_diff(None, None, 5), "label")]:
        with pytest.raises(TypeError, match=name):
            call()


def test_lone_surrogate_body_cannot_be_hashed():
    # The fingerprint is over UTF-8, which has no form for a lone surrogate.
    with pytest.raises(UnicodeEncodeError):
        ds.body_hash(Node(source_code="x\ud800"))
    with pytest.raises(UnicodeEncodeError):
        ds.diff_graphs({"m::f": node("x\ud800")}, {"m::f": node("x")})
