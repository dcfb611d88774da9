// Host binding of the component-level graph diff: converts host nodes and
// graphs at the boundary and runs normalisation, hashing, diffing and rename
// pairing on C++ data (without the interpreter lock where the work is heavy).
#include <nanobind/nanobind.h>

#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/module_init.hpp"
#include "common/signatures.hpp"
#include "common/logging.hpp"
#include "common/parallel.hpp"
#include "common/py.hpp"
#include "diff_text.hpp"
#include "tarnwell/src/be/updater/shared/host_text.hpp"
#include "tarnwell/src/be/updater/shared/host_values.hpp"
#include "tarnwell/src/be/updater/shared/record.hpp"
#include "rename_pairing.hpp"

namespace nb = nanobind;
using namespace tarnwell::updater;

namespace {

// Set at module init and read by diff_graphs, which looks up UpdateOptions on it when no options
// are passed. A handle owns no reference, so this relies on the module staying alive.
nb::handle g_module;
// Points at the static logger made at module init, so it stays null until that has run.
const common::Logger *g_logger = nullptr;

// Both record types keep their values in the vector f of RecordBase, reached by enum position
// (f[added_]) rather than through named C++ members.
struct ChangeRecord : RecordBase {};
struct DeltaScan : RecordBase {};

// Positions in the f of a ChangeRecord. The order must match kChangeRecordFields entry by entry:
// new_change_record fills f from that table while set writes by these numbers, so a field inserted
// in only one of them would shift the later ones.
enum CR {
    cid_,
    cls_,
    old_id_,
    new_id_,
    rel_,
    ctype_,
    old_sig_,
    new_sig_,
    diff_,
    sim_,
    sigch_,
    eadd_,
    erem_
};
// Positions in the f of a DeltaScan, in the order of kDeltaScanFields. The first six must also
// line up with kClassNames.
enum DS { added_, deleted_, iface_, body_, edge_, renamed_, records_ };

const std::vector<FieldSpec> kChangeRecordFields = {
    {"component_id", Default::Required},
    {"change_class", Default::Required},
    {"old_id", Default::None},
    {"new_id", Default::None},
    {"relative_path", Default::None},
    {"component_type", Default::None},
    {"old_signature", Default::None},
    {"new_signature", Default::None},
    {"diff", Default::EmptyText},
    {"similarity", Default::None},
    {"signature_changed", Default::False},
    {"edges_added", Default::NewList},
    {"edges_removed", Default::NewList},
};

const std::vector<FieldSpec> kDeltaScanFields = {
    {"added", Default::NewSet},    {"deleted", Default::NewSet}, {"interface", Default::NewSet},
    {"body", Default::NewSet},     {"edge", Default::NewSet},    {"renamed", Default::NewDict},
    {"records", Default::NewDict},
};

// Walked in step with the fields added_ to renamed_ by counts and delta_to_dict, so reordering it
// would file sets under the wrong names.
const char *const kClassNames[] = {"added", "deleted", "interface", "body", "edge", "renamed"};

// inst_alloc returns raw storage, so the C++ object is constructed in place and inst_mark_ready
// then tells nanobind that it is usable and needs destruction. The defaults must be pushed before
// any set call, because set assigns to existing slots of f.
nb::object new_change_record() {
    nb::object r = nb::inst_alloc(nb::type<ChangeRecord>());
    auto *p = nb::inst_ptr<ChangeRecord>(r);
    new (p) ChangeRecord();
    for (auto &s : kChangeRecordFields) p->f.push_back(make_default(s.dflt));
    nb::inst_mark_ready(r);
    return r;
}

nb::object new_delta_scan() {
    nb::object r = nb::inst_alloc(nb::type<DeltaScan>());
    auto *p = nb::inst_ptr<DeltaScan>(r);
    new (p) DeltaScan();
    for (auto &s : kDeltaScanFields) p->f.push_back(make_default(s.dflt));
    nb::inst_mark_ready(r);
    return r;
}

std::u32string source_of(nb::handle node) {
    nb::object src = getattr_checked(node, "source_code");
    return text_arg(src, "source_code", true);
}

// None becomes an empty list, and any other iterable is copied into a new one. A node with None
// and a node with an empty tuple therefore give equal signatures.
nb::list list_or_empty(nb::handle v) {
    if (v.is_none()) return nb::list();
    PyObject *l = PySequence_List(v.ptr());
    if (!l) throw nb::python_error();
    return nb::steal<nb::list>(l);
}

// The part of a node whose change counts as an interface change. Parameters and bases are lists,
// so their order matters: (a, b) against (b, a) is a difference.
nb::dict signature_of(nb::handle node) {
    nb::dict sig;
    sig["name"] = getattr_checked(node, "name");
    sig["parameters"] = list_or_empty(getattr_checked(node, "parameters"));
    sig["base_classes"] = list_or_empty(getattr_checked(node, "base_classes"));
    return sig;
}

// Builds a new set, so order and repeats in depends_on never count as an edge change, and None
// equals no dependencies. The set type is also what lets sorted_difference subtract two of them.
nb::object dependency_set(nb::handle node) {
    nb::object deps = getattr_checked(node, "depends_on");
    PyObject *s = PySet_New(deps.is_none() ? nullptr : deps.ptr());
    if (!s) throw nb::python_error();
    return nb::steal(s);
}

// Hashes the UTF-8 bytes of the normalised body, so edits that normalisation removes leave the
// hash alone. Needs the interpreter lock, since a lone surrogate sends it through the host codec
// to raise.
std::string hash_of_body(const std::u32string &body) {
    bool surrogate = false;
    std::string bytes = to_utf8(normalize_body(body), &surrogate);
    if (surrogate) {
        // Let the host's codec raise its own UnicodeEncodeError, position included.
        nb::str text = from_u32(normalize_body(body));
        PyObject *encoded = PyUnicode_AsUTF8String(text.ptr());
        Py_XDECREF(encoded);
        throw nb::python_error();
    }
    return sha1_hex(bytes);
}

// The cap of diff texts; values beyond int64 never cut.
struct Cap {
    bool is_float = false;
    double fvalue = 0;
    std::int64_t ivalue = 0;
};

// Accepts host integers, bools included because they are a subtype of int, and floats; other types
// raise a TypeError that names the argument.
Cap cap_arg(nb::handle v, const char *name) {
    Cap c;
    if (PyLong_Check(v.ptr())) {
        int overflow = 0;
        long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
        // -1 is both a legal value and the error return, so only a pending exception tells them
        // apart. Overflow sets no exception and is handled next.
        if (x == -1 && PyErr_Occurred()) throw nb::python_error();
        // Clamps rather than raises: 5 stays 5, 10**30 becomes LLONG_MAX / 8 and -10**30 becomes
        // 0. The ceiling leaves room to multiply the cap by up to 8 without overflow.
        c.ivalue = overflow > 0   ? LLONG_MAX / 8
                   : overflow < 0 ? 0
                                  : std::min<long long>(x, LLONG_MAX / 8);
        return c;
    }
    if (PyFloat_Check(v.ptr())) {
        c.is_float = true;
        c.fvalue = PyFloat_AsDouble(v.ptr());
        return c;
    }
    throw nb::type_error(
        (std::string(name) + " must be a number, not " + common::type_name(v)).c_str());
}

std::u32string apply_cap(const std::u32string &text, const Cap &cap) {
    if (!cap.is_float) return truncate_to_tokens(text, cap.ivalue);
    // A fractional cap works while nothing is cut; cutting needs whole characters.
    if (cap.fvalue <= 0 || static_cast<double>(approx_tokens(text.size())) <= cap.fvalue)
        return text;
    throw nb::type_error("max_tokens must be an integer to cut a text");
}

// ---- Part functions -------------------------------------------------------

nb::str py_normalize_body(nb::handle text) {
    return from_u32(normalize_body(text_arg(text, "text", true)));
}

nb::str py_body_hash(nb::handle node) {
    return from_ascii(hash_of_body(source_of(node)));
}

nb::list py_tokens(nb::handle text) {
    nb::list out;
    for (auto &t : tokens(text_arg(text, "text", true))) out.append(from_u32(t));
    return out;
}

double py_body_similarity(nb::handle a, nb::handle b) {
    auto ta = text_arg(a, "a", true);
    auto tb = text_arg(b, "b", true);
    // Both texts are C++ copies by now, so the comparison touches no host object and other host
    // threads can run meanwhile.
    nb::gil_scoped_release nogil;
    return body_similarity(ta, tb);
}

std::int64_t py_approx_tokens(nb::handle text) {
    return approx_tokens(text_arg(text, "text", false).size());
}

nb::str py_truncate(nb::handle text, nb::handle max_tokens) {
    auto t = text_arg(text, "text", false);
    Cap cap = cap_arg(max_tokens, "max_tokens");
    return from_u32(apply_cap(t, cap));
}

std::u32string body_diff(const std::u32string *old_body, const std::u32string *new_body,
                         const std::u32string &label) {
    // A null body leaves its side without lines, so an added component is diffed against nothing
    // and shows as all new. No host object is used, which lets callers run this without the lock.
    std::vector<std::u32string> a, b;
    if (old_body) a = split_lines(*old_body);
    if (new_body) b = split_lines(*new_body);
    return unified_diff(a, b, label);
}

nb::str py_unified_body_diff(nb::handle old_node, nb::handle new_node, nb::handle label) {
    // The optional keeps a missing node (None) apart from a node whose source is empty; only the
    // former is passed on as a null pointer.
    std::optional<std::u32string> a, b;
    if (!old_node.is_none()) a = source_of(old_node);
    if (!new_node.is_none()) b = source_of(new_node);
    auto l = text_arg(label, "label", false);
    std::u32string out;
    {
        nb::gil_scoped_release nogil;
        out = body_diff(a ? &*a : nullptr, b ? &*b : nullptr, l);
    }
    return from_u32(out);
}

// ---- Rename pairing ------------------------------------------------------

struct RenameInput {
    // The id vectors run parallel to the side vectors: entry i of old_ids is the host object for
    // deleted[i], so the indices in a RenamePair address both.
    std::vector<nb::object> old_ids, new_ids;
    std::vector<RenameSide> deleted, added;
};

// Reads the bodies and types of both sides; type keys by host equality.
void read_rename_side(nb::handle ids, nb::handle graph, nb::dict &type_keys, Interner &interner,
                      std::vector<nb::object> &id_objs, std::vector<RenameSide> &sides) {
    for (nb::handle id : ids) {
        if (!PyUnicode_Check(id.ptr()))
            throw nb::type_error(
                ("component ids must be text, not " + common::type_name(id)).c_str());
        nb::object node = getitem(graph, id);
        nb::object ctype = getattr_checked(node, "component_type");
        std::int64_t key;
        // Returns a borrowed reference, and null both for a missing key and for a failed hash or
        // comparison. The PyErr_Occurred check below separates the two.
        PyObject *found = PyDict_GetItemWithError(type_keys.ptr(), ctype.ptr());
        if (found) {
            key = PyLong_AsLongLong(found);
        } else {
            if (PyErr_Occurred()) throw nb::python_error();
            // Numbers types in order of first sight: the first gets 0, the next new one 1, and a
            // repeat finds its old number. This turns host equality into an integer comparison
            // that needs no lock.
            key = static_cast<std::int64_t>(nb::len(type_keys));
            type_keys[ctype] = nb::int_(key);
        }
        std::u32string body = source_of(node);
        RenameSide side;
        side.id = to_u32(id);
        side.type_key = key;
        side.normalized_length = normalize_body(body).size();
        // An empty normalised body keeps an empty token list. Pairing skips such sides, so
        // interning their tokens would be wasted work.
        if (side.normalized_length) side.tokens = token_ids(body, interner);
        // Both pushes happen together at the end, so the two vectors keep equal lengths and
        // matching indices.
        id_objs.push_back(nb::borrow(id));
        sides.push_back(std::move(side));
    }
}

std::vector<RenamePair> run_pairing(nb::handle deleted, nb::handle added, nb::handle old_graph,
                                    nb::handle new_graph, double tau, RenameInput &in) {
    // With one side empty no pair can exist, so neither graph is read.
    if (nb::len(deleted) == 0 || nb::len(added) == 0) return {};
    nb::dict type_keys;
    // The type numbers and the interner serve both sides. With separate ones, equal types or
    // tokens could get different numbers and the comparison would be meaningless.
    Interner interner;
    // Added side first: the grouping by type reads the new graph before the old one.
    read_rename_side(added, new_graph, type_keys, interner, in.new_ids, in.added);
    read_rename_side(deleted, old_graph, type_keys, interner, in.old_ids, in.deleted);
    // Declared last so that it is destroyed first: the lock is held again before type_keys, a host
    // dict, drops its reference.
    nb::gil_scoped_release nogil;
    return pair_renames(in.deleted, in.added, tau, common::worker_count());
}

nb::list py_pair_renames(nb::handle deleted, nb::handle added, nb::handle old_graph,
                         nb::handle new_graph, nb::handle tau_ren) {
    double tau = number_arg(tau_ren, "tau_ren");
    RenameInput in;
    auto pairs = run_pairing(deleted, added, old_graph, new_graph, tau, in);
    nb::list out;
    for (auto &p : pairs)
        out.append(nb::make_tuple(in.old_ids[p.old_index], in.new_ids[p.new_index], p.similarity));
    return out;
}

// ---- Records -----------------------------------------------------------

nb::object changed_ids(DeltaScan &d) {
    // Union of the change sets with the new ids of the renames. An id found in several sets, such
    // as a rename that also changed its signature, appears once.
    PyObject *s = PySet_New(nullptr);
    if (!s) throw nb::python_error();
    nb::object out = nb::steal(s);
    auto add_all = [&](nb::handle iterable) {
        for (nb::handle id : iterable)
            if (PySet_Add(s, id.ptr()) < 0) throw nb::python_error();
    };
    for (int k : {added_, deleted_, iface_, body_, edge_}) add_all(d.f[k]);
    // Values are the new ids; the old id of a renamed component is not part of the result.
    add_all(d.f[renamed_].attr("values")());
    return out;
}

// Counts per set, not per component: a rename with a changed signature adds one to both "renamed"
// and "interface".
nb::dict counts(DeltaScan &d) {
    nb::dict c;
    int k = 0;
    for (int field : {added_, deleted_, iface_, body_, edge_, renamed_})
        c[kClassNames[k++]] = nb::int_(nb::len(d.f[field]));
    return c;
}

nb::dict delta_to_dict(DeltaScan &d) {
    nb::dict out;
    out["counts"] = counts(d);
    int k = 0;
    for (int field : {added_, deleted_, iface_, body_, edge_})
        out[kClassNames[k++]] = sorted_list(d.f[field]);
    nb::dict renamed;
    // Rebuilds the mapping in sorted item order, because dicts keep insertion order and the pairs
    // were inserted by similarity.
    for (nb::handle item : sorted_list(d.f[renamed_].attr("items")())) {
        nb::tuple t = nb::borrow<nb::tuple>(item);
        renamed[t[0]] = t[1];
    }
    out["renamed"] = renamed;
    return out;
}

// Keys come from the field table, so a field added there shows up here without a change. The deep
// copies keep edits of the returned dict away from the record's lists and signatures.
nb::dict record_to_dict(ChangeRecord &r) {
    nb::dict out;
    for (std::size_t i = 0; i < kChangeRecordFields.size(); ++i)
        out[kChangeRecordFields[i].name] = deep_copy(r.f[i]);
    return out;
}

// ---- Graph diff ----------------------------------------------------------

struct Side {
    nb::object node;
    // For shared ids this is emptied once both hashes agree, so it may be read later only where
    // the hashes differ.
    std::u32string body;
    std::string hash;
};

// One diff to compute without the lock. a and b point into vectors owned by py_diff_graphs, which
// must not be resized while jobs exist; null marks the side that does not exist. Workers may touch
// the texts but not record, which is a host reference.
struct DiffJob {
    const std::u32string *a;
    const std::u32string *b;
    std::u32string label;
    std::u32string out;
    nb::object record;
};

// inst_ptr does not check the type, so record must come from new_change_record. The borrow takes a
// new reference for the slot, and the assignment releases the previous value.
void set(nb::handle record, int field, nb::handle v) {
    nb::inst_ptr<ChangeRecord>(record)->f[field] = nb::borrow(v);
}

nb::list sorted_difference(nb::handle a, nb::handle b) {
    PyObject *d = PyNumber_Subtract(a.ptr(), b.ptr());
    if (!d) throw nb::python_error();
    nb::object diff = nb::steal(d);
    return sorted_list(diff);
}

// Iterating a mapping yields its keys, so this snapshots the ids and makes them usable in set
// arithmetic.
nb::object key_set(nb::handle mapping) {
    PyObject *s = PySet_New(mapping.ptr());
    if (!s) throw nb::python_error();
    return nb::steal(s);
}

// Sorted when every id is text, so records come out in one order everywhere.
nb::list ordered_ids(nb::handle ids) {
    nb::list l = nb::steal<nb::list>(PySequence_List(ids.ptr()));
    // One id that is not text returns the list unsorted, in set iteration order, since mixed types
    // may not be comparable.
    for (nb::handle id : l)
        if (!PyUnicode_Check(id.ptr())) return l;
    if (PyList_Sort(l.ptr()) < 0) throw nb::python_error();
    return l;
}

// Splits the ids into shared, added and deleted, classifies the shared ones, pairs renames out of
// the other two sets, and records what is left. Diff texts are only queued on the way and computed
// together at the end. Host access stays in the phases that hold the lock.
nb::object py_diff_graphs(nb::handle old_graph, nb::handle new_graph, nb::handle opts_arg) {
    require_mapping(old_graph, "old");
    require_mapping(new_graph, "new");
    nb::object opts = opts_arg.is_none() ? g_module.attr("UpdateOptions")() : nb::borrow(opts_arg);
    // The options are read before the graphs, so a value of the wrong type fails before any
    // expensive work.
    nb::object tau_obj = getattr_checked(opts, "tau_ren");
    const double tau = number_arg(tau_obj, "tau_ren");
    const Cap cap = cap_arg(getattr_checked(opts, "max_diff_tokens"), "max_diff_tokens");

    nb::object result = new_delta_scan();
    auto &ds = *nb::inst_ptr<DeltaScan>(result);
    nb::object old_ids = key_set(old_graph), new_ids = key_set(new_graph);
    ds.f[added_] = nb::steal(PyNumber_Subtract(new_ids.ptr(), old_ids.ptr()));
    ds.f[deleted_] = nb::steal(PyNumber_Subtract(old_ids.ptr(), new_ids.ptr()));
    if (!ds.f[added_].is_valid() || !ds.f[deleted_].is_valid()) throw nb::python_error();
    nb::object shared_set = nb::steal(PyNumber_And(old_ids.ptr(), new_ids.ptr()));
    if (!shared_set.is_valid()) throw nb::python_error();
    nb::list shared = ordered_ids(shared_set);

    // Shared ids: bodies are read in batches, hashed in parallel without the
    // lock, and kept only where the hash differs (the diff needs them), so
    // memory follows the changes rather than the graph.
    const std::size_t ns = nb::len(shared);
    // Sized once and never resized, because the diff jobs keep pointers to the bodies in here.
    std::vector<Side> olds(ns), news(ns);
    std::vector<nb::object> sig_o(ns), sig_n(ns), dep_o(ns), dep_n(ns);
    // Bounds how many unchanged bodies are held at once. With 2500 shared ids the batches are 0 to
    // 1023, 1024 to 2047 and 2048 to 2499.
    constexpr std::size_t kBatch = 1024;
    for (std::size_t lo = 0; lo < ns; lo += kBatch) {
        const std::size_t hi = std::min(ns, lo + kBatch);
        for (std::size_t i = lo; i < hi; ++i) {
            nb::handle cid = shared[i];
            olds[i].node = getitem(old_graph, cid);
            news[i].node = getitem(new_graph, cid);
            sig_o[i] = signature_of(olds[i].node);
            sig_n[i] = signature_of(news[i].node);
            olds[i].body = source_of(olds[i].node);
            news[i].body = source_of(news[i].node);
            dep_o[i] = dependency_set(olds[i].node);
            dep_n[i] = dependency_set(news[i].node);
        }
        // One char per entry, not vector<bool>: workers write neighbouring entries at the same
        // time, and packed bits would share bytes and race.
        std::vector<char> surrogate(hi - lo, 0);
        {
            nb::gil_scoped_release nogil;
            common::parallel_for(hi - lo, [&](std::size_t k) {
                // Each k maps to its own slot i, so workers never write to the same element and
                // need no mutex.
                const std::size_t i = lo + k;
                bool s1 = false, s2 = false;
                olds[i].hash = sha1_hex(to_utf8(normalize_body(olds[i].body), &s1));
                news[i].hash = sha1_hex(to_utf8(normalize_body(news[i].body), &s2));
                surrogate[k] = s1 || s2;
            });
        }
        for (std::size_t i = lo; i < hi; ++i) {
            // A worker cannot raise a host exception without the lock, so it only sets a flag.
            // Here hash_of_body repeats the work for the flagged pair, old body first, and lets
            // the codec report the error.
            if (surrogate[i - lo])
                hash_of_body(olds[i].body), hash_of_body(news[i].body);  // raises
            if (olds[i].hash == news[i].hash) {
                // Swapping with an empty temporary gives the memory back; clear() would keep the
                // capacity.
                std::u32string().swap(olds[i].body);
                std::u32string().swap(news[i].body);
            }
        }
    }
    std::vector<DiffJob> jobs;
    jobs.reserve(ns / 8 + 16);
    std::vector<std::pair<nb::object, nb::object>> records;  // (key, record) in filing order
    for (std::size_t i = 0; i < ns; ++i) {
        nb::handle cid = shared[i];
        const bool sig_changed = !equal(sig_o[i], sig_n[i]);
        const bool hash_changed = olds[i].hash != news[i].hash;
        const bool edges_changed = !equal(dep_o[i], dep_n[i]);
        if (!sig_changed && !hash_changed && !edges_changed) continue;
        // The strongest change wins: signature, then body, then edges. A component with a new
        // parameter and an edited body is filed under "interface" only, yet its record still
        // carries the body diff and the edge lists.
        const char *cls = sig_changed ? "interface" : hash_changed ? "body" : "edge";
        int set_field = sig_changed ? iface_ : hash_changed ? body_ : edge_;
        if (PySet_Add(ds.f[set_field].ptr(), cid.ptr()) < 0) throw nb::python_error();
        nb::object rec = new_change_record();
        set(rec, cid_, cid);
        set(rec, cls_, nb::str(cls));
        set(rec, old_id_, cid);
        set(rec, new_id_, cid);
        set(rec, rel_, getattr_checked(news[i].node, "relative_path"));
        set(rec, ctype_, getattr_checked(news[i].node, "component_type"));
        set(rec, old_sig_, sig_o[i]);
        set(rec, new_sig_, sig_n[i]);
        set(rec, sigch_, nb::bool_(sig_changed));
        set(rec, eadd_, sorted_difference(dep_n[i], dep_o[i]));
        set(rec, erem_, sorted_difference(dep_o[i], dep_n[i]));
        // With equal hashes the bodies are already freed, so no job is queued and the record keeps
        // its default empty diff, even if the signature or the edges changed.
        if (hash_changed)
            jobs.push_back(
                {&olds[i].body, &news[i].body, text_arg(cid, "component id", false), {}, rec});
        records.emplace_back(nb::borrow(cid), rec);
    }

    // Renames.
    RenameInput in;
    // Pairing copies the ids into in, so the sets can shrink in the loop below without disturbing
    // an iteration.
    auto pairs = run_pairing(ds.f[deleted_], ds.f[added_], old_graph, new_graph, tau, in);
    std::vector<Side> ren_old(pairs.size()), ren_new(pairs.size());
    for (std::size_t p = 0; p < pairs.size(); ++p) {
        nb::object oid = in.old_ids[pairs[p].old_index], nid = in.new_ids[pairs[p].new_index];
        // Takes the pair out of both sets, so the leftover step further down does not report it
        // again as a deletion and an addition.
        if (PySet_Discard(ds.f[deleted_].ptr(), oid.ptr()) < 0) throw nb::python_error();
        if (PySet_Discard(ds.f[added_].ptr(), nid.ptr()) < 0) throw nb::python_error();
        ds.f[renamed_][oid] = nid;
        nb::object o = getitem(old_graph, oid), n = getitem(new_graph, nid);
        nb::dict so = signature_of(o), sn = signature_of(n);
        const bool sig_changed = !equal(so, sn);
        nb::object rec = new_change_record();
        set(rec, cid_, nid);
        set(rec, cls_, nb::str("renamed"));
        set(rec, old_id_, oid);
        set(rec, new_id_, nid);
        set(rec, rel_, getattr_checked(n, "relative_path"));
        set(rec, ctype_, getattr_checked(n, "component_type"));
        set(rec, old_sig_, so);
        set(rec, new_sig_, sn);
        set(rec, sim_, nb::float_(round4(pairs[p].similarity)));
        set(rec, sigch_, nb::bool_(sig_changed));
        ren_old[p].body = source_of(o);
        ren_new[p].body = source_of(n);
        // A component that was only moved or renamed has equal hashes and keeps an empty diff.
        if (hash_of_body(ren_old[p].body) != hash_of_body(ren_new[p].body))
            jobs.push_back({&ren_old[p].body,
                            &ren_new[p].body,
                            text_arg(nid, "component id", false),
                            {},
                            rec});
        records.emplace_back(nid, rec);
        // A renamed component with a changed signature is also listed under "interface", by its
        // new id. Its record stays the single one of class "renamed".
        if (sig_changed && PySet_Add(ds.f[iface_].ptr(), nid.ptr()) < 0) throw nb::python_error();
    }

    // Added and deleted leftovers.
    nb::list added_left = ordered_ids(ds.f[added_]);
    nb::list deleted_left = ordered_ids(ds.f[deleted_]);
    // Sized to the leftovers before any job is queued, so the pointers taken to their elements
    // stay valid.
    std::vector<std::u32string> add_bodies(nb::len(added_left)), del_bodies(nb::len(deleted_left));
    // One record per leftover id; the body waits for the rename pairing.
    auto leftovers = [&](nb::list &ids, nb::handle graph, std::vector<std::u32string> &bodies,
                         bool added) {
        for (std::size_t k = 0; k < bodies.size(); ++k) {
            nb::handle cid = ids[k];
            nb::object n = getitem(graph, cid);
            nb::object rec = new_change_record();
            set(rec, cid_, cid);
            set(rec, cls_, nb::str(added ? "added" : "deleted"));
            set(rec, added ? new_id_ : old_id_, cid);
            set(rec, rel_, getattr_checked(n, "relative_path"));
            set(rec, ctype_, getattr_checked(n, "component_type"));
            set(rec, added ? new_sig_ : old_sig_, signature_of(n));
            bodies[k] = source_of(n);
            // An added component has only a new side and a deleted one only an old side, so the
            // diff covers the whole body.
            jobs.push_back({added ? nullptr : &bodies[k],
                            added ? &bodies[k] : nullptr,
                            text_arg(cid, "component id", false),
                            {},
                            rec});
            records.emplace_back(nb::borrow(cid), rec);
        }
    };
    leftovers(added_left, new_graph, add_bodies, true);
    leftovers(deleted_left, old_graph, del_bodies, false);

    {
        nb::gil_scoped_release nogil;
        // Each job writes only its own out and reads bodies that no longer change.
        common::parallel_for(jobs.size(), [&](std::size_t j) {
            jobs[j].out = body_diff(jobs[j].a, jobs[j].b, jobs[j].label);
        });
    }
    // Back under the lock, since this creates host strings. A fractional cap raises here if a diff
    // is too long, which ends the whole call.
    for (auto &job : jobs) set(job.record, diff_, from_u32(apply_cap(job.out, cap)));
    // Filing order is shared changes, renames, additions, then deletions, and the dict keeps it.
    // Renames are keyed by their new id.
    for (auto &[key, rec] : records) ds.f[records_][key] = rec;

    g_logger->info("Graph diff: %s", counts(ds));
    return result;
}

}  // namespace

ORV_MODULE(deltascan, m) {
    g_module = m;
    load_unicode_classes();
    m.attr("Node") = common::import_attr("tarnwell.src.be.dependency_analyzer.models.core", "Node");
    m.attr("UpdateOptions") =
        common::import_attr("tarnwell.src.be.updater.options", "UpdateOptions");
    // Static, so the pointer in g_logger stays valid after this function returns.
    static const common::Logger logger("tarnwell.src.be.updater.deltascan");
    g_logger = &logger;
    m.attr("logger") = logger.object();

    m.attr("CLASS_ADDED") = "added";
    m.attr("CLASS_DELETED") = "deleted";
    m.attr("CLASS_IFACE") = "interface";
    m.attr("CLASS_BODY") = "body";
    m.attr("CLASS_EDGE") = "edge";
    m.attr("CLASS_RENAMED") = "renamed";
    m.attr("DIFF_TRUNCATED_MARKER") = from_u32(kDiffTruncatedMarker);

    // The same patterns the C++ scanners implement, for host code and tests.
    nb::object re = common::import("re");
    m.attr("_WS") = re.attr("compile")(R"(\s+)");
    // A token is a run of word characters or one other non-space character: "foo(x1) +=" gives
    // foo, (, x1, ), + and =, six tokens.
    m.attr("_TOKEN") = re.attr("compile")(R"(\w+|[^\w\s])");

    // With .none() a None argument passes the binding layer and reaches the bound function, whose
    // own argument handling then decides what to do with it.
    m.def("normalize_body", &py_normalize_body, nb::arg("text").none(),
          "Whitespace-normalised body text.");
    m.def("body_hash", &py_body_hash, nb::arg("node"), "SHA-1 hex of the normalised body.");
    m.def(
        "signature", [](nb::handle node) { return signature_of(node); }, nb::arg("node"));
    m.def("_tokens", &py_tokens, nb::arg("text").none());
    m.def("body_similarity", &py_body_similarity, nb::arg("a").none(), nb::arg("b").none());
    m.def("_approx_tokens", &py_approx_tokens, nb::arg("text").none());
    m.def("truncate_to_tokens", &py_truncate, nb::arg("text").none(), nb::arg("max_tokens").none());
    m.def("unified_body_diff", &py_unified_body_diff, nb::arg("old").none(), nb::arg("new").none(),
          nb::arg("label").none());

    auto cr = bind_record<ChangeRecord>(m, "ChangeRecord", kChangeRecordFields,
                                        "One changed component of a change set.");
    cr.def("to_dict", &record_to_dict);

    auto ds = bind_record<DeltaScan>(m, "DeltaScan", kDeltaScanFields,
                                     "Component-level change set between two code graphs.");
    ds.def_prop_ro("changed_ids", &changed_ids);
    // Builds the full union each time it is read, so keep the result if it is needed in a loop.
    ds.def_prop_ro("is_empty", [](DeltaScan &d) { return nb::len(changed_ids(d)) == 0; });
    ds.def("counts", &counts);
    ds.def(
        "record_for",
        [](DeltaScan &d, nb::handle cid) -> nb::object {
            if (!PyUnicode_Check(cid.ptr()))
                throw nb::type_error(("cid must be text, not " + common::type_name(cid)).c_str());
            // Goes through get, so an id without a record gives None instead of a KeyError.
            PyObject *r = PyObject_CallMethod(d.f[records_].ptr(), "get", "O", cid.ptr());
            if (!r) throw nb::python_error();
            return nb::steal(r);
        },
        nb::arg("cid").none());
    ds.def("to_dict", &delta_to_dict);

    m.def("_pair_renames", &py_pair_renames, nb::arg("deleted"), nb::arg("added"), nb::arg("old"),
          nb::arg("new"), nb::arg("tau_ren").none(),
          "Greedy best-match pairing of deleted x added by body similarity.");
    m.def("diff_graphs", &py_diff_graphs, nb::arg("old").none(), nb::arg("new").none(),
          nb::arg("opts").none() = nb::none(),
          "Compute the component-level change set between two graphs.");
    common::finish_module(m, "Component-level diff of two code graphs.");
}
