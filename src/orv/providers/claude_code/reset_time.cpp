/*
 * Computes the wait until a named clock time and screens zone names by their text alone. Neither
 * function reads the clock or a zone database; the caller supplies the current time.
 */
#include "reset_time.hpp"

#include <cstdint>

namespace orv::claude_code {

std::optional<int> minutes_until_reset(int hour, int minute, bool pm, const WallClock &now) {
    // 12 AM becomes 0, 12 PM stays 12 and 3 PM becomes 15. An hour of 13 with pm becomes 25 and is
    // refused below.
    if (!pm && hour == 12)
        hour = 0;
    else if (pm && hour != 12)
        hour += 12;
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59) return std::nullopt;

    constexpr std::int64_t kUsPerMinute = 60'000'000;
    constexpr std::int64_t kUsPerDay = 24 * 60 * kUsPerMinute;
    std::int64_t reset = (hour * 60 + minute) * kUsPerMinute;
    std::int64_t current =
        ((now.hour * 60 + now.minute) * 60 + now.second) * std::int64_t{1'000'000} +
        now.microsecond;
    std::int64_t diff = reset - current;
    // At 14:59:30 a 3 PM reset is 30 seconds off, giving 0 + 5 = 5 minutes; at exactly 15:00:00 it
    // is a full day, giving 1445.
    if (diff <= 0) diff += kUsPerDay;            // same clock time on the next date
    std::int64_t minutes = diff / kUsPerMinute;  // seconds are dropped, never rounded up
    std::int64_t wait = minutes + 5;
    return static_cast<int>(wait < 1 ? 1 : wait);
}

bool plausible_zone_name(std::string_view name) {
    if (name.empty() || name.front() == '/' || name.back() == '/') return false;
    if (name.find('\0') != std::string_view::npos || name.find('\\') != std::string_view::npos)
        return false;
    std::size_t start = 0;
    // Checks each part between slashes, so "a/../b" and "a//b" are refused.
    while (start <= name.size()) {
        std::size_t slash = name.find('/', start);
        std::string_view part = name.substr(
            start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (part.empty() || part == "." || part == "..") return false;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return true;
}

}  // namespace orv::claude_code
