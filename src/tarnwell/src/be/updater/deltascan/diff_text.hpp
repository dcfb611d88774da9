// Body normalisation, tokens, similarity, unified diffs and diff capping on
// code-point strings. Knows nothing of the host interpreter.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace tarnwell::updater {

inline const std::u32string kDiffTruncatedMarker = U"... [diff truncated] ...";

// Whitespace trimmed at both ends, each inner run of whitespace made one blank.
std::u32string normalize_body(const std::u32string &text);

// Word runs and single non-word, non-space characters, left to right.
std::vector<std::u32string> tokens(const std::u32string &text);

// Lines with their own line ends (str.splitlines(keepends=True)).
std::vector<std::u32string> split_lines(const std::u32string &text);

// Maps texts to dense ids so sequences can be compared as integers.
class Interner {
public:
    std::uint32_t id(const std::u32string &s) {
        auto [it, fresh] = ids_.try_emplace(s, static_cast<std::uint32_t>(ids_.size()));
        return it->second;
    }
    std::uint32_t size() const { return static_cast<std::uint32_t>(ids_.size()); }

private:
    std::unordered_map<std::u32string, std::uint32_t> ids_;
};

std::vector<std::uint32_t> token_ids(const std::u32string &text, Interner &interner);

double body_similarity(const std::u32string &a, const std::u32string &b);

inline std::int64_t approx_tokens(std::size_t length) {
    return static_cast<std::int64_t>(length / 4) + 1;
}

// Head and tail of 2*max_tokens characters around the marker line once the
// text reaches 4*max_tokens characters; max_tokens <= 0 means no cap.
std::u32string truncate_to_tokens(const std::u32string &text, std::int64_t max_tokens);

// Unified diff with two context lines between "a/label" and "b/label";
// empty when the line lists are equal.
std::u32string unified_diff(const std::vector<std::u32string> &old_lines,
                            const std::vector<std::u32string> &new_lines,
                            const std::u32string &label);

// 40 lower-case hex digits of the SHA-1 of the bytes.
std::string sha1_hex(const std::string &bytes);

}  // namespace tarnwell::updater
