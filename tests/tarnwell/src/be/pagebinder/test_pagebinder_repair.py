"""Link repair: every link form of the outcome table, fences and re-runs."""

import pytest

from tarnwell.src.be import pagebinder as pb


@pytest.fixture
def binder(make_wiki):
    root = make_wiki({
        "page.md": "# Page\n## Install\n",
        "modules/auth.md": "# Auth\n## Login Flow\n",
        "my_page.md": "# Mine\n",
        "with space.md": "# Spaced\n",
    })
    return pb.PageBinder(root, {})


@pytest.mark.parametrize("link, result, repaired, removed", [
    ("[a](#Install)", "[a](#install)", 1, 0),
    ('[a](#Install "t")', "[a](#install)", 1, 0),
    ("[a](#install)", "[a](#install)", 0, 0),
    ("[a](#setup)", "a", 0, 1),
    ("[a]()", "[a]()", 0, 0),
    ("[a](#)", "[a](#)", 0, 0),
    ('[a](../modules/Auth.md#Login%20Flow "t")', '[a](modules/auth.md#login-flow "t")', 1, 0),
    ("[a](auth.md#gone)", "[a](modules/auth.md)", 1, 0),
    ("[a](AUTH.MD)", "[a](modules/auth.md)", 1, 0),
    ("[a](modules\\auth.md)", "[a](modules\\auth.md)", 0, 0),  # compared with "/" for "\\"
    ("[a](modules/auth.md)", "[a](modules/auth.md)", 0, 0),
    ("[a](modules%2Fauth.md#login-flow)", "[a](modules%2Fauth.md#login-flow)", 0, 0),
    ("[a](<My Page.md>)", "[a](my_page.md)", 1, 0),
    ("[a](missing.md)", "a", 0, 1),
    ("[a [b] c](missing.md)", "a [b] c", 0, 1),
    ("![d](missing.md)", "![d](missing.md)", 0, 0),
    ("[a](notes.txt)", "[a](notes.txt)", 0, 0),
    ("[a](http://x.y/auth.md)", "[a](http://x.y/auth.md)", 0, 0),
    ("[a](mailto:auth.md)", "[a](mailto:auth.md)", 0, 0),
    ("[a](<http://x/auth.md>)", "[a](<http://x/auth.md>)", 0, 0),
    ("[a](page.md#Install)", "[a](page.md#install)", 1, 0),
    ("[a](with%20space.md)", "[a](with%20space.md)", 0, 0),
    ("[a](<with space.md>)", "[a](<with space.md>)", 0, 0),
    ("`[a](missing.md)`", "`a`", 0, 1),
    ("[ref][x] <a href='missing.md'>", "[ref][x] <a href='missing.md'>", 0, 0),
    # An unwrapped link text that is itself a link, or that makes one with
    # the text around it, is repaired in the same run.
    ("[[](.MD)](.md)", "", 0, 2),
    ("[[a](missing.md)](missing.md)", "a", 0, 2),
    ("[[[[x](missing.md)](missing.md)](missing.md)](missing.md)", "x", 0, 4),
    ("[[[x](missing.md)]](AUTH.MD)", "[[x]](modules/auth.md)", 1, 1),
    ("[[x](missing.md)](AUTH.MD)", "[[x](missing.md)](modules/auth.md)", 1, 0),
])
def test_repair_link_forms(binder, link, result, repaired, removed):
    report = pb.CrossLinkReport()
    text = f"before {link} after\n"
    assert binder._repair_links("page", text, report) == f"before {result} after\n"
    assert (report.links_repaired, report.links_removed) == (repaired, removed)
    again = pb.CrossLinkReport()
    assert binder._repair_links("page", f"before {result} after\n", again) == f"before {result} after\n"
    assert again == pb.CrossLinkReport()


def test_fenced_code_is_left_alone_and_lines_rejoin(binder):
    text = "[a](#Install)\n```\n[b](#Install)\n```\n\n[c](missing.md)"
    report = pb.CrossLinkReport(links_repaired=10)
    out = binder._repair_links("page", text, report)
    assert out == "[a](#install)\n```\n[b](#Install)\n```\n\nc"
    assert (report.links_repaired, report.links_removed) == (11, 1)


def test_repair_uses_the_slugs_it_was_given(binder):
    binder.slugs["page"] = [(2, "Setup", "setup")]
    report = pb.CrossLinkReport()
    assert binder._repair_links("page", "[a](#Setup)", report) == "[a](#setup)"


def test_a_line_that_becomes_a_fence_moves_the_code_below_it(binder):
    # Unwrapped, the first line opens a fence: the next one closes it, and
    # the link after that is in prose, as a second run reads the text.
    text = "[```](missing.md)\n```\n[a](missing.md)\n```\n"
    report = pb.CrossLinkReport()
    out = binder._repair_links("page", text, report)
    assert out == "```\n```\na\n```\n"
    assert report.links_removed == 2
    again = pb.CrossLinkReport()
    assert binder._repair_links("page", out, again) == out and again == pb.CrossLinkReport()
