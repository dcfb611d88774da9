#include "utf8_text.h"

#include "common/text.hpp"

namespace orv::quicktally {

void append_utf8(std::string& out, std::uint32_t cp) {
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

std::string decode_utf8_replace(std::string_view in) {
    static constexpr char kReplacement[] = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(in.size() + 16);
    const auto* s = reinterpret_cast<const unsigned char*>(in.data());
    const std::size_t n = in.size();
    std::size_t i = 0;
    while (i < n) {
        // Copy ASCII runs quickly: they dominate trajectory text.
        std::size_t start = i;
        while (i < n && s[i] < 0x80) ++i;
        out.append(in.data() + start, i - start);
        if (i >= n) break;

        const unsigned char b0 = s[i];
        std::size_t need = 0;
        unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            need = 1;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            need = 2;
            if (b0 == 0xE0) lo = 0xA0;
            if (b0 == 0xED) hi = 0x9F;  // no surrogates
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            need = 3;
            if (b0 == 0xF0) lo = 0x90;
            if (b0 == 0xF4) hi = 0x8F;
        } else {
            out.append(kReplacement, 3);
            ++i;
            continue;
        }
        // Consume the longest valid prefix; an ill-formed or truncated
        // sequence becomes one replacement character.
        std::size_t j = i + 1;
        std::size_t got = 0;
        while (got < need && j < n) {
            const unsigned char b = s[j];
            const unsigned char l = got == 0 ? lo : 0x80;
            const unsigned char h = got == 0 ? hi : 0xBF;
            if (b < l || b > h) break;
            ++j;
            ++got;
        }
        if (got == need) {
            out.append(in.data() + i, j - i);
        } else {
            out.append(kReplacement, 3);
        }
        i = j;
    }
    return out;
}

std::uint32_t code_point_at(std::string_view s, std::size_t pos, std::size_t& len) {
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
