// Reading codex's usage-limit and reconnect messages. The patterns follow
// Python's `re` rules for str patterns (Unicode \s and \d, Unicode-aware
// case folding), which the module's compiled patterns also state.
#pragma once

#include <optional>
#include <string>

namespace orv::codex {

inline constexpr int kDefaultWaitMinutes = 60;

// A local wall-clock reading without a time zone.
struct LocalTime {
    int hour = 0, minute = 0, second = 0, microsecond = 0;
};

LocalTime local_now();

// The first "try again at H:MM AM|PM" of the text converted to a 24-hour
// clock; none when the text names no such time or names an impossible one
// (13:05 PM), so the caller falls back to its default wait.
std::optional<std::pair<int, int>> find_reset_clock(const std::string &text);

// Minutes from `now` to the next occurrence of the reset clock, plus five.
std::optional<int> parse_reset_minutes(const std::string &text, const LocalTime &now);

// Whole minutes to wait, or none when the text reports no usage limit.
std::optional<int> detect_usage_limit(const std::string &text, const LocalTime &now);

// "Reconnecting... 2/5" at the very start: codex retrying a dropped stream.
bool is_transient_reconnect(const std::string &text);

}  // namespace orv::codex
