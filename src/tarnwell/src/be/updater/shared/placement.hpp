// Placement rules 1-3 over interned files, directories and leaves. Indexes
// follow the owner map's insertion order so that results equal a plain walk
// of the map: an overwritten entry keeps its place, a new one goes last.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace tarnwell::updater {

// Directory part of a repository-relative path ("\" read as "/").
std::u32string dirname(const std::u32string &rel);

struct Vote {
    int leaf;
    std::size_t count;
};

// Most votes wins; among equals, the leaf whose first vote came first.
std::optional<Vote> majority(const std::vector<int> &leaves_in_order);

class PlacementIndex {
public:
    // file/dir are interned ids of the entry's component (-1: not in the graph).
    std::size_t append(int file, int dir, int leaf);
    // Overwrites the leaf of an existing entry, keeping its position.
    void set_leaf(std::size_t entry, int leaf);

    // Rule 1: leaf with most tracked components of the file.
    std::optional<Vote> same_file(int file) const;
    // Rule 2: the only leaf holding tracked components of the directory.
    std::optional<int> same_dir(int dir) const;

private:
    struct Entry {
        int file;
        int dir;
        int leaf;
    };
    std::vector<Entry> entries_;
    std::unordered_map<int, std::vector<std::size_t>> by_file_;
    std::unordered_map<int, std::vector<std::size_t>> by_dir_;
};

}  // namespace tarnwell::updater
