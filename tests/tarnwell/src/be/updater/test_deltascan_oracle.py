"""The diff primitives against the interpreter's own re, difflib, hashlib and round."""

import difflib
import hashlib
import re

import pytest
from hypothesis import given, settings, strategies as st

from tarnwell.src.be.dependency_analyzer.models.core import Node
from tarnwell.src.be.updater import deltascan as ds

# Characters chosen to sit on the edges of the word, space and line-end classes.
EDGE_CHARS = (
    " \t\n\r\x0b\x0c\x1c\x1d\x1e\x1f\x85\xa0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000"
    "\u180e\u200b\ufeff"  # not whitespace
    "_aZé\u00b2\u2160\u0301\u0660\u4e00\U0001d7ce"  # letters, numerics, a combining mark
    "().,;+-=*/\\'\"#@\U0001f600\ud800"
)
texts = st.text(alphabet=st.sampled_from(EDGE_CHARS), max_size=40) | st.text(max_size=40)

_WS = re.compile(r"\s+")
_TOKEN = re.compile(r"\w+|[^\w\s]")


@given(texts)
def test_normalize_and_tokens_match_re(text):
    assert ds.normalize_body(text) == _WS.sub(" ", text.strip())
    assert ds._tokens(text) == _TOKEN.findall(text)


@given(st.text(alphabet=st.sampled_from(EDGE_CHARS[:-1]), max_size=40) | st.text(
    alphabet=st.characters(exclude_categories=("Cs",)), max_size=40))
def test_body_hash_is_sha1_of_normalised_utf8(text):
    expected = hashlib.sha1(_WS.sub(" ", text.strip()).encode("utf-8")).hexdigest()
    assert ds.body_hash(Node(source_code=text)) == expected


def reference_similarity(a, b):
    ta, tb = _TOKEN.findall(a or ""), _TOKEN.findall(b or "")
    if not ta and not tb:
        return 1.0
    if not ta or not tb:
        return 0.0
    return difflib.SequenceMatcher(None, ta, tb, autojunk=False).ratio()


# Few distinct tokens: many equal-length blocks, so the tie-breaks decide.
token_soup = st.lists(st.sampled_from(["a", "b", "c", "(", ")", "x1", " ", "\n"]), max_size=60).map("".join)


@given(token_soup, token_soup)
def test_body_similarity_matches_sequence_matcher(a, b):
    assert ds.body_similarity(a, b) == reference_similarity(a, b)


@settings(max_examples=30, deadline=None)
@given(st.lists(st.sampled_from(["a", "b", "c", "d"]), min_size=150, max_size=400).map(" ".join),
       st.lists(st.sampled_from(["a", "b", "c", "e"]), min_size=150, max_size=400).map(" ".join))
def test_body_similarity_long_inputs_without_popular_rule(a, b):
    # Over 200 tokens the matcher's popular rule would change the result; it must stay off.
    assert ds.body_similarity(a, b) == reference_similarity(a, b)


def reference_diff(old, new, label):
    a = [] if old is None else (old or "").splitlines(keepends=True)
    b = [] if new is None else (new or "").splitlines(keepends=True)
    return "".join(difflib.unified_diff(a, b, "a/" + label, "b/" + label, n=2))


line_ends = st.sampled_from(["\n", "\r\n", "\r", "\x0b", "\x0c", "\x1c", "\x85", "\u2028", "\u2029"])
lines = st.lists(st.tuples(st.sampled_from(["x", "y", "z", "", "  w"]), line_ends).map("".join), max_size=30)
body = lines.map("".join) | lines.map(lambda ls: "".join(ls) + "tail")


@given(st.none() | body, st.none() | body, st.text(max_size=5))
def test_unified_body_diff_matches_difflib(old, new, label):
    o = None if old is None else Node(source_code=old)
    n = None if new is None else Node(source_code=new)
    assert ds.unified_body_diff(o, n, label) == reference_diff(old, new, label)


frequent_lines = st.sampled_from(["x\n", "y\n", "{\n", "}\n", "pass\n", "return\n"])
numbered_lines = st.integers(0, 40).map(lambda i: f"line {i}\n")


@settings(max_examples=40, deadline=None)
@given(st.lists(frequent_lines | numbered_lines, min_size=180, max_size=420), st.data())
def test_unified_body_diff_popular_lines(old_lines, data):
    # 200+ new lines switch on the popular-line rule; edits keep most lines shared.
    new_lines = list(old_lines)
    for _ in range(data.draw(st.integers(0, 12))):
        k = data.draw(st.integers(0, len(new_lines)))
        op = data.draw(st.sampled_from(["ins", "del", "rep"]))
        if op == "ins" or not new_lines or k == len(new_lines):
            new_lines.insert(k, data.draw(st.sampled_from(["x\n", "new\n", "}\n"])))
        elif op == "del":
            del new_lines[k]
        else:
            new_lines[k] = "changed\n"
    old, new = "".join(old_lines), "".join(new_lines)
    assert ds.unified_body_diff(Node(source_code=old), Node(source_code=new), "m::c") == \
        reference_diff(old, new, "m::c")


def test_unified_body_diff_fixed_cases():
    twelve = "".join(f"l{i}\n" for i in range(1, 13))
    changed_3_10 = twelve.replace("l3\n", "L3\n").replace("l10\n", "L10\n")
    changed_3_8 = twelve.replace("l3\n", "L3\n").replace("l8\n", "L8\n")
    hunks = re.findall(r"^@@ .* @@$", ds.unified_body_diff(Node(source_code=twelve),
                                                            Node(source_code=changed_3_10), "c"), re.M)
    assert hunks == ["@@ -1,5 +1,5 @@", "@@ -8,5 +8,5 @@"]
    hunks = re.findall(r"^@@ .* @@$", ds.unified_body_diff(Node(source_code=twelve),
                                                            Node(source_code=changed_3_8), "c"), re.M)
    assert hunks == ["@@ -1,10 +1,10 @@"]
    assert ds.unified_body_diff(Node(source_code="x"), Node(source_code="y"), "c") == \
        "--- a/c\n+++ b/c\n@@ -1 +1 @@\n-x+y"
    assert ds.unified_body_diff(None, Node(source_code="p\nq\n"), "c") == \
        "--- a/c\n+++ b/c\n@@ -0,0 +1,2 @@\n+p\n+q\n"
    assert ds.unified_body_diff(Node(source_code="p\nq\n"), None, "c") == \
        "--- a/c\n+++ b/c\n@@ -1,2 +0,0 @@\n-p\n-q\n"
    assert ds.unified_body_diff(None, None, "c") == ""
    assert ds.unified_body_diff(Node(source_code=None), Node(source_code=""), "c") == ""


def test_word_and_space_classes_over_every_code_point():
    # "a" + c is one token exactly when c is a word character, and c vanishes
    # when it is whitespace; one pass checks the whole Unicode range.
    text = "".join("a" + chr(c) + " " for c in range(0x110000))
    assert ds._tokens(text) == _TOKEN.findall(text)
