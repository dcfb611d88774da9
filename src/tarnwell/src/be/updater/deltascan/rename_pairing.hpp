// Greedy one-to-one pairing of deleted with added components by token
// similarity. The pruning bounds below never change the result: a pair is
// skipped only when an upper bound of its similarity is already below tau.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarnwell::updater {

struct RenameSide {
    std::u32string id;
    std::int64_t type_key;              // equal keys = equal component types
    std::size_t normalized_length;      // 0 = empty body, never paired
    std::vector<std::uint32_t> tokens;  // of the raw body (same as of the normalised one)
};

struct RenamePair {
    std::size_t old_index;
    std::size_t new_index;
    double similarity;
};

struct RenameStats {
    std::uint64_t combinations = 0;    // same-type, non-empty
    std::uint64_t length_skipped = 0;  // the length prefilter
    std::uint64_t bound_skipped = 0;   // token-count or multiset bound
    std::uint64_t identical = 0;
    std::uint64_t matched = 0;  // full block matching run
};

std::vector<RenamePair> pair_renames(const std::vector<RenameSide> &deleted,
                                     const std::vector<RenameSide> &added, double tau,
                                     unsigned threads, RenameStats *stats = nullptr);

}  // namespace tarnwell::updater
