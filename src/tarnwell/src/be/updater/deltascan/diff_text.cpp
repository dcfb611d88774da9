/*
 * Prepares code-point text for comparison, compares it and renders the differences. Similarity and
 * diffs share one approach: the text is cut into tokens or lines, an Interner gives each distinct
 * piece a number, and the sequence matcher works on those numbers. Both sides must go through the
 * same Interner, since numbers from two of them mean nothing to each other. Normalising, capping
 * and hashing are separate steps that a caller applies as needed, and no state is kept between
 * calls.
 */
#include "diff_text.hpp"

#include <openssl/evp.h>

#include <stdexcept>

#include "sequence_matcher.hpp"
#include "tarnwell/src/be/updater/shared/unicode_classes.hpp"

namespace tarnwell::updater {

// A run of whitespace only sets a flag, and the blank is written when the next kept character
// arrives. So "  a \n\t b " becomes "a b", and text of whitespace alone becomes empty.
std::u32string normalize_body(const std::u32string &text) {
    std::size_t lo = 0, hi = text.size();
    while (lo < hi && is_space(text[lo])) ++lo;
    while (hi > lo && is_space(text[hi - 1])) --hi;
    std::u32string out;
    out.reserve(hi - lo);
    bool in_space = false;
    for (std::size_t i = lo; i < hi; ++i) {
        char32_t c = text[i];
        if (is_space(c)) {
            in_space = true;
            continue;
        }
        if (in_space) out.push_back(U' ');
        in_space = false;
        out.push_back(c);
    }
    return out;
}

// Calls emit with half-open ranges [begin, end), so a caller can choose whether to copy the text.
// "x1 += 2" yields "x1", "+", "=" and "2": word characters are grouped, other signs stand alone.
template <typename Emit>
static void scan_tokens(const std::u32string &text, Emit &&emit) {
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        char32_t c = text[i];
        if (is_word(c)) {
            std::size_t j = i + 1;
            while (j < n && is_word(text[j])) ++j;
            emit(i, j);
            i = j;
        } else if (is_space(c)) {
            ++i;
        } else {
            emit(i, i + 1);
            ++i;
        }
    }
}

std::vector<std::u32string> tokens(const std::u32string &text) {
    std::vector<std::u32string> out;
    scan_tokens(text, [&](std::size_t b, std::size_t e) { out.emplace_back(text, b, e - b); });
    return out;
}

std::vector<std::uint32_t> token_ids(const std::u32string &text, Interner &interner) {
    std::vector<std::uint32_t> out;
    // One buffer is reused for every token, which saves a new string for tokens the interner
    // already knows.
    std::u32string scratch;
    scan_tokens(text, [&](std::size_t b, std::size_t e) {
        scratch.assign(text, b, e - b);
        out.push_back(interner.id(scratch));
    });
    return out;
}

// Compares token order and content, not spacing. With the shared interner "x = 1" becomes 0 1 2
// and "x = 2" becomes 0 1 3, so the first two positions match.
double body_similarity(const std::u32string &a, const std::u32string &b) {
    Interner interner;
    auto ta = token_ids(a, interner);
    auto tb = token_ids(b, interner);
    return sequence_ratio(ta, tb);
}

std::vector<std::u32string> split_lines(const std::u32string &text) {
    std::vector<std::u32string> out;
    const std::size_t n = text.size();
    std::size_t start = 0, i = 0;
    while (i < n) {
        char32_t c = text[i];
        if (is_line_break(c)) {
            std::size_t end = i + 1;
            // A carriage return followed by a line feed is one break, so "a\r\nb" gives "a\r\n"
            // and "b".
            if (c == U'\r' && end < n && text[end] == U'\n') ++end;
            out.emplace_back(text, start, end - start);
            start = i = end;
        } else {
            ++i;
        }
    }
    // Adds a last line that has no line end. Text that ends in a break gets no extra empty line,
    // and empty text gives no lines.
    if (start < n) out.emplace_back(text, start, n - start);
    return out;
}

std::u32string truncate_to_tokens(const std::u32string &text, std::int64_t max_tokens) {
    if (max_tokens <= 0) return text;
    // The estimate is length / 4 + 1, so with max_tokens 10 a text of 39 characters counts as 10
    // and is returned whole, while 40 count as 11 and are cut to two halves of 20.
    if (approx_tokens(text.size()) <= max_tokens) return text;
    // Here text.size() >= 4*max_tokens, so the halves fit and do not overlap.
    const std::size_t half = static_cast<std::size_t>(max_tokens) * 2;
    std::u32string out;
    out.reserve(2 * half + kDiffTruncatedMarker.size() + 2);
    out.append(text, 0, half);
    out.push_back(U'\n');
    out += kDiffTruncatedMarker;
    out.push_back(U'\n');
    out.append(text, text.size() - half, half);
    return out;
}

static void append_ascii(std::u32string &out, const std::string &s) {
    // The step through unsigned char keeps a byte above 127 from being sign-extended into a huge
    // code point.
    for (char c : s) out.push_back(static_cast<char32_t>(static_cast<unsigned char>(c)));
}

// Takes a zero-based half-open range and gives the one-based form of a hunk header: 4 to 7 is
// "5,3", 4 to 5 is just "5", and the empty range 4 to 4 is "4,0", naming the line before it.
static std::string format_range(std::size_t start, std::size_t stop) {
    std::size_t beginning = start + 1;
    const std::size_t length = stop - start;
    if (length == 1) return std::to_string(beginning);
    if (!length) --beginning;
    return std::to_string(beginning) + "," + std::to_string(length);
}

std::u32string unified_diff(const std::vector<std::u32string> &old_lines,
                            const std::vector<std::u32string> &new_lines,
                            const std::u32string &label) {
    if (old_lines == new_lines) return {};
    Interner interner;
    std::vector<std::uint32_t> a, b;
    a.reserve(old_lines.size());
    b.reserve(new_lines.size());
    // Old and new lines share one interner, so equal lines get equal numbers on both sides.
    for (auto &l : old_lines) a.push_back(interner.id(l));
    for (auto &l : new_lines) b.push_back(interner.id(l));
    SequenceMatcher matcher(a, b, true);
    auto groups = matcher.grouped_opcodes(2);
    std::u32string out;
    if (groups.empty()) return out;
    out += U"--- a/";
    out += label;
    out += U"\n+++ b/";
    out += label;
    out += U"\n";
    for (auto &group : groups) {
        out += U"@@ -";
        // The header spans the whole group, from the start of its first operation to the end of
        // its last, context included.
        append_ascii(out, format_range(group.front().i1, group.back().i2));
        out += U" +";
        append_ascii(out, format_range(group.front().j1, group.back().j2));
        out += U" @@\n";
        for (auto &op : group) {
            if (op.tag == 'e') {
                for (auto i = op.i1; i < op.i2; ++i) {
                    // No line end is added here or below, so the lines must bring their own, as
                    // those from split_lines do.
                    out.push_back(U' ');
                    out += old_lines[i];
                }
                continue;
            }
            // A replacement passes through both branches, which puts all its old lines before its
            // new ones.
            if (op.tag == 'r' || op.tag == 'd')
                for (auto i = op.i1; i < op.i2; ++i) {
                    out.push_back(U'-');
                    out += old_lines[i];
                }
            if (op.tag == 'r' || op.tag == 'i')
                for (auto j = op.j1; j < op.j2; ++j) {
                    out.push_back(U'+');
                    out += new_lines[j];
                }
        }
    }
    return out;
}

std::string sha1_hex(const std::string &bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha1(), nullptr))
        throw std::runtime_error("SHA-1 digest failed");
    static const char *hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        // The high half of the byte goes first, so 0x3f is written as "3f".
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 0xF]);
    }
    return out;
}

}  // namespace tarnwell::updater
