// Placement rules 1-3 on host owner maps and code graphs. `route_generic`
// walks the owner map and the graph on every call, exactly as the rules read;
// `IndexedRouter` answers the same questions from indexes built once per
// repair or closure and kept in step with the placements written into the map.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/py.hpp"
#include "tarnwell/src/be/updater/shared/placement.hpp"

namespace tarnwell::updater {

namespace nb = nanobind;

inline constexpr const char *kRuleSameFile = "1:same_file";
inline constexpr const char *kRuleSameDir = "2:same_dir";
inline constexpr const char *kRuleNeighbor = "3:neighbor_majority";
inline constexpr const char *kRuleAgent = "4:routing_agent";
inline constexpr const char *kRuleUntracked = "untracked";

// Builds a decision record: (component id, rule, leaf path, detail).
using MakeDecision = std::function<nb::object(nb::handle, const char *, nb::handle, nb::handle)>;

// The host's repr() of a leaf path of text names, e.g. ('docs',).
nb::str path_text(nb::handle path);
// "dir " + repr(directory).
nb::str dir_detail(const std::u32string &dir);

// A leaf path from the routing agent as a tuple of text names, or None when it
// is empty or not a sequence of texts (such answers leave the id unplaced).
nb::object clean_agent_path(nb::handle path);

// An attribute of an agent's answer, or an invalid object when it has none.
nb::object attr_or_none(nb::handle obj, const char *name);

// Rules 1-3 for one component, or None. `resolve_owner` is the host helper.
nb::object route_generic(nb::handle cid, nb::handle node, nb::handle owner, nb::handle graph,
                         nb::handle opts, nb::handle resolve_owner, const MakeDecision &make);

class IndexedRouter {
public:
    // None when the graph holds values the indexes cannot mirror exactly
    // (non-text paths or dependency ids); callers then use route_generic.
    static std::optional<IndexedRouter> build(nb::handle owner, nb::handle graph);

    nb::object route(nb::handle cid, nb::handle node, nb::handle owner, nb::handle opts,
                     nb::handle resolve_owner, const MakeDecision &make);
    // Mirrors `owner[cid] = leaf` written by the caller.
    void placed(nb::handle cid, nb::handle leaf);

private:
    int leaf_index(nb::handle leaf);

    nb::handle graph_;
    PlacementIndex index_;
    nb::dict leaf_ids_;  // leaf path -> index (first equal object kept)
    std::vector<nb::object> leaves_;
    nb::dict entry_of_;  // component id -> owner-map entry
    nb::dict file_ids_;  // relative path -> file index
    std::unordered_map<std::u32string, int> dir_ids_;
    nb::dict node_file_;  // graph id -> (file, dir) tuple
    std::unordered_map<std::u32string, std::vector<std::size_t>> users_;  // dep id -> graph ids
    std::vector<nb::object> graph_ids_;
};

}  // namespace tarnwell::updater
