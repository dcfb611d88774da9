"""First-mention inline linking."""

import pytest

from tarnwell.src.be import doc_layout
from tarnwell.src.be import pagebinder as pb

T = pb._Target
PROSE = {
    "Foo": T("foo"),
    "Foo Bar": T("foobar"),
    "Bar": T("bar"),
    "parse_all": T("page", "parsing", "component"),
    "os.path": T("foo", "os-path", "component"),
    "page": T("page"),
    "-dash": T("bar"),
}
CODE = {
    "Foo": T("foo"),
    "read_all": T("bar", "read-all", "component"),
    "app/[[...slug]]/page.tsx::Page": T("bar", None, "component"),
    "x](y": T("bar", None, "component"),
}


@pytest.fixture
def binder(make_wiki):
    root = make_wiki({f"{p}.md": "# x\n" for p in ("page", "foo", "foobar", "bar")} | {"sub/foo.md": "# y\n"})
    return pb.PageBinder(root, {})


def link(binder, text, prose=PROSE, code=CODE):
    report = pb.CrossLinkReport()
    out = binder._link_inline("page", text, prose, code, report)
    return out, report.links_added


@pytest.mark.parametrize("text, expected", [
    ("", ""),
    ("Foo and Foo and Foo\n", "[Foo](foo.md) and Foo and Foo\n"),
    ("## A\nFoo\n## B\nFoo", "## A\n[Foo](foo.md)\n## B\n[Foo](foo.md)"),
    ("## A\nFoo\n### x\nFoo", "## A\n[Foo](foo.md)\n### x\nFoo"),
    ("Foo\n[x](../deep/foo.md#s)", None),
    ("# [Foo](foo.md)\nFoo", None),
    ("`[x](foo.md)` Foo", None),
    ("the page here", None),
    ("## Parsing\nparse_all\n## Other\nparse_all", "## Parsing\nparse_all\n## Other\n[parse_all](#parsing)"),
    ("Foo. end", "[Foo](foo.md). end"),
    ("end Foo.", "end [Foo](foo.md)."),
    ("Foo's", "[Foo](foo.md)'s"),
    ("Foo.x Foo-x Foo_x Foox Foo1", None),
    ("/Foo #Foo -Foo _Foo .Foo \u00e9Foo 1Foo", None),
    ("foo", None),
    ("Foo Bar", "[Foo Bar](foobar.md)"),
    ("os.path.join", None),
    ("use os.path now", "use [os.path](foo.md#os-path) now"),
    ("-dash", None),
    ("[Foo](x) [Foo][r] <!-- Foo --> <http://Foo> <b Foo> http://x/Foo `Foo bar` `Bar`", None),
    ("`Foo()` and Foo", "[`Foo()`](foo.md) and Foo"),
    ("x ` Foo ` y", "x [` Foo `](foo.md) y"),
    ("`read_all`", "[`read_all`](bar.md#read-all)"),
    ("Foo`x`", "[Foo](foo.md)`x`"),
    ("```\nFoo\n```\n# Foo\n[r]: Foo\n  <div>Foo</div>", None),
    # Brackets nested two deep would not be found again as a link.
    ("`app/[[...slug]]/page.tsx::Page`", None),
    # ... and a stray "]" would make the pattern read another link there.
    ("`x](y`", None),
    # A link whose ")" would end the href of a link opened before it: the
    # next run would read one link holding it.
    ("[a](Foo", None),
    ("[a](x(Foo and more", None),
    ("[[b]c](x]Foo", None),
    ("[a](`Foo`", None),
    ("[a](x Foo", "[a](x [Foo](foo.md)"),
    ("[a] (Foo", "[a] ([Foo](foo.md)"),
    ("a](Foo", "a]([Foo](foo.md)"),
    ("[a]b](Foo", "[a]b]([Foo](foo.md)"),
    ("[a](Foo Bar", "[a]([Foo Bar](foobar.md)"),
])
def test_inline_linking(binder, text, expected):
    expected = text if expected is None else expected
    out, added = link(binder, text)
    assert out == expected
    assert added == (out.count("](") - text.count("]("))
    assert link(binder, out) == (out, 0)


def test_refused_multi_word_term_is_skipped_whole(binder):
    # "Foo Bar" is refused (already linked here); neither Foo nor Bar is
    # linked on its own, so the next run sees the same text.
    text = "See [y](foobar.md). Foo Bar baz."
    assert link(binder, text) == (text, 0)


def test_links_whose_href_would_not_parse_are_not_inserted(binder, monkeypatch):
    monkeypatch.setattr(doc_layout, "relative_link", lambda a, b: "my page.md")
    assert link(binder, "Foo and `Foo`") == ("Foo and `Foo`", 0)


def test_missing_page_is_a_key_error_and_earlier_links_stay_counted(binder):
    report = pb.CrossLinkReport()
    with pytest.raises(KeyError):
        binder._link_inline("page", "Foo then Ghost", {"Foo": T("foo"), "Ghost": T("ghost")}, {}, report)
    assert report.links_added == 1


def test_arguments_are_checked(binder):
    with pytest.raises(TypeError):
        binder._link_inline("page", None, {}, {}, pb.CrossLinkReport())
