/*
 * Converts code-point strings to UTF-8 or to Python-style quoted text, and rounds or formats
 * numbers as the host does. The character tables sit in one shared object that repr_text reads
 * through unicode_classes(), so install_unicode_classes() has to run before any text beyond ASCII
 * is quoted.
 */
#include "unicode_classes.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <memory>
#include <system_error>

namespace tarnwell::updater {

namespace {
std::unique_ptr<UnicodeClasses> g_classes;
}

const UnicodeClasses &unicode_classes() {
    // Without an install the tables are empty, so repr_text escapes every character above 0x7E:
    // U+00E9 comes out as \xe9.
    if (!g_classes) g_classes = std::make_unique<UnicodeClasses>();
    return *g_classes;
}

void install_unicode_classes(UnicodeClasses classes) {
    // Replaces the whole object, so a reference obtained earlier from unicode_classes() must not
    // be used after this.
    g_classes = std::make_unique<UnicodeClasses>(std::move(classes));
}

std::string to_utf8(const std::u32string &s, bool *had_surrogate) {
    std::string out;
    out.reserve(s.size());
    bool sur = false;
    for (char32_t c : s) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            // The lead byte takes the high bits and each following byte six more: U+00E9 becomes
            // 0xC3 0xA9.
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            if (c >= 0xD800 && c <= 0xDFFF) sur = true;
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    if (had_surrogate) *had_surrogate = sur;
    return out;
}

std::u32string repr_text(const std::u32string &s) {
    bool has_single = false, has_double = false;
    for (char32_t c : s) {
        has_single |= c == U'\'';
        has_double |= c == U'"';
    }
    // Double quotes are used only when they avoid escaping: it's becomes "it's", but a text
    // holding both kinds keeps single quotes and escapes the inner ones.
    const char32_t quote = (has_single && !has_double) ? U'"' : U'\'';
    static const char *hex = "0123456789abcdef";
    std::u32string out;
    out.reserve(s.size() + 2);
    out.push_back(quote);
    auto put_hex = [&](char32_t c, int digits) {
        // Writes the highest hex digit first, padded with zeros to the given width: 0xA with two
        // digits gives 0a.
        for (int k = digits - 1; k >= 0; --k)
            out.push_back(static_cast<char32_t>(hex[(c >> (4 * k)) & 0xF]));
    };
    const auto &printable = unicode_classes().printable;
    for (char32_t c : s) {
        if (c == quote || c == U'\\') {
            out.push_back(U'\\');
            out.push_back(c);
        } else if (c == U'\t') {
            out += U"\\t";
        } else if (c == U'\n') {
            out += U"\\n";
        } else if (c == U'\r') {
            out += U"\\r";
        } else if (c < 0x20 || c == 0x7F) {
            out += U"\\x";
            put_hex(c, 2);
        } else if (c < 0x7F) {
            // Printable ASCII never consults the table, so it is quoted correctly even before the
            // install.
            out.push_back(c);
        } else if (printable.has(c)) {
            out.push_back(c);
        } else if (c <= 0xFF) {
            out += U"\\x";
            put_hex(c, 2);
        } else if (c <= 0xFFFF) {
            out += U"\\u";
            put_hex(c, 4);
        } else {
            out += U"\\U";
            put_hex(c, 8);
        }
    }
    out.push_back(quote);
    return out;
}

double round4(double x) {
    // Infinities and NaN have no decimal digits to round and are returned unchanged.
    if (!std::isfinite(x)) return x;
    // Fixed notation with 4 digits is the exact binary value rounded half-even;
    // reading it back gives the nearest double, as the host's round() does.
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, 4);
    double y = 0.0;
    std::from_chars(buf, r.ptr, y);
    return y;
}

std::string fixed2(double x) {
    // The largest double has 309 digits before the point, so sign, point and decimals still fit.
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.2f", x);
    return buf;
}

}  // namespace tarnwell::updater
