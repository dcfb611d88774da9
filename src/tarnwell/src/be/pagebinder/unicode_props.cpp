/*
 * Holds one process-wide set of character tables and builds lower-casing, stripping, range listing
 * and UTF-8 decoding on it. Installation must come first, because flag lookups read through a
 * global pointer with no null check. The two decoders need no tables: both walk the bytes through
 * one sequence checker and differ only in whether a bad sequence stops them or becomes U+FFFD.
 */
#include "unicode_props.hpp"

namespace pagebinder {

namespace {
UnicodeTables g_tables;
}

// Points into the flags of g_tables and doubles as the mark that installation has happened.
const uint8_t *g_char_flags = nullptr;

bool unicode_tables_installed() {
    return g_char_flags != nullptr;
}

void install_unicode_tables(UnicodeTables tables) {
    if (g_char_flags) return;
    g_tables = std::move(tables);
    // Pads a short table with zeros so every code point below kMaxCodePoint can be indexed. The
    // pointer is taken afterwards, since resizing may move the storage.
    g_tables.flags.resize(kMaxCodePoint, 0);
    g_char_flags = g_tables.flags.data();
}

namespace {

bool final_sigma(std::u32string_view s, size_t i) {
    // Cased (case-ignorables skipped) before, and no cased after.
    size_t j = i;
    char32_t c = 0;
    bool found = false;
    while (j > 0) {
        c = s[--j];
        if (!has_flag(c, kCaseIgnorable)) {
            found = true;
            break;
        }
    }
    // Here c is the nearest character before the sigma that is not case-ignorable; a sigma with no
    // such character is not final.
    if (!found || !has_flag(c, kCased)) return false;
    for (size_t k = i + 1; k < s.size(); ++k) {
        c = s[k];
        if (!has_flag(c, kCaseIgnorable)) return !has_flag(c, kCased);
    }
    return true;
}

}  // namespace

std::u32string py_lower(std::u32string_view text) {
    std::u32string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (c < 128) {
            out.push_back(c >= U'A' && c <= U'Z' ? c + 32 : c);
        } else if (c == 0x3A3) {
            out.push_back(final_sigma(text, i) ? 0x3C2 : 0x3C3);
        } else {
            // The mapping may hold several code points, so the result can be longer than the
            // input.
            auto it = g_tables.lower.find(c);
            if (it == g_tables.lower.end())
                out.push_back(c);
            else
                out += it->second;
        }
    }
    return out;
}

std::u32string_view py_strip(std::u32string_view text) {
    size_t b = 0, e = text.size();
    while (b < e && is_space(text[b])) ++b;
    while (e > b && is_space(text[e - 1])) --e;
    return text.substr(b, e - b);
}

std::vector<std::pair<char32_t, char32_t>> ranges_with(uint8_t flag) {
    std::vector<std::pair<char32_t, char32_t>> out;
    for (char32_t c = 0; c < kMaxCodePoint; ++c) {
        if (!(g_char_flags[c] & flag)) continue;
        // Extends the last range while code points are adjacent: flags on 48 to 57 give the single
        // pair (48, 57).
        if (!out.empty() && out.back().second + 1 == c)
            out.back().second = c;
        else
            out.emplace_back(c, c);
    }
    return out;
}

namespace {

// Length of the valid prefix of a multi-byte sequence starting at `p`, and
// whether it is complete; follows the Unicode "maximal subpart" practice.
struct SeqCheck {
    size_t len;  // bytes consumed (>= 1)
    bool ok;     // a complete, valid sequence
    char32_t cp;
};

SeqCheck check_seq(const unsigned char *p, size_t n) {
    unsigned char b0 = p[0];
    if (b0 < 0x80) return {1, true, b0};
    size_t need;
    // Only the second byte has narrowed bounds: they shut out overlong forms after E0 and F0,
    // surrogates after ED, and values above 10FFFF after F4.
    unsigned char lo = 0x80, hi = 0xBF;
    char32_t cp;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 == 0xE0) {
        need = 2;
        lo = 0xA0;
        cp = b0 & 0x0F;
    } else if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
    } else if (b0 == 0xED) {
        need = 2;
        hi = 0x9F;
        cp = b0 & 0x0F;
    } else if (b0 == 0xF0) {
        need = 3;
        lo = 0x90;
        cp = b0 & 0x07;
    } else if (b0 >= 0xF1 && b0 <= 0xF3) {
        need = 3;
        cp = b0 & 0x07;
    } else if (b0 == 0xF4) {
        need = 3;
        hi = 0x8F;
        cp = b0 & 0x07;
    } else
        return {1, false, 0};
    size_t i = 1;
    for (; i <= need; ++i) {
        if (i >= n) return {i, false, 0};
        unsigned char b = p[i];
        unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
        // The offending byte is not counted, so the caller looks at it again as a possible start:
        // E2 82 41 gives length 2, then 41 decodes as "A".
        if (b < l || b > h) return {i, false, 0};
        // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
    }
    return {i, true, cp};
}

}  // namespace

bool decode_utf8_strict(std::string_view bytes, std::u32string &out, size_t &error_at) {
    out.clear();
    out.reserve(bytes.size());
    auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
    size_t n = bytes.size(), i = 0;
    while (i < n) {
        if (p[i] < 0x80) {
            out.push_back(p[i++]);
            continue;
        }
        SeqCheck s = check_seq(p + i, n - i);
        if (!s.ok) {
            // This is where the bad sequence starts, not the byte that broke it; out keeps what
            // was decoded before it.
            error_at = i;
            return false;
        }
        out.push_back(s.cp);
        i += s.len;
    }
    return true;
}

std::u32string decode_utf8_replace(std::string_view bytes) {
    std::u32string out;
    auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
    size_t n = bytes.size(), i = 0;
    while (i < n) {
        SeqCheck s = check_seq(p + i, n - i);
        out.push_back(s.ok ? s.cp : 0xFFFD);
        i += s.len;
    }
    return out;
}

std::u32string from_ascii(std::string_view text) {
    return std::u32string(text.begin(), text.end());
}

}  // namespace pagebinder
