// Binding of tarnwell.src.be.pagebinder: constants, patterns, the small text
// functions, the two records and the PageBinder class. The class keeps its
// state in the instance __dict__ (host code reads and replaces it by name);
// each operation loads what it needs into C++ data and runs the core.
#include "file_io.hpp"
#include "link_scan.hpp"
#include "py_convert.hpp"
#include "unicode_props.hpp"

#include "common/module_init.hpp"
#include "common/args.hpp"
#include "common/beneath.hpp"
#include "common/blocking.hpp"
#include "common/errors.hpp"
#include "common/host_objects.hpp"
#include "common/signatures.hpp"
#include "common/logging.hpp"
#include "common/parallel.hpp"
#include "common/pyclass.hpp"

#include <chrono>
#include <cstring>
#include <memory>

namespace nb = nanobind;
using namespace pagebinder;
using namespace nb::literals;

namespace {

using common::is_mapping;

// An owned reference released into a bare handle when the module is set up, so no static
// destructor touches the interpreter at exit.
nb::handle g_overview_stem;  // kept for the life of the process

// Name without its last extension: the final "." and what follows, unless
// that "." is the first character.
Text strip_extension(const Text &name) {
    // "index.tar.md" gives "index.tar", and ".hidden" stays whole, as its only dot comes first.
    size_t dot = name.rfind(U'.');
    if (dot == Text::npos || dot == 0) return name;
    return name.substr(0, dot);
}

class NullHost : public Host {
public:
    // Serves the operations whose page set is loaded without kRel. They return stems, anchors,
    // terms or names, not hrefs; a link asked for here would come out empty, so an operation that
    // writes links needs PyHost.
    void relative_link(size_t, const Text &, size_t, const Text &, Text &out) override {
        out.clear();
    }
};

// ---- lazy sequences ------------------------------------------------------

struct LineIter {
    // The iterator owns its copy of the text, because the views taken in next() must not depend on
    // the caller's string living on.
    Text text;
    size_t pos = 0, index = 0;
    bool done = false;
    std::unique_ptr<FenceTracker> fences = std::make_unique<FenceTracker>();

    nb::object next() {
        // `done` is set when the last line is handed out, not when the position reaches the end.
        // So "a\n" yields "a" and then an empty line, and an empty text yields one empty line, the
        // same count as split_lines.
        if (done) throw nb::stop_iteration();
        size_t nl = text.find(U'\n', pos);
        TextView line =
            nl == Text::npos ? TextView(text).substr(pos) : TextView(text).substr(pos, nl - pos);
        if (nl == Text::npos)
            done = true;
        else
            pos = nl + 1;
        // The tracker sees each line once and in order, as a fence that opened earlier decides the
        // flag of this one.
        bool in_code = fences->feed(line);
        return nb::make_tuple(index++, to_str(line), in_code);
    }
};

// Walks the module tree depth first with a stack of its own in place of recursion, so that each
// call of next() can stop after one node and the next call can go on from there.
struct TreeWalk {
    struct Frame {
        nb::object mapping;  // whose items are walked; iterated on first need
        nb::object items;    // the items iterator, once started
        nb::object path;     // path of the mapping's owner
    };
    std::vector<Frame> stack;

    // A node comes before its children, as their frame is pushed now but read only on the next
    // call. For {"a": {"children": {"b": {}}}, "c": {}} with an empty parent, the paths are
    // ("a",), ("a", "b") and ("c",).
    nb::object next() {
        while (!stack.empty()) {
            Frame &top = stack.back();
            if (!top.items.is_valid()) top.items = nb::iter(top.mapping.attr("items")());
            PyObject *item = PyIter_Next(top.items.ptr());
            if (!item) {
                // PyIter_Next returns null both at the end and on failure; only the error
                // indicator tells them apart.
                if (PyErr_Occurred()) throw nb::python_error();
                stack.pop_back();
                continue;
            }
            nb::object pair = nb::steal(item);
            nb::object name = pair[0], node = pair[1];
            // An entry whose value is no mapping is passed over: it is not returned, and nothing
            // below it is looked at.
            if (!is_mapping(node)) continue;
            // Made before the push below: push_back may move the frames, and `top` would then
            // dangle.
            nb::object path =
                nb::steal(PySequence_Concat(top.path.ptr(), nb::make_tuple(name).ptr()));
            if (!path.is_valid()) throw nb::python_error();
            nb::object children = node.attr("get")("children");
            if (!children.is_none() && is_mapping(children) && common::truthy(children))
                stack.push_back(Frame{children, nb::object(), path});
            return nb::make_tuple(path, node);
        }
        throw nb::stop_iteration();
    }
};

nb::object walk(nb::object tree, nb::object parent) {
    auto w = std::make_unique<TreeWalk>();
    // The parent may be any iterable; it is made a tuple here because the walk extends paths by
    // joining tuples.
    nb::object p = nb::steal(PySequence_Tuple(parent.ptr()));
    if (!p.is_valid()) throw nb::python_error();
    // A tree that is no mapping leaves the stack empty, so the walk ends at once without an error.
    if (is_mapping(tree)) w->stack.push_back(TreeWalk::Frame{tree, nb::object(), p});
    return nb::cast(w.release(), nb::rv_policy::take_ownership);
}

// ---- module functions ----------------------------------------------------

nb::object py_github_slug(nb::object text) {
    // Goes before the core, whose slug rules ask about letters, marks and case. py_display_name
    // below does without it, as it only swaps "_" for a space.
    unicode_ready();
    return to_str(github_slug(arg_text(text, "text")));
}

nb::object py_parse_headings(nb::object text) {
    unicode_ready();
    return from_headings(parse_headings(arg_text(text, "text")));
}

nb::object py_plain(nb::object text) {
    unicode_ready();
    return to_str(plain(arg_text(text, "text")));
}

nb::object py_display_name(nb::object name) {
    return to_str(display_name(arg_text(name, "module_name")));
}

nb::object py_iter_lines(nb::object text) {
    unicode_ready();
    auto it = std::make_unique<LineIter>();
    it->text = arg_text(text, "text");
    return nb::cast(it.release(), nb::rv_policy::take_ownership);
}

// Test hook: every match of one of the module's patterns as the C++ engine
// finds it (left to right, no overlaps), as (start, end, groups) with the
// groups in number order, None for a group that took no part. Lets tests
// compare the engine with Python's re on the same inputs. The fence and the
// tokens are found by hand, and each pattern that the pass runs behind a
// cheap test runs behind it here too.
nb::object native_finditer(nb::object name, nb::object text) {
    unicode_ready();
    std::string n = common::arg_str(name, "name");
    Text t = arg_text(text, "text");
    const Patterns &p = patterns();
    nb::list out;
    if (n == "fence") {
        size_t b = 0, e = 0;
        // The match starts at 0 because the pattern's indent is part of it, while group 1 holds
        // the fence characters alone: "  ```" gives 0, 5 and "```".
        if (match_fence(t, b, e))
            out.append(nb::make_tuple(0, e, nb::make_tuple(to_str(TextView(t).substr(b, e - b)))));
        return out;
    }
    if (n == "heading") {
        size_t hb, he, rb, re;
        if (scan_heading(t, hb, he, rb, re))
            out.append(nb::make_tuple(
                0, t.size(),  // the pattern ends with whitespace to the end
                nb::make_tuple(to_str(TextView(t).substr(hb, he - hb)),
                               to_str(TextView(t).substr(rb, re - rb)))));
        return out;
    }
    // A name with "/regex" picks the same pattern as its plain name. The plain "heading" has
    // already been answered by scan_heading, and the plain "link" and "protected" part from theirs
    // in `next` below.
    const Regex *re = n == "heading" || n == "heading/regex" ? &p.heading
                      : n == "ref_def"       ? &p.ref_def
                      : n == "link" || n == "link/regex"           ? &p.link
                      : n == "protected" || n == "protected/regex" ? &p.protected_
                      : n == "token"         ? &p.token
                      : n == "distinctive"   ? &p.distinctive
                      : n == "related_block" ? &p.related_block
                                             : nullptr;
    if (!re) common::raise(PyExc_ValueError, "unknown pattern " + n);
    if ((re == &p.heading && !may_be_heading(t)) || (re == &p.ref_def && !may_be_ref_def(t)) ||
        (re == &p.link && !may_hold_link(t)) || (re == &p.protected_ && !may_hold_protected(t)))
        return out;
    // The empty tuple stands for a pattern without groups. A token holds at least one character,
    // so starting again at its end always moves on.
    if (re == &p.token) {
        size_t pos = 0, b = 0, e = 0;
        while (next_token(t, pos, b, e)) {
            out.append(nb::make_tuple(b, e, nb::tuple()));
            pos = e;
        }
        return out;
    }
    // The pass finds links and protected spans with its scanners; the
    // names with "/regex" run the patterns themselves, for comparison.
    Match m(*re);
    size_t pos = 0;
    LinkScanner links(t);
    ProtectedScanner spans(t);
    // Captures `pos` by reference, so the three ways of searching go on from wherever the loop
    // below has got to.
    auto next = [&] {
        if (n == "link") return links.search(pos, m);
        if (n == "protected") return spans.search(pos, m);
        return re->search(t, pos, m);
    };
    while (pos <= t.size() && next()) {
        nb::list gs;
        // Group 0 is the whole match, already given by the two offsets, so the numbering starts at
        // 1 and takes in the last group.
        for (int g = 1; g < re->group_count() + 1; ++g)
            gs.append(m.matched(g) ? nb::object(to_str(m.str(t, g))) : nb::none());
        out.append(nb::make_tuple(m.begin(), m.end(), nb::tuple(gs)));
        // An empty match at 4 moves the search to 5; from 4 it would be found again without end.
        // The loop's condition lets `pos` equal the length, so an empty match at the very end is
        // still reported.
        pos = m.end() > m.begin() ? m.end() : m.end() + 1;
    }
    return out;
}

// Test hook: whether a link put after `text` would end the href of a link
// open there, as the inline linking step decides it.
bool native_closes_href(nb::object text) {
    unicode_ready();
    // The state after the last character is the answer, so the text is fed from its start with no
    // character skipped.
    OpenHref open;
    for (char32_t c : arg_text(text, "text")) open.feed(c);
    return open.open();
}

nb::object native_unquote(nb::object text) {
    unicode_ready();
    return to_str(unquote(arg_text(text, "text")));
}

// ---- PageBinder ------------------------------------------------------------

nb::object component_owners(nb::object self) {
    // Two dicts with the same keys: one remembers how deep the present owner sits, the other is
    // the result.
    nb::dict depth_of, owner;
    nb::object it = walk(self.attr("module_tree"), nb::tuple());
    for (nb::handle entry : it) {
        nb::object path = entry[0], node = entry[1];
        size_t depth = nb::len(path);
        nb::object module = path[depth - 1];
        nb::object ids = node.attr("get")("components");
        if (ids.is_none() || !common::truthy(ids)) continue;
        for (nb::handle cid : ids) {
            // Only a strictly deeper module takes over. An id listed at depth 1 by "a" and at
            // depth 2 by "b" ends with "b", and a later module at depth 1 does not change that. At
            // equal depth the first one met stays.
            if (depth_of.contains(cid) && nb::cast<size_t>(depth_of[cid]) >= depth) continue;
            depth_of[cid] = depth;
            owner[cid] = module;
        }
    }
    return owner;
}

// Reads every page of docs afresh and replaces the whole slugs dict, so a page no longer in docs
// loses its entry. It has to be run again after docs changes, as slugs does not follow by itself.
void refresh_slugs(nb::object self) {
    unicode_ready();
    nb::object docs = self.attr("docs");
    std::vector<nb::object> stems;
    std::vector<PageText> texts;
    for (nb::handle stem : docs) {
        nb::object text = docs[stem];
        // Host code may have put anything into docs, so each value is checked while the GIL is
        // still held and a Python error can be raised.
        common::check_str(text, "text");
        stems.push_back(nb::borrow(stem));
        texts.push_back(page_text(text));
    }
    // The pages are parsed on worker threads, with the GIL released (the
    // texts are held here, and parsing calls nothing of the interpreter's).
    std::vector<std::vector<Heading>> headings(texts.size());
    {
        nb::gil_scoped_release released;
        common::parallel_for_watched(
            texts.size(),
            [&](size_t i) {
                Text text;
                // Each task widens its page into a text of its own and writes only headings[i], so
                // no lock is needed. A Heading holds its own characters, so the widened text may
                // go when the task ends.
                texts[i].widen_into(text);
                headings[i] = parse_headings(text);
            },
            common::check_signals_released);
    }
    // Python objects are made only here, with the GIL held again. The attribute is set last, so a
    // failure on the way leaves the old slugs in place.
    nb::dict slugs;
    for (size_t i = 0; i < stems.size(); ++i) slugs[stems[i]] = from_headings(headings[i]);
    self.attr("slugs") = slugs;
}

nb::object href(nb::object self, nb::object from, nb::object to, nb::object anchor) {
    Text f = arg_text(from, "from_stem"), t = arg_text(to, "to_stem");
    common::check_str(anchor, "anchor", true);
    // None and an empty string stay apart: only None leaves the anchor unset.
    std::optional<Text> a;
    if (!anchor.is_none()) a = to_text(anchor);
    // Only the two pages' entries of page_rel are read; a missing one is the
    // Binder's KeyError.
    PageSet ps;
    nb::object page_rel = self.attr("page_rel");
    for (nb::handle stem : {from, to}) {
        PyObject *rel = PyObject_GetItem(page_rel.ptr(), stem.ptr());
        if (!rel) {
            // Only a KeyError means a missing page. An error of another kind, from a mapping put
            // in by host code, goes to the caller unchanged.
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw nb::python_error();
            PyErr_Clear();
            continue;
        }
        ps.add_rel(to_text(stem), page_path(nb::steal(rel)));
    }
    PyHost host;
    Binder b(ps, host);
    return translate_errors([&] { return nb::object(to_str(b.href(f, t, a))); });
}

nb::object slug_set(nb::object self, nb::object stem) {
    common::check_str(stem, "stem");
    nb::set out;
    nb::object hs = self.attr("slugs").attr("get")(stem);
    // A stem without an entry gives an empty set, not an error. The third item of each heading
    // record is collected.
    if (!hs.is_none())
        for (nb::handle h : hs) out.add(h[2]);
    return out;
}

nb::object resolve_stem(nb::object self, nb::object name) {
    unicode_ready();
    Text n = arg_text(name, "name");
    // The flags name the parts of the instance's state that are read into C++ data; the question
    // needs no page text, so none is asked for.
    PageSet ps = load_pageset(self, kDocStems | kModulePage | kLowerStems);
    NullHost host;
    Binder b(ps, host);
    const Text *stem = b.resolve_stem(n);
    // A null pointer becomes None; a found stem is copied into a Python string while the page set
    // and the Binder still live.
    return stem ? nb::object(to_str(*stem)) : nb::none();
}

nb::object component_anchor(nb::object self, nb::object stem, nb::object name) {
    unicode_ready();
    Text s = arg_text(stem, "stem"), n = arg_text(name, "name");
    PageSet ps;
    nb::object hs = self.attr("slugs").attr("get")(stem);
    // Only this page's headings are converted, without load_pageset, so the cost does not grow
    // with the wiki. A page without an entry leaves the set empty.
    if (!hs.is_none()) ps.extra_slugs[s] = to_headings(hs);
    NullHost host;
    Binder b(ps, host);
    std::optional<Text> a = b.component_anchor(s, n);
    return a ? nb::object(to_str(*a)) : nb::none();
}

nb::object build_terms(nb::object self) {
    unicode_ready();
    PageSet ps = load_pageset(self, kDocStems | kSlugs | kModules | kOwners | kComponents);
    NullHost host;
    Binder b(ps, host);
    // The two tables go back to Python in the order in which _link_inline takes them, prose first
    // and code second.
    auto [prose, code] = b.build_terms();
    return nb::make_tuple(from_terms(prose), from_terms(code));
}

// Runs one Binder step with fresh counters and adds them to the caller's report, so a report
// passed to several calls sums them up.
template <typename F>
nb::object counting(nb::object report, F &&body) {
    Counters c;
    try {
        nb::object r = translate_errors([&] { return body(c); });
        add_counts(report, c);
        return r;
    } catch (...) {
        add_counts(report, c);  // what was counted before the failure stays counted
        throw;
    }
}

nb::object repair_links(nb::object self, nb::object stem, nb::object text, nb::object report) {
    unicode_ready();
    Text s = arg_text(stem, "stem"), t = arg_text(text, "text");
    // Takes more state than link_inline does: to mend a link, the step needs the known pages,
    // modules and headings as well as the paths.
    PageSet ps = load_pageset(self, kDocStems | kRel | kLowerStems | kModules | kSlugs);
    PyHost host;
    Binder b(ps, host);
    return counting(report,
                    [&](Counters &c) { return nb::object(to_str(b.repair_links(s, t, c))); });
}

nb::object link_inline(nb::object self, nb::object stem, nb::object text, nb::object prose,
                       nb::object code, nb::object report) {
    unicode_ready();
    Text s = arg_text(stem, "stem"), t = arg_text(text, "text");
    // The term tables come from the caller, so the page set needs only the paths from which links
    // are made.
    TermTable p = to_terms(prose, "prose"), k = to_terms(code, "code");
    PageSet ps = load_pageset(self, kRel);
    PyHost host;
    Binder b(ps, host);
    return counting(report,
                    [&](Counters &c) { return nb::object(to_str(b.link_inline(s, t, p, k, c))); });
}

nb::object dependency_neighbours(nb::object self) {
    PageSet ps = load_pageset(self, kOwners | kComponents);
    NullHost host;
    Binder b(ps, host);
    auto [uses, used_by] = b.dependency_neighbours();
    // to_map turns the Binder's own form into the one handed to Python; related and append_related
    // take it back through to_neighbours and MappedNeighbours.
    return nb::make_tuple(from_neighbours(uses.to_map()), from_neighbours(used_by.to_map()));
}

std::optional<Text> opt_module(nb::object module) {
    // The last argument lets None through, which the next line turns into an unset value; other
    // types than a string are refused.
    common::check_str(module, "module", true);
    if (module.is_none()) return std::nullopt;
    return to_text(module);
}

nb::object related(nb::object self, nb::object module, nb::object uses, nb::object used_by) {
    std::optional<Text> mod = opt_module(module);
    Neighbours u = to_neighbours(uses, "uses"), ub = to_neighbours(used_by, "used_by");
    PageSet ps = load_pageset(self, kModules);
    NullHost host;
    Binder b(ps, host);
    nb::list out;
    translate_errors([&] {
        for (const RelatedGroup &g : b.related(mod, MappedNeighbours(u), MappedNeighbours(ub))) {
            nb::list l;
            // Only the display side goes back: each group is its label and the names in their
            // order, without the pages they lead to.
            for (auto [name, page] : g.entries) l.append(to_str(*name));
            out.append(nb::make_tuple(to_str(TextView(g.label)), l));
        }
        return 0;
    });
    return out;
}

nb::object append_related(nb::object self, nb::object stem, nb::object body, nb::object module,
                          nb::object uses, nb::object used_by) {
    unicode_ready();
    Text s = arg_text(stem, "stem"), t = arg_text(body, "body");
    std::optional<Text> mod = opt_module(module);
    Neighbours u = to_neighbours(uses, "uses"), ub = to_neighbours(used_by, "used_by");
    PageSet ps = load_pageset(self, kRel | kModules);
    PyHost host;
    Binder b(ps, host);
    // Set by hand because this call does not go through Binder::run, which is given the same stem
    // as an argument.
    b.overview_stem = to_text(g_overview_stem);
    return translate_errors([&] {
        auto [text, added] = b.append_related(s, t, mod, MappedNeighbours(u), MappedNeighbours(ub));
        return nb::object(nb::make_tuple(to_str(text), added));
    });
}

[[noreturn]] void raise_file_error(int err, nb::handle path) {
    common::raise_os_error(err, path);
}

// A page refused as it is read: over the size limit, or as the file error.
[[noreturn]] void raise_read_error(int err, nb::handle path) {
    // EFBIG is the one code with its own message, which names the limit in MiB: the shift by 20
    // divides by 1048576, so 8388608 bytes read as 8.
    if (err != EFBIG) raise_file_error(err, path);
    nb::object error = nb::handle(PyExc_OSError)(
        EFBIG, "Page larger than the limit of " + std::to_string(kMaxPageBytes >> 20) + " MiB",
        path);
    PyErr_SetObject(PyExc_OSError, error.ptr());
    throw nb::python_error();
}

// The wiki root, opened from working_dir; an error names working_dir.
std::unique_ptr<WikiRoot> open_root(nb::handle working_dir) {
    nb::object b = common::import_attr("os", "fsencode")(working_dir);
    // Copied by the object's length, not up to the first NUL, so that a NUL inside is still there
    // for the test below.
    std::string path(PyBytes_AS_STRING(b.ptr()), (size_t)PyBytes_GET_SIZE(b.ptr()));
    if (path.find('\0') != std::string::npos)
        common::raise(PyExc_ValueError, "embedded null byte in working_dir: " +
                                            common::py_repr(working_dir));
    try {
        return std::make_unique<WikiRoot>(path);
    } catch (const FileError &e) {
        raise_file_error(e.err, working_dir);
    }
}

// The joined path serves error messages and the NUL check; files are opened from the root's
// descriptor with the relative path. os.path.join drops working_dir when `rel` is absolute.
nb::object join_path(nb::object working_dir, nb::object rel) {
    return common::import_attr("os.path", "join")(working_dir, rel);
}

// The file-system bytes of page `stem`'s path relative to the wiki root
// (`rel`, its page_rel entry; `path` is that joined to working_dir, which
// errors name). A NUL would end the path there for the system, naming
// another file: it is refused, as Python's own file calls refuse it.
std::string page_file(nb::handle path, nb::handle rel, nb::handle stem) {
    nb::object fsencode = common::import_attr("os", "fsencode");
    // Both forms are tested, as a NUL may come from working_dir as well as from the page's entry.
    nb::object joined = fsencode(path);
    nb::object b = fsencode(rel);
    std::string out(PyBytes_AS_STRING(b.ptr()), (size_t)PyBytes_GET_SIZE(b.ptr()));
    if (out.find('\0') != std::string::npos ||
        std::string_view(PyBytes_AS_STRING(joined.ptr()), (size_t)PyBytes_GET_SIZE(joined.ptr()))
                .find('\0') != std::string_view::npos)
        common::raise(PyExc_ValueError, "embedded null byte in the path of page " +
                                            common::py_repr(stem) + ": " + common::py_repr(path));
    return out;
}

// Loads a wiki into the instance's attributes. The order counts: page_rel gives the pages to read,
// docs decides which modules have a page, and the two methods called at the end read module_tree
// and docs from the instance.
void init_binder(nb::object self, nb::object working_dir, nb::object module_tree,
                 nb::object components) {
    self.attr("working_dir") = working_dir;
    // A tree with content is kept as the same object, not copied, so later changes by its owner
    // show through self.module_tree. An empty one is replaced by a new dict.
    self.attr("module_tree") = common::truthy(module_tree) ? module_tree : nb::object(nb::dict());
    self.attr("components") =
        (components.is_none() || !common::truthy(components)) ? nb::object(nb::dict()) : components;
    nb::object tree = self.attr("module_tree");
    nb::object page_rel =
        common::import_attr("tarnwell.src.be.doc_layout", "list_doc_files")(working_dir, tree);
    self.attr("page_rel") = page_rel;

    nb::list items = nb::steal<nb::list>(PySequence_List(page_rel.attr("items")().ptr()));
    // The pairs sort by stem, so docs gets the same order on every run, whatever order page_rel
    // has. The lower-case table below and the choice of the first failing page depend on it.
    if (PyList_Sort(items.ptr()) < 0) throw nb::python_error();
    nb::dict docs;
    const size_t n_items = nb::len(items);
    // Pages are opened from the root's descriptor, never through a link.
    std::unique_ptr<WikiRoot> root;
    // Without pages the directory is not opened, so a working_dir that cannot be opened raises
    // nothing at this point.
    if (n_items) root = open_root(working_dir);
    // The files are read on worker threads some pages at a time, with the
    // GIL released (reading calls nothing of the interpreter's); the first
    // page in order that cannot be read or decoded raises.
    constexpr size_t kAtOnce = 64;
    std::vector<nb::object> paths(kAtOnce);
    std::vector<std::string> files(kAtOnce), raws(kAtOnce);
    std::vector<int> errs(kAtOnce);
    std::vector<std::exception_ptr> path_errors(kAtOnce);
    for (size_t first = 0; first < n_items; first += kAtOnce) {
        const size_t count = std::min(kAtOnce, n_items - first);
        for (size_t k = 0; k < count; ++k) {
            // The vectors are used again for each batch, so an error of the batch before must be
            // cleared.
            path_errors[k] = nullptr;
            try {
                nb::object rel = items[first + k][1];
                paths[k] = join_path(working_dir, rel);
                files[k] = page_file(paths[k], rel, items[first + k][0]);
            } catch (const nb::python_error &) {
                // Kept, not thrown at once, so that an earlier page wins: if page 3 cannot be read
                // and page 5 has a bad path, the error names page 3.
                path_errors[k] = std::current_exception();
            }
        }
        {
            nb::gil_scoped_release released;
            common::parallel_for_watched(
                count,
                [&](size_t k) {
                    if (path_errors[k]) return;
                    errs[k] = 0;
                    try {
                        raws[k] = read_page(root->fd(), files[k]);
                    } catch (const FileError &e) {
                        // Raising a Python error needs the GIL, which is released here, so the
                        // worker leaves just the number for the loop below.
                        errs[k] = e.err;
                    }
                },
                common::check_signals_released);
        }
        // Back under the GIL and in page order. A page's path error is looked at first, because
        // then its file was not read and errs and raws may still hold values from the batch
        // before.
        for (size_t k = 0; k < count; ++k) {
            if (path_errors[k]) std::rethrow_exception(path_errors[k]);
            if (errs[k]) raise_read_error(errs[k], paths[k]);
            std::string &raw = raws[k];
            // The interpreter's own decoder, so a page that is not UTF-8
            // raises its exact error (positions in the file's bytes). Line
            // ends are made "\n" in the bytes: "\r" never occurs inside a
            // UTF-8 sequence.
            nb::object text =
                nb::steal(PyUnicode_DecodeUTF8(raw.data(), (Py_ssize_t)raw.size(), "strict"));
            if (!text.is_valid()) throw nb::python_error();
            // The first decoding must see the untouched bytes, as dropping a "\r" shifts every
            // position after it. Only a page that holds one is decoded twice.
            if (raw.find('\r') != std::string::npos) {
                normalise_newlines(raw);
                text =
                    nb::steal(PyUnicode_DecodeUTF8(raw.data(), (Py_ssize_t)raw.size(), "strict"));
                if (!text.is_valid()) throw nb::python_error();
            }
            docs[items[first + k][0]] = text;
            // Swapping with an empty string gives the memory back now; clear() would keep the
            // buffer while the batch goes on.
            std::string().swap(raw);
        }
    }
    self.attr("docs") = docs;

    nb::dict lower;
    // Stems that differ only in case share a key, and the later one in sorted order stays: with
    // "Guide" and "guide", the key "guide" leads to "guide".
    for (auto [stem, text] : docs) lower[stem.attr("lower")()] = stem;
    self.attr("_lower_stems") = lower;

    nb::dict module_page, module_path;
    nb::object resolve =
        common::import_attr("tarnwell.src.be.module_naming", "resolve_module_doc_path");
    for (nb::handle entry : walk(tree, nb::tuple())) {
        nb::object path = entry[0];
        nb::object name = path[nb::len(path) - 1];
        // Modules are keyed by name alone, so when a name occurs twice in the tree the path met
        // last stays.
        module_path[name] = path;
        // A page named like the module is taken directly; the resolver is asked only when there is
        // none.
        if (docs.contains(name)) {
            module_page[name] = name;
            continue;
        }
        nb::object doc = resolve(working_dir, name, tree);
        if (doc.is_none()) continue;
        // The resolver may return a path object; os.fspath makes it a string and raises for a
        // value that is no path.
        if (!PyUnicode_Check(doc.ptr())) doc = common::import_attr("os", "fspath")(doc);
        Text p = arg_text(doc, "module doc path");
        size_t slash = p.rfind(U'/');
        // The stem is the file name without directories and extension: "sub/core.md" gives "core".
        // It counts only if docs holds such a page; otherwise the module gets no entry.
        nb::str page = to_str(strip_extension(slash == Text::npos ? p : p.substr(slash + 1)));
        if (docs.contains(page)) module_page[name] = page;
    }
    self.attr("module_page") = module_page;
    self.attr("module_path") = module_path;
    // Called through the instance, so an override in a subclass takes effect. slugs is set to an
    // empty dict first, so the attribute exists before the refresh fills it.
    self.attr("component_owner") = self.attr("_component_owners")();
    self.attr("slugs") = nb::dict();
    self.attr("_refresh_slugs")();
}

// Whether the text holds a lone surrogate (which UTF-8 cannot carry).
bool has_surrogate(const PageText &t) {
    // At one byte per character no value exceeds 0xFF, far below the surrogate range.
    if (t.kind == 1) return false;
    for (size_t i = 0; i < t.size(); ++i) {
        uint32_t c = 0;
        // `kind` is the width of a character in bytes, 2 or 4 here. The bytes land at the low end
        // of the zeroed value, which counts on a little-endian machine.
        std::memcpy(&c, t.bytes().data() + i * t.kind, t.kind);
        if (c >= 0xD800 && c <= 0xDFFF) return true;
    }
    return false;
}

nb::handle g_last_timings;  // step -> seconds of the last run (for the benchmark)

// Loads the instance's state, lets the core work on the C++ copy, puts slugs and texts back and
// then writes the changed files. An error during the writing leaves the pages before it on disk in
// their new form, while docs already holds all the new texts.
nb::object run(nb::object self) {
    unicode_ready();
    using clock = std::chrono::steady_clock;
    auto seconds = [](clock::time_point t0) {
        return std::chrono::duration<double>(clock::now() - t0).count();
    };
    auto t_load = clock::now();
    nb::object report = g_report_cls();
    PageSet ps =
        load_pageset(self, kDocs | kRel | kLowerStems | kModules | kOwners | kComponents | kSlugs);
    // Declared outside the block below, because the counts are needed after the Binder is gone.
    Counters c;
    double load = seconds(t_load);
    std::vector<std::pair<const char *, double>> steps;
    nb::object docs = self.attr("docs");
    std::vector<size_t> changed;
    {
        // The pass's caches go before the texts are handed back. Each final
        // text replaces its start text in docs as soon as it is made.
        PyHost host;
        // The host is given a pointer to ps.stems, so ps must outlive it and the stems must not
        // move while the pass runs.
        host.track_pages(docs, &ps.stems);
        Binder b(ps, host);
        translate_errors([&] {
            b.run(c, to_text(g_overview_stem));
            return 0;
        });
        // Taken before the block ends and the Binder goes. The host's flags are numbered like
        // ps.stems, so an index in `changed` serves for stems, texts and slugs alike.
        steps = std::move(b.step_seconds);
        for (size_t i = 0; i < ps.stems.size(); ++i)
            if (host.changed()[i]) changed.push_back(i);
    }
    auto t_store = clock::now();

    // A page's heading records that are as they were are not made again:
    // its new list holds the same (immutable) tuples.
    nb::object old_slugs = self.attr("slugs");
    // Host code may have replaced slugs by another kind of mapping, which the direct dict lookup
    // below cannot read; then all heading records are made anew.
    bool old_dict = PyDict_CheckExact(old_slugs.ptr());
    nb::dict slugs;
    for (size_t i = 0; i < ps.stems.size(); ++i) {
        nb::str stem = to_str(ps.stems[i]);
        PyObject *prev = old_dict ? PyDict_GetItemWithError(old_slugs.ptr(), stem.ptr()) : nullptr;
        // The lookup gives a borrowed reference, or null both for a missing key and for an error,
        // so the indicator has to be asked.
        if (!prev && PyErr_Occurred()) throw nb::python_error();
        if (prev && same_headings(prev, ps.slugs[i])) {
            PyObject *copy = PyList_GetSlice(prev, 0, PyList_GET_SIZE(prev));
            if (!copy) throw nb::python_error();
            slugs[stem] = nb::steal(copy);
        } else
            slugs[stem] = from_headings(ps.slugs[i]);
    }
    self.attr("slugs") = slugs;
    // Every changed text and its path are stored and checked before the first
    // write, so an unencodable page or a path the system would cut stops the
    // pass with nothing written; each text is encoded only when it is written.
    struct Write {
        nb::object path;
        std::string file;
        // Holds its own reference, so the text to be written stays alive even if its entry in docs
        // is replaced.
        nb::str text;
    };
    std::vector<Write> writes;
    nb::object page_rel = self.attr("page_rel");
    nb::object working_dir = self.attr("working_dir");
    for (size_t i : changed) {
        nb::str stem = to_str(ps.stems[i]);
        nb::str text = page_str(ps.texts[i]);
        docs[stem] = text;
        if (has_surrogate(ps.texts[i])) {
            PyUnicode_AsUTF8String(text.ptr());  // raises the codec's own error
            throw nb::python_error();
        }
        nb::object rel = page_rel[stem];
        nb::object path = join_path(working_dir, rel);
        std::string file = page_file(path, rel, stem);
        std::vector<std::string> dirs;
        std::string name;
        // The split is made only as a check here; its parts are dropped, and write_page is given
        // the relative path. A path that cannot be split into directories and a name below the
        // root stops the pass.
        if (!common::split_relative(file, dirs, name))
            raise_file_error(common::kLeavesDirectory, path);
        writes.push_back(Write{std::move(path), std::move(file), text});
        // Frees the C++ copy page by page, so that large texts are not held twice until the end.
        // After this only ps.stems is read.
        ps.texts[i] = PageText();  // now held by docs
    }
    add_counts(report, c);
    double store = seconds(t_store);
    auto t_write = clock::now();
    nb::object pages_changed = report.attr("pages_changed");
    std::unique_ptr<WikiRoot> root;
    // With nothing to write, the directory is not opened.
    if (!writes.empty()) root = open_root(working_dir);
    for (size_t k = 0; k < writes.size(); ++k) {
        // An ASCII text is its own UTF-8.
        PyObject *text = writes[k].text.ptr();
        // Declared outside the branch because `utf8` may view its buffer and must stay valid until
        // write_page returns. In the ASCII branch the view goes into the string itself, which
        // writes[k] holds.
        nb::object bytes;
        std::string_view utf8;
        if (PyUnicode_IS_ASCII(text)) {
            utf8 = std::string_view(static_cast<const char *>(PyUnicode_DATA(text)),
                                    (size_t)PyUnicode_GET_LENGTH(text));
        } else {
            bytes = nb::steal(PyUnicode_AsUTF8String(text));
            if (!bytes.is_valid()) throw nb::python_error();
            utf8 = std::string_view(PyBytes_AS_STRING(bytes.ptr()),
                                    (size_t)PyBytes_GET_SIZE(bytes.ptr()));
        }
        try {
            write_page(root->fd(), writes[k].file, utf8);
        } catch (const FileError &e) {
            raise_file_error(e.err, writes[k].path);
        }
        // Added only after the write has succeeded, so the list names pages whose new text was
        // handed to the file.
        pages_changed.attr("append")(to_str(ps.stems[changed[k]]));
    }
    nb::dict timings = nb::borrow<nb::dict>(g_last_timings);
    // The same dict is emptied and filled again, as the module's handle to it never changes. A run
    // that fails earlier leaves the times of the last complete one.
    timings.clear();
    timings["load state"] = load;
    for (auto &[step, s] : steps) timings[step] = s;
    timings["store state"] = store;
    timings["write back"] = seconds(t_write);
    return report;
}

nb::object crosslink_docs(nb::object working_dir, nb::object module_tree, nb::object components) {
    common::check_str(working_dir, "working_dir");
    // The types are checked here because init_binder replaces any empty or false value by a new
    // dict and would let a wrong one such as 0 pass.
    if (!is_mapping(module_tree)) common::raise_arg_type("module_tree", "a mapping", module_tree);
    if (!components.is_none() && !is_mapping(components))
        common::raise_arg_type("components", "a mapping or None", components);
    // Looked up by name at each call, so a class put in its place in the module, as a test may do,
    // is the one used.
    nb::object binder = common::import_attr("tarnwell.src.be.pagebinder", "PageBinder");
    nb::object b = binder(working_dir, module_tree, components);
    return b.attr("run")();
}

nb::object report_summary(nb::object self) {
    // Gives, for example, "2 page(s) changed: +5 inline links, 1 repaired, 0 dangling removed, +3
    // related-page links". The values are read when it is called, so a report still being filled
    // shows its present state.
    nb::str s = nb::str("{} page(s) changed: +{} inline links, {} repaired, {} dangling removed, "
                        "+{} related-page links")
                    .format(nb::len(nb::object(self.attr("pages_changed"))),
                            self.attr("links_added"), self.attr("links_repaired"),
                            self.attr("links_removed"), self.attr("related_added"));
    return s;
}

// Makes both record classes with Python's own dataclasses, so they have the usual equality, repr
// and field list. Their handles are released on purpose: g_report_cls is called in each run and
// has to last as long as the module.
void make_records(nb::module_ &m) {
    nb::object dc = common::import("dataclasses");
    nb::object field = dc.attr("field");
    nb::object make = dc.attr("make_dataclass");
    nb::object typing = common::import("typing");
    nb::object str_t = nb::borrow(reinterpret_cast<PyObject *>(&PyUnicode_Type));
    nb::object int_t = nb::borrow(reinterpret_cast<PyObject *>(&PyLong_Type));
    nb::object list_t = nb::borrow(reinterpret_cast<PyObject *>(&PyList_Type));
    nb::object opt_str = typing.attr("Optional")[str_t];
    nb::str module_name("tarnwell.src.be.pagebinder");

    nb::dict kw;
    // Frozen records cannot be changed after they are made, and with the default equality they can
    // be hashed.
    kw["frozen"] = true;
    nb::list fields;
    fields.append(nb::make_tuple("page", str_t));
    // Fields with a default have to follow those without one, or dataclasses refuses the class.
    fields.append(nb::make_tuple("anchor", opt_str, field("default"_a = nb::none())));
    fields.append(nb::make_tuple("kind", str_t, field("default"_a = "module")));
    g_target_cls = common::call(make, nb::make_tuple("_Target", fields), kw).release();
    // Pickle finds a class by its module and name, and make_dataclass cannot tell the right module
    // when called from native code.
    nb::handle(g_target_cls).attr("__module__") = module_name;
    m.attr("_Target") = g_target_cls;

    nb::dict ns;
    ns["summary"] = common::ClassBuilder::function("summary", report_summary);
    nb::dict kw2;
    kw2["namespace"] = ns;
    nb::list rfields;
    // A factory gives each report its own list; dataclasses refuses a plain list as a default,
    // since all instances would share it.
    rfields.append(nb::make_tuple("pages_changed", list_t, field("default_factory"_a = list_t)));
    for (const char *f : {"links_added", "links_repaired", "links_removed", "related_added"})
        rfields.append(nb::make_tuple(f, int_t, field("default"_a = 0)));
    g_report_cls = common::call(make, nb::make_tuple("CrossLinkReport", rfields), kw2).release();
    nb::handle(g_report_cls).attr("__module__") = module_name;
    m.attr("CrossLinkReport") = g_report_cls;
}

}  // namespace

ORV_MODULE(pagebinder, m) {
    m.attr("logger") = common::import_attr("logging", "getLogger")("tarnwell.src.be.pagebinder");
    nb::object overview = common::import_attr("tarnwell.src.config", "OVERVIEW_FILENAME");
    // Set during module set-up because run and append_related read the handle without testing it.
    g_overview_stem = to_str(strip_extension(arg_text(overview, "OVERVIEW_FILENAME"))).release();
    m.attr("OVERVIEW_STEM") = g_overview_stem;
    m.attr("RELATED_START") = to_str(kRelatedStart);
    m.attr("RELATED_END") = to_str(kRelatedEnd);
    m.attr("MAX_DEPENDENCY_LINKS") = kMaxDependencyLinks;
    m.attr("_MAX_PAGE_BYTES") = kMaxPageBytes;  // a larger page is refused unread

    nb::object re = common::import("re");
    nb::object compile = re.attr("compile");
    m.attr("_FENCE_RE") = compile(to_str(PatternTexts::fence));
    m.attr("_HEADING_RE") = compile(to_str(PatternTexts::heading));
    m.attr("_REF_DEF_RE") = compile(to_str(PatternTexts::ref_def));
    nb::object escape = re.attr("escape");
    // Built from Python's own escape rather than from related_block_pattern(), so a change to the
    // expression has to be made in both places.
    m.attr("_RELATED_BLOCK_RE") =
        compile(nb::str("\\n*") + escape(to_str(kRelatedStart)) + nb::str(".*?") +
                    escape(to_str(kRelatedEnd)) + nb::str("\\n?"),
                re.attr("DOTALL"));
    m.attr("_LINK_RE") = compile(to_str(PatternTexts::link));
    m.attr("_PROTECTED_RE") = compile(to_str(PatternTexts::protected_));
    m.attr("_TOKEN_RE") = compile(to_str(PatternTexts::token));
    m.attr("_DISTINCTIVE_RE") = compile(to_str(PatternTexts::distinctive));

    // Both iterator types must be registered, or the nb::cast in py_iter_lines and walk could not
    // wrap what they return.
    nb::class_<LineIter>(m, "_LineIterator")
        .def("__iter__", [](nb::object self) { return self; })
        .def("__next__", &LineIter::next);
    nb::class_<TreeWalk>(m, "_TreeWalk")
        .def("__iter__", [](nb::object self) { return self; })
        .def("__next__", &TreeWalk::next);

    m.def("github_slug", py_github_slug, common::arg("text"));
    m.def("_iter_lines", py_iter_lines, common::arg("text"));
    m.def("parse_headings", py_parse_headings, common::arg("text"));
    m.def("_plain", py_plain, common::arg("text"));
    m.def("_display_name", py_display_name, common::arg("module_name"));
    m.def("_native_finditer", native_finditer, common::arg("name"), common::arg("text"));
    m.def("_native_unquote", native_unquote, common::arg("text"));
    m.def("_native_closes_href", native_closes_href, common::arg("text"));
    g_last_timings = nb::dict().release();
    // Hands out a copy, as the next run clears the dict itself.
    m.def("_last_pass_timings", [] { return nb::borrow<nb::dict>(g_last_timings).attr("copy")(); });
    m.def("_walk", walk, common::arg("tree"), common::arg("parent") = nb::tuple());
    // Benchmark and test hooks: the workers a pass would start now, and the
    // CPU count the pools size from (None: what the process may use).
    m.def("_worker_threads", [] { return Binder::worker_threads(); });
    m.def(
        "_assume_cpus",
        [](nb::object n) {
            long long cpus = n.is_none() ? 0 : common::to_int(n);
            // Tested while still a signed number: after the conversion to unsigned, -1 would be a
            // huge count.
            if (!n.is_none() && (cpus < 1 || cpus > 4096))
                common::raise(PyExc_ValueError, "cpus must be None or from 1 to 4096");
            common::assume_cpus((unsigned)cpus);
        },
        common::arg("cpus"));

    make_records(m);

    // These names are part of how the code works: init_binder reaches "_component_owners" and
    // "_refresh_slugs" through the instance, so renaming one here breaks construction.
    common::ClassBuilder(m, "PageBinder")
        .method("__init__", init_binder, common::arg("working_dir"), common::arg("module_tree"),
                common::arg("components") = nb::none())
        .method("_component_owners", component_owners,
                "Component id -> deepest module that lists it (parents repeat children's ids)")
        .method("_refresh_slugs", refresh_slugs)
        .method("_href", href, common::arg("from_stem"), common::arg("to_stem"),
                common::arg("anchor") = nb::none(),
                "Link from page ``from_stem`` to ``to_stem`` (relative path, optional anchor)")
        .method("_slug_set", slug_set, common::arg("stem"))
        .method("_resolve_stem", resolve_stem, common::arg("name"))
        .method("_component_anchor", component_anchor, common::arg("stem"), common::arg("name"),
                "Slug of the tightest non-title heading in ``stem`` naming ``name``")
        .method("_build_terms", build_terms)
        .method("_repair_links", repair_links, common::arg("stem"), common::arg("text"),
                common::arg("report"))
        .method("_link_inline", link_inline, common::arg("stem"), common::arg("text"),
                common::arg("prose"), common::arg("code"), common::arg("report"))
        .method("_dependency_neighbours", dependency_neighbours)
        .method("_related", related, common::arg("module"), common::arg("uses"),
                common::arg("used_by"))
        .method("_append_related", append_related, common::arg("stem"), common::arg("body"),
                common::arg("module"), common::arg("uses"), common::arg("used_by"))
        .method("run", run)
        .finish();

    // The function creates a PageBinder and calls its "run" by name, so both have to be registered
    // under the names used above.
    m.def("crosslink_docs", crosslink_docs, common::arg("working_dir"), common::arg("module_tree"),
          common::arg("components") = nb::none());
    common::finish_module(
        m,
        "Cross-linking pass over the wiki: link repair, first-mention links and the related-pages block.");
}
