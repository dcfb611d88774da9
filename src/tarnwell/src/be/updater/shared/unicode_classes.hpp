// Character classes that must agree with the host interpreter's Unicode
// database. The word and printable tables are filled once from the host at
// import (see the binding); whitespace and line ends are fixed small sets.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarnwell::updater {

inline constexpr char32_t kMaxCodepoint = 0x10FFFF;

class CodepointSet {
public:
    CodepointSet() : bits_((kMaxCodepoint + 1) / 64 + 1, 0) {}
    void add(char32_t c) { bits_[c >> 6] |= (std::uint64_t{1} << (c & 63)); }
    bool has(char32_t c) const { return c <= kMaxCodepoint && (bits_[c >> 6] >> (c & 63)) & 1; }

private:
    std::vector<std::uint64_t> bits_;
};

struct UnicodeClasses {
    CodepointSet alnum;      // str.isalnum() per character
    CodepointSet printable;  // str.isprintable() per character
};

// Set once at module load; read-only afterwards.
const UnicodeClasses &unicode_classes();
void install_unicode_classes(UnicodeClasses classes);

// `\s` / str.isspace(), identical sets in the host.
inline bool is_space(char32_t c) {
    if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F);
    if (c < 0x85) return false;
    return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
           c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// `\w`: alphanumeric or underscore.
inline bool is_word(char32_t c) {
    if (c < 0x80)
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               c == '_';
    return unicode_classes().alnum.has(c);
}

// Line boundaries of str.splitlines() (CR LF handled by the splitter).
inline bool is_line_break(char32_t c) {
    return c == '\n' || c == '\r' || c == 0x0B || c == 0x0C || c == 0x1C || c == 0x1D ||
           c == 0x1E || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// UTF-8 of a code-point string; lone surrogates are encoded as three bytes
// (so byte order equals code-point order) and reported through `had_surrogate`.
std::string to_utf8(const std::u32string &s, bool *had_surrogate = nullptr);

// The host's repr() of a text: quotes chosen and characters escaped the same way.
std::u32string repr_text(const std::u32string &s);

// round(x, 4): exact binary value to the nearest 0.0001, ties to even.
double round4(double x);

// "%.2f" of x.
std::string fixed2(double x);

}  // namespace tarnwell::updater
