"""Page set construction, owners, anchors, hrefs and term tables."""

import pytest
from conftest import Node

from tarnwell.src.be import doc_layout, module_naming
from tarnwell.src.be import pagebinder as pb


def test_walk_is_preorder_and_skips_non_mappings():
    tree = {"a": {"children": {"b": {}, "c": {"children": {"d": {}}}}}, "e": {},
            "f": ["x"], "g": {"children": ["h"]}}
    assert [p for p, _ in pb._walk(tree)] == [("a",), ("a", "b"), ("a", "c"), ("a", "c", "d"), ("e",), ("g",)]
    assert [p for p, _ in pb._walk({"x": {}}, ("root",))] == [("root", "x")]


def test_walk_is_lazy():
    calls = []

    class Tree(dict):
        def items(self):
            calls.append(1)
            return super().items()

    it = pb._walk({"a": {"children": Tree(b={})}})
    assert next(it)[0] == ("a",) and calls == []


def test_construction_reads_pages_and_maps_modules(make_wiki, monkeypatch):
    root = make_wiki({
        "overview.md": "# Overview\r\nline\rnext\n",
        "mods/core.md": "# Core\n## Reader and io tools\n### io\n",
        "Api.md": "# API\n", "api.md": "# api\n",
        "notes.md": "x",
    })
    asked = []
    real = module_naming.resolve_module_doc_path

    def resolve(wd, name, tree):
        asked.append(name)
        return {"lib": "somewhere/notes.txt", "ghost": "nope.md"}.get(name) or real(wd, name, tree)

    monkeypatch.setattr(module_naming, "resolve_module_doc_path", resolve)
    tree = {"core": {"children": {"lib": {}, "ghost": {}}}, "missing": {}}
    b = pb.PageBinder(root, tree)
    assert list(b.docs) == ["Api", "api", "core", "notes", "overview"]
    assert b.docs["overview"] == "# Overview\nline\nnext\n"
    assert b._lower_stems["api"] == "api"
    assert b.module_page == {"core": "core", "lib": "notes"}
    assert b.module_path == {"core": ("core",), "lib": ("core", "lib"), "ghost": ("core", "ghost"), "missing": ("missing",)}
    assert asked == ["lib", "ghost", "missing"]
    assert b.components == {} and b.module_tree is tree
    assert [h[2] for h in b.slugs["core"]] == ["core", "reader-and-io-tools", "io"]


def test_empty_tree_is_replaced_and_still_passed_to_the_host(make_wiki, monkeypatch):
    root = make_wiki({"a.md": "x"})
    seen = []
    real = doc_layout.list_doc_files
    monkeypatch.setattr(doc_layout, "list_doc_files", lambda wd, tree: seen.append(tree) or real(wd, tree))
    b = pb.PageBinder(root, {})
    assert seen == [{}] and b.module_page == {} and b.module_path == {}


def test_construction_fails_on_bad_utf8_and_missing_files(make_wiki, monkeypatch):
    root = make_wiki({"a.md": b"ok \xff bad"})
    with pytest.raises(UnicodeDecodeError):
        pb.PageBinder(root, {})
    monkeypatch.setattr(doc_layout, "list_doc_files", lambda wd, tree: {"gone": "gone.md"})
    with pytest.raises(FileNotFoundError) as e:
        pb.PageBinder(root, {})
    assert e.value.filename.endswith("gone.md")


@pytest.mark.parametrize("first, later, error", [
    ("missing", "bad", FileNotFoundError),
    ("bad", "missing", UnicodeDecodeError),
    ("bad", "bad", UnicodeDecodeError),
])
def test_the_first_page_in_order_that_cannot_be_read_is_the_one_reported(make_wiki, monkeypatch, first, later, error):
    pages = {f"p{i:03d}.md": f"# p{i}\n" for i in range(150)}
    for name, kind in [("p070", first), ("p075", later)]:
        if kind == "bad":
            pages[name + ".md"] = f"# {name} ".encode() + b"\xff\n"
        else:
            del pages[name + ".md"]
    root = make_wiki(pages)
    listing = {f"p{i:03d}": f"p{i:03d}.md" for i in range(150)}
    monkeypatch.setattr(doc_layout, "list_doc_files", lambda wd, tree: listing)
    with pytest.raises(error) as e:
        pb.PageBinder(root, {})
    if error is FileNotFoundError:
        assert e.value.filename.endswith("p070.md")
    else:
        assert e.value.object == b"# p070 \xff\n"


def test_component_owner_is_the_deepest_module():
    b = pb.PageBinder.__new__(pb.PageBinder)
    b.module_tree = {
        "core": {"components": ["x", "y"], "children": {"io": {"components": ["x", "y"]}, "net": {"components": ["y"]}}},
        "api": {"components": ["x", "z"]},
    }
    assert b._component_owners() == {"x": "io", "y": "io", "z": "api"}


@pytest.fixture
def binder(make_wiki):
    root = make_wiki({
        "io.md": "# io\n## Reader and io tools\n### io\n## run() method\n## Runner\n## api.run\n",
        "data_flow.md": "# Data flow\n",
        "sub/data-flow.md": "# other\n",
        "overview.md": "# Overview\n",
    })
    return pb.PageBinder(root, {"io": {}, "flow": {}})


def test_component_anchor_picks_the_tightest_non_title_heading(binder):
    assert binder._component_anchor("io", "io") == "io-1"
    assert binder._component_anchor("io", "run") == "run-method"
    assert binder._component_anchor("io", "Reader") == "reader-and-io-tools"
    assert binder._component_anchor("io", "nothing") is None
    assert binder._component_anchor("unknown", "io") is None


@pytest.mark.parametrize("name, stem", [
    ("Data Flow", "data_flow"),
    ("data-flow", "data-flow"),
    ("DATA_FLOW", "data_flow"),
    ("io", "io"),
    ("data flow x", None),
])
def test_resolve_stem(binder, name, stem):
    assert binder._resolve_stem(name) == stem


def test_resolve_stem_tries_spellings_in_order(make_wiki):
    b = pb.PageBinder(make_wiki({"data-flow.md": "x"}), {})
    assert b._resolve_stem("Data Flow") == "data-flow"
    assert b._resolve_stem("data_flow") is None


def test_href_and_slug_set(binder):
    assert binder._href("io", "io", "setup") == "#setup"
    assert binder._href("io", "io") == ""
    assert binder._href("io", "data-flow", "") == "sub/data-flow.md"
    assert binder._href("data-flow", "io", "x") == "../io.md#x"
    with pytest.raises(KeyError):
        binder._href("io", "nope")
    assert binder._slug_set("nope") == set()
    binder.docs["io"] = "# new\n## heads\n"
    binder._refresh_slugs()
    assert binder._slug_set("io") == {"new", "heads"}


@pytest.mark.parametrize("method, args", [
    ("_slug_set", (1,)), ("_resolve_stem", (None,)), ("_component_anchor", ("io", 3)),
    ("_href", (b"io", "io")), ("_repair_links", ("io", 5, pb.CrossLinkReport())),
])
def test_methods_refuse_non_text(binder, method, args):
    with pytest.raises(TypeError):
        getattr(binder, method)(*args)


def test_term_tables(make_wiki):
    root = make_wiki({
        "io.md": "# io\n## Reader\n## read_all\n",
        "data_flow.md": "# Data flow\n",
        "a.md": "# a\n", "b.md": "# b\n",
    })
    tree = {
        "io": {"components": ["src/io.py::Reader", "src/io.py::read_all", "x.py::id", "x.py::__init__",
                              "a.py::run", "m.py::Outer::method", "setup_tools", "art.py::blob", "art.py::file",
                              "n.py::data_flow"]},
        "data_flow": {"components": ["b.py::run"]},
        "nopage": {"components": ["z.py::orphan_fn"]},
    }
    comps = {"art.py::blob": Node(component_type="artifact", node_type="blob"),
             "art.py::file": Node(component_type="artifact", node_type="artifact_file")}
    b = pb.PageBinder(root, tree, comps)
    prose, code = b._build_terms()
    comp = lambda anchor=None, page="io": pb._Target(page, anchor, "component")
    mod = pb._Target
    assert code["src/io.py::Reader"] == code["Reader"] == comp("reader")
    assert "Reader" not in prose
    assert prose["read_all"] == code["read_all"] == comp("read_all")
    assert "id" not in code and "__init__" not in code and "x.py::id" in code
    assert "run" not in code and "a.py::run" in code and code["b.py::run"] == comp(page="data_flow")
    assert code["Outer::method"] == comp()
    assert prose["setup_tools"] == comp()
    assert "art.py::blob" not in code and "file" in code
    assert "z.py::orphan_fn" not in code
    assert prose["data_flow"] == code["data_flow"] == mod("data_flow")  # the module wins
    assert prose["data flow"] == prose["data_flow.md"] == mod("data_flow")
    assert prose["io.md"] == mod("io") and "io" not in prose
