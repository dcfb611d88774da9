// Host binding of the module-tree repair: records, placement rules and
// repair_tree. Tree and owner-map changes go through the host's tree helpers
// (looked up on every use); rule evaluation runs on C++ indexes.
#include <nanobind/nanobind.h>

#include <string>
#include <vector>

#include "common/module_init.hpp"
#include "common/host_objects.hpp"
#include "common/signatures.hpp"
#include "common/logging.hpp"
#include "common/py.hpp"
#include "tarnwell/src/be/updater/shared/host_text.hpp"
#include "tarnwell/src/be/updater/shared/host_values.hpp"
#include "tarnwell/src/be/updater/shared/placement.hpp"
#include "tarnwell/src/be/updater/shared/record.hpp"
#include "tarnwell/src/be/updater/shared/rule_router.hpp"

namespace nb = nanobind;
using namespace tarnwell::updater;

namespace {

// Borrowed module object, set first thing in ORV_MODULE. Functions reach their helpers through its
// attributes, so an attribute replaced on the module takes effect at the next lookup.
nb::handle g_module;
// Points at the static logger made during module setup and is null until then.
const common::Logger *g_logger = nullptr;
nb::handle g_route_by_rules;  // our own function, to tell it from a replacement (never released)

// Neither record type adds members: the values sit in the inherited vector f, and the enums below
// are the only way this code tells the slots apart.
struct RoutingDecision : RecordBase {};
struct RepairResult : RecordBase {};

// Slot numbers into f. They must keep the order of kDecisionFields, because new_record fills f by
// walking that list.
enum RD { rd_cid, rd_rule, rd_leaf, rd_new_leaf, rd_detail };
// Slot numbers into f in the order of kRepairFields; a field added or moved in one must be added
// or moved in the other. Some names differ from the public ones: rr_created is "created_leaves"
// and rr_flagged is "growth_flagged".
enum RR {
    rr_tree,
    rr_renamed,
    rr_removed,
    rr_routing,
    rr_orphans,
    rr_deleted_nodes,
    rr_created,
    rr_growth,
    rr_flagged,
    rr_entered,
    rr_left
};

const std::vector<FieldSpec> kDecisionFields = {
    {"component_id", Default::Required}, {"rule", Default::Required},
    {"leaf_path", Default::None},        {"new_leaf", Default::False},
    {"detail", Default::EmptyText},
};

const std::vector<FieldSpec> kRepairFields = {
    {"tree", Default::Required},          {"renamed", Default::NewDict},
    {"removed", Default::NewList},        {"routing", Default::NewList},
    {"orphans", Default::NewList},        {"deleted_nodes", Default::NewList},
    {"created_leaves", Default::NewList}, {"growth", Default::NewDict},
    {"growth_flagged", Default::NewList}, {"entered", Default::NewDict},
    {"left", Default::NewDict},
};

// Builds a bound instance without going through its host constructor: raw allocation, placement
// new, then one default per field. Marking it ready comes last, since only then does nanobind
// treat the object as constructed and run its destructor. Required fields must be set by the
// caller.
template <typename T>
nb::object new_record(const std::vector<FieldSpec> &spec) {
    nb::object r = nb::inst_alloc(nb::type<T>());
    auto *p = nb::inst_ptr<T>(r);
    new (p) T();
    for (auto &s : spec) p->f.push_back(make_default(s.dflt));
    nb::inst_mark_ready(r);
    return r;
}

// new_leaf is not set here and keeps its default of False; only an agent's own record can carry
// another value.
nb::object make_decision(nb::handle cid, const char *rule, nb::handle leaf, nb::handle detail) {
    nb::object d = new_record<RoutingDecision>(kDecisionFields);
    auto &f = nb::inst_ptr<RoutingDecision>(d)->f;
    f[rd_cid] = nb::borrow(cid);
    f[rd_rule] = nb::str(rule);
    f[rd_leaf] = nb::borrow(leaf);
    f[rd_detail] = nb::borrow(detail);
    return d;
}

nb::object T() {
    return g_module.attr("T");
}
nb::object helper(const char *name) {
    return T().attr(name);
}

// Makes a new list from any iterable, so callers never share a list with the record. A null result
// means a host error is already set, which python_error picks up.
nb::object list_of(nb::handle path) {
    PyObject *l = PySequence_List(path.ptr());
    if (!l) throw nb::python_error();
    return nb::steal(l);
}

// ---- Records ------------------------------------------------------------

nb::dict decision_to_dict(RoutingDecision &d) {
    nb::dict out;
    out["component_id"] = d.f[rd_cid];
    out["rule"] = d.f[rd_rule];
    nb::handle leaf = d.f[rd_leaf];
    // An absent path and an empty one both come out as None; a path such as ("core", "io") becomes
    // ["core", "io"].
    out["leaf_path"] = (leaf.is_none() || nb::len(leaf) == 0) ? nb::none() : list_of(leaf);
    out["new_leaf"] = d.f[rd_new_leaf];
    out["detail"] = d.f[rd_detail];
    return out;
}

nb::list paths_as_lists(nb::handle paths) {
    nb::list out;
    for (nb::handle p : paths) out.append(list_of(p));
    return out;
}

// Gives the plain-data form of a repair. The tree itself and the entered and left maps are not
// part of it, so a reader who needs them must take them from the record.
nb::dict repair_to_dict(RepairResult &r) {
    nb::dict out;
    nb::dict renamed;
    // Items are sorted before they are copied, so the output order does not depend on the order in
    // which renames were applied.
    for (nb::handle item : sorted_list(r.f[rr_renamed].attr("items")())) renamed[item[0]] = item[1];
    out["renamed"] = renamed;
    nb::list removed;
    for (nb::handle entry : r.f[rr_removed]) {
        // Entries may be any two-item iterable, not just tuples, since the field can be filled
        // from host code; the length is checked before the pair is indexed.
        nb::object pair = nb::steal(PySequence_Tuple(entry.ptr()));
        if (!pair.is_valid()) throw nb::python_error();
        if (nb::len(pair) != 2)
            throw nb::value_error("a removed entry must be a (component id, leaf path) pair");
        nb::dict e;
        e["component_id"] = pair[0];
        e["leaf_path"] = list_of(pair[1]);
        removed.append(e);
    }
    out["removed"] = removed;
    nb::list routing;
    // Goes through the host method rather than decision_to_dict, because routing can hold objects
    // returned by the agent callable that are not this module's record type.
    for (nb::handle d : r.f[rr_routing]) routing.append(d.attr("to_dict")());
    out["routing"] = routing;
    out["orphans"] = sorted_list(r.f[rr_orphans]);
    out["deleted_nodes"] = paths_as_lists(r.f[rr_deleted_nodes]);
    out["created_leaves"] = paths_as_lists(r.f[rr_created]);
    nb::dict growth;
    for (nb::handle item : r.f[rr_growth].attr("items")()) {
        // Path tuples become text keys here: ("core", "io") is written as "core/io".
        nb::object key = nb::str("/").attr("join")(nb::object(item[0]));
        double g = PyFloat_AsDouble(nb::object(item[1]).ptr());
        // -1.0 is also a legal float, so only the pending error tells a failed conversion from a
        // real value.
        if (g == -1.0 && PyErr_Occurred()) throw nb::python_error();
        growth[key] = nb::float_(round4(g));
    }
    out["growth"] = growth;
    out["growth_flagged"] = paths_as_lists(r.f[rr_flagged]);
    return out;
}

// ---- Rules -----------------------------------------------------------------

nb::str py_dirname(nb::handle rel) {
    return from_u32(dirname(text_arg(rel, "rel", false)));
}

// Passed to the shared routing code so that it can create this module's decision records without
// knowing their type.
const MakeDecision kMake = [](nb::handle cid, const char *rule, nb::handle leaf,
                              nb::handle detail) { return make_decision(cid, rule, leaf, detail); };

// Checks the arguments, then applies the rules by the generic route, without an index. Router
// recognises this function by identity and uses its index in place of calling it for each id.
nb::object py_route_by_rules(nb::handle cid, nb::handle node, nb::handle owner,
                             nb::handle new_graph, nb::handle opts) {
    if (!PyUnicode_Check(cid.ptr()))
        throw nb::type_error(("cid must be text, not " + common::type_name(cid)).c_str());
    require_mapping(owner, "owner");
    require_mapping(new_graph, "new_graph");
    return route_generic(cid, node, owner, new_graph, opts, helper("resolve_owner"), kMake);
}

// Turns a requested name into one that can be used under the given parent. The name is cleaned
// first and made unique second, so that the uniqueness check sees the text that will really be
// used.
nb::object py_unique_leaf_name(nb::handle tree, nb::handle requested, nb::handle parent) {
    require_mapping(tree, "tree");
    if (!PyUnicode_Check(requested.ptr()))
        throw nb::type_error(
            ("requested must be text, not " + common::type_name(requested)).c_str());
    if (!PyTuple_Check(parent.ptr()))
        throw nb::type_error(
            ("parent must be a tuple of names, not " + common::type_name(parent)).c_str());
    nb::object taken = g_module.attr("collect_module_tree_names")(tree);
    // An empty parent tuple means the top level and is passed on as None; for ("core", "io") the
    // name handed over is "io".
    nb::object parent_name = nb::none();
    if (PyTuple_GET_SIZE(parent.ptr()) > 0) {
        parent_name =
            nb::borrow(PyTuple_GET_ITEM(parent.ptr(), PyTuple_GET_SIZE(parent.ptr()) - 1));
        if (!PyUnicode_Check(parent_name.ptr()))
            throw nb::type_error("the parent's last name must be text");
    }
    nb::object clean = g_module.attr("sanitize_module_name")(requested);
    nb::object name = g_module.attr("resolve_unique_name")(clean, parent_name, taken);
    // The resolver is a replaceable module attribute, so its result is checked before it is used
    // as a node name.
    if (!PyUnicode_Check(name.ptr()))
        throw nb::type_error(
            ("resolve_unique_name must give text, not " + common::type_name(name)).c_str());
    return name;
}

// ---- Tree repair -----------------------------------------------------------

// (path, node, ids) for every node, in the helper's order.
struct Snapshot {
    std::vector<nb::object> paths;
    nb::dict ids;  // path -> set of ids
};

// Records which ids each node holds at this moment. The ids are copied into new sets, because
// repair_tree goes on changing the same tree and the earlier state must survive for the comparison
// at the end.
Snapshot snapshot(nb::handle tree) {
    Snapshot s;
    nb::object components_of = helper("components_of");
    for (nb::handle item : helper("iter_nodes")(tree)) {
        nb::object pair = nb::steal(PySequence_Tuple(item.ptr()));
        if (!pair.is_valid()) throw nb::python_error();
        nb::object path = pair[0];
        PyObject *ids = PySet_New(components_of(nb::object(pair[1])).ptr());
        if (!ids) throw nb::python_error();
        // If a path turns up twice it is listed once, at its first position, while the ids of the
        // later node replace the earlier ones.
        if (!contains(s.ids, path)) s.paths.push_back(path);
        s.ids[path] = nb::steal(ids);
    }
    return s;
}

// Picks one way of routing when it is built and keeps it for its whole life: a replaced
// route_by_rules, the index, or the generic rules. It holds owner, graph and options as borrowed
// handles, so the caller must keep them alive.
class Router {
public:
    Router(nb::handle owner, nb::handle graph, nb::handle opts)
        : owner_(owner), graph_(graph), opts_(opts) {
        // A replacement has to be called for each id, since its results cannot be predicted by the
        // index.
        replaced_ = !common::is_own(g_module, "route_by_rules", g_route_by_rules);
        if (replaced_)
            fn_ = g_module.attr("route_by_rules");
        else
            indexed_ = IndexedRouter::build(owner, graph);
    }
    nb::object route(nb::handle cid, nb::handle node) {
        if (replaced_) return fn_(cid, node, owner_, graph_, opts_);
        nb::object resolve = helper("resolve_owner");
        if (indexed_) return indexed_->route(cid, node, owner_, opts_, resolve, kMake);
        return route_generic(cid, node, owner_, graph_, opts_, resolve, kMake);
    }
    // Must be called after each placement so the index keeps up with the owner map. The other two
    // ways need no such call, as they are handed the owner map itself every time.
    void placed(nb::handle cid, nb::handle leaf) {
        if (indexed_) indexed_->placed(cid, leaf);
    }

private:
    nb::handle owner_, graph_, opts_;
    bool replaced_ = false;
    nb::object fn_;
    std::optional<IndexedRouter> indexed_;
};

// The tail must be host text; PyUnicode_Concat raises a type error for anything else.
nb::str concat(const char *head, nb::handle tail) {
    PyObject *r = PyUnicode_Concat(nb::str(head).ptr(), tail.ptr());
    if (!r) throw nb::python_error();
    return nb::steal<nb::str>(r);
}

void append(nb::handle list, nb::handle v) {
    if (PyList_Append(list.ptr(), v.ptr()) < 0) throw nb::python_error();
}

nb::object own_decision(nb::handle cid, const char *rule, nb::handle detail) {
    return make_decision(cid, rule, nb::none(), detail);
}

// Works in a fixed order: copy, renames, deletions, one prune, rule routing, agent routing, then a
// comparison of the nodes before and after. Each stage reads the tree as the one before left it.
// Host errors propagate at once, and the caller then gets no partial result.
nb::object py_repair_tree(nb::handle tree, nb::handle diff, nb::handle new_graph,
                          nb::handle tracked_new, nb::handle opts, nb::handle route_orphans) {
    require_mapping(tree, "tree");
    require_mapping(new_graph, "new_graph");
    if (!PyAnySet_Check(tracked_new.ptr()))
        throw nb::type_error(
            ("tracked_new must be a set, not " + common::type_name(tracked_new)).c_str());

    nb::object work = helper("copy_tree")(tree);
    require_mapping(work, "copy_tree result");
    // Taken before the renames, so an id that a rename brings into a node counts as entered there
    // in the final comparison.
    Snapshot before = snapshot(work);
    nb::object result = new_record<RepairResult>(kRepairFields);
    // Refers into the vector owned by result, so it is valid only while result lives and f is not
    // resized.
    auto &R = nb::inst_ptr<RepairResult>(result)->f;
    R[rr_tree] = work;

    // Renames, in the change set's own order.
    nb::object rename = helper("rename_component");
    for (nb::handle item : getattr_checked(diff, "renamed").attr("items")()) {
        nb::object old_id = item[0], new_id = item[1];
        // Only renames that the helper reports as carried out are recorded.
        if (common::truthy(rename(work, old_id, new_id))) R[rr_renamed][old_id] = new_id;
    }

    // Deletions of owned ids, ascending; then one prune.
    nb::object owner_before = helper("owner_map")(work);
    nb::object remove = helper("remove_component");
    for (nb::handle cid : sorted_list(getattr_checked(diff, "deleted"))) {
        // A deleted id that no leaf owns is passed over and leaves no removed entry.
        if (!contains(owner_before, cid)) continue;
        remove(work, cid);
        append(R[rr_removed], nb::make_tuple(cid, getitem(owner_before, cid)));
    }
    // Pruning waits until every removal is done, so a single pass reports all nodes that were
    // emptied.
    R[rr_deleted_nodes] = helper("prune_empty")(work);

    // The map is read again because the removals and the prune have made owner_before out of date.
    nb::object owner = helper("owner_map")(work);
    nb::object added = getattr_checked(diff, "added");
    nb::list added_sorted = sorted_list(added);
    std::vector<nb::object> orphans;
    {
        Router router(owner, new_graph, opts);
        for (nb::handle cid : added_sorted) {
            // Ids outside tracked_new get their record in the loop further down. A tracked id that
            // the graph does not hold is skipped without a record.
            if (!contains(tracked_new, cid) || !contains(new_graph, cid)) continue;
            nb::object decision = router.route(cid, getitem(new_graph, cid));
            // None means that no rule decided. The id is kept for the agent stage, still in
            // ascending order.
            if (decision.is_none()) {
                orphans.push_back(nb::borrow(cid));
                continue;
            }
            nb::object leaf = getattr_checked(decision, "leaf_path");
            // Tree, owner map and index are brought up to date together before the next id, so a
            // later component is judged with this one already in place.
            helper("add_component")(work, leaf, cid);
            if (PyObject_SetItem(owner.ptr(), cid.ptr(), leaf.ptr()) < 0) throw nb::python_error();
            router.placed(cid, leaf);
            append(R[rr_routing], decision);
        }
    }
    // Untracked ids are recorded after all rule placements, with no leaf path, and do not count as
    // orphans.
    for (nb::handle cid : added_sorted)
        if (!contains(tracked_new, cid))
            append(R[rr_routing],
                   own_decision(cid, kRuleUntracked, nb::str("not a selected leaf node")));

    // The option is read last, so opts needs use_routing_agent only if there is both a callable
    // and at least one orphan.
    const bool run_agent = !route_orphans.is_none() && !orphans.empty() &&
                           common::truthy(getattr_checked(opts, "use_routing_agent"));
    // Without an agent each orphan appears twice in the result: as a routing record that gives the
    // reason, and in the orphan list.
    if (!run_agent) {
        for (auto &cid : orphans) {
            append(R[rr_routing], own_decision(cid, kRuleAgent, nb::str("no routing agent")));
            append(R[rr_orphans], cid);
        }
    } else {
        nb::list asked;
        for (auto &cid : orphans) asked.append(cid);
        nb::dict context;
        // The callable receives the working objects themselves, not copies, so any change it makes
        // to them shows up in this repair.
        context["tree"] = work;
        context["owner"] = owner;
        context["graph"] = new_graph;
        nb::object answers = route_orphans(asked, context);
        nb::object asked_set = nb::steal(PySet_New(asked.ptr()));
        nb::dict decided;
        for (nb::handle d : answers) {
            nb::object cid = attr_or_none(d, "component_id");
            // Answers about ids that were not asked (or unhashable ids) are never used.
            if (!cid.is_valid() || !PyObject_TypeCheck(cid.ptr(), &PyUnicode_Type)) continue;
            // If the agent answers twice for one id, the later answer wins.
            if (contains(asked_set, cid)) decided[cid] = d;
        }
        // Needed when the leaf was given another name than the one requested. The requested path
        // then still leads nowhere, and a second orphan asking for it would get a leaf of its own
        // instead of joining the first.
        nb::dict created_for;  // requested path -> leaf made for it in this call
        nb::object node_at = helper("node_at");
        for (auto &cid : orphans) {
            // The lookup gives a borrowed pointer, null both for a missing key and for an error,
            // hence the separate error check before validity is tested.
            nb::object decision = nb::borrow(PyDict_GetItemWithError(decided.ptr(), cid.ptr()));
            if (PyErr_Occurred()) throw nb::python_error();
            // Common exit for an orphan that stays unplaced: it keeps the routing record and the
            // orphan list in step.
            auto unplaced = [&](nb::handle record) {
                append(R[rr_routing], record);
                append(R[rr_orphans], cid);
            };
            if (!decision.is_valid()) {
                unplaced(own_decision(cid, kRuleAgent, nb::str("agent left untracked")));
                continue;
            }
            nb::object raw = attr_or_none(decision, "leaf_path");
            if (!raw.is_valid()) {
                unplaced(own_decision(cid, kRuleAgent, nb::str("agent left untracked")));
                continue;
            }
            // An explicit None is a decision by the agent, so its own record is kept; a missing
            // answer or a missing attribute gets a record made here.
            if (raw.is_none()) {
                unplaced(decision);
                continue;
            }
            nb::object path = clean_agent_path(raw);
            if (path.is_none()) {
                // The detail shows the raw value through repr, because at this point it may be of
                // any type.
                unplaced(own_decision(cid, kRuleAgent, concat("unknown leaf ", nb::repr(raw))));
                continue;
            }
            nb::object new_leaf = attr_or_none(decision, "new_leaf");
            const bool wants_new = new_leaf.is_valid() && common::truthy(new_leaf);
            // A new leaf is made only where nothing exists yet. If the path is already in the
            // tree, the request is treated like one for an existing leaf and the component joins
            // it.
            if (wants_new && node_at(work, path).is_none()) {
                nb::object made =
                    nb::borrow(PyDict_GetItemWithError(created_for.ptr(), path.ptr()));
                if (PyErr_Occurred()) throw nb::python_error();
                if (!made.is_valid()) {
                    // The last part is the new name and the rest its parent: ("core", "net")
                    // splits into ("core",) and "net".
                    const Py_ssize_t n = nb::len(path);
                    nb::object parent = nb::steal(PyTuple_GetSlice(path.ptr(), 0, n - 1));
                    nb::object name = path[n - 1];
                    // Just one level is created, so the parent must exist already. A one-part path
                    // goes to the top level and needs no parent check.
                    if (n > 1 && node_at(work, parent).is_none()) {
                        unplaced(own_decision(cid, kRuleAgent,
                                              concat("unknown parent ", path_text(parent))));
                        continue;
                    }
                    nb::object unique = g_module.attr("unique_leaf_name")(work, name, parent);
                    nb::object rel = getattr_checked(getitem(new_graph, cid), "relative_path");
                    std::u32string hint = dirname(text_arg(rel, "relative_path", false));
                    // A file with no directory part would give an empty hint, so "." is stored
                    // instead.
                    if (hint.empty()) hint = U".";
                    nb::object insert = helper("insert_leaf");
                    nb::dict kw;
                    kw["path_hint"] = from_u32(hint);
                    // PyTuple_Pack takes its own references, which keeps the temporary empty
                    // component list alive after this statement.
                    PyObject *args =
                        PyTuple_Pack(4, work.ptr(), parent.ptr(), unique.ptr(), nb::list().ptr());
                    if (!args) throw nb::python_error();
                    nb::object targs = nb::steal(args);
                    PyObject *res = PyObject_Call(insert.ptr(), targs.ptr(), kw.ptr());
                    if (!res) throw nb::python_error();
                    // The path returned by insert_leaf is the one that counts from here on; it can
                    // differ from the requested path once the name has been made unique.
                    made = nb::steal(res);
                    append(R[rr_created], made);
                    created_for[path] = made;
                }
                decision.attr("leaf_path") = made;
            } else if (node_at(work, path).is_none()) {
                unplaced(own_decision(cid, kRuleAgent, concat("unknown leaf ", path_text(path))));
                continue;
            } else if (!raw.is(path) && !PyTuple_CheckExact(raw.ptr())) {
                // A path given as a list or another type is replaced by the cleaned one, so the
                // record holds a form that can serve as a key.
                decision.attr("leaf_path") = path;
            }
            helper("add_component")(work, decision.attr("leaf_path"), cid);
            // The rule is overwritten whatever the agent put there, so its placements can be told
            // from rule placements.
            decision.attr("rule") = nb::str(kRuleAgent);
            append(R[rr_routing], decision);
        }
    }

    // Movement and growth, over the nodes as they are now.
    Snapshot after = snapshot(work);
    nb::object node_at = helper("node_at");
    nb::object is_leaf = helper("is_leaf");
    // Read at most once, and only when a leaf that existed before has gained components.
    std::optional<double> tau_grow;
    nb::object created_set = nb::steal(PySet_New(nullptr));
    for (nb::handle p : R[rr_created])
        if (PySet_Add(created_set.ptr(), p.ptr()) < 0) throw nb::python_error();
    for (auto &path : after.paths) {
        nb::object now = after.ids[path];
        PyObject *was_p = PyDict_GetItemWithError(before.ids.ptr(), path.ptr());
        if (!was_p && PyErr_Occurred()) throw nb::python_error();
        // A node that was not there before counts as having been empty, so everything in it has
        // entered.
        nb::object was = was_p ? nb::borrow(was_p) : nb::steal(PySet_New(nullptr));
        // With {a, b} before and {b, c, d} now, entered is [c, d] and left is [a].
        nb::list entered = sorted_list(nb::steal(PyNumber_Subtract(now.ptr(), was.ptr())));
        nb::list left = sorted_list(nb::steal(PyNumber_Subtract(was.ptr(), now.ptr())));
        if (nb::len(entered)) R[rr_entered][path] = entered;
        if (nb::len(left)) R[rr_left][path] = left;
        nb::object node = node_at(work, path);
        if (node.is_none() || !common::truthy(node)) node = nb::dict();
        if (common::truthy(is_leaf(node)) && nb::len(entered) && nb::len(now)) {
            // The share of the present ids that are new, so it lies above 0 and at most at 1: two
            // entered out of three gives 0.67, which is flagged at a threshold of 0.5 but not at
            // 0.7.
            const double g =
                static_cast<double>(nb::len(entered)) / static_cast<double>(nb::len(now));
            R[rr_growth][path] = nb::float_(g);
            // A leaf made in this call keeps its growth value but is not flagged, as it is full of
            // new ids simply by being new.
            if (!contains(created_set, path)) {
                if (!tau_grow) tau_grow = number_arg(getattr_checked(opts, "tau_grow"), "tau_grow");
                if (g >= *tau_grow) append(R[rr_flagged], path);
            }
        }
    }
    // Nodes that are gone do not occur in the second snapshot, so what they held is reported as
    // left in a separate pass.
    for (auto &path : before.paths) {
        if (contains(after.ids, path)) continue;
        nb::object was = before.ids[path];
        if (nb::len(was)) R[rr_left][path] = sorted_list(was);
    }

    // Counts rule and agent placements together; untracked and unplaced records have no leaf path.
    std::size_t routed = 0;
    for (nb::handle d : R[rr_routing])
        if (!getattr_checked(d, "leaf_path").is_none()) ++routed;
    g_logger->info(
        "Tree repair: %d renamed, %d removed, %d routed, %d orphans, %d nodes deleted, %d leaves created, "
        "%d growth-flagged",
        nb::len(R[rr_renamed]), nb::len(R[rr_removed]), routed, nb::len(R[rr_orphans]),
        nb::len(R[rr_deleted_nodes]), nb::len(R[rr_created]), nb::len(R[rr_flagged]));
    return result;
}

}  // namespace

ORV_MODULE(arbormend, m) {
    g_module = m;
    load_unicode_classes();
    // helper() reads this attribute on each call, so it must be set before any repair runs.
    m.attr("T") = common::import("tarnwell.src.be.updater.tree");
    for (const char *name :
         {"collect_module_tree_names", "resolve_unique_name", "sanitize_module_name"})
        m.attr(name) = common::import_attr("tarnwell.src.be.module_naming", name);
    m.attr("Node") = common::import_attr("tarnwell.src.be.dependency_analyzer.models.core", "Node");
    m.attr("DeltaScan") = common::import_attr("tarnwell.src.be.updater.deltascan", "DeltaScan");
    m.attr("UpdateOptions") =
        common::import_attr("tarnwell.src.be.updater.options", "UpdateOptions");
    // Static, because g_logger keeps pointing at it after this setup function has returned.
    static const common::Logger logger("tarnwell.src.be.updater.arbormend");
    g_logger = &logger;
    m.attr("logger") = logger.object();

    m.attr("RULE_SAME_FILE") = kRuleSameFile;
    m.attr("RULE_SAME_DIR") = kRuleSameDir;
    m.attr("RULE_NEIGHBOR") = kRuleNeighbor;
    m.attr("RULE_AGENT") = kRuleAgent;
    m.attr("RULE_UNTRACKED") = kRuleUntracked;

    // Must come before the OrphanRouter alias below, which reads the RoutingDecision attribute
    // from the module.
    auto rd = bind_record<RoutingDecision>(m, "RoutingDecision", kDecisionFields,
                                           "Where one component goes in the module tree and why.");
    rd.def("to_dict", &decision_to_dict);
    auto rr = bind_record<RepairResult>(m, "RepairResult", kRepairFields,
                                        "The repaired tree plus every decision of the repair.");
    rr.def("to_dict", &repair_to_dict);

    nb::object typing = common::import("typing");
    nb::object builtins = common::import("builtins");
    nb::list params;
    params.append(builtins.attr("list")[builtins.attr("str")]);
    params.append(builtins.attr("dict")[nb::make_tuple(builtins.attr("str"), typing.attr("Any"))]);
    // Builds Callable[[list[str], dict[str, Any]], list[RoutingDecision]], the shape repair_tree
    // expects of route_orphans.
    m.attr("OrphanRouter") = typing.attr(
        "Callable")[nb::make_tuple(params, builtins.attr("list")[m.attr("RoutingDecision")])];
    m.def("_dirname", &py_dirname, nb::arg("rel").none());
    // none() lets None through the binding layer, so the function's own checks report it with the
    // argument's name.
    m.def("route_by_rules", &py_route_by_rules, nb::arg("cid").none(), nb::arg("node").none(),
          nb::arg("owner").none(), nb::arg("new_graph").none(), nb::arg("opts").none());
    // Taken straight after the definition, while the attribute is still our function. The
    // reference is kept for good, so the identity test in Router stays valid even when the
    // attribute is replaced.
    g_route_by_rules = nb::object(m.attr("route_by_rules")).release();
    m.def("unique_leaf_name", &py_unique_leaf_name, nb::arg("tree").none(),
          nb::arg("requested").none(), nb::arg("parent").none());
    m.def("repair_tree", &py_repair_tree, nb::arg("tree").none(), nb::arg("diff").none(),
          nb::arg("new_graph").none(), nb::arg("tracked_new").none(), nb::arg("opts").none(),
          nb::arg("route_orphans").none() = nb::none());
    common::finish_module(
        m, "Module-tree repair after a code change: placement rules and the routing callable.");
}
