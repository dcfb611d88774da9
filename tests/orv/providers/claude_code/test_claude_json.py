"""The event decoder against Python's json.loads."""
import json
import math

import pytest
from hypothesis import given, settings, strategies as st

from orv.providers import claude_code as cc

scalars = st.one_of(
    st.none(), st.booleans(), st.integers(min_value=-(10 ** 30), max_value=10 ** 30),
    st.floats(allow_nan=True, allow_infinity=True), st.text())
values = st.recursive(scalars, lambda inner: st.one_of(
    st.lists(inner, max_size=4), st.dictionaries(st.text(max_size=8), inner, max_size=4)), max_leaves=20)


def outcome(fn, text):
    try:
        return "ok", repr(fn(text))  # repr tells 1 from True from 1.0, and nan from nan
    except RecursionError:
        return "recursion", None
    except ValueError as e:
        return type(e).__name__, None


@settings(max_examples=600, deadline=None)
@given(values, st.booleans(), st.sampled_from([None, 1, 2]))
def test_documents(value, ascii_only, indent):
    text = json.dumps(value, ensure_ascii=ascii_only, indent=indent)
    real = json.loads
    asked = []
    json.loads = lambda s: asked.append(s) or real(s)
    try:
        mine = outcome(cc._json_loads, text)
    finally:
        json.loads = real
    assert mine == outcome(json.loads, text)
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        return  # lone surrogates in the text itself are left to json.loads
    assert asked == []  # decoded natively, not handed on


@settings(max_examples=600, deadline=None)
@given(values, st.data())
def test_damaged_documents(value, data):
    text = json.dumps(value, ensure_ascii=data.draw(st.booleans()))
    pos = data.draw(st.integers(0, len(text)))
    junk = data.draw(st.text(alphabet='{}[]":,\\/ -+.eE0123456789tfnuNaIy\x00\x1f\ud800é\t\n', max_size=3))
    cut = data.draw(st.integers(0, 2))
    damaged = text[:pos] + junk + text[pos + cut:]
    assert outcome(cc._json_loads, damaged) == outcome(json.loads, damaged)


@pytest.mark.parametrize("text", [
    '{"a": 1, "a": 2, "b": 3}', '"\\ud83d\\ude00"', '"\\ud800"', '"\\udc00\\ud800x"', '"\\ud800\\u0041"',
    '[NaN, Infinity, -Infinity, -0, 0.0, 1e400, -1e-400, 1E+2, 12345678901234567890123]',
    ' \t\n[1]\r ', '01', '1.', '1e', '-', '[1,]', '{"a" 1}', '"\\x"', '"a\x01"', '"\ud800"',
    "1" * 5000, "[" * 300 + "]" * 300, "[" * 5000 + "]" * 5000, "", " ", "\ufeff[]", "[1] x",
    # Texts large enough to be copied in one piece, and their edges.
    '"' + "x" * 70000 + '"', '["' + "x" * 65536 + '", 1]', '"' + "x" * 70000 + 'é"', '"é' + "x" * 70000 + '"',
    '"' + "x" * 70000 + '\\n"', '"' + "x" * 70000 + '\x01"', '"' + "x" * 70000, '{"k": "' + "y" * 100000 + '"}',
])
def test_corner_cases(text):
    assert outcome(cc._json_loads, text) == outcome(json.loads, text)


# The scanner reads strings in blocks (16 or 8 bytes): a byte that ends the
# plain run, or a non-ASCII one before it, at every place in the first blocks.
@pytest.mark.parametrize("marks", ["\\n", '\\"', "\x01", "\x1f", "é", "é\\t", "\U0001f600\x7f", "\xff\x80"])
def test_special_bytes_at_every_offset(marks):
    for before in range(40):
        for after in (0, 1, 7, 8, 9, 15, 16, 17, 33):
            text = '["' + "a" * before + marks + "b" * after + '", "' + "c" * after + '"]'
            assert outcome(cc._json_loads, text) == outcome(json.loads, text), (before, after)
