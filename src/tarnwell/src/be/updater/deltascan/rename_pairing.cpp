/*
 * Pairs each deleted component with at most one added component of the same type key, by how alike
 * their token sequences are. The added side is grouped by type and counted into histograms first;
 * after that the workers only read it. They claim deleted entries from an atomic counter, try
 * cheap bounds before the costly sequence_ratio, and append candidates to a list of their own, so
 * no lock is needed. After the join, one thread merges and sorts the candidates and accepts them
 * greedily, best first.
 */
#include "rename_pairing.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include "sequence_matcher.hpp"

namespace tarnwell::updater {

namespace {

struct Candidate {
    double sim;
    std::uint32_t old_index;
    std::uint32_t new_index;
};

// Token histogram as (token, count) pairs.
std::vector<std::pair<std::uint32_t, std::uint32_t>>
histogram(const std::vector<std::uint32_t> &t) {
    // Sorting a copy puts equal tokens side by side, so one pass can count them: {5, 2, 5} becomes
    // {2, 5, 5} and gives (2, 1), (5, 2).
    std::vector<std::uint32_t> s(t);
    std::sort(s.begin(), s.end());
    std::vector<std::pair<std::uint32_t, std::uint32_t>> h;
    for (auto x : s) {
        if (!h.empty() && h.back().first == x)
            ++h.back().second;
        else
            h.emplace_back(x, 1);
    }
    return h;
}

}  // namespace

std::vector<RenamePair> pair_renames(const std::vector<RenameSide> &deleted,
                                     const std::vector<RenameSide> &added, double tau,
                                     unsigned threads, RenameStats *stats) {
    std::vector<RenamePair> pairs;
    if (deleted.empty() || added.empty()) return pairs;

    std::map<std::int64_t, std::vector<std::uint32_t>> added_by_type;
    std::uint32_t alphabet = 0;
    for (std::uint32_t k = 0; k < added.size(); ++k) {
        if (added[k].normalized_length) added_by_type[added[k].type_key].push_back(k);
        // Ends as the highest token id plus one over both sides, so a token can index counts
        // directly.
        for (auto t : added[k].tokens) alphabet = std::max(alphabet, t + 1);
    }
    for (auto &d : deleted)
        for (auto t : d.tokens) alphabet = std::max(alphabet, t + 1);
    std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> added_hist(added.size());
    for (auto &[type, list] : added_by_type)
        for (auto k : list) added_hist[k] = histogram(added[k].tokens);

    std::atomic<std::size_t> next{0};
    // At least one slot exists even when threads is 0, and a single slot runs on the calling
    // thread.
    std::vector<std::vector<Candidate>> found(std::max(1u, threads));
    std::vector<RenameStats> part_stats(found.size());

    auto work = [&](unsigned slot) {
        auto &out = found[slot];
        auto &st = part_stats[slot];
        // One table per worker, reused for each deleted entry it claims. It must be all zero when
        // an entry starts.
        std::vector<std::uint32_t> counts(alphabet, 0);
        for (;;) {
            const std::size_t d = next.fetch_add(1);
            if (d >= deleted.size()) break;
            const auto &o = deleted[d];
            if (!o.normalized_length) continue;
            auto it = added_by_type.find(o.type_key);
            if (it == added_by_type.end()) continue;
            for (auto t : o.tokens) ++counts[t];
            const std::size_t la = o.tokens.size();
            for (auto k : it->second) {
                const auto &n = added[k];
                ++st.combinations;
                const std::size_t lo = std::min(o.normalized_length, n.normalized_length);
                const std::size_t hi = std::max(o.normalized_length, n.normalized_length);
                const double ratio = static_cast<double>(lo) / static_cast<double>(hi);
                if (0.9 * tau > ratio) {
                    ++st.length_skipped;
                    continue;
                }
                const std::size_t lb = n.tokens.size();
                const double total = static_cast<double>(la + lb);
                // sim = 2M/(la+lb) is monotone in M, so any M bound bounds sim exactly.
                if (2.0 * static_cast<double>(std::min(la, lb)) / total < tau) {
                    ++st.bound_skipped;
                    continue;
                }
                double sim;
                if (o.tokens == n.tokens) {
                    ++st.identical;
                    sim = 1.0;
                } else {
                    std::size_t common = 0;
                    // Counts shared tokens regardless of order, which block matching cannot
                    // exceed. For a a b against a b b this is 1 + 1 = 2, a bound of 4 / 6.
                    for (auto [tok, c] : added_hist[k]) common += std::min(counts[tok], c);
                    if (2.0 * static_cast<double>(common) / total < tau) {
                        ++st.bound_skipped;
                        continue;
                    }
                    ++st.matched;
                    sim = sequence_ratio(o.tokens, n.tokens);
                }
                if (sim >= tau) out.push_back({sim, static_cast<std::uint32_t>(d), k});
            }
            // Resets just the entries this component touched, which costs its length rather than
            // the whole alphabet.
            for (auto t : o.tokens) counts[t] = 0;
        }
    };

    if (found.size() == 1) {
        work(0);
    } else {
        std::vector<std::thread> pool;
        for (unsigned s = 0; s < found.size(); ++s) pool.emplace_back(work, s);
        for (auto &t : pool) t.join();
    }

    std::vector<Candidate> cands;
    // The merged order depends on thread timing; the sort below removes that, as distinct ids
    // leave no ties.
    for (auto &f : found) cands.insert(cands.end(), f.begin(), f.end());
    if (stats) {
        for (auto &s : part_stats) {
            stats->combinations += s.combinations;
            stats->length_skipped += s.length_skipped;
            stats->bound_skipped += s.bound_skipped;
            stats->identical += s.identical;
            stats->matched += s.matched;
        }
    }
    // Descending on (similarity, old id, new id); ids compare by code point.
    std::sort(cands.begin(), cands.end(), [&](const Candidate &x, const Candidate &y) {
        if (x.sim != y.sim) return x.sim > y.sim;
        const auto &xo = deleted[x.old_index].id;
        const auto &yo = deleted[y.old_index].id;
        if (xo != yo) return xo > yo;
        return added[x.new_index].id > added[y.new_index].id;
    });
    std::vector<char> used_old(deleted.size(), 0), used_new(added.size(), 0);
    for (auto &c : cands) {
        // Given A-X 0.95, A-Y 0.9 and B-X 0.9, A-X is taken and the others are dropped, leaving B
        // and Y unpaired.
        if (used_old[c.old_index] || used_new[c.new_index]) continue;
        used_old[c.old_index] = used_new[c.new_index] = 1;
        pairs.push_back({c.old_index, c.new_index, c.sim});
    }
    return pairs;
}

}  // namespace tarnwell::updater
