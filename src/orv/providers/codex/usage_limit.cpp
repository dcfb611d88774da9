/*
 * Turns codex's plain-text messages into a number of minutes to wait. detect_usage_limit first
 * asks contains_usage_limit, which scans the raw bytes, and only then has parse_reset_minutes look
 * for a reset time. That goes through find_reset_clock, which decodes the text to code points and
 * tries match_reset_at at each position. A missing or impossible time travels up as an empty
 * optional until detect_usage_limit replaces it with the default wait. is_transient_reconnect is a
 * separate check built on the same literal_at. The current time comes in as an argument, so only
 * local_now reads the system clock.
 */
#include "orv/providers/codex/usage_limit.hpp"

#include "common/text.hpp"
#include "orv/providers/codex/codepoints.hpp"

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <sys/time.h>
#include <vector>

namespace orv::codex {

namespace {

using Text = std::vector<char32_t>;

// One pattern letter under re.IGNORECASE: ASCII case pairs, plus the dotted
// and dotless capital/small i that Python folds together with 'i'.
bool letter_matches(char32_t pattern_lower, char32_t c) {
    if (c == pattern_lower) return true;
    if (pattern_lower >= 'a' && pattern_lower <= 'z' && c == pattern_lower - 32) return true;
    if (pattern_lower == 'i' && (c == 0x130 || c == 0x131)) return true;
    return false;
}

// Moves `pos` past the literal only when all of it matched; on failure `pos` is unchanged. With
// ignore_case the literal must be written in lower case, because letter_matches folds the text
// towards the pattern and not the reverse.
bool literal_at(const Text &t, std::size_t &pos, const char *lit, bool ignore_case) {
    std::size_t p = pos;
    for (const char *q = lit; *q; ++q, ++p) {
        if (p >= t.size()) return false;
        char32_t pc = static_cast<unsigned char>(*q);
        if (ignore_case ? !letter_matches(pc, t[p]) : t[p] != pc) return false;
    }
    pos = p;
    return true;
}

// try again at\s+(\d{1,2}):(\d{2})\s*(AM|PM), case-insensitive, at `start`.
bool match_reset_at(const Text &t, std::size_t start, int &hour, int &minute, bool &pm) {
    std::size_t p = start;
    if (!literal_at(t, p, "try again at", true)) return false;
    std::size_t ws = p;
    while (p < t.size() && common::is_py_space(t[p])) ++p;
    if (p == ws) return false;
    // \d{1,2} then ':'; digits and ':' are disjoint, so greedy reading decides it.
    int h = 0, nd = 0;
    // Stops after two digits, so in "123:00" the third digit stands where ':' must be and the
    // match fails.
    while (nd < 2 && p < t.size() && common::py_decimal_value(t[p]) >= 0) {
        h = h * 10 + common::py_decimal_value(t[p]);
        ++p;
        ++nd;
    }
    if (nd == 0 || p >= t.size() || t[p] != ':') return false;
    ++p;
    int m = 0;
    for (int k = 0; k < 2; ++k, ++p) {
        if (p >= t.size() || common::py_decimal_value(t[p]) < 0) return false;
        m = m * 10 + common::py_decimal_value(t[p]);
    }
    while (p < t.size() && common::is_py_space(t[p])) ++p;
    std::size_t q = p;
    if (literal_at(t, q, "am", true))
        pm = false;
    else if (q = p, literal_at(t, q, "pm", true))
        pm = true;
    else
        return false;
    // The outputs are written only once the whole pattern has matched. Nothing is asked of what
    // follows AM or PM.
    hour = h;
    minute = m;
    return true;
}

bool contains_usage_limit(const std::string &text) {
    // str.lower() only maps ASCII capitals (and U+0130, which lowers to two
    // characters that can never complete this phrase) onto these letters.
    static const std::string phrase = "usage limit";
    if (text.size() < phrase.size()) return false;
    for (std::size_t i = 0; i + phrase.size() <= text.size(); ++i) {
        std::size_t k = 0;
        while (k < phrase.size()) {
            char c = text[i + k];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
            if (c != phrase[k]) break;
            ++k;
        }
        if (k == phrase.size()) return true;
    }
    return false;
}

}  // namespace

LocalTime local_now() {
    struct timeval tv;
    // One reading supplies both the seconds and the microseconds, so the two belong to the same
    // instant.
    gettimeofday(&tv, nullptr);
    struct tm tmv;
    time_t secs = tv.tv_sec;
    localtime_r(&secs, &tmv);
    return LocalTime{tmv.tm_hour, tmv.tm_min, tmv.tm_sec, static_cast<int>(tv.tv_usec)};
}

std::optional<std::pair<int, int>> find_reset_clock(const std::string &text) {
    Text t = decode_codepoints(text);
    for (std::size_t start = 0; start < t.size(); ++start) {
        int hour = 0, minute = 0;
        bool pm = false;
        if (!match_reset_at(t, start, hour, minute, pm)) continue;
        // 12 AM becomes 0 and 12 PM stays 12, while 3 PM becomes 15. The range check has to follow
        // this step: 13 PM turns into 25 and is refused there.
        if (!pm && hour == 12)
            hour = 0;
        else if (pm && hour != 12)
            hour += 12;
        // An impossible time ends the search, so a valid time later in the text is not tried.
        if (hour > 23 || minute > 59) return std::nullopt;
        return std::make_pair(hour, minute);
    }
    return std::nullopt;
}

std::optional<int> parse_reset_minutes(const std::string &text, const LocalTime &now) {
    auto clock = find_reset_clock(text);
    if (!clock) return std::nullopt;
    // Naive wall-clock arithmetic, as the message names a local time: a
    // daylight-saving change between now and the reset is not applied.
    const std::int64_t day_us = 86400LL * 1000000;
    std::int64_t now_us =
        ((now.hour * 60LL + now.minute) * 60 + now.second) * 1000000 + now.microsecond;
    std::int64_t reset_us = (clock->first * 60LL + clock->second) * 60 * 1000000;
    // A reset equal to the current time counts as tomorrow's. At 23:50:00 a reset of 12:10 AM is
    // 600 s into the day, behind 85800 s; with a day added it is 87000 s, a wait of 1200 s.
    if (reset_us <= now_us) reset_us += day_us;
    std::int64_t wait_us = reset_us - now_us;
    // The division drops a started minute, which the added five more than covers: 1200 s gives 25
    // and 90 s gives 6. For a valid `now` the result lies between 5 and 1445.
    return static_cast<int>(wait_us / 60000000) + 5;
}

std::optional<int> detect_usage_limit(const std::string &text, const LocalTime &now) {
    if (!contains_usage_limit(text)) return std::nullopt;
    auto minutes = parse_reset_minutes(text, now);
    return minutes ? *minutes : kDefaultWaitMinutes;
}

bool is_transient_reconnect(const std::string &text) {
    Text t = decode_codepoints(text);
    std::size_t p = 0;
    if (!literal_at(t, p, "Reconnecting...", false)) return false;
    std::size_t ws = p;
    while (p < t.size() && common::is_py_space(t[p])) ++p;
    if (p == ws) return false;
    std::size_t d = p;
    while (p < t.size() && common::py_decimal_value(t[p]) >= 0) ++p;
    if (p == d || p >= t.size() || t[p] != '/') return false;
    ++p;
    // One digit after the slash is enough; the rest of the text is not looked at.
    return p < t.size() && common::py_decimal_value(t[p]) >= 0;
}

}  // namespace orv::codex
