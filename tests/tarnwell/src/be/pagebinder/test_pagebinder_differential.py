"""The C++ scanners against Python's re and str on the same inputs."""

import re
import unicodedata
from urllib.parse import unquote

import pytest
from hypothesis import given, settings, strategies as st

from tarnwell.src.be import pagebinder as pb

# Characters that steer the patterns, plus Unicode that Python reads in its
# own way: no-break and other spaces, U+001C-U+001F (whitespace to Python),
# U+180E and U+200B (not whitespace), combining marks, numerics that are not
# decimal digits, letters that lower-case specially, a lone surrogate.
SPECIAL = list("[]()<>!`~#*_-.:/\\\"' \t\nhtpsmailo%AZaz09") + [
    "\u00a0", "\u2003", "\u3000", "\x1c", "\x1f", "\x85", "\u180e", "\u200b", "\ufeff",
    "\u0301", "\u20dd", "\u00b2", "\u2160", "\u0660", "\u00e9", "\u00df", "\u0130", "\u03a3",
    "\u1e9e", "\u01c5", "\u2126", "\ud800", "http://", "https://", "mailto:", "<!--", "-->",
    "```", "~~~", "](", ".md", "%41", "%C3%A9", "%E2%82", "%zz",
]
markdownish = st.lists(st.one_of(st.sampled_from(SPECIAL), st.text(max_size=3)), max_size=40).map("".join)
lines = markdownish.map(lambda s: s.replace("\n", " "))

PATTERNS = {
    "fence": pb._FENCE_RE,
    "heading": pb._HEADING_RE,
    "ref_def": pb._REF_DEF_RE,
    "link": pb._LINK_RE,
    "protected": pb._PROTECTED_RE,
    "token": pb._TOKEN_RE,
    "distinctive": pb._DISTINCTIVE_RE,
    "related_block": pb._RELATED_BLOCK_RE,
}


def python_matches(pattern, text):
    return [(m.start(), m.end(), m.groups()) for m in pattern.finditer(text)]


HAND_PICKED = [
    "``a`",
    "# #",
    "## a # #",
    "## Title #hash",
    "#######  seven",
    "\t# tab heading \t",
    "   ```` info",
    "  ~~~",
    "[a [b] c](x.md \"t\") ![img](<a b.md>)",
    "[[x]](y) [a]](b) [a](b c) [a](<b>c)",
    "`` code ` span `` and `x` and ```",
    "<!-- c --> <https://x.y> <a href='x'> </b> http://e.com/a)b mailto:x",
    "foo.bar.baz-qux_2. a.b. _x __init__ x-",
    "fooBar a_b \u00e9.\u00e9 A.B 9Z",
    "[x]: http://y",
    "\n\n<!-- tarnwell:related:start -->\nx\n<!-- tarnwell:related:end -->\n\n",
    "# heading\n",
    "\u00a0\u00a0# nbsp heading",
    "\u180e# not a heading",
]


@pytest.mark.parametrize("name", sorted(PATTERNS))
@pytest.mark.parametrize("text", HAND_PICKED)
def test_patterns_match_python_on_hand_picked_text(name, text):
    assert pb._native_finditer(name, text) == python_matches(PATTERNS[name], text)


@pytest.mark.parametrize("name", sorted(PATTERNS))
@settings(max_examples=300, deadline=None)
@given(text=markdownish)
def test_patterns_match_python_on_generated_text(name, text):
    assert pb._native_finditer(name, text) == python_matches(PATTERNS[name], text)


@settings(max_examples=500, deadline=None)
@given(text=st.text(max_size=30))
def test_word_and_space_classes_match_python_on_any_text(text):
    for name in ("token", "distinctive", "heading"):
        assert pb._native_finditer(name, text) == python_matches(PATTERNS[name], text)


def reference_slug(text):
    text = re.sub(r"<[!/a-zA-Z][^>]*>", "", text).strip().lower()
    out = []
    for ch in text:
        if ch in "_-":
            out.append(ch)
        elif ch == " ":
            out.append("-")
        elif ch.isalnum():
            out.append(ch)
        elif ord(ch) >= 128 and unicodedata.category(ch)[0] in "LMN":
            out.append(ch)
    return "".join(out)


@settings(max_examples=500, deadline=None)
@given(text=st.one_of(markdownish, st.text(max_size=20)))
def test_github_slug_matches_python_str(text):
    assert pb.github_slug(text) == reference_slug(text)


@pytest.mark.parametrize("text", [
    "\u03a3\u0391\u03a3", "\u039f\u0394\u039f\u03a3 \u03a3", "A\u03a3\u0301", "A\u0301\u03a3",
    "\u03a3", "x\u03a3y", "\u0130I", "\u1e9e\u01c5\u2126", "\u02b0\u03a3",
])
def test_github_slug_lower_cases_as_python_does(text):
    assert pb.github_slug(text) == reference_slug(text)


def reference_iter_lines(text):
    fence = None
    for i, line in enumerate(text.split("\n")):
        m = pb._FENCE_RE.match(line)
        if fence is None:
            if m:
                fence = m.group(1)
            yield i, line, bool(m)
        else:
            if (m and m.group(1)[0] == fence[0] and len(m.group(1)) >= len(fence)
                    and not line.strip()[len(m.group(1)):].strip()):
                fence = None
            yield i, line, True


def reference_headings(text):
    out, seen = [], {}
    for _, line, in_code in reference_iter_lines(text):
        if in_code:
            continue
        m = pb._HEADING_RE.match(line)
        if not m:
            continue
        base = reference_slug(m.group(2))
        n = seen.get(base, 0)
        seen[base] = n + 1
        out.append((len(m.group(1)), m.group(2), base if n == 0 else f"{base}-{n}"))
    return out


@settings(max_examples=400, deadline=None)
@given(text=markdownish)
def test_line_scanner_and_headings_match_python(text):
    assert list(pb._iter_lines(text)) == list(reference_iter_lines(text))
    assert pb.parse_headings(text) == reference_headings(text)


@settings(max_examples=300, deadline=None)
@given(text=lines)
def test_plain_matches_python(text):
    expected = pb._LINK_RE.sub(lambda m: m.group("text"), text).replace("`", "").replace("*", "")
    assert pb._plain(text) == expected


@pytest.mark.parametrize("text", ["%C3%28", "%ED%A0%80", "%E2%82", "a%2", "%%41", "+%20+", "\u00e9%C3%A9", "%F4%90%80%80", "%C0%AF"])
def test_percent_decoding_matches_unquote_on_bad_utf8(text):
    assert pb._native_unquote(text) == unquote(text)


@settings(max_examples=500, deadline=None)
@given(text=st.lists(st.one_of(st.sampled_from(["%", "%C3", "%A9", "%e2%82%ac", "%FF", "%8", "\u00e9", "a"]),
                               st.text(max_size=2)), max_size=12).map("".join))
def test_percent_decoding_matches_unquote(text):
    assert pb._native_unquote(text) == unquote(text)


# Links and protected spans are found by hand-written scanners (the patterns
# run by a backtracking engine take time quadratic in a line of repeated
# openers). Text dense in what steers them, and openers repeated, against re
# and against the patterns run by the engine the pass used before.
STEERING = list("[]()<>!`\"' \t\n-hx/") + [
    "[a](", "[a](<", "![a](", "[[a](", "](", "``", "```", "<!--", "-->", "<http:", "<https:x>",
    "<mailto:", "<a", "</b", "http://", "https://x", "[a][", "\u00a0", "\u2003", '"t"',
]
steering = st.lists(st.sampled_from(STEERING), max_size=60).map("".join)
repeated = st.tuples(st.lists(st.sampled_from(STEERING), min_size=1, max_size=4).map("".join),
                     st.integers(1, 30), steering).map(lambda t: t[0] * t[1] + t[2])


@pytest.mark.parametrize("name", ["link", "protected"])
@settings(max_examples=1500, deadline=None)
@given(text=st.one_of(steering, repeated))
def test_link_and_span_scanners_match_python(name, text):
    expected = python_matches(PATTERNS[name], text)
    assert pb._native_finditer(name, text) == expected
    assert pb._native_finditer(name + "/regex", text) == expected


@pytest.mark.parametrize("unit", ["[a](", "[a](<", "![a](", "[[a](", "[a](x ", "`` `", "```a``",
                                  "[a][", "<!--", "<http:", "<a ", "[a](<b> \"t", "[a[b](c"])
@pytest.mark.parametrize("tail", ["", ")", " )", '"t")', ">)", "`", "-->", ">", "]"])
def test_link_and_span_scanners_match_the_patterns_on_long_lines(unit, tail):
    text = "x " + unit * 300 + tail
    for name in ("link", "protected"):
        assert pb._native_finditer(name, text) == pb._native_finditer(name + "/regex", text)


def reference_closes_href(text):
    """Whether text ends inside the bare href of a link opened before it:
    read backwards from its end to the first ")" or whitespace."""
    for k in range(len(text), 1, -1):
        ch = text[k - 1]
        if ch == ")" or ch.isspace():
            return False
        if ch != "(" or text[k - 2] != "]":
            continue
        in_group = False
        for j in range(k - 3, -1, -1):
            b = text[j]
            if b == "]":
                if in_group:
                    break
                in_group = True
            elif b == "[":
                if not in_group:
                    return True
                in_group = False
    return False


@settings(max_examples=2000, deadline=None)
@given(text=st.lists(st.sampled_from(list("[]()x \u00a0") + ["](", "[a](", "[[b]"]), max_size=40).map("".join))
def test_open_href_matches_a_backward_reading(text):
    assert pb._native_closes_href(text) == reference_closes_href(text)


HEADING_BITS = list("# \t\n\u00a0x") + ["##", "###", "#######", "  ", "\\#"]


@settings(max_examples=2000, deadline=None)
@given(text=st.lists(st.sampled_from(HEADING_BITS), max_size=20).map("".join))
def test_heading_reading_matches_python(text):
    expected = python_matches(PATTERNS["heading"], text)
    assert pb._native_finditer("heading", text) == expected
    assert pb._native_finditer("heading/regex", text) == expected


@pytest.mark.parametrize("text", ["# a" + " " * 300 + "b", "# a" + " #" * 300, "## x" + "\u00a0" * 300 + "#",
                                  "# " + " # " * 300 + "#  "])
def test_heading_reading_matches_the_pattern_on_long_lines(text):
    assert pb._native_finditer("heading", text) == pb._native_finditer("heading/regex", text)
