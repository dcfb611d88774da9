/*
 * Trims and classifies text one code point at a time, working on the raw UTF-8 bytes without
 * converting the string. Stripping walks inwards from both ends: the front decodes forwards, while
 * the back first finds where the last code point starts and decodes it from there. No state is
 * kept, and the stripped result is a view into the caller's bytes, valid only as long as they are.
 */
#include "common/text.hpp"

#include <algorithm>
#include <iterator>

namespace common {

namespace {

// Decodes the code point starting at s[i]; returns its length, 0 if malformed.
size_t decode_at(std::string_view s, size_t i, char32_t &out) {
    unsigned char b = s[i];
    if (b < 0x80) {
        out = b;
        return 1;
    }
    size_t n = (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 0;
    if (n == 0 || i + n > s.size()) return 0;
    // The lead byte keeps 7 - n payload bits: for e3 80 80, n is 3 and 0xe3 & 0x0f gives 3, which
    // two shifts by six turn into 0x3000.
    char32_t c = b & (0x7f >> n);
    for (size_t k = 1; k < n; ++k) {
        unsigned char t = s[i + k];
        if ((t & 0xc0) != 0x80) return 0;
        c = (c << 6) | (t & 0x3f);
    }
    out = c;
    return n;
}

// Start of the code point that ends just before s[end], or end if malformed.
size_t start_before(std::string_view s, size_t end) {
    size_t i = end;
    size_t limit = end >= 4 ? end - 4 : 0;
    while (i > limit) {
        --i;
        if ((static_cast<unsigned char>(s[i]) & 0xc0) != 0x80) return i;
    }
    return end;
}

}  // namespace

bool is_py_space(char32_t c) {
    if (c <= 0x7f) return c == ' ' || (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x1f);
    switch (c) {
    case 0x85:
    case 0xa0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202f:
    case 0x205f:
    case 0x3000:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200a;
    }
}

// The zero of every run of ten Unicode decimal digits.
constexpr char32_t kDigitZeros[] = {
    0x30,    0x660,   0x6f0,   0x7c0,   0x966,   0x9e6,   0xa66,   0xae6,   0xb66,   0xbe6,
    0xc66,   0xce6,   0xd66,   0xde6,   0xe50,   0xed0,   0xf20,   0x1040,  0x1090,  0x17e0,
    0x1810,  0x1946,  0x19d0,  0x1a80,  0x1a90,  0x1b50,  0x1bb0,  0x1c40,  0x1c50,  0xa620,
    0xa8d0,  0xa900,  0xa9d0,  0xa9f0,  0xaa50,  0xabf0,  0xff10,  0x104a0, 0x10d30, 0x11066,
    0x110f0, 0x11136, 0x111d0, 0x112f0, 0x11450, 0x114d0, 0x11650, 0x116c0, 0x11730, 0x118e0,
    0x11950, 0x11c50, 0x11d50, 0x11da0, 0x11f50, 0x16a60, 0x16ac0, 0x16b50, 0x1d7ce, 0x1d7d8,
    0x1d7e2, 0x1d7ec, 0x1d7f6, 0x1e140, 0x1e2f0, 0x1e4f0, 0x1e950, 0x1fbf0,
};

int py_decimal_value(char32_t c) {
    // The table must stay ascending for this search. The entry before the result is the largest
    // zero not above c: 0x665 finds 0x660 and gives 5, while 0x3a lies 10 past 0x30 and gives -1.
    auto it = std::upper_bound(std::begin(kDigitZeros), std::end(kDigitZeros), c);
    if (it == std::begin(kDigitZeros)) return -1;
    char32_t zero = *(it - 1);
    return c - zero < 10 ? static_cast<int>(c - zero) : -1;
}

std::string_view strip_py_whitespace(std::string_view text) {
    size_t begin = 0;
    while (begin < text.size()) {
        char32_t c;
        size_t n = decode_at(text, begin, c);
        if (n == 0 || !is_py_space(c)) break;
        begin += n;
    }
    size_t end = text.size();
    while (end > begin) {
        size_t at = start_before(text, end);
        if (at == end) break;
        char32_t c;
        size_t n = decode_at(text, at, c);
        // The length check catches stray continuation bytes: in 20 80 the space at 0 ends before
        // `end`, so trimming stops.
        if (n == 0 || at + n != end || !is_py_space(c)) break;
        end = at;
    }
    return text.substr(begin, end - begin);
}

}  // namespace common
