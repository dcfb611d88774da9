// Token pricing arithmetic: rates are US dollars per million tokens.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace orv::pricing {

// The priced fields, in the order listings show them.
inline constexpr std::array<std::string_view, 3> kRateFields = {"input", "cached_input", "output"};

bool is_rate_field(std::string_view name);

struct Counts {
    double input_tokens = 0, cache_read_tokens = 0, output_tokens = 0;
};

struct Rates {
    std::optional<double> input, cached_input, output;
};

// Cost in dollars. Evaluated left to right in double precision and never
// rounded, so it equals the same expression computed by Python.
double cost_usd(const Counts &counts, const Rates &rates);

// A rate a user may store: finite and not negative. NaN or infinity would
// be written into the configuration and make every later cost meaningless.
bool acceptable_override(double rate);

}  // namespace orv::pricing
