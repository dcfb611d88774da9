// Minutes until the reset time named in a usage-limit message.
#pragma once

#include <optional>
#include <string_view>

namespace orv::claude_code {

// A wall-clock reading in the zone the message names.
struct WallClock {
    int hour, minute, second, microsecond;
};

// Twelve-hour `hour`/`minute` with its meridiem, compared with `now` on the
// wall clock (a daylight-saving change in between is not accounted for).
// Returns the whole minutes until the next such time, plus a 5-minute
// buffer, at least 1; none when the clause names no time of day.
std::optional<int> minutes_until_reset(int hour, int minute, bool pm, const WallClock &now);

// Whether a zone name from an agent's message may be handed to the zone
// database: it must never be read as a file path of its own.
bool plausible_zone_name(std::string_view name);

}  // namespace orv::claude_code
