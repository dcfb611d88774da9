/*
 * Computes input budgets and keeps a process-wide table of the window and token ratio learned per
 * key. Ratios come from integer division that is rounded once, which converting both operands to
 * double first would not ensure. The table hands out shared records, so its one mutex guards their
 * fields as well as the map, and holders read and write them through the locking accessors.
 */
#include "limits.hpp"

#include <cmath>

namespace promptfit {

namespace {

int bit_length(unsigned __int128 v) {
    int n = 0;
    while (v) {
        v >>= 1;
        ++n;
    }
    return n;
}

}  // namespace

double exact_quotient_u128(unsigned __int128 n, uint64_t d) {
    // Zero must leave here: in the loop below m would stay 0 and never reach 2^53.
    if (n == 0) return 0.0;
    constexpr uint64_t kTwo53 = uint64_t(1) << 53;
    unsigned __int128 q = n / d, r = n % d;
    if (q >= kTwo53) {
        // Round the integer part at bit 53; the remainder only breaks ties.
        int s = bit_length(q) - 53;
        // q has at least 54 bits here, so s is at least 1 and the shift by s - 1 is valid.
        unsigned __int128 m = q >> s;
        unsigned __int128 rem = q & ((static_cast<unsigned __int128>(1) << s) - 1);
        unsigned __int128 half = static_cast<unsigned __int128>(1) << (s - 1);
        bool up = rem > half || (rem == half && (r != 0 || (m & 1)));
        return std::ldexp(static_cast<double>(static_cast<uint64_t>(m + up)), s);
    }
    // Long division, one bit at a time, until 54 significant bits (53 plus
    // a guard bit) are known; whatever remains is the sticky bit.
    uint64_t m = static_cast<uint64_t>(q);
    int k = 0;
    // For 3 / 2, m starts at 1 with r = 1 and ends at 3 * 2^52 with k = 53; dropping the guard bit
    // leaves 3 * 2^51 * 2^-52 = 1.5.
    while (m < kTwo53) {
        r <<= 1;
        m <<= 1;
        if (r >= d) {
            m |= 1;
            r -= d;
        }
        ++k;
    }
    bool guard = m & 1;
    m >>= 1;
    --k;
    if (guard && (r != 0 || (m & 1))) ++m;
    return std::ldexp(static_cast<double>(m), -k);
}

double exact_quotient(int64_t a, int64_t b) {
    bool negative = (a < 0) != (b < 0);
    // Negating as unsigned also covers INT64_MIN, whose magnitude 2^63 no int64_t can hold.
    uint64_t ua = a < 0 ? uint64_t(0) - static_cast<uint64_t>(a) : static_cast<uint64_t>(a);
    uint64_t ub = b < 0 ? uint64_t(0) - static_cast<uint64_t>(b) : static_cast<uint64_t>(b);
    double q = exact_quotient_u128(ua, ub);
    return negative ? -q : q;
}

std::optional<double> input_budget(int64_t window, int64_t max_output_tokens, double token_ratio) {
    if (window <= 0) return 0.0;
    // 128 bits, since subtracting a negative reserve could overflow int64_t. With 10000, 2000 and
    // ratio 1.25, 8000 * 0.9 / 1.25 gives 5760.
    __int128 room = static_cast<__int128>(window) - max_output_tokens;
    double available = static_cast<double>(room) * kSafetyFactor;
    // A ratio below 1.0 counts as 1.0; NaN stays NaN, as max() keeps its first argument.
    double divisor = 1.0 > token_ratio ? 1.0 : token_ratio;
    double budget = std::trunc(available / divisor);
    if (std::isnan(budget)) return std::nullopt;
    return budget < 0 ? 0.0 : budget;
}

LearnedLimits::Record LearnedLimits::find(const Key &key) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = table_.find(key);
    return it == table_.end() ? nullptr : it->second;
}

void LearnedLimits::learn(const Key &key, std::optional<int64_t> limit,
                          std::optional<int64_t> input_tokens, int64_t estimated_tokens) {
    std::lock_guard<std::mutex> lock(mu_);
    // Creates a record with window 0 and ratio 1.0 even if both readings are missing; later calls
    // change it in place, so holders see the update.
    Record &rec = table_[key];
    if (!rec) rec = std::make_shared<ContextLimit>();
    if (limit && *limit != 0) rec->window = *limit;
    if (input_tokens && *input_tokens != 0 && estimated_tokens != 0) {
        double ratio = exact_quotient(*input_tokens, estimated_tokens);
        if (ratio > rec->token_ratio)
            rec->token_ratio = ratio;  // only grows; equal keeps the stored one
    }
}

std::vector<std::pair<LearnedLimits::Key, LearnedLimits::Record>> LearnedLimits::items() const {
    std::lock_guard<std::mutex> lock(mu_);
    // Copies the pairs in key order; the records themselves stay shared.
    return {table_.begin(), table_.end()};
}

size_t LearnedLimits::size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return table_.size();
}

int64_t LearnedLimits::window(const ContextLimit &r) const {
    std::lock_guard<std::mutex> lock(mu_);
    return r.window;
}

double LearnedLimits::token_ratio(const ContextLimit &r) const {
    std::lock_guard<std::mutex> lock(mu_);
    return r.token_ratio;
}

void LearnedLimits::set_window(ContextLimit &r, int64_t v) {
    std::lock_guard<std::mutex> lock(mu_);
    r.window = v;
}

void LearnedLimits::set_token_ratio(ContextLimit &r, double v) {
    std::lock_guard<std::mutex> lock(mu_);
    r.token_ratio = v;
}

LearnedLimits &learned_limits() {
    static LearnedLimits table;
    return table;
}

}  // namespace promptfit
