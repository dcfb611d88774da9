// Whether a text from opencode reports a usage limit of the model provider,
// and the retry time it names. Plain C++ on code points.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orv::opencode {

struct LimitCheck {
    bool limited = false;
    // The seconds of the first "retry after N" phrase, as ASCII digits (any
    // Unicode decimal digits are read by value); none when there is no phrase.
    std::optional<std::string> retry_seconds;
};

// The text is matched as Python's str.lower() would leave it: "usagelimit" or
// "usage limit" marks a limit, and `retry[\s-]*after[:\s]+(\d+)` (Unicode \s
// and \d, as `re` has them) names the wait.
LimitCheck check_usage_limit(std::u32string_view text);

}  // namespace orv::opencode
