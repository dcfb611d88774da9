// Longest-common-block alignment of two integer sequences, with the same
// tie-breaks and "popular element" rule as the host's standard matcher, so the
// blocks (and therefore similarities and diff hunks) come out identical.
#pragma once

#include <cstdint>
#include <vector>

namespace tarnwell::updater {

struct MatchBlock {
    std::size_t a;
    std::size_t b;
    std::size_t size;
};

struct Opcode {
    char tag;  // 'e' equal, 'r' replace, 'd' delete, 'i' insert
    std::size_t i1, i2, j1, j2;
};

class SequenceMatcher {
public:
    // With `autojunk`, elements occurring more than len(b)/100+1 times in a
    // b of 200+ elements are left out of the block search.
    SequenceMatcher(const std::vector<std::uint32_t> &a, const std::vector<std::uint32_t> &b,
                    bool autojunk);

    // Sorted, merged, terminated by the (len a, len b, 0) sentinel.
    std::vector<MatchBlock> matching_blocks();
    // Sum of the block sizes (no merging needed).
    std::size_t matched_total();
    std::vector<Opcode> opcodes();
    std::vector<std::vector<Opcode>> grouped_opcodes(std::size_t n);

private:
    MatchBlock find_longest_match(std::size_t alo, std::size_t ahi, std::size_t blo,
                                  std::size_t bhi);
    std::vector<MatchBlock> raw_blocks();

    const std::vector<std::uint32_t> &a_;
    const std::vector<std::uint32_t> &b_;
    // Elements of a renumbered to b's local alphabet (absent ones to its end).
    std::vector<std::uint32_t> a_local_;
    // b2j as CSR over the local alphabet: positions of each element in b, ascending.
    std::vector<std::uint32_t> start_;
    std::vector<std::uint32_t> pos_;
    // Scratch for the run-length table (two rows, reset through touched lists).
    std::vector<std::uint32_t> prev_, cur_;
    std::vector<std::uint32_t> prev_touched_, cur_touched_;
};

// 2*M/(la+lb) over the blocks of a matcher without the popular rule;
// 1.0 when both are empty, 0.0 when exactly one is.
double sequence_ratio(const std::vector<std::uint32_t> &a, const std::vector<std::uint32_t> &b);

}  // namespace tarnwell::updater
