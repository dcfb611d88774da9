/*
 * Encodes code points as UTF-8, repairs raw bytes into well-formed UTF-8, and steps over
 * whitespace. Repair alternates two moves: valid_utf8_prefix finds how far the well-formed text
 * reaches, then decode_utf8_replace writes U+FFFD for the bad bytes there and resumes behind them.
 * The whitespace functions read through code_point_at, which is looser than sequence_at: it tests
 * only lead and continuation bits, so overlong forms and surrogates pass. No state is kept between
 * calls, and positions are byte offsets.
 */
#include "orv/quicktally/utf8_text.hpp"

#include <cstring>

#include "common/text.hpp"

namespace orv::quicktally {

// Surrogates are not refused: 0xD800 becomes ED A0 80, which valid_utf8_prefix would reject. An
// ordinary case is 0x20AC, which becomes E2 82 AC.
void append_utf8(std::string &out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

namespace {

// Byte length of the well-formed sequence whose lead byte is at s[i] (not
// ASCII), or 0 when the bytes from i do not form one; `end` receives how far
// the longest valid prefix of the sequence reaches (the extent of one
// replacement character when it is ill-formed).
std::size_t sequence_at(const unsigned char *s, std::size_t n, std::size_t i, std::size_t &end) {
    const unsigned char b0 = s[i];
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    // C0 and C1 are left out because they could only start overlong forms of ASCII.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        // A smaller second byte would be an overlong form of a code point below 0x800.
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        if (b0 == 0xF0) lo = 0x90;
        // F4 90 would already lie past U+10FFFF.
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        // A stray continuation byte or impossible lead takes up one byte, so the caller still
        // advances.
        end = i + 1;
        return 0;
    }
    std::size_t j = i + 1;
    std::size_t got = 0;
    while (got < need && j < n) {
        const unsigned char b = s[j];
        const unsigned char l = got == 0 ? lo : 0x80;
        const unsigned char h = got == 0 ? hi : 0xBF;
        // The offending byte is not consumed: in E2 82 41, end stops at 41, so the letter survives
        // behind one replacement character.
        if (b < l || b > h) break;
        ++j;
        ++got;
    }
    end = j;
    return got == need ? j - i : 0;
}

// Position of the first byte at or after `i` that is not ASCII, or n.
std::size_t skip_ascii(const unsigned char *s, std::size_t n, std::size_t i) {
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    while (i + 8 <= n) {
        // memcpy because s + i need not be aligned for a 64-bit load.
        std::uint64_t w;
        std::memcpy(&w, s + i, 8);
        // Some byte of these eight has its top bit set; the byte loop below finds which.
        if (w & kHigh) break;
        i += 8;
    }
    while (i < n && s[i] < 0x80) ++i;
    return i;
}

}  // namespace

// Equals in.size() exactly when all of the input is well-formed. A sequence cut off by the end
// counts as ill-formed, and empty input gives 0.
std::size_t valid_utf8_prefix(std::string_view in) {
    const auto *s = reinterpret_cast<const unsigned char *>(in.data());
    const std::size_t n = in.size();
    std::size_t i = 0;
    while (true) {
        i = skip_ascii(s, n, i);
        if (i >= n) return n;
        std::size_t end = 0;
        const std::size_t len = sequence_at(s, n, i, end);
        if (len == 0) return i;
        i += len;
    }
}

std::string decode_utf8_replace(std::string_view in) {
    static constexpr char kReplacement[] = "\xEF\xBF\xBD";
    std::string out;
    const auto *s = reinterpret_cast<const unsigned char *>(in.data());
    const std::size_t n = in.size();
    std::size_t i = 0;
    while (i < n) {
        // Copy the well-formed stretch at once: trajectory text is nearly
        // all ASCII.
        const std::size_t good = i + valid_utf8_prefix(in.substr(i));
        // Holds only on the first pass, since later ones have already appended a replacement.
        if (out.empty() && good == n) return std::string(in);
        // A starting size, not a bound: a single bad byte grows to three.
        out.reserve(n + 16);
        out.append(in.data() + i, good - i);
        i = good;
        if (i >= n) break;
        // An ill-formed or truncated sequence: its longest valid prefix
        // becomes one replacement character.
        std::size_t end = 0;
        // Only end matters here, and it is at least i + 1, so the loop ends.
        sequence_at(s, n, i, end);
        out.append(kReplacement, 3);
        i = end;
    }
    return out;
}

// Needs pos < s.size(). A malformed sequence yields its first byte as the value with len 1, so a
// stray A0 reads as 0xA0, just as the pair C2 A0 does with len 2.
std::uint32_t code_point_at(std::string_view s, std::size_t pos, std::size_t &len) {
    const auto b0 = static_cast<unsigned char>(s[pos]);
    auto cont = [&](std::size_t k) -> int {
        if (pos + k >= s.size()) return -1;
        const auto b = static_cast<unsigned char>(s[pos + k]);
        return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
    };
    if (b0 < 0x80) {
        len = 1;
        return b0;
    }
    if (b0 >= 0xC0 && b0 < 0xE0) {
        int c1 = cont(1);
        if (c1 >= 0) {
            len = 2;
            return ((b0 & 0x1Fu) << 6) | static_cast<std::uint32_t>(c1);
        }
    } else if (b0 >= 0xE0 && b0 < 0xF0) {
        int c1 = cont(1), c2 = cont(2);
        if (c1 >= 0 && c2 >= 0) {
            len = 3;
            return ((b0 & 0x0Fu) << 12) | (static_cast<std::uint32_t>(c1) << 6) |
                   static_cast<std::uint32_t>(c2);
        }
    } else if (b0 >= 0xF0 && b0 < 0xF8) {
        int c1 = cont(1), c2 = cont(2), c3 = cont(3);
        if (c1 >= 0 && c2 >= 0 && c3 >= 0) {
            len = 4;
            return ((b0 & 0x07u) << 18) | (static_cast<std::uint32_t>(c1) << 12) |
                   (static_cast<std::uint32_t>(c2) << 6) | static_cast<std::uint32_t>(c3);
        }
    }
    len = 1;
    return b0;
}

// Zero means either no space or end of text; both stop skip_spaces.
std::size_t space_len_at(std::string_view s, std::size_t pos) {
    if (pos >= s.size()) return 0;
    const auto b = static_cast<unsigned char>(s[pos]);
    if (b < 0x80) return common::is_py_space(b) ? 1 : 0;
    std::size_t len = 0;
    std::uint32_t cp = code_point_at(s, pos, len);
    return common::is_py_space(cp) ? len : 0;
}

std::size_t skip_spaces(std::string_view s, std::size_t pos) {
    while (std::size_t l = space_len_at(s, pos)) pos += l;
    return pos;
}

}  // namespace orv::quicktally
