/*
 * Chooses the leaf that should own a component by trying three rules in turn: the leaf picked
 * among components of the same file, the single leaf used in the same directory, then the leaf
 * picked among dependency neighbours. The first rule that decides builds the record through the
 * caller's `make`; if none does, the result is None. route_generic scans the maps directly, while
 * IndexedRouter answers the first two rules from numbered tables, and both finish in
 * neighbour_rule. After each write to the owner map the caller must call placed(), or rules 1 and
 * 2 answer from old placements while rule 3 is given the current map.
 */
#include "tarnwell/src/be/updater/shared/rule_router.hpp"

#include <map>

#include "tarnwell/src/be/updater/shared/host_text.hpp"
#include "tarnwell/src/be/updater/shared/host_values.hpp"

namespace tarnwell::updater {

namespace {

nb::str ascii(const std::string &s) {
    return nb::str(s.c_str(), s.size());
}

nb::str file_detail(std::size_t n) {
    return ascii(std::to_string(n) + " tracked components in file");
}

// With n = 2, total = 3 and share = 0.6667 the text is "2/3 neighbours (0.67)".
nb::str neighbour_detail(std::size_t n, std::size_t total, double share) {
    return ascii(std::to_string(n) + "/" + std::to_string(total) + " neighbours (" + fixed2(share) +
                 ")");
}

// Leaf paths as vote keys, compared the way the host compares them.
struct LeafTally {
    // Maps a leaf to its position in `leaves`. Votes for A, B, A leave `leaves` as [A, B] and
    // `order` as [0, 1, 0], and equal tuples share one number even when they are separate objects.
    nb::dict ids;
    std::vector<nb::object> leaves;
    std::vector<int> order;
    void vote(nb::handle leaf) {
        // The result is borrowed, and null means either a missing key or a failed lookup such as
        // an unhashable leaf, so the error flag has to be checked before inserting.
        PyObject *found = PyDict_GetItemWithError(ids.ptr(), leaf.ptr());
        int idx;
        if (found) {
            idx = static_cast<int>(PyLong_AsLong(found));
        } else {
            if (PyErr_Occurred()) throw nb::python_error();
            idx = static_cast<int>(leaves.size());
            ids[leaf] = nb::int_(idx);
            leaves.push_back(nb::borrow(leaf));
        }
        order.push_back(idx);
    }
};

// Goes through the items() method rather than the dict C API, so mappings that are not dicts work
// too.
nb::object items_of(nb::handle mapping) {
    return mapping.attr("items")();
}

// Rule 3 from a sorted candidate list; the same resolve_owner calls either way.
nb::object neighbour_rule(nb::handle cid, const std::vector<nb::object> &candidates,
                          nb::handle owner, nb::handle opts, nb::handle resolve_owner,
                          const MakeDecision &make) {
    // Candidates without an owner are left out of the total as well as the votes: with five
    // candidates, three of them owned and two of those sharing a leaf, the share is 2/3, not 2/5.
    std::vector<nb::object> neighbours;
    for (auto &c : candidates)
        if (!resolve_owner(owner, c).is_none()) neighbours.push_back(c);
    if (neighbours.empty()) return nb::none();
    LeafTally tally;
    // This is the second resolve_owner call for each neighbour, so its answer must not change
    // while the rule runs.
    for (auto &c : neighbours) tally.vote(resolve_owner(owner, c));
    auto best = majority(tally.order);
    const double share = static_cast<double>(best->count) / static_cast<double>(neighbours.size());
    const double tau = number_arg(getattr_checked(opts, "tau_nb"), "tau_nb");
    // A share equal to the threshold is enough: 2 of 4 passes a tau_nb of 0.5.
    if (share >= tau)
        return make(cid, kRuleNeighbor, tally.leaves[best->leaf],
                    neighbour_detail(best->count, neighbours.size(), share));
    return nb::none();
}

}  // namespace

nb::str path_text(nb::handle path) {
    if (PyTuple_Check(path.ptr())) {
        std::u32string out = U"(";
        const Py_ssize_t n = PyTuple_GET_SIZE(path.ptr());
        bool all_text = true;
        for (Py_ssize_t i = 0; i < n && all_text; ++i) {
            PyObject *name = PyTuple_GET_ITEM(path.ptr(), i);
            // One name that is not text drops the partly built string, and the host's own repr
            // handles the whole path.
            if (!PyUnicode_Check(name)) {
                all_text = false;
                break;
            }
            if (i) out += U", ";
            out += repr_text(to_u32(name));
        }
        if (all_text) {
            if (n == 1) out += U",";
            out += U")";
            return from_u32(out);
        }
    }
    return nb::repr(path);
}

nb::object clean_agent_path(nb::handle path) {
    // A bare string is a sequence too and would otherwise be split into one-character names.
    if (!PyTuple_Check(path.ptr()) && !PyList_Check(path.ptr())) return nb::none();
    // Turns a list into a tuple, which, once its names are known to be text, can serve as a dict
    // key.
    nb::object t = nb::steal(PySequence_Tuple(path.ptr()));
    if (!t.is_valid()) throw nb::python_error();
    if (nb::len(t) == 0) return nb::none();
    for (nb::handle name : t)
        if (!PyUnicode_Check(name.ptr())) return nb::none();
    return t;
}

nb::object attr_or_none(nb::handle obj, const char *name) {
    PyObject *r = PyObject_GetAttrString(obj.ptr(), name);
    if (!r) {
        // Only a missing attribute counts as absent; an error raised by a property, for example,
        // goes on to the caller.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
        // The invalid object stays distinct from None, which may be the attribute's real value.
        return nb::object();
    }
    return nb::steal(r);
}

nb::str dir_detail(const std::u32string &dir) {
    return from_u32(U"dir " + repr_text(dir));
}

nb::object route_generic(nb::handle cid, nb::handle node, nb::handle owner, nb::handle graph,
                         nb::handle opts, nb::handle resolve_owner, const MakeDecision &make) {
    nb::object rel = getattr_checked(node, "relative_path");

    LeafTally same_file;
    for (nb::handle item : items_of(owner)) {
        nb::object c = item[0];
        // An owned id that is not in the graph has no path to compare, so it casts no vote here or
        // in the directory pass.
        if (!contains(graph, c)) continue;
        if (equal(getattr_checked(getitem(graph, c), "relative_path"), rel))
            same_file.vote(item[1]);
    }
    if (auto best = majority(same_file.order))
        return make(cid, kRuleSameFile, same_file.leaves[best->leaf], file_detail(best->count));

    const std::u32string d = dirname(text_arg(rel, "relative_path", false));
    LeafTally same_dir;
    for (nb::handle item : items_of(owner)) {
        nb::object c = item[0];
        if (!contains(graph, c)) continue;
        nb::object p = getattr_checked(getitem(graph, c), "relative_path");
        if (dirname(text_arg(p, "relative_path", false)) == d) same_dir.vote(item[1]);
    }
    // Unlike rule 1 this needs agreement: five components under one leaf and one under another
    // decide nothing, and rule 3 is tried.
    if (same_dir.leaves.size() == 1)
        return make(cid, kRuleSameDir, same_dir.leaves[0], dir_detail(d));

    // Collects both directions, what this component depends on and what depends on it. The set
    // lets a component linked both ways vote only once.
    PyObject *cand = PySet_New(nullptr);
    if (!cand) throw nb::python_error();
    nb::object candidates = nb::steal(cand);
    nb::object deps = getattr_checked(node, "depends_on");
    if (!deps.is_none())
        for (nb::handle dep : deps)
            if (PySet_Add(cand, dep.ptr()) < 0) throw nb::python_error();
    for (nb::handle item : items_of(graph)) {
        nb::object users_deps = getattr_checked(item[1], "depends_on");
        if (!users_deps.is_none() && contains(users_deps, cid))
            if (PySet_Add(cand, nb::object(item[0]).ptr()) < 0) throw nb::python_error();
    }
    // Ascending id order, so ties between leaves fall the same way in every process.
    std::vector<nb::object> ordered;
    for (nb::handle c : sorted_list(candidates)) ordered.push_back(nb::borrow(c));
    return neighbour_rule(cid, ordered, owner, opts, resolve_owner, make);
}

std::optional<IndexedRouter> IndexedRouter::build(nb::handle owner, nb::handle graph) {
    IndexedRouter r;
    // graph_ is a plain handle that takes no reference, so the graph must stay alive as long as
    // the router.
    r.graph_ = graph;
    for (nb::handle item : items_of(graph)) {
        nb::object gid = item[0];
        nb::object node = item[1];
        nb::object rel = getattr_checked(node, "relative_path");
        nb::object deps = getattr_checked(node, "depends_on");
        if (!PyUnicode_Check(gid.ptr()) || !PyUnicode_Check(rel.ptr())) return std::nullopt;
        if (!deps.is_none() && !PyList_Check(deps.ptr()) && !PyTuple_Check(deps.ptr()) &&
            !PyAnySet_Check(deps.ptr()))
            return std::nullopt;
        PyObject *found = PyDict_GetItemWithError(r.file_ids_.ptr(), rel.ptr());
        int file;
        if (found) {
            file = static_cast<int>(PyLong_AsLong(found));
        } else {
            if (PyErr_Occurred()) throw nb::python_error();
            // The size before insertion is the next free number, so distinct paths get 0, 1, 2 and
            // so on.
            file = static_cast<int>(nb::len(r.file_ids_));
            r.file_ids_[rel] = nb::int_(file);
        }
        // The size argument is evaluated before the insertion and ignored if the directory already
        // has a number.
        auto [dit, fresh] =
            r.dir_ids_.try_emplace(dirname(to_u32(rel)), static_cast<int>(r.dir_ids_.size()));
        (void)fresh;
        r.node_file_[gid] = nb::make_tuple(file, dit->second);
        const std::size_t gidx = r.graph_ids_.size();
        r.graph_ids_.push_back(gid);
        if (!deps.is_none())
            for (nb::handle dep : deps) {
                if (!PyUnicode_Check(dep.ptr())) return std::nullopt;
                auto &users = r.users_[to_u32(dep)];
                // Positions only grow during this loop, so a node that lists the same dependency
                // twice would repeat the last entry; comparing with back() is enough to keep it
                // out.
                if (users.empty() || users.back() != gidx) users.push_back(gidx);
            }
    }
    // Must follow the graph loop, because placed() looks up file and directory numbers in
    // node_file_.
    for (nb::handle item : items_of(owner)) r.placed(item[0], item[1]);
    return r;
}

int IndexedRouter::leaf_index(nb::handle leaf) {
    PyObject *found = PyDict_GetItemWithError(leaf_ids_.ptr(), leaf.ptr());
    if (found) return static_cast<int>(PyLong_AsLong(found));
    if (PyErr_Occurred()) throw nb::python_error();
    const int idx = static_cast<int>(leaves_.size());
    leaf_ids_[leaf] = nb::int_(idx);
    leaves_.push_back(nb::borrow(leaf));
    return idx;
}

void IndexedRouter::placed(nb::handle cid, nb::handle leaf) {
    const int idx = leaf_index(leaf);
    PyObject *entry = PyDict_GetItemWithError(entry_of_.ptr(), cid.ptr());
    if (entry) {
        // An id already entered keeps its entry and only changes leaf, as assigning to an existing
        // dict key keeps its position.
        index_.set_leaf(static_cast<std::size_t>(PyLong_AsSsize_t(entry)), idx);
        return;
    }
    if (PyErr_Occurred()) throw nb::python_error();
    // -1 stands for an id outside the graph, which belongs to no numbered file or directory.
    int file = -1, dir = -1;
    PyObject *fd = PyDict_GetItemWithError(node_file_.ptr(), cid.ptr());
    if (fd) {
        file = static_cast<int>(PyLong_AsLong(PyTuple_GET_ITEM(fd, 0)));
        dir = static_cast<int>(PyLong_AsLong(PyTuple_GET_ITEM(fd, 1)));
    } else if (PyErr_Occurred()) {
        throw nb::python_error();
    }
    // The number append() returns is kept so that a later placement of the same id can find its
    // entry.
    entry_of_[cid] = nb::int_(index_.append(file, dir, idx));
}

nb::object IndexedRouter::route(nb::handle cid, nb::handle node, nb::handle owner, nb::handle opts,
                                nb::handle resolve_owner, const MakeDecision &make) {
    nb::object rel = getattr_checked(node, "relative_path");
    nb::object deps = getattr_checked(node, "depends_on");
    // The node comes from the caller and need not be the one build() examined, so its values are
    // checked again before the indexes are used.
    bool plain = PyUnicode_Check(rel.ptr()) && PyUnicode_Check(cid.ptr()) &&
                 (deps.is_none() || PyList_Check(deps.ptr()) || PyTuple_Check(deps.ptr()) ||
                  PyAnySet_Check(deps.ptr()));
    if (plain && !deps.is_none())
        for (nb::handle dep : deps) plain = plain && PyUnicode_Check(dep.ptr());
    if (!plain) return route_generic(cid, node, owner, graph_, opts, resolve_owner, make);

    PyObject *found = PyDict_GetItemWithError(file_ids_.ptr(), rel.ptr());
    if (!found && PyErr_Occurred()) throw nb::python_error();
    // A path with no number occurs nowhere in the graph, so no placed component can share it and
    // rule 1 has nothing to count.
    if (found) {
        if (auto best = index_.same_file(static_cast<int>(PyLong_AsLong(found))))
            return make(cid, kRuleSameFile, leaves_[best->leaf], file_detail(best->count));
    }
    const std::u32string d = dirname(to_u32(rel));
    auto dit = dir_ids_.find(d);
    if (dit != dir_ids_.end())
        if (auto leaf = index_.same_dir(dit->second))
            return make(cid, kRuleSameDir, leaves_[*leaf], dir_detail(d));

    // Python sorts texts in the same order, so neighbour_rule sees candidates as route_generic
    // would list them. try_emplace drops an id that is both a dependency and a user.
    std::map<std::u32string, nb::object> candidates;  // code-point order
    if (!deps.is_none())
        for (nb::handle dep : deps) candidates.try_emplace(to_u32(dep), nb::borrow(dep));
    auto users = users_.find(to_u32(cid));
    if (users != users_.end())
        for (auto g : users->second) candidates.try_emplace(to_u32(graph_ids_[g]), graph_ids_[g]);
    std::vector<nb::object> ordered;
    ordered.reserve(candidates.size());
    for (auto &[key, obj] : candidates) ordered.push_back(obj);
    return neighbour_rule(cid, ordered, owner, opts, resolve_owner, make);
}

}  // namespace tarnwell::updater
