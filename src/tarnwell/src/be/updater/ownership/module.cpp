// Host binding of the ownership closure: changed components that no leaf
// tracks get an effective owner by placement rules 1-3 and the routing agent.
// Nothing is changed but the agent's accepted decisions.
#include <nanobind/nanobind.h>

#include <optional>
#include <string>
#include <vector>

#include "common/module_init.hpp"
#include "common/signatures.hpp"
#include "common/logging.hpp"
#include "common/py.hpp"
#include "tarnwell/src/be/updater/shared/host_text.hpp"
#include "tarnwell/src/be/updater/shared/host_values.hpp"
#include "tarnwell/src/be/updater/shared/record.hpp"
#include "tarnwell/src/be/updater/shared/rule_router.hpp"

namespace nb = nanobind;
using namespace tarnwell::updater;

namespace {

// Set at module load. Helpers and classes are looked up through it on every call, so an attribute
// replaced on the module takes effect at once.
nb::handle g_module;
const common::Logger *g_logger = nullptr;
nb::handle g_rules_at_load;  // route_by_rules as imported, to tell it from a replacement

// Field order follows kAdoptionFields: f[0] is the decision, f[1] the deleted flag. The functions
// below index f by these positions.
struct Adoption : RecordBase {};

const std::vector<FieldSpec> kAdoptionFields = {{"decision", Default::Required},
                                                {"deleted", Default::False}};

nb::object helper(const char *name) {
    return g_module.attr("T").attr(name);
}

// Builds a record without going through __init__: allocate, construct in place, fill, then mark
// ready. Marking comes last because the collector hooks in record.hpp skip an instance until it is
// ready, and before that its field vector may not exist.
nb::object new_adoption(nb::handle decision, bool deleted) {
    nb::object r = nb::inst_alloc(nb::type<Adoption>());
    auto *p = nb::inst_ptr<Adoption>(r);
    new (p) Adoption();
    p->f = {nb::borrow(decision), nb::bool_(deleted)};
    nb::inst_mark_ready(r);
    return r;
}

// A decision may carry None as its path, but an adoption without a leaf makes no sense, so reading
// it raises AssertionError instead of returning None.
nb::object adoption_leaf_path(Adoption &a) {
    nb::object path = getattr_checked(a.f[0], "leaf_path");
    if (path.is_none()) {
        PyErr_SetString(PyExc_AssertionError, "an adoption's decision has no leaf path");
        throw nb::python_error();
    }
    return path;
}

nb::dict adoption_to_dict(Adoption &a) {
    nb::dict out;
    out["component_id"] = getattr_checked(a.f[0], "component_id");
    out["rule"] = getattr_checked(a.f[0], "rule");
    nb::object path = adoption_leaf_path(a);
    out["leaf_path"] = nb::steal(PySequence_List(path.ptr()));
    if (!nb::object(out["leaf_path"]).is_valid()) throw nb::python_error();
    out["detail"] = getattr_checked(a.f[0], "detail");
    out["deleted"] = a.f[1];
    return out;
}

// Starts from the changed and deleted ids together, then drops those that either owner map
// resolves and those the repair already tried and left without a leaf.
nb::list py_untracked_changed(nb::handle diff, nb::handle old_owner, nb::handle new_owner,
                              nb::handle repair) {
    require_mapping(old_owner, "old_owner");
    require_mapping(new_owner, "new_owner");
    nb::object left_out = nb::steal(PySet_New(nullptr));
    if (!repair.is_none())
        for (nb::handle d : getattr_checked(repair, "routing"))
            if (getattr_checked(d, "leaf_path").is_none())
                if (PySet_Add(left_out.ptr(), getattr_checked(d, "component_id").ptr()) < 0)
                    throw nb::python_error();
    nb::object ids = nb::steal(PySet_New(getattr_checked(diff, "changed_ids").ptr()));
    if (!ids.is_valid()) throw nb::python_error();
    for (nb::handle cid : getattr_checked(diff, "deleted"))
        if (PySet_Add(ids.ptr(), cid.ptr()) < 0) throw nb::python_error();
    nb::object resolve = helper("resolve_owner");
    nb::list out;
    // Sorting removes the set's arbitrary order, so routing, the agent's question and the
    // resulting dict follow the same order on each run.
    for (nb::handle cid : sorted_list(ids)) {
        if (contains(left_out, cid)) continue;
        if (common::truthy(resolve(new_owner, cid))) continue;
        if (common::truthy(resolve(old_owner, cid))) continue;
        out.append(cid);
    }
    return out;
}

// Rules 1-3 against one fixed owner map and graph.
class SideRouter {
public:
    // Keeps bare handles without taking references, so the caller must hold the owner map, graph
    // and options for as long as the router is used.
    SideRouter(nb::handle owner, nb::handle graph, nb::handle opts)
        : owner_(owner), graph_(graph), opts_(opts) {}
    nb::object route(nb::handle cid, nb::handle node) {
        nb::object current = g_module.attr("route_by_rules");
        // If route_by_rules on the module is no longer the object seen at load, the replacement is
        // called and the native path is skipped.
        if (!current.is(g_rules_at_load)) return current(cid, node, owner_, graph_, opts_);
        // The index is built on the first routed component and reused, so a side with no
        // candidates costs nothing, and the owner map and graph must not change between calls.
        // built_ is kept apart from indexed_ so that a build that yielded nothing is not tried
        // again.
        if (!built_) {
            indexed_ = IndexedRouter::build(owner_, graph_);
            built_ = true;
        }
        nb::object resolve = helper("resolve_owner");
        MakeDecision make = [](nb::handle c, const char *rule, nb::handle leaf, nb::handle detail) {
            return g_module.attr("RoutingDecision")(c, rule, leaf, false, detail);
        };
        if (indexed_) return indexed_->route(cid, node, owner_, opts_, resolve, make);
        return route_generic(cid, node, owner_, graph_, opts_, resolve, make);
    }

private:
    nb::handle owner_, graph_, opts_;
    bool built_ = false;
    std::optional<IndexedRouter> indexed_;
};

// Returns a dict from component id to Adoption. Placement rules run first on every candidate; the
// agent is asked only about live components the rules could not place. Mapping arguments are
// checked before the option is read, so a wrong type raises even when the closure is switched off.
nb::object py_close_ownership(nb::handle diff, nb::handle old_tree, nb::handle new_tree,
                              nb::handle old_graph, nb::handle new_graph, nb::handle opts,
                              nb::handle route_orphans, nb::handle repair) {
    require_mapping(old_tree, "old_tree");
    require_mapping(new_tree, "new_tree");
    require_mapping(old_graph, "old_graph");
    require_mapping(new_graph, "new_graph");
    nb::dict adopted;
    if (!common::truthy(getattr_checked(opts, "use_ownership_closure"))) return adopted;
    nb::object old_owner = helper("owner_map")(old_tree);
    nb::object new_owner = helper("owner_map")(new_tree);
    nb::list candidates = py_untracked_changed(diff, old_owner, new_owner, repair);
    if (nb::len(candidates) == 0) return adopted;

    SideRouter on_old(old_owner, old_graph, opts), on_new(new_owner, new_graph, opts);
    nb::list unplaced;
    for (nb::handle cid : candidates) {
        // Deleted means present in the old graph and gone from the new one; such a component is
        // routed against the old owners and old graph. An id found in both graphs counts as live
        // and uses the new side.
        const bool deleted = !contains(new_graph, cid) && contains(old_graph, cid);
        nb::handle graph = deleted ? old_graph : new_graph;
        if (!contains(graph, cid)) continue;
        nb::object decision = (deleted ? on_old : on_new).route(cid, getitem(graph, cid));
        if (decision.is_none()) {
            // A deleted component is not offered to the agent, whose context holds only the new
            // tree, owners and graph.
            if (!deleted) unplaced.append(cid);
            continue;
        }
        adopted[cid] = new_adoption(decision, deleted);
    }

    if (!route_orphans.is_none() && nb::len(unplaced) &&
        common::truthy(getattr_checked(opts, "use_routing_agent"))) {
        nb::dict context;
        context["tree"] = new_tree;
        context["owner"] = new_owner;
        context["graph"] = new_graph;
        context["purpose"] = g_module.attr("PURPOSE_OWNERSHIP");
        nb::list asked;
        // The agent gets its own copy of the list, so a callback that edits it cannot alter the
        // set of offered ids taken from unplaced afterwards.
        for (nb::handle cid : unplaced) asked.append(cid);
        nb::object answers = route_orphans(asked, context);
        nb::object offered = nb::steal(PySet_New(unplaced.ptr()));
        nb::object node_at = helper("node_at");
        for (nb::handle d : answers) {
            nb::object cid = attr_or_none(d, "component_id");
            // Answers are matched by id: one that is not text, or was not asked about, is ignored.
            if (!cid.is_valid() || !PyUnicode_Check(cid.ptr()) || !contains(offered, cid)) continue;
            // The first accepted answer for a component wins; later duplicates are dropped.
            if (contains(adopted, cid)) continue;
            nb::object raw = attr_or_none(d, "leaf_path");
            if (!raw.is_valid() || raw.is_none()) continue;
            nb::object new_leaf = attr_or_none(d, "new_leaf");
            // Only existing leaves can adopt, so an answer that proposes a new leaf is passed
            // over.
            if (!new_leaf.is_valid() || common::truthy(new_leaf)) continue;
            // An empty or malformed path names no node (never the tree's top level).
            nb::object path = clean_agent_path(raw);
            if (path.is_none() || node_at(new_tree, path).is_none()) continue;
            // The agent's own decision object is edited in place: its path is normalised if it was
            // not a plain tuple, and its rule is overwritten whatever the agent had put there.
            if (!PyTuple_CheckExact(raw.ptr())) d.attr("leaf_path") = path;
            d.attr("rule") = g_module.attr("RULE_AGENT");
            adopted[cid] = new_adoption(d, false);
        }
    }

    nb::dict by_rule;
    for (nb::handle item : adopted.items()) {
        nb::object rule =
            getattr_checked(nb::inst_ptr<Adoption>(nb::object(item[1]))->f[0], "rule");
        // A null result means either "no such key" or an error such as an unhashable rule; only
        // PyErr_Occurred tells them apart.
        PyObject *n = PyDict_GetItemWithError(by_rule.ptr(), rule.ptr());
        if (!n && PyErr_Occurred()) throw nb::python_error();
        by_rule[rule] = nb::int_(n ? PyLong_AsLong(n) + 1 : 1);
    }
    // The last figure is candidates minus adoptions, so it also covers deleted components no rule
    // placed and ids found in neither graph.
    g_logger->info("Ownership closure: %d untracked changed, %d adopted %s, %d left as context",
                   nb::len(candidates), nb::len(adopted), by_rule,
                   nb::len(candidates) - nb::len(adopted));
    return adopted;
}

}  // namespace

ORV_MODULE(ownership, m) {
    g_module = m;
    load_unicode_classes();
    m.attr("T") = common::import("tarnwell.src.be.updater.tree");
    m.attr("Node") = common::import_attr("tarnwell.src.be.dependency_analyzer.models.core", "Node");
    m.attr("DeltaScan") = common::import_attr("tarnwell.src.be.updater.deltascan", "DeltaScan");
    m.attr("UpdateOptions") =
        common::import_attr("tarnwell.src.be.updater.options", "UpdateOptions");
    for (const char *name :
         {"RULE_AGENT", "OrphanRouter", "RepairResult", "RoutingDecision", "route_by_rules"})
        m.attr(name) = common::import_attr("tarnwell.src.be.updater.arbormend", name);
    // The released reference is never given back, so the object stays alive and the identity test
    // in SideRouter::route stays meaningful even after the attribute is replaced.
    g_rules_at_load = nb::object(m.attr("route_by_rules")).release();
    static const common::Logger logger("tarnwell.src.be.updater.ownership");
    g_logger = &logger;
    m.attr("logger") = logger.object();

    m.attr("PURPOSE_OWNERSHIP") = "ownership";
    auto cls =
        bind_record<Adoption>(m, "Adoption", kAdoptionFields,
                              "The effective owner of one changed component that no leaf tracks.");
    cls.def_prop_ro("component_id",
                    [](Adoption &a) { return getattr_checked(a.f[0], "component_id"); });
    cls.def_prop_ro("leaf_path", &adoption_leaf_path);
    cls.def_prop_ro("rule", [](Adoption &a) { return getattr_checked(a.f[0], "rule"); });
    cls.def("to_dict", &adoption_to_dict);
    // The none() markers let None reach the function, so require_mapping can raise its own error
    // naming the argument.
    m.def("untracked_changed", &py_untracked_changed, nb::arg("diff").none(),
          nb::arg("old_owner").none(), nb::arg("new_owner").none(), nb::arg("repair").none());
    m.def("close_ownership", &py_close_ownership, nb::arg("diff").none(),
          nb::arg("old_tree").none(), nb::arg("new_tree").none(), nb::arg("old_graph").none(),
          nb::arg("new_graph").none(), nb::arg("opts").none(),
          nb::arg("route_orphans").none() = nb::none(), nb::arg("repair").none() = nb::none());
    common::finish_module(
        m, "Ownership closure: adopts changed components that no module documents yet.");
}
