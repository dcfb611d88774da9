// Duration texts of the status report.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace orv::auth {

// "59s", "3m", "1h 1m", "2d 3h" for a whole number of seconds.
std::string format_delta(long long seconds);

// Microseconds since the epoch for a POSIX timestamp in seconds, rounded to
// the nearest microsecond (half to even) as datetime.fromtimestamp does;
// none outside the years 1 to 9999.
std::optional<int64_t> timestamp_to_micros(double seconds);

// The current time in microseconds since the epoch.
int64_t now_micros();

// timedelta(microseconds=d).total_seconds() truncated toward zero.
long long whole_seconds(int64_t micros);

}  // namespace orv::auth
