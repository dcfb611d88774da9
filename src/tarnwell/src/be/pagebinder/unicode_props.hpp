// Character properties as the host interpreter's own Unicode database reads
// them. The tables are filled once by the binding (from the interpreter), so
// that whitespace, word characters, lower-casing and categories agree with
// Python's str and re exactly, whatever Unicode version the host carries.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace pagebinder {

enum CharFlag : uint8_t {
    kAlnum = 1,  // str.isalnum()
    kSpace = 2,  // str.isspace()
    kMark = 4,   // general category M*
    kCased = 8,  // cased and not case-ignorable (final-sigma rule)
    kCaseIgnorable = 16,
};

constexpr char32_t kMaxCodePoint = 0x110000;

struct UnicodeTables {
    std::vector<uint8_t> flags;                          // one byte per code point
    std::unordered_map<char32_t, std::u32string> lower;  // only where lower(c) != c
};

// Installs the tables; called before any other function here. Only the
// first call counts: two threads may both build the tables (building calls
// into the interpreter), and the tables one of them already uses must stay.
void install_unicode_tables(UnicodeTables tables);
bool unicode_tables_installed();

extern const uint8_t *g_char_flags;

inline bool has_flag(char32_t c, uint8_t flag) {
    return c < kMaxCodePoint && (g_char_flags[c] & flag) != 0;
}
inline bool is_alnum(char32_t c) {
    return has_flag(c, kAlnum);
}
inline bool is_space(char32_t c) {
    return has_flag(c, kSpace);
}
inline bool is_word(char32_t c) {
    return c == U'_' || has_flag(c, kAlnum);
}

// str.lower(): full mapping, with the final-sigma rule.
std::u32string py_lower(std::u32string_view text);

// str.strip() with no argument.
std::u32string_view py_strip(std::u32string_view text);

// Code-point ranges [first, last] of the characters with `flag`, for building
// regular-expression classes.
std::vector<std::pair<char32_t, char32_t>> ranges_with(uint8_t flag);

// UTF-8 <-> code points. decode_utf8_strict returns the offset of the first
// invalid byte in `error_at` (and false) when the bytes are not valid UTF-8.
bool decode_utf8_strict(std::string_view bytes, std::u32string &out, size_t &error_at);
// bytes.decode("utf-8", "replace") (maximal-subpart replacement).
std::u32string decode_utf8_replace(std::string_view bytes);
std::u32string from_ascii(std::string_view text);

}  // namespace pagebinder
