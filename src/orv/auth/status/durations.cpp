/*
 * Turns timestamps into integer microseconds, whose differences go through whole_seconds into
 * format_delta.
 */
#include "durations.hpp"

#include <chrono>
#include <cmath>

namespace orv::auth {

// Two units at most, the rest cut off: 90061 gives "1d 1h".
std::string format_delta(long long s) {
    if (s < 60) return std::to_string(s) + "s";
    if (s < 3600) return std::to_string(s / 60) + "m";
    if (s < 86400) return std::to_string(s / 3600) + "h " + std::to_string((s % 3600) / 60) + "m";
    return std::to_string(s / 86400) + "d " + std::to_string((s % 86400) / 3600) + "h";
}

std::optional<int64_t> timestamp_to_micros(double seconds) {
    if (!std::isfinite(seconds)) return std::nullopt;
    // Rounding down keeps the fraction positive: -0.25 becomes -1 and 750000 microseconds.
    double whole = std::floor(seconds);
    double us = std::nearbyint((seconds - whole) * 1e6);  // default rounding: half to even
    // datetime covers 0001-01-01 to 9999-12-31 23:59:59.999999 UTC.
    constexpr double kMin = -62135596800.0, kMax = 253402300799.0;
    // Checked before the cast, so the product fits int64_t. A fraction rounded up to 1000000
    // simply carries into the sum.
    if (whole < kMin || whole > kMax) return std::nullopt;
    int64_t micros = (int64_t)whole * 1000000 + (int64_t)us;
    return micros;
}

int64_t now_micros() {
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

long long whole_seconds(int64_t micros) {
    return (long long)std::trunc((double)micros / 1e6);
}

}  // namespace orv::auth
