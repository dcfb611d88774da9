/*
 * Aligns two integer sequences by taking the longest run they share, then searching the stretches
 * to its left and right in the same way. The constructor renumbers both inputs and indexes where
 * each element occurs in b; raw_blocks drives find_longest_match from a work stack, and the block,
 * opcode and group views are built in layers on top. Nothing is cached, so each of those calls
 * repeats the search. The matcher holds references to both vectors, which must outlive it
 * unchanged, and its scratch rows are shared by all searches, so one object cannot serve two
 * threads at once.
 */
#include "sequence_matcher.hpp"

#include <algorithm>
#include <tuple>
#include <unordered_map>

namespace tarnwell::updater {

SequenceMatcher::SequenceMatcher(const std::vector<std::uint32_t> &a,
                                 const std::vector<std::uint32_t> &b, bool autojunk)
    : a_(a), b_(b) {
    const std::size_t n = b.size();
    std::unordered_map<std::uint32_t, std::uint32_t> local;
    local.reserve(n);
    std::vector<std::uint32_t> b_local(n);
    // Ids are handed out in order of first appearance, and a repeated element keeps its first id:
    // b = {7, 9, 7} becomes {0, 1, 0} with an alphabet of 2.
    for (std::size_t j = 0; j < n; ++j)
        b_local[j] =
            local.try_emplace(b[j], static_cast<std::uint32_t>(local.size())).first->second;
    const auto alphabet = static_cast<std::uint32_t>(local.size());
    a_local_.resize(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto it = local.find(a[i]);
        // An element that b lacks gets the id one past b's own; its count stays 0, so its index
        // range is empty and the search skips it.
        a_local_[i] = it == local.end() ? alphabet : it->second;
    }
    std::vector<std::uint32_t> count(alphabet + 1, 0);
    for (auto e : b_local) ++count[e];
    if (autojunk && n >= 200) {
        // For n = 200 the limit is 3: an element seen 3 times stays indexed, one seen 4 times is
        // dropped.
        const std::size_t ntest = n / 100 + 1;
        for (auto &c : count)
            if (c > ntest) c = 0;  // popular: absent from the index, still extendable
    }
    start_.assign(alphabet + 2, 0);
    for (std::uint32_t e = 0; e <= alphabet; ++e) start_[e + 1] = start_[e] + count[e];
    pos_.assign(start_[alphabet + 1], 0);
    // Write cursor per id. Filling in ascending j keeps each id's positions sorted, which lets
    // find_longest_match stop at the first one past bhi.
    std::vector<std::uint32_t> fill(start_.begin(), start_.end() - 1);
    for (std::size_t j = 0; j < n; ++j) {
        auto e = b_local[j];
        // A dropped element has no room in pos_; writing it would overwrite the next id's slots.
        if (count[e]) pos_[fill[e]++] = static_cast<std::uint32_t>(j);
    }
    prev_.assign(n + 1, 0);
    cur_.assign(n + 1, 0);
}

MatchBlock SequenceMatcher::find_longest_match(std::size_t alo, std::size_t ahi, std::size_t blo,
                                               std::size_t bhi) {
    std::size_t besti = alo, bestj = blo, bestsize = 0;
    // prev_[j+1] holds the length of the run ending at (i-1, j); index shifted by one
    // so that j-1 == -1 reads slot 0, which is never written.
    for (std::size_t i = alo; i < ahi; ++i) {
        const auto e = a_local_[i];
        for (auto p = start_[e], end = start_[e + 1]; p < end; ++p) {
            const std::size_t j = pos_[p];
            if (j < blo) continue;
            if (j >= bhi) break;
            const std::uint32_t k = prev_[j] + 1;
            cur_[j + 1] = k;
            cur_touched_.push_back(static_cast<std::uint32_t>(j + 1));
            // The strict comparison keeps the first of equally long runs: earliest in a, then
            // earliest in b.
            if (k > bestsize) {
                besti = i + 1 - k;
                bestj = j + 1 - k;
                bestsize = k;
            }
        }
        // Only slots that were written are cleared, so a row costs its hits, not the length of b.
        // This must come before the swap, which then hands the next row an all-zero cur_.
        for (auto t : prev_touched_) prev_[t] = 0;
        prev_touched_.clear();
        std::swap(prev_, cur_);
        std::swap(prev_touched_, cur_touched_);
    }
    for (auto t : prev_touched_) prev_[t] = 0;
    prev_touched_.clear();
    // Extend over equal neighbours, popular ones included (nothing is junk).
    while (besti > alo && bestj > blo && a_[besti - 1] == b_[bestj - 1]) {
        --besti;
        --bestj;
        ++bestsize;
    }
    while (besti + bestsize < ahi && bestj + bestsize < bhi &&
           a_[besti + bestsize] == b_[bestj + bestsize])
        ++bestsize;
    return {besti, bestj, bestsize};
}

std::vector<MatchBlock> SequenceMatcher::raw_blocks() {
    struct Range {
        std::size_t alo, ahi, blo, bhi;
    };
    std::vector<Range> queue{{0, a_.size(), 0, b_.size()}};
    std::vector<MatchBlock> blocks;
    while (!queue.empty()) {
        auto r = queue.back();
        queue.pop_back();
        auto m = find_longest_match(r.alo, r.ahi, r.blo, r.bhi);
        if (m.size) {
            blocks.push_back(m);
            // A side is searched only if it is non-empty in both sequences. Blocks come out
            // unordered, so matching_blocks has to sort them.
            if (r.alo < m.a && r.blo < m.b) queue.push_back({r.alo, m.a, r.blo, m.b});
            if (m.a + m.size < r.ahi && m.b + m.size < r.bhi)
                queue.push_back({m.a + m.size, r.ahi, m.b + m.size, r.bhi});
        }
    }
    return blocks;
}

std::size_t SequenceMatcher::matched_total() {
    std::size_t total = 0;
    for (auto &m : raw_blocks()) total += m.size;
    return total;
}

std::vector<MatchBlock> SequenceMatcher::matching_blocks() {
    auto blocks = raw_blocks();
    std::sort(blocks.begin(), blocks.end(), [](const MatchBlock &x, const MatchBlock &y) {
        return std::tie(x.a, x.b, x.size) < std::tie(y.a, y.b, y.size);
    });
    std::vector<MatchBlock> out;
    std::size_t i1 = 0, j1 = 0, k1 = 0;
    for (auto &m : blocks) {
        // Touching blocks merge: {0, 0, 2} followed by {2, 2, 3} becomes {0, 0, 5}.
        if (i1 + k1 == m.a && j1 + k1 == m.b) {
            k1 += m.size;
        } else {
            if (k1) out.push_back({i1, j1, k1});
            i1 = m.a;
            j1 = m.b;
            k1 = m.size;
        }
    }
    if (k1) out.push_back({i1, j1, k1});
    out.push_back({a_.size(), b_.size(), 0});
    return out;
}

std::vector<Opcode> SequenceMatcher::opcodes() {
    std::vector<Opcode> out;
    std::size_t i = 0, j = 0;
    for (auto &m : matching_blocks()) {
        char tag = 0;
        // The gap before a block decides the tag. For a = {1, 2, 3} and b = {1, 9, 3} this gives
        // equal 0-1, replace 1-2, equal 2-3; the zero-size sentinel only flushes a trailing gap.
        if (i < m.a && j < m.b)
            tag = 'r';
        else if (i < m.a)
            tag = 'd';
        else if (j < m.b)
            tag = 'i';
        if (tag) out.push_back({tag, i, m.a, j, m.b});
        i = m.a + m.size;
        j = m.b + m.size;
        if (m.size) out.push_back({'e', m.a, i, m.b, j});
    }
    return out;
}

std::vector<std::vector<Opcode>> SequenceMatcher::grouped_opcodes(std::size_t n) {
    auto codes = opcodes();
    if (codes.empty()) codes.push_back({'e', 0, 1, 0, 1});
    if (codes.front().tag == 'e') {
        auto &c = codes.front();
        // The test against n keeps the unsigned subtraction from wrapping when the run ends before
        // n.
        c.i1 = std::max(c.i1, c.i2 >= n ? c.i2 - n : 0);
        c.j1 = std::max(c.j1, c.j2 >= n ? c.j2 - n : 0);
    }
    if (codes.back().tag == 'e') {
        auto &c = codes.back();
        c.i2 = std::min(c.i2, c.i1 + n);
        c.j2 = std::min(c.j2, c.j1 + n);
    }
    const std::size_t nn = n + n;
    std::vector<std::vector<Opcode>> groups;
    std::vector<Opcode> group;
    for (auto c : codes) {
        // With n = 3, an equal run 10-20 closes the current group with 10-13 and opens the next
        // with 17-20.
        if (c.tag == 'e' && c.i2 - c.i1 > nn) {
            group.push_back({'e', c.i1, std::min(c.i2, c.i1 + n), c.j1, std::min(c.j2, c.j1 + n)});
            groups.push_back(std::move(group));
            group.clear();
            c.i1 = std::max(c.i1, c.i2 - n);
            c.j1 = std::max(c.j1, c.j2 - n);
        }
        group.push_back(c);
    }
    if (!group.empty() && !(group.size() == 1 && group[0].tag == 'e'))
        groups.push_back(std::move(group));
    return groups;
}

double sequence_ratio(const std::vector<std::uint32_t> &a, const std::vector<std::uint32_t> &b) {
    if (a.empty() && b.empty()) return 1.0;
    if (a.empty() || b.empty()) return 0.0;
    SequenceMatcher m(a, b, false);
    const double total = static_cast<double>(a.size() + b.size());
    return 2.0 * static_cast<double>(m.matched_total()) / total;
}

}  // namespace tarnwell::updater
