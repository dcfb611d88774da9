/*
 * Suggests a leaf for a component from the entries that share its file or directory. append stores
 * an entry and files its position under both ids; set_leaf changes only the leaf, so those
 * positions stay valid. The file query takes a majority vote, while the directory query needs all
 * entries to agree.
 */
#include "placement.hpp"

namespace tarnwell::updater {

std::u32string dirname(const std::u32string &rel) {
    std::u32string p(rel);
    for (auto &c : p)
        if (c == U'\\') c = U'/';
    const auto slash = p.rfind(U'/');
    if (slash == std::u32string::npos) return {};
    std::u32string head = p.substr(0, slash + 1);
    // A head made only of slashes is kept: "/x" gives "/", while "a//b" gives "a" and "x" gives an
    // empty string.
    if (head.find_first_not_of(U'/') == std::u32string::npos) return head;
    while (!head.empty() && head.back() == U'/') head.pop_back();
    return head;
}

std::optional<Vote> majority(const std::vector<int> &leaves_in_order) {
    // Few distinct leaves per query: a small vector in first-vote order.
    std::vector<Vote> tally;
    for (int leaf : leaves_in_order) {
        bool found = false;
        for (auto &v : tally)
            if (v.leaf == leaf) {
                ++v.count;
                found = true;
                break;
            }
        if (!found) tally.push_back({leaf, 1});
    }
    if (tally.empty()) return std::nullopt;
    Vote best = tally.front();
    for (auto &v : tally)
        if (v.count > best.count) best = v;
    return best;
}

std::size_t PlacementIndex::append(int file, int dir, int leaf) {
    const std::size_t pos = entries_.size();
    entries_.push_back({file, dir, leaf});
    // A negative id is left out of that index, but the entry still takes up a position.
    if (file >= 0) by_file_[file].push_back(pos);
    if (dir >= 0) by_dir_[dir].push_back(pos);
    return pos;
}

void PlacementIndex::set_leaf(std::size_t entry, int leaf) {
    entries_[entry].leaf = leaf;
}

std::optional<Vote> PlacementIndex::same_file(int file) const {
    auto it = by_file_.find(file);
    if (it == by_file_.end()) return std::nullopt;
    std::vector<int> leaves;
    leaves.reserve(it->second.size());
    for (auto pos : it->second) leaves.push_back(entries_[pos].leaf);
    return majority(leaves);
}

std::optional<int> PlacementIndex::same_dir(int dir) const {
    auto it = by_dir_.find(dir);
    if (it == by_dir_.end() || it->second.empty()) return std::nullopt;
    const int first = entries_[it->second.front()].leaf;
    for (auto pos : it->second)
        if (entries_[pos].leaf != first) return std::nullopt;
    return first;
}

}  // namespace tarnwell::updater
