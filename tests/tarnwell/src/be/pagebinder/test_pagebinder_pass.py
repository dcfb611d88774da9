"""The whole pass: write-back, block handling, idempotence."""

import os
import random

import pytest
from conftest import Node, read_pages

from tarnwell.src.be import doc_layout
from tarnwell.src.be import pagebinder as pb

START, END = pb.RELATED_START, pb.RELATED_END
BLOCK_CORE = START + "\n## Related pages\n\n- **Parent:** [core](core.md)\n" + END


def tree_and_graph():
    tree = {
        "core": {"components": ["src/core/app.py::App", "src/io/read.py::read_all", "src/net/http.py::HttpClient"],
                 "children": {
                     "io_layer": {"components": ["src/io/read.py::read_all"]},
                     "net": {"components": ["src/net/http.py::HttpClient"]},
                 }},
        "api": {"components": ["src/api/routes.py::register_routes", "app/[[...slug]]/page.tsx::Page"]},
    }
    graph = {
        "src/core/app.py::App": Node(["src/net/http.py::HttpClient"]),
        "src/net/http.py::HttpClient": Node(["src/io/read.py::read_all"]),
        "src/api/routes.py::register_routes": Node(["src/core/app.py::App", "src/io/read.py::read_all"]),
        "app/[[...slug]]/page.tsx::Page": Node([]),
    }
    return tree, graph


VARIED = {
    "overview.md": "# Overview\n\nThe core module and io_layer. See [net](Net.md#Usage).\n",
    "core.md": "# core\n\n## App\n\nApp wires HttpClient and read_all.\n",
    "io_layer.md": "# io layer\n\n## read_all\n\nread_all is used by net and by `register_routes()`.\n",
    "net.md": "# net\n\n## Usage\n\nHttpClient calls read_all. Quoted markers: `" + START + "` and `" + END + "`.\n",
    "api.md": ("# api\n\n## Routes\n\nregister_routes uses App, `app/[[...slug]]/page.tsx::Page` and io_layer.\n"
               "```md\n" + START + "\nexample\n" + END + "\n```\n"
               "Prose mentions " + START + " inline.\n"),
    "docs/with space.md": "# Spaced page\n\nLinks to [core](../core.md) and [gone](gone.md).\n",
}


def test_varied_wiki_second_run_changes_nothing(make_wiki):
    root = make_wiki(VARIED)
    tree, graph = tree_and_graph()
    first = pb.crosslink_docs(root, tree, graph)
    assert first.pages_changed == sorted(first.pages_changed) and first.pages_changed
    assert first.links_added > 0 and first.related_added > 0 and first.links_removed == 1
    pages = read_pages(root)
    mtimes = {p: os.stat(os.path.join(root, p)).st_mtime_ns for p in pages}
    second = pb.crosslink_docs(root, tree, graph)
    assert second == pb.CrossLinkReport()
    assert read_pages(root) == pages
    assert {p: os.stat(os.path.join(root, p)).st_mtime_ns for p in pages} == mtimes
    # Quoted markers are ordinary text, never a block to strip.
    assert "Quoted markers: `" + START + "` and `" + END + "`." in pages["net.md"]
    assert "```md\n" + START + "\nexample\n" + END + "\n```\nProse mentions " + START + " inline." in pages["api.md"]
    assert pages["api.md"].count("## Related pages") == 1


WORDS = ["alpha", "core", "io_layer", "net", "App", "HttpClient", "read_all", "register_routes", "io layer",
         "core.md", "Net", "x.y", "`read_all`", "`App()`", "[l](core.md)", "[m](#usage)", "[n](nope.md)",
         "<b>", "http://e.com/x", "[r][s]", "Http-Client", "read_all.", "_core", START, END]


def random_page(rng, name):
    lines = [f"# {name}"]
    for _ in range(rng.randint(0, 25)):
        kind = rng.random()
        if kind < 0.15:
            lines.append("#" * rng.randint(2, 4) + " " + " ".join(rng.choices(WORDS, k=rng.randint(1, 3))))
        elif kind < 0.2:
            lines.append(rng.choice(["```", "~~~~", "````"]))
        elif kind < 0.25:
            lines.append(rng.choice([START, END, ""]))
        else:
            lines.append(" ".join(rng.choices(WORDS, k=rng.randint(1, 8))))
    return "\n".join(lines) + rng.choice(["", "\n", "\n\n"])


# Shapes that have taken more than one run to settle: block-shaped text in
# code (after a blank line or not, one block after another), marker lines
# nested in one another, and links inside link texts, some of which become
# marker or fence lines once unwrapped.
ENTRIES = ["- **", "- **Parent:** [core](core.md)", "- **Modules:** [core](core.md), [api](api.md)"]
LINKED = ["[[](.MD)](.md)", "[[x](gone.md)](core.md)", "[[x]](gone.md)", "[" + START + "](gone.md)",
          "[" + END + "](gone.md)", "[[" + START + "](gone.md)](gone.md)", "[```](gone.md)", "  [~~~](#nope)",
          "[[a](nope.md)](Core.md#App)", "[a [b](gone.md) c](gone.md)", "[[[x](gone.md)]](core.md)",
          "[[[[x](gone.md)](gone.md)](gone.md)](gone.md)", "[[](#x)](.MD)", "[## Related pages](gone.md)",
          "[- **](gone.md)", "[x](core.md)", "core", "io_layer"]


def shaped_page(rng, name):
    lines = [f"# {name}"] if rng.random() < 0.7 else []
    for _ in range(rng.randint(0, 14)):
        kind = rng.random()
        if kind < 0.12:
            lines.append(rng.choice(["```", "~~~", "````", "```md"]))
        elif kind < 0.3:
            lines.append(rng.choice([START, END, "", "## Related pages", rng.choice(ENTRIES)]))
        elif kind < 0.45:
            lines += [""] * rng.randint(0, 1) + [START, "## Related pages", ""]
            lines += rng.choices(ENTRIES, k=rng.randint(1, 2)) + [END]
        elif kind < 0.52:
            lines.append("")
        elif kind < 0.58:
            lines.append("## App " + rng.choice(LINKED))
        else:
            lines.append(" ".join(rng.choices(LINKED, k=rng.randint(1, 3))))
    return "\n".join(lines) + rng.choice(["", "\n", "\n\n"])


# Lines of link syntax in pieces, where the pass's own links may complete a
# link that the text opened.
PIECES = ["[", "]", "(", ")", "](", ".md", ".MD", "gone", "core", "io_layer", "#", "#x", "```", "~~~", START, END,
          "## Related pages", "- **", " ", "\n", "\n\n", "`", "<", ">", "core.md", "App", "## ", "# ", "api",
          "net.md", "#app", ENTRIES[1]]


def pieces_page(rng, name):
    return "".join(rng.choices(PIECES, k=rng.randint(0, 60)))


def shaped_tree_and_graph():
    return {"core": {"components": ["a.py::App"], "children": {"io_layer": {}, "net": {}}}, "api": {}}, \
        {"a.py::App": Node([])}


@pytest.mark.parametrize("make_page, wiki, seed", [(random_page, tree_and_graph, seed) for seed in range(400)] +
                         [(shaped_page, shaped_tree_and_graph, seed) for seed in range(300)] +
                         [(pieces_page, shaped_tree_and_graph, seed) for seed in range(300)])
def test_random_wikis_are_idempotent(make_wiki, make_page, wiki, seed):
    rng = random.Random(seed)
    names = ["overview", "core", "io_layer", "net", "api", "notes"]
    root = make_wiki({f"{n}.md": make_page(rng, n) for n in names})
    tree, graph = wiki()
    pb.crosslink_docs(root, tree, graph)
    after = read_pages(root)
    assert pb.crosslink_docs(root, tree, graph) == pb.CrossLinkReport()
    assert read_pages(root) == after


def test_empty_wiki(make_wiki):
    assert pb.crosslink_docs(make_wiki({}), {}) == pb.CrossLinkReport()


@pytest.mark.parametrize("text, expected, counted", [
    # Only the spacing around the block differs: rewritten, not counted.
    ("# core\n\nx\n\n\n\n" + BLOCK_CORE + "\n\n", "# core\n\nx\n\n" + BLOCK_CORE + "\n", 0),
    ("# core\n\nx\n" + BLOCK_CORE, "# core\n\nx\n\n" + BLOCK_CORE + "\n", 0),
    # A block in the middle moves to the end; the lines around it stay apart.
    ("# core\nbefore\n\n" + BLOCK_CORE + "\nafter\n", "# core\nbefore\nafter\n\n" + BLOCK_CORE + "\n", 0),
    # Two blocks: both go, one comes back.
    (BLOCK_CORE + "\n# core\n\n" + BLOCK_CORE + "\n", "# core\n\n" + BLOCK_CORE + "\n", 0),
    # A stale block is replaced and its links counted.
    ("# core\n" + BLOCK_CORE.replace("core.md", "old.md") + "\n", "# core\n\n" + BLOCK_CORE + "\n", 1),
    # A block no longer needed goes with the blank lines before it.
    ("# core\nsee [core](core.md)\n\n" + BLOCK_CORE + "\n", "# core\nsee [core](core.md)\n", 0),
    # A lone start marker left by an edit keeps the text after it.
    ("# core\n" + START + "\nkept\n", "# core\n" + START + "\nkept\n\n" + BLOCK_CORE + "\n", 1),
    # Marker lines inside fenced code are text.
    ("# core\n```\n" + START + "\nkeep\n" + END + "\n```\n", "# core\n```\n" + START + "\nkeep\n" + END + "\n```\n\n" + BLOCK_CORE + "\n", 1),
])
def test_block_replacement(make_wiki, text, expected, counted):
    root = make_wiki({"core.md": "# core\n[me](me.md)\n", "me.md": text})
    tree = {"core": {"children": {"me": {}}}}
    report = pb.crosslink_docs(root, tree)
    assert open(os.path.join(root, "me.md"), encoding="utf-8").read() == expected
    assert report.related_added == counted
    assert pb.crosslink_docs(root, tree).pages_changed == []


def test_block_after_an_unclosed_fence_is_recognised_again(make_wiki):
    root = make_wiki({"core.md": "# core\n[me](me.md)\n", "me.md": "# me\n```\nnever closed\n"})
    tree = {"core": {"children": {"me": {}}}}
    pb.crosslink_docs(root, tree)
    text = open(os.path.join(root, "me.md")).read()
    assert text.count(START) == 1
    assert pb.crosslink_docs(root, tree).pages_changed == []


def test_unchanged_page_is_not_written_and_mode_is_kept(make_wiki):
    root = make_wiki({"core.md": "# core\n[me](me.md)\n", "me.md": "# me\nuse core\n", "notes.md": "# notes\n"})
    notes, me = os.path.join(root, "notes.md"), os.path.join(root, "me.md")
    os.chmod(me, 0o640)
    os.utime(notes, ns=(1, 1))
    report = pb.crosslink_docs(root, {"core": {"children": {"me": {}}}})
    assert report.pages_changed == ["me"]
    assert os.stat(notes).st_mtime_ns == 1
    assert os.stat(me).st_mode & 0o777 == 0o640
    assert open(me).read() == "# me\nuse [core](core.md)\n"


def test_unencodable_text_stops_the_pass_before_any_write(make_wiki, monkeypatch):
    root = make_wiki({"a.md": "# a\nuse zed\n", "zed.md": "# zed\nuse a_mod\n"})
    monkeypatch.setattr(doc_layout, "relative_link", lambda f, t: "\udcff.md")
    before = read_pages(root)
    with pytest.raises(UnicodeEncodeError):
        pb.crosslink_docs(root, {"zed": {}, "a_mod": {}})
    assert read_pages(root) == before


def test_failed_write_leaves_no_partial_page_or_temporary_file(make_wiki):
    root = make_wiki({"alpha.md": "# alpha\nsee zeta\n", "zeta.md": "# zeta\nsee alpha\n"})
    binder = pb.PageBinder(root, {"alpha": {}, "zeta": {}})
    zeta = os.path.join(root, "zeta.md")
    os.remove(zeta)
    os.mkdir(zeta)  # the rename over it fails
    with pytest.raises(OSError) as e:
        binder.run()
    assert e.value.filename.endswith("zeta.md")
    assert sorted(os.listdir(root)) == ["alpha.md", "zeta.md"]
    assert open(os.path.join(root, "alpha.md")).read() == "# alpha\nsee [zeta](zeta.md)\n"


def test_arguments_are_checked_before_reading(make_wiki, monkeypatch):
    root = make_wiki({"a.md": "x"})
    monkeypatch.setattr(doc_layout, "list_doc_files", lambda *a: pytest.fail("read"))
    for args in [(5, {}), (root, []), (root, {}, "graph")]:
        with pytest.raises(TypeError):
            pb.crosslink_docs(*args)


def test_components_none_and_empty_agree(tmp_path):
    tree, graph = tree_and_graph()
    results = []
    for name, components in [("none", None), ("empty", {})]:
        root = tmp_path / name
        root.mkdir()
        for rel, text in VARIED.items():
            (root / rel).parent.mkdir(parents=True, exist_ok=True)
            (root / rel).write_text(text)
        results.append((pb.crosslink_docs(str(root), tree, components), read_pages(str(root))))
    assert results[0] == results[1]


def test_shared_page_gets_the_block_of_the_last_module(make_wiki, monkeypatch):
    from tarnwell.src.be import module_naming
    root = make_wiki({"shared.md": "# shared\n", "p1.md": "# p1\n", "p2.md": "# p2\n"})
    monkeypatch.setattr(module_naming, "resolve_module_doc_path", lambda wd, name, tree: "shared.md")
    pb.crosslink_docs(root, {"p1": {"children": {"m1": {}}}, "p2": {"children": {"m2": {}}}})
    assert "[p2](p2.md)" in open(os.path.join(root, "shared.md")).read()
    assert "[p1](p1.md)" not in open(os.path.join(root, "shared.md")).read()


def test_run_again_on_the_same_object(make_wiki):
    root = make_wiki({"core.md": "# core\n[me](me.md)\n", "me.md": "# me\n"})
    b = pb.PageBinder(root, {"core": {"children": {"me": {}}}})
    assert b.run().pages_changed == ["me"]
    assert b.docs["me"].endswith(END + "\n")
    assert b.run() == pb.CrossLinkReport()


def test_stand_in_layout_lists_regular_files_inside_only(make_wiki, tmp_path):
    outside = tmp_path / "outside.md"
    outside.write_text("secret")
    root = make_wiki({"a.md": "x", "sub/b.md": "y", ".hidden/c.md": "z", "notes.txt": "n"})
    os.symlink(outside, os.path.join(root, "link.md"))
    assert doc_layout.list_doc_files(root, {}) == {"a": "a.md", "b": "sub/b.md"}
    assert doc_layout.relative_link("sub/b.md", "my page(1).md") == "../my%20page%281%29.md"
    assert doc_layout.relative_link("a.md", "a.md") == "a.md"


FENCED_PAIRS = "```\n" + START + "\n" + END + "\n" + START + "\n" + END + "\n"
# Text shaped like the pass's block, written inside code.
LOOKALIKE = START + "\n## Related pages\n\n- **\n" + END
# The block the pass appends to "me": after a blank line, with a final line feed.
BLOCK_ME = "\n\n" + BLOCK_CORE + "\n"


@pytest.mark.parametrize("pages, tree, graph, page, expected", [
    # Marker pairs after a fence the page never closes are the user's text
    # in code: kept, and the pass's own block goes after them.
    ({"core.md": "# core\n[me](me.md)\n", "me.md": "# me\n" + FENCED_PAIRS},
     {"core": {"children": {"me": {}}}}, None, "me.md", "# me\n" + FENCED_PAIRS + "\n" + BLOCK_CORE + "\n"),
    ({"core.md": "# core\n", "me.md": "# me\n" + FENCED_PAIRS}, {"core": {}, "me": {}}, None,
     "me.md", "# me\n" + FENCED_PAIRS),
    # Nested marker pairs (lone CR line ends) go as one block.
    ({"core.md": "# core\n[me](me.md)\n", "me.md": "# me\r" + START + "\r" + START + "\r" + END + "\r" + END},
     {"core": {"children": {"me": {}}}}, None, "me.md", "# me\n\n" + BLOCK_CORE + "\n"),
    ({"core.md": "# core\n[me](me.md)\n", "me.md": "# me\n" + START + "\nkept\n" + START + "\n" + END + "\n"},
     {"core": {"children": {"me": {}}}}, None, "me.md", "# me\n" + START + "\nkept\n\n" + BLOCK_CORE + "\n"),
    # Block-shaped text after a fence the page never closes is the user's
    # text in code unless it stands where the pass puts its block: after a
    # blank line, last on the page.
    ({"notes.md": "~~~\n" + LOOKALIKE + "\n" + LOOKALIKE}, {}, None, "notes.md", "~~~\n" + LOOKALIKE + "\n" + LOOKALIKE),
    ({"notes.md": "```\n" + LOOKALIKE}, {}, None, "notes.md", "```\n" + LOOKALIKE),
    ({"core.md": "# core\n[me](me.md)\n", "me.md": "# me\n~~~\n" + LOOKALIKE + "\n" + LOOKALIKE},
     {"core": {"children": {"me": {}}}}, None, "me.md", "# me\n~~~\n" + LOOKALIKE + "\n" + LOOKALIKE + BLOCK_ME),
    # Where the pass puts it, the last of an odd run of such blocks is the
    # pass's (here a stale one, replaced); the last of an even run is text.
    ({"core.md": "# core\n[me](me.md)\n", "me.md": "# me\n~~~\nx\n\n" + LOOKALIKE + "\n"},
     {"core": {"children": {"me": {}}}}, None, "me.md", "# me\n~~~\nx" + BLOCK_ME),
    ({"notes.md": "~~~\nx\n\n" + LOOKALIKE + "\n\n" + LOOKALIKE + "\n"}, {}, None, "notes.md",
     "~~~\nx\n\n" + LOOKALIKE + "\n\n" + LOOKALIKE + "\n"),
    ({"core.md": "# core\n[me](me.md)\n", "me.md": "# me\n~~~\nx\n\n" + LOOKALIKE + "\n\n" + LOOKALIKE},
     {"core": {"children": {"me": {}}}}, None, "me.md",
     "# me\n~~~\nx\n\n" + LOOKALIKE + "\n\n" + LOOKALIKE + BLOCK_ME),
    # A link in a link text: both are repaired in the first run, and the
    # marker pair after the lone start marker goes as a block.
    ({"overview.md": START + "\n[[](.MD)](.md)\n" + START + "\n" + END}, {}, None, "overview.md", START + "\n"),
    ({"overview.md": "kept\n[[" + START + "](gone.md)](gone.md)\n[" + END + "](gone.md)\n"}, {}, None,
     "overview.md", "kept\n"),
    # A code span opened inside an existing link leaves that link's text
    # outside the protected spans: nothing is linked there, the next
    # mention is.
    ({"overview.md": "`[`io_layer](sub/데이터.md)io_layer\n", "sub/데이터.md": "# 데이터\n"},
     {"데이터": {"components": ["m.py::io_layer"]}}, {"m.py::io_layer": Node()}, "overview.md",
     "`[`io_layer](sub/데이터.md)[io_layer](sub/%EB%8D%B0%EC%9D%B4%ED%84%B0.md)\n"),
])
def test_corners_settle_in_one_run(make_wiki, pages, tree, graph, page, expected):
    root = make_wiki(pages)
    pb.crosslink_docs(root, tree, graph)
    after = read_pages(root)
    assert after[page] == expected
    assert pb.crosslink_docs(root, tree, graph) == pb.CrossLinkReport()
    assert read_pages(root) == after


HIDDEN = "# io\n" + START + "\n## read_all\n" + END + "\n"


@pytest.mark.parametrize("pages, tree, graph, expected", [
    # A mention of a component whose only heading sits between marker lines
    # links to the page, not to a heading the pass takes out.
    ({"io.md": HIDDEN, "notes.md": "# notes\nuse read_all\n"},
     {"io": {"components": ["m.py::read_all"]}}, {"m.py::read_all": Node()},
     {"io.md": "# io\n", "notes.md": "# notes\nuse [read_all](io.md)\n"}),
    # Existing anchors into such a heading, on another page or the same one.
    ({"io.md": HIDDEN, "notes.md": "# notes\n[see](io.md#read_all)\n"}, {"io": {}}, None,
     {"io.md": "# io\n", "notes.md": "# notes\n[see](io.md)\n"}),
    ({"io.md": "# io\n[see](#read_all)\n" + HIDDEN[5:]}, {"io": {}}, None, {"io.md": "# io\nsee\n"}),
    # Headings are numbered as they stand once the block is gone.
    ({"io.md": "# io\n" + START + "\n## Setup\n" + END + "\n## Setup\n",
      "notes.md": "[a](io.md#setup-1) [b](io.md#setup)\n"}, {"io": {}}, None,
     {"io.md": "# io\n## Setup\n", "notes.md": "[a](io.md) [b](io.md#setup)\n"}),
    # The block's own heading is no target either: here the block goes,
    # since its only relation is now linked in the text.
    ({"core.md": "# core\n[me](me.md)\n", "me.md": "# me\n[c](core.md) [r](#related-pages)\n\n" + BLOCK_CORE + "\n"},
     {"core": {"children": {"me": {}}}}, None, {"core.md": "# core\n[me](me.md)\n", "me.md": "# me\n[c](core.md) r\n"}),
    # Headings that repair itself changes: a dangling link in a heading is
    # unwrapped (new slug), a heading's link to its own old slug goes with
    # it, and a link whose text is a marker becomes a marker line.
    ({"io.md": "# io\n## Foo [n](nope.md)\n", "notes.md": "[x](io.md#foo-nnopemd)\n"}, {"io": {}}, None,
     {"io.md": "# io\n## Foo n\n", "notes.md": "[x](io.md)\n"}),
    ({"io.md": "# io\n## A [x](#a-x)\n"}, {"io": {}}, None, {"io.md": "# io\n## A x\n"}),
    ({"io.md": "# io\n[h](#app)\n[" + START + "](gone.md)\n## App\n" + END + "\n"}, {"io": {}}, None,
     {"io.md": "# io\nh\n"}),
])
def test_anchors_are_checked_against_the_headings_the_pass_leaves(make_wiki, pages, tree, graph, expected):
    root = make_wiki(pages)
    pb.crosslink_docs(root, tree, graph)
    after = read_pages(root)
    assert after == expected
    assert pb.crosslink_docs(root, tree, graph) == pb.CrossLinkReport()
    assert read_pages(root) == after


def many_pages(n=150):
    """A wiki large enough to be worked in several rounds of pages, with
    existing links (repair asks their hrefs) and mentions (linking asks)."""
    rng = random.Random(7)
    names = [f"mod_{i:03d}" for i in range(n)]
    pages = {}
    for i, name in enumerate(names):
        others = rng.sample(names, 6)
        sub = "" if i % 3 else "deep/"
        pages[f"{sub}{name}.md"] = (f"# {name}\n\nsee [{others[0]}]({others[0]}.md) and [x](missing.md).\n\n"
                                    f"## Uses\n\n{others[1]} then {others[2]}, `{others[3]}`.\n\n"
                                    f"## More\n\n{others[4]} and {others[5]} again {others[1]}.\n")
    tree = {name: {} for name in names}
    return pages, tree


def test_each_href_is_asked_of_the_host_once_and_the_result_is_as_asked_in_order(make_wiki, monkeypatch):
    pages, tree = many_pages()
    expected_root = make_wiki(pages)
    pb.crosslink_docs(expected_root, tree)
    expected = read_pages(expected_root)

    asked = []
    real = doc_layout.relative_link

    def counting(a, b):
        asked.append((a, b))
        return real(a, b)

    root = make_wiki(pages)
    monkeypatch.setattr(doc_layout, "relative_link", counting)
    pb.crosslink_docs(root, tree)
    assert read_pages(root) == expected
    assert len(asked) == len(set(asked)) > 300
    assert {a for a, _ in asked} == set(doc_layout.list_doc_files(root, tree).values())


@pytest.mark.parametrize("step", ["repair", "linking"])
def test_an_href_the_host_refuses_stops_the_pass_with_its_error(make_wiki, monkeypatch, step):
    pages, tree = many_pages()
    # An existing link of the last page, or a page only mentioned there.
    last = "mod_149"
    if step == "repair":
        pages["mod_149.md"] += "\n[odd](odd_one.md)\n"
    else:
        pages["mod_149.md"] += "\nthe odd_one page\n"
    pages["odd_one.md"] = "# odd one\n"
    tree["odd_one"] = {}
    real = doc_layout.relative_link

    def refusing(a, b):
        if b == "odd_one.md":
            raise ValueError(f"no href from {a}")
        return real(a, b)

    root = make_wiki(pages)
    before = read_pages(root)
    monkeypatch.setattr(doc_layout, "relative_link", refusing)
    with pytest.raises(ValueError, match=f"no href from {last}.md"):
        pb.crosslink_docs(root, tree)
    assert read_pages(root) == before


def test_an_interrupt_in_the_host_stops_the_pass_with_nothing_written_and_no_thread_left(make_wiki, monkeypatch):
    pages, tree = many_pages()
    root = make_wiki(pages)
    before = read_pages(root)
    threads = len(os.listdir("/proc/self/task"))
    real = doc_layout.relative_link
    calls = []

    def interrupted(a, b):
        calls.append(a)
        if len(calls) == 200:
            raise KeyboardInterrupt
        return real(a, b)

    monkeypatch.setattr(doc_layout, "relative_link", interrupted)
    with pytest.raises(KeyboardInterrupt):
        pb.crosslink_docs(root, tree)
    assert read_pages(root) == before
    assert len(os.listdir("/proc/self/task")) == threads
    assert len(calls) == 200
