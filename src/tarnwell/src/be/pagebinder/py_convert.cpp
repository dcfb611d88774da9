/*
 * Carries the page binder's data between Python objects and C++ containers, and lets the C++ pass
 * call back into Python through PyHost. load_pageset reads the parts of a Python object that a bit
 * mask asks for into a PageSet, while the to_ and from_ functions convert headings, targets, terms
 * and neighbour counts. Names, slugs and paths are copied to 32-bit text, but a page text borrows
 * the storage of its str and holds a reference to it. unicode_ready fills shared character tables
 * from the interpreter's own answers. A failing Python call leaves here as a C++ exception.
 */
#include "py_convert.hpp"

#include "unicode_props.hpp"

#include "common/args.hpp"
#include "common/errors.hpp"
#include "common/host_objects.hpp"

#include <cstring>

namespace pagebinder {

// A handle owns no reference, so whoever sets these has to keep the classes alive. from_target
// calls g_target_cls, which must be set before the first target is converted.
nb::handle g_target_cls, g_report_cls;

// Widens every code unit to one char32_t, so an index into the result is a code point index in the
// str. The PyUnicode macros do not check the type; arg_text is the entry for values that may not
// be a str.
Text to_text(nb::handle s) {
    PyObject *o = s.ptr();
    Py_ssize_t n = PyUnicode_GET_LENGTH(o);
    Text out((size_t)n, U'\0');
    int kind = PyUnicode_KIND(o);
    const void *data = PyUnicode_DATA(o);
    if (kind == PyUnicode_1BYTE_KIND) {
        auto *p = static_cast<const Py_UCS1 *>(data);
        for (Py_ssize_t i = 0; i < n; ++i) out[i] = p[i];
    } else if (kind == PyUnicode_2BYTE_KIND) {
        auto *p = static_cast<const Py_UCS2 *>(data);
        for (Py_ssize_t i = 0; i < n; ++i) out[i] = p[i];
    } else {
        auto *p = static_cast<const Py_UCS4 *>(data);
        for (Py_ssize_t i = 0; i < n; ++i) out[i] = p[i];
    }
    return out;
}

// The kind is 1, 2 or 4, the bytes per code point, so ten characters of kind 2 give an ext_len of
// 20.
PageText page_text(nb::handle s) {
    PyObject *o = s.ptr();
    PageText out;
    out.kind = (uint8_t)PyUnicode_KIND(o);
    // A str never changes: its code units are borrowed while it is held.
    out.ext = static_cast<const char *>(PyUnicode_DATA(o));
    out.ext_len = (size_t)PyUnicode_GET_LENGTH(o) * out.kind;
    Py_INCREF(o);
    // The deleter gives back the reference taken just above, and runs where the last copy of keep
    // dies, so that has to happen with the GIL held. If building the shared_ptr throws, it calls
    // the deleter itself and the count stays balanced.
    out.keep = std::shared_ptr<const void>(
        o, [](const void *p) { Py_DECREF(static_cast<PyObject *>(const_cast<void *>(p))); });
    return out;
}

// Python copies the units and picks the narrowest width that fits, so the result may have a
// smaller kind than the text.
nb::str to_str(const PageText &text) {
    PyObject *s =
        PyUnicode_FromKindAndData(text.kind, text.bytes().data(), (Py_ssize_t)text.size());
    if (!s) throw nb::python_error();
    return nb::steal<nb::str>(s);
}

// Tests the cheap properties first and compares bytes only when type, width and length agree; a
// text still borrowed from this very str is settled by its pointer alone. Equal characters stored
// at a different width count as different.
bool same_text(nb::handle s, const PageText &text) {
    PyObject *o = s.ptr();
    std::string_view bytes = text.bytes();
    return PyUnicode_Check(o) && PyUnicode_KIND(o) == text.kind &&
           (size_t)PyUnicode_GET_LENGTH(o) == text.size() &&
           (PyUnicode_DATA(o) == bytes.data() ||
            std::memcmp(PyUnicode_DATA(o), bytes.data(), bytes.size()) == 0);
}

nb::str page_str(const PageText &text) {
    if (text.keep) {
        auto *o = static_cast<PyObject *>(const_cast<void *>(text.keep.get()));
        // The held str is handed back only when the text starts at its data; otherwise, or for a
        // str subclass, to_str makes a new one.
        if (PyUnicode_CheckExact(o) && PyUnicode_DATA(o) == text.bytes().data())
            return nb::borrow<nb::str>(o);
    }
    return to_str(text);
}

namespace {

// Reads through the str's kind because its units may be 1, 2 or 4 bytes wide while the view has
// 32-bit units.
bool str_is(PyObject *o, TextView v) {
    if (!PyUnicode_CheckExact(o) || (size_t)PyUnicode_GET_LENGTH(o) != v.size()) return false;
    int kind = PyUnicode_KIND(o);
    const void *data = PyUnicode_DATA(o);
    for (size_t i = 0; i < v.size(); ++i)
        if (PyUnicode_READ(kind, data, i) != v[i]) return false;
    return true;
}

}  // namespace

// Accepts only the exact built-in types, so a level of True does not match 1 although Python calls
// them equal, and no overridden comparison can run.
bool same_headings(nb::handle list, const std::vector<Heading> &hs) {
    PyObject *l = list.ptr();
    if (!PyList_CheckExact(l) || (size_t)PyList_GET_SIZE(l) != hs.size()) return false;
    for (size_t i = 0; i < hs.size(); ++i) {
        PyObject *t = PyList_GET_ITEM(l, (Py_ssize_t)i);
        if (!PyTuple_CheckExact(t) || PyTuple_GET_SIZE(t) != 3) return false;
        PyObject *level = PyTuple_GET_ITEM(t, 0);
        if (!PyLong_CheckExact(level)) return false;
        // An int too large for a long sets overflow without raising, so it ends as a plain
        // mismatch with no Python error left pending.
        int overflow = 0;
        long v = PyLong_AsLongAndOverflow(level, &overflow);
        if (overflow || v != hs[i].level) return false;
        if (!str_is(PyTuple_GET_ITEM(t, 1), hs[i].raw()) ||
            !str_is(PyTuple_GET_ITEM(t, 2), hs[i].slug()))
            return false;
    }
    return true;
}

// Only the pointer to stems is kept, so the vector must outlive the pass. Its order defines the
// page numbers given to page_done, and all the changed flags start again at 0.
void PyHost::track_pages(nb::object docs, const std::vector<Text> *stems) {
    docs_ = std::move(docs);
    stems_ = stems;
    changed_.assign(stems->size(), 0);
}

// Does nothing until track_pages has supplied a dict, or for a page number beyond its stems.
void PyHost::page_done(size_t page, const PageText &text) {
    if (!docs_.is_valid() || page >= changed_.size()) return;
    nb::str stem = to_str((*stems_)[page]);
    nb::object start = docs_[stem];
    // Leaving before the write keeps the original str object in docs and the changed flag at 0.
    if (same_text(start, text)) return;
    changed_[page] = 1;
    docs_[stem] = page_str(text);
}

// The check has to come first because to_text reads its argument as a str without looking.
Text arg_text(nb::handle value, const char *name) {
    common::check_str(value, name);
    return to_text(value);
}

nb::str to_str(TextView text) {
    PyObject *s =
        PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, text.data(), (Py_ssize_t)text.size());
    if (!s) throw nb::python_error();
    return nb::steal<nb::str>(s);
}

// Classifies every code point, asks str.lower about the queried ones, then installs the result in
// one step. The tables stay local until that last call, so an exception on the way installs
// nothing and a later call starts afresh.
void unicode_ready() {
    if (unicode_tables_installed()) return;
    UnicodeTables t;
    t.flags.assign(kMaxCodePoint, 0);
    nb::object category = common::import_attr("unicodedata", "category");
    // Code points whose case properties are asked of str.lower below: every
    // one outside the planes that hold no assigned characters (4 to 13, and
    // the private-use planes 15 and 16), plus any printable one there.
    std::vector<char32_t> query;
    // This is the size of the part outside the sparse ranges: 0x40000 code points below the first
    // range and 0x10000 between the two.
    query.reserve(0x50000);
    for (Py_UCS4 c = 0; c < kMaxCodePoint; ++c) {
        uint8_t f = 0;
        if (Py_UNICODE_ISALNUM(c)) f |= kAlnum;
        if (Py_UNICODE_ISSPACE(c)) f |= kSpace;
        bool printable = Py_UNICODE_ISPRINTABLE(c);
        // Marks are printable and never alphanumeric; ask only about those.
        if (!f && c >= 128 && printable) {
            nb::str ch = nb::steal<nb::str>(PyUnicode_FromOrdinal((int)c));
            nb::object cat = category(ch);
            // General categories are two-letter codes, and those of marks (Mn, Mc, Me) are the
            // ones that begin with M.
            if (PyUnicode_READ_CHAR(cat.ptr(), 0) == 'M') f |= kMark;
        }
        t.flags[c] = f;
        bool sparse = (c >= 0x40000 && c < 0xE0000) || c >= 0xF0000;
        if (!sparse || printable || f) query.push_back(c);
    }
    // Lower-casing and the final-sigma properties come from str.lower itself,
    // applied to the code points in three arrangements at once:
    //   "\0" c        -> lower(c)
    //   "\0" c "Σ"    -> final sigma iff c is cased and not case-ignorable
    //   "\0A" c "Σ"   -> final sigma iff c is cased or case-ignorable
    // The NUL before each code point keeps the arrangements apart (it is
    // neither cased nor case-ignorable), so the code points go in slices
    // and the texts built for it stay small.
    constexpr size_t kSlice = 8192;
    for (size_t q0 = 0; q0 < query.size(); q0 += kSlice) {
        std::u32string_view part(query.data() + q0, std::min(kSlice, query.size() - q0));
        // Lower-cases the whole slice with one Python call instead of one per code point. With "A"
        // before and a sigma after, seg is 4, so 8192 code points make a text of 32768. The result
        // can be longer than the input, since U+0130 lowers to two code points.
        auto bulk = [&](std::u32string_view before, std::u32string_view after) {
            size_t seg = 2 + before.size() + after.size();
            Text s(part.size() * seg, U'\0');
            size_t i = 0;
            for (char32_t c : part) {
                s[i++] = 0;
                for (char32_t b : before) s[i++] = b;
                s[i++] = c;
                for (char32_t a : after) s[i++] = a;
            }
            return to_text(to_str(s).attr("lower")());
        };
        // Remembers how long each lower-cased code point is, because sigma_flags has to step over
        // it to find the sigma.
        std::vector<uint8_t> lowlen(part.size(), 1);
        {
            Text low = bulk(U"", U"");
            // Segments are "\0" + lower(c); code point 0 is itself a NUL, so
            // walk by position instead of splitting.
            size_t i = 0;
            for (size_t q = 0; q < part.size(); ++q) {
                char32_t c = part[q];
                ++i;  // separator
                // Starting one past i gives every segment at least one code point, which is what
                // code point 0 needs, as its own result looks like a separator.
                size_t j = i + 1;
                if (c != 0)
                    while (j < low.size() && low[j] != 0) ++j;
                // Only a code point that changes is stored: "A" gets the entry "a", while "a" gets
                // none.
                if (!(j == i + 1 && low[i] == c)) t.lower.emplace(c, low.substr(i, j - i));
                lowlen[q] = (uint8_t)(j - i);
                i = j;
            }
        }
        auto sigma_flags = [&](std::u32string_view before) {
            Text low = bulk(before, U"\u03a3");
            std::vector<uint8_t> finals(part.size(), 0);
            size_t i = 0;
            for (size_t q = 0; q < part.size(); ++q) {
                // Skips the separator, the prefix and the lowered code point. For the first
                // segment with prefix "A" and c = "b", that is 0 + 1 + 1 + 1 = 3, and the next
                // segment starts at 4.
                size_t sigma = i + 1 + before.size() + lowlen[q];
                // U+03C2 is the final form of sigma; any other position gives U+03C3.
                finals[q] = low[sigma] == 0x3C2;
                i = sigma + 1;
            }
            return finals;
        };
        std::vector<uint8_t> t1 = sigma_flags(U"");
        std::vector<uint8_t> t2 = sigma_flags(U"A");
        // For "a" the first arrangement already ends in a final sigma, so it is cased. An
        // apostrophe does so only after the "A", so it is case-ignorable, and a digit in neither.
        // A code point with both properties gets only kCaseIgnorable, because str.lower skips it
        // while looking back for a cased one.
        for (size_t q = 0; q < part.size(); ++q) {
            if (t1[q])
                t.flags[part[q]] |= kCased;
            else if (t2[q])
                t.flags[part[q]] |= kCaseIgnorable;
        }
    }
    install_unicode_tables(std::move(t));
}

// Reads each item by index as level, raw text and slug, so a heading need not be a tuple; a text
// that is not a str is refused by arg_text.
std::vector<Heading> to_headings(nb::handle list) {
    std::vector<Heading> out;
    for (nb::handle item : list) {
        nb::object level = item[0], raw = item[1], slug = item[2];
        out.push_back(Heading{(int)common::to_int(level), arg_text(raw, "heading text"),
                              arg_text(slug, "slug")});
    }
    return out;
}

nb::list from_headings(const std::vector<Heading> &hs) {
    nb::list out;
    for (const Heading &h : hs)
        out.append(nb::make_tuple(h.level, to_str(h.raw()), to_str(h.slug())));
    return out;
}

// Rethrowing is the way to learn the type inside an exception_ptr, which must not be null here.
// Failures that did not come from Python answer false.
bool PyHost::may_ask_again(const std::exception_ptr &error) {
    try {
        std::rethrow_exception(error);
    } catch (const nb::python_error &e) {
        return e.matches(PyExc_Exception);
    } catch (...) {
        return false;
    }
}

// The function is resolved here once, so replacing it in its module later does not reach an
// existing PyHost.
PyHost::PyHost() : fn_(common::import_attr("tarnwell.src.be.doc_layout", "relative_link")) {}

// The text is converted on the first request for a position and ignored afterwards, so a position
// must mean the same path for the life of this object. The returned reference dies when a later
// call grows the vector.
nb::object &PyHost::path(size_t i, const Text &rel) {
    if (paths_.size() <= i) paths_.resize(i + 1);
    if (!paths_[i].is_valid()) paths_[i] = to_str(rel);
    return paths_[i];
}

void PyHost::relative_link(size_t from, const Text &from_rel, size_t to, const Text &to_rel,
                           Text &out) {
    // Taking the raw pointers at once matters: the second call may resize paths_ and move its
    // elements, but the str objects themselves stay where they are.
    PyObject *args[2] = {path(from, from_rel).ptr(), path(to, to_rel).ptr()};
    nb::object r = nb::steal(PyObject_Vectorcall(fn_.ptr(), args, 2, nullptr));
    if (!r.is_valid()) throw nb::python_error();
    common::check_str(r, "relative_link result");
    PyObject *o = r.ptr();
    size_t n = (size_t)PyUnicode_GET_LENGTH(o);
    int kind = PyUnicode_KIND(o);
    const void *data = PyUnicode_DATA(o);
    // The caller's buffer is overwritten whole, so it can be reused from one link to the next.
    out.resize(n);
    for (size_t i = 0; i < n; ++i) out[i] = PyUnicode_READ(kind, data, i);
}

// A str skips the os.fspath call. A path object whose fspath is bytes is refused by arg_text.
Text page_path(nb::handle value) {
    if (PyUnicode_Check(value.ptr())) return to_text(value);
    return arg_text(common::import_attr("os", "fspath")(value), "page path");
}

namespace {

Text key_text(nb::handle k, const char *what) {
    return arg_text(k, what);
}

// A missing key and a key stored with None look the same to the callers.
nb::object get_or_none(nb::handle mapping, nb::handle key) {
    return mapping.attr("get")(key);
}

}  // namespace

// The order of the blocks matters: components are resolved against component_owner, so kComponents
// needs kOwners in the same mask, and slugs are matched to the pages loaded first.
PageSet load_pageset(nb::handle self, unsigned need) {
    PageSet ps;
    // Slugs are filed by page position, so they need the stems too; without kDocs each page gets
    // an empty text.
    if (need & (kDocs | kDocStems | kSlugs)) {
        nb::dict docs = nb::borrow<nb::dict>(self.attr("docs"));
        for (auto [k, v] : docs)
            ps.add_doc(key_text(k, "page stem"),
                       (need & kDocs) ? (common::check_str(v, "page text"), page_text(v))
                                      : PageText());
    }
    if (need & kRel) {
        nb::object page_rel = self.attr("page_rel");
        for (nb::handle k : page_rel) ps.add_rel(key_text(k, "page stem"), page_path(page_rel[k]));
    }
    if (need & kLowerStems) {
        nb::object lower = self.attr("_lower_stems");
        for (nb::handle k : lower)
            ps.lower_stems.emplace(key_text(k, "page stem"), arg_text(lower[k], "page stem"));
    }
    if (need & (kModules | kModulePage)) {
        nb::object module_page = self.attr("module_page");
        for (nb::handle k : module_page)
            ps.module_page.put(key_text(k, "module name"), arg_text(module_page[k], "page stem"));
    }
    if (need & kModules) {
        using common::is_mapping;
        nb::object tree = self.attr("module_tree");
        for (nb::handle k : tree) ps.top_modules.push_back(key_text(k, "module name"));
        nb::object module_path = self.attr("module_path");
        for (nb::handle k : module_path) {
            ModuleNode node;
            nb::object path = module_path[k];
            for (nb::handle n : path) node.path.push_back(key_text(n, "module name"));
            // The module's node: down the tree along its path.
            nb::object level = tree, found;
            // For the path ["a", "b"], the first round finds "a" at depth 1 and moves to its
            // children, and the second finds "b" at depth 2, the path's length, and stops. A step
            // that cannot be followed clears ok.
            bool ok = true;
            size_t depth = 0;
            for (nb::handle n : path) {
                if (!is_mapping(level)) {
                    ok = false;
                    break;
                }
                nb::object child = get_or_none(level, n);
                if (child.is_none()) {
                    ok = false;
                    break;
                }
                ++depth;
                if (depth == node.path.size()) {
                    found = child;
                    break;
                }
                if (!is_mapping(child)) {
                    ok = false;
                    break;
                }
                nb::object kids = get_or_none(child, nb::str("children"));
                // An empty dict stands in for absent children, so the next lookup gives None and
                // ends the walk as not found.
                level = kids.is_none() ? nb::object(nb::dict()) : kids;
            }
            if (ok && found.is_valid() && is_mapping(found)) {
                nb::object kids = get_or_none(found, nb::str("children"));
                if (!kids.is_none() && is_mapping(kids))
                    for (nb::handle c : kids) node.children.push_back(key_text(c, "module name"));
            }
            // The module is recorded even when its node was not found; it then has its path but no
            // children.
            ps.modules[key_text(k, "module name")] = std::move(node);
        }
    }
    if (need & kOwners) {
        nb::object owner = self.attr("component_owner");
        for (nb::handle k : owner)
            ps.component_owner.put(key_text(k, "component id"), arg_text(owner[k], "module name"));
    }
    if (need & kComponents) {
        // Read by position in component_owner (loaded above, in the same order).
        nb::object components = self.attr("components");
        nb::object owner = self.attr("component_owner");
        nb::str artifact("artifact"), artifact_file("artifact_file");
        Text dep;
        for (nb::handle k : owner) {
            // The entry is added before the node is looked up, so a component absent from
            // components still takes its place and later positions do not shift.
            ComponentInfo &info = ps.components.emplace_back();
            nb::object node = get_or_none(components, k);
            if (node.is_none()) continue;
            nb::object ctype = nb::getattr(node, "component_type", nb::none());
            if (ctype.equal(artifact)) {
                nb::object ntype = nb::getattr(node, "node_type", nb::none());
                // An artifact is skipped unless its node_type is "artifact_file"; one without a
                // node_type reads as None and is skipped.
                info.skip_artifact = !ntype.equal(artifact_file);
            }
            nb::object deps = nb::getattr(node, "depends_on", nb::none());
            if (!deps.is_none() && common::truthy(deps))
                for (nb::handle d : deps) {
                    if (!PyUnicode_Check(d.ptr())) continue;
                    dep = to_text(d);
                    size_t at = ps.component_owner.position(dep);
                    // A dependency without an owner stays in the list as -1, whereas one that is
                    // not a str was dropped above.
                    info.depends_on.push_back(at == Text::npos ? -1 : (int32_t)at);
                }
        }
    }
    if (need & kSlugs) {
        nb::object slugs = self.attr("slugs");
        ps.slugs.assign(ps.stems.size(), {});
        for (nb::handle k : slugs) {
            Text stem = key_text(k, "page stem");
            std::vector<Heading> hs = to_headings(slugs[k]);
            // Headings of a page that is not in docs have no position, so they are kept by stem
            // instead.
            if (const uint32_t *at = ps.doc_index.find(stem))
                ps.slugs[*at] = std::move(hs);
            else
                ps.extra_slugs[stem] = std::move(hs);
        }
    }
    return ps;
}

// The target points at texts held by the table, so it must not be used after the table is gone. An
// anchor of None is left unset, and from_target turns that back into None.
Target to_target(nb::handle obj, TermTable &table) {
    Target t;
    t.page = table.hold(arg_text(obj.attr("page"), "target page"));
    nb::object anchor = obj.attr("anchor");
    if (!anchor.is_none()) t.anchor = table.hold(arg_text(anchor, "target anchor"));
    t.kind = table.hold(arg_text(obj.attr("kind"), "target kind"));
    return t;
}

nb::object from_target(const Target &t) {
    return g_target_cls(to_str(*t.page), t.anchor ? nb::object(to_str(*t.anchor)) : nb::none(),
                        to_str(*t.kind));
}

// The table being filled also holds the texts of its own targets, so keys and targets share one
// lifetime.
TermTable to_terms(nb::handle mapping, const char *name) {
    TermTable out;
    nb::object m = nb::borrow(mapping);
    for (nb::handle k : m) out.put(arg_text(k, name), to_target(m[k], out));
    return out;
}

nb::dict from_terms(const TermTable &t) {
    nb::dict out;
    for (const auto &[term, target] : t.items()) out[to_str(term)] = from_target(target);
    return out;
}

Neighbours to_neighbours(nb::handle mapping, const char *name) {
    Neighbours out;
    nb::object m = nb::borrow(mapping);
    for (nb::handle k : m) {
        // The entry is made before the inner mapping is read, so a module with no neighbours is
        // kept. Nothing else is inserted into out while this reference is in use.
        CountMap &counts = out.at_or_insert(arg_text(k, name));
        nb::object inner = m[k];
        for (nb::handle k2 : inner) counts.put(arg_text(k2, name), common::to_int(inner[k2]));
    }
    return out;
}

nb::dict from_neighbours(const Neighbours &n) {
    nb::dict out;
    for (const auto &[module, counts] : n.items()) {
        nb::dict inner;
        for (const auto &[other, count] : counts.items()) inner[to_str(other)] = count;
        out[to_str(module)] = inner;
    }
    return out;
}

// A count of zero leaves its field unread and unwritten. Fields are updated one by one, so an
// error in a later addition leaves the earlier ones already raised.
void add_counts(nb::handle report, const Counters &c) {
    auto add = [&](const char *field, long long n) {
        if (!n) return;
        nb::object cur = report.attr(field);
        PyObject *sum = PyNumber_Add(cur.ptr(), nb::int_(n).ptr());
        if (!sum) throw nb::python_error();
        report.attr(field) = nb::steal(sum);
    };
    add("links_added", c.links_added);
    add("links_repaired", c.links_repaired);
    add("links_removed", c.links_removed);
    add("related_added", c.related_added);
}

}  // namespace pagebinder
