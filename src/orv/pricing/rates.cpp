/*
 * Prices token counts against optional rates and decides which field names and values count as
 * rates.
 */
#include "rates.hpp"

#include <algorithm>
#include <cmath>

namespace orv::pricing {

bool is_rate_field(std::string_view name) {
    return std::find(kRateFields.begin(), kRateFields.end(), name) != kRateFields.end();
}

double cost_usd(const Counts &c, const Rates &r) {
    // An absent rate adds nothing: 500,000 input tokens at 3 with no other rates cost 1.5 dollars.
    const double cost = c.input_tokens * r.input.value_or(0.0) +
                        c.cache_read_tokens * r.cached_input.value_or(0.0) +
                        c.output_tokens * r.output.value_or(0.0);
    // cache_write_tokens has no rate: cache writes are not priced.
    return cost / 1000000.0;
}

bool acceptable_override(double rate) {
    return std::isfinite(rate) && rate >= 0.0;
}

}  // namespace orv::pricing
