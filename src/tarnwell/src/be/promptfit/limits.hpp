// Learned context windows per (endpoint, model) and the input budget.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace promptfit {

inline constexpr double kSafetyFactor = 0.9;
inline constexpr double kUnknownLimitShrink = 0.75;

struct ContextLimit {
    int64_t window = 0;
    double token_ratio = 1.0;
};

// The quotient a / b rounded once to the nearest double (ties to even), as
// the host's true division of integers gives it. b must not be 0.
double exact_quotient(int64_t a, int64_t b);

// Same for a non-negative 128-bit numerator and a positive denominator.
double exact_quotient_u128(unsigned __int128 n, uint64_t d);

// Input tokens a request may use, truncated toward zero; 0 when unknown.
// The value is integral but may exceed the int64 range for absurd inputs.
// Returns nullopt when the ratio is NaN (no integer exists).
std::optional<double> input_budget(int64_t window, int64_t max_output_tokens, double token_ratio);

// Process-wide table. Records are shared: callers hold them and may change
// them, so every field access goes through the table's mutex.
class LearnedLimits {
public:
    using Key = std::vector<std::string>;
    using Record = std::shared_ptr<ContextLimit>;

    // The stored record, or nullptr when the key was never learned.
    Record find(const Key &key) const;
    void learn(const Key &key, std::optional<int64_t> limit, std::optional<int64_t> input_tokens,
               int64_t estimated_tokens);
    std::vector<std::pair<Key, Record>> items() const;
    size_t size() const;

    int64_t window(const ContextLimit &r) const;
    double token_ratio(const ContextLimit &r) const;
    void set_window(ContextLimit &r, int64_t v);
    void set_token_ratio(ContextLimit &r, double v);

private:
    mutable std::mutex mu_;
    std::map<Key, Record> table_;
};

LearnedLimits &learned_limits();

}  // namespace promptfit
