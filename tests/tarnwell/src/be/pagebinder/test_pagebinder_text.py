"""Slugs, fenced code, headings, records: the cases that matter."""

import dataclasses
import os
import subprocess
import sys

import pytest

from tarnwell.src.be import pagebinder as pb


@pytest.mark.parametrize("text, slug", [
    ("Hello World", "hello-world"),
    ("`foo_bar()` API", "foo_bar-api"),
    ("Q&A: Read + Write", "qa-read--write"),
    ("A <b>bold</b> move", "a-bold-move"),
    ("Step 1.2: Setup", "step-12-setup"),
    ("\u00dcber Stra\u00dfe", "\u00fcber-stra\u00dfe"),
    ("a   b", "a---b"),
    ("a\u00a0b", "ab"),                       # no-break space is dropped
    ("\u0130x", "i\u0307x"),                  # one character becomes two
    ("[Link](other.md#sec)", "linkothermdsec"),
    ("1 < 2", "1--2"),                        # "<" before a digit is no tag
    ("caf\u0065\u0301", "cafe\u0301"),        # combining accent kept
    ("?!", ""),
])
def test_github_slug(text, slug):
    assert pb.github_slug(text) == slug


def test_repeated_headings_are_numbered_per_base_slug_across_levels():
    text = "# Dup\n### Dup\n## Dup\n# A\n# A\n# A-1\n# ?!\n#   \n"
    assert [h[2] for h in pb.parse_headings(text)] == [
        "dup", "dup-1", "dup-2", "a", "a-1", "a-1", "", "-1"]


@pytest.mark.parametrize("line, expected", [
    ("#Title", None),
    ("####### seven", None),
    ("    # indented four", None),
    ("   # three spaces", (1, "three spaces")),
    ("\t## tab", (2, "tab")),
    ("## Closing ###   ", (2, "Closing")),
    ("## Title #hash", (2, "Title #hash")),
    ("Title\n=====", None),
])
def test_heading_lines(line, expected):
    got = pb.parse_headings(line)
    assert (got[0][:2] if got else None) == expected


@pytest.mark.parametrize("closing, closes", [
    ("```", False),
    ("~~~~", False),
    ("```` x", False),
    ("  ````  ", True),
    ("`````", True),
    ("````\r", True),
])
def test_fence_closing_rules(closing, closes):
    text = f"````py\n# inside\n{closing}\n# after"
    flags = [f for _, _, f in pb._iter_lines(text)]
    assert flags[:3] == [True, True, True]
    assert flags[3] is (not closes)
    assert [h[1] for h in pb.parse_headings(text)] == (["after"] if closes else [])


def test_iter_lines_is_lazy_and_splits_at_line_feeds_only():
    it = pb._iter_lines("a\r\nb\x0bc\n")
    assert next(it) == (0, "a\r", False)
    assert list(it) == [(1, "b\x0bc", False), (2, "", False)]
    assert list(pb._iter_lines("")) == [(0, "", False)]


def test_unclosed_fence_runs_to_the_end():
    assert [f for *_, f in pb._iter_lines("x\n~~~\n# a\n```\nb")] == [False, True, True, True, True]


def test_plain_and_display_name():
    assert pb._plain("The [`Parser`](parser.md) **class**") == "The Parser class"
    assert pb._plain(" _a_ <b>x</b> ") == " _a_ <b>x</b> "
    assert pb._display_name("data_loader_utils") == "data loader utils"


@pytest.mark.parametrize("fn", [pb.github_slug, pb.parse_headings, pb._plain, pb._display_name, pb._iter_lines])
def test_text_functions_refuse_non_text(fn):
    with pytest.raises(TypeError):
        fn(b"bytes")


def test_report_defaults_summary_and_fresh_lists():
    a, b = pb.CrossLinkReport(), pb.CrossLinkReport()
    a.pages_changed.append("x")
    assert b.pages_changed == []
    assert b.summary() == "0 page(s) changed: +0 inline links, 0 repaired, 0 dangling removed, +0 related-page links"
    r = pb.CrossLinkReport(["a", "b", "c"], 12, 2, 1, 5)
    assert r.summary() == "3 page(s) changed: +12 inline links, 2 repaired, 1 dangling removed, +5 related-page links"
    assert pb.CrossLinkReport(links_removed=-3).summary().endswith("-3 dangling removed, +0 related-page links")
    assert r == pb.CrossLinkReport(pages_changed=["a", "b", "c"], links_added=12, links_repaired=2,
                                   links_removed=1, related_added=5)


def test_target_is_frozen_and_hashable():
    t = pb._Target("api")
    assert t == pb._Target("api", None, "module") == pb._Target(page="api", anchor=None, kind="module")
    assert hash(t) == hash(pb._Target("api", None, "module"))
    assert pb._Target("api", "setup") != t
    assert len({t, pb._Target("api"), pb._Target("api", "setup")}) == 2
    with pytest.raises(dataclasses.FrozenInstanceError):
        t.page = "x"


def test_module_constants():
    assert pb.RELATED_START == "<!-- tarnwell:related:start -->"
    assert pb.RELATED_END == "<!-- tarnwell:related:end -->"
    assert pb.MAX_DEPENDENCY_LINKS == 5
    assert pb.OVERVIEW_STEM == "overview"
    assert pb.logger.name == "tarnwell.src.be.pagebinder"
    block = pb._RELATED_BLOCK_RE.search("a\n\n" + pb.RELATED_START + "\nx\n" + pb.RELATED_END + "\n\nb")
    assert block.group(0) == "\n\n" + pb.RELATED_START + "\nx\n" + pb.RELATED_END + "\n"


FIRST_USE = """
import threading
from tarnwell.src.be import pagebinder as pb
results = []
def use():
    results.append((pb.github_slug("\u00dcber Stra\u00dfe \u03a3A\u03a3"), pb.parse_headings("# A\u00a0b\\n## x\\ty")))
threads = [threading.Thread(target=use) for _ in range(4)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print(results)
"""


def test_character_tables_built_on_first_use_by_several_threads_at_once():
    # A fresh interpreter: the tables are built from its Unicode database
    # when text is first scanned, here by four threads together.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", FIRST_USE], capture_output=True, text=True, env=env, check=True)
    expected = ("\u00fcber-stra\u00dfe-\u03c3a\u03c2", [(1, "A\u00a0b", "ab"), (2, "x\ty", "xy")])
    assert eval(out.stdout) == [expected] * 4
