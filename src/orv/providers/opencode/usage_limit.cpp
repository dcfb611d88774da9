#include "orv/providers/opencode/usage_limit.hpp"

#include "common/text.hpp"

namespace orv::opencode {

namespace {

// Python's str.lower() where it matters here: ASCII letters, and the two
// non-ASCII letters whose lower case holds ASCII (the capital dotted I and
// the Kelvin sign). Every other lower case is non-ASCII and neither space nor
// digit, so it cannot take part in a match and is left as it is.
std::u32string lower(std::u32string_view text) {
    std::u32string out;
    out.reserve(text.size());
    for (char32_t c : text) {
        if (c >= U'A' && c <= U'Z')
            out += c + 32;
        else if (c == 0x130)
            out += U"i\u0307";
        else if (c == 0x212a)
            out += U'k';
        else
            out += c;
    }
    return out;
}

bool starts_with(const std::u32string &t, std::size_t pos, std::u32string_view word) {
    return t.compare(pos, word.size(), word) == 0;
}

// The digits of the first match of retry[\s-]*after[:\s]+(\d+) in `t`. No
// backtracking is needed: each run's characters differ from what follows it.
std::optional<std::string> retry_seconds(const std::u32string &t) {
    for (std::size_t start = t.find(U"retry"); start != std::u32string::npos;
         start = t.find(U"retry", start + 1)) {
        std::size_t p = start + 5;
        while (p < t.size() && (t[p] == U'-' || common::is_py_space(t[p]))) ++p;
        if (!starts_with(t, p, U"after")) continue;
        p += 5;
        std::size_t sep = p;
        while (p < t.size() && (t[p] == U':' || common::is_py_space(t[p]))) ++p;
        if (p == sep) continue;
        std::string digits;
        for (int d; p < t.size() && (d = common::py_decimal_value(t[p])) >= 0; ++p)
            digits += char('0' + d);
        if (!digits.empty()) return digits;
    }
    return std::nullopt;
}

}  // namespace

LimitCheck check_usage_limit(std::u32string_view text) {
    LimitCheck out;
    std::u32string t = lower(text);
    if (t.find(U"usagelimit") == std::u32string::npos &&
        t.find(U"usage limit") == std::u32string::npos)
        return out;
    out.limited = true;
    out.retry_seconds = retry_seconds(t);
    return out;
}

}  // namespace orv::opencode
