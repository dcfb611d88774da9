// UTF-8 helpers for the quick-statistics scanners. Text is held as UTF-8 in
// std::string; lone surrogates (only ever produced by JSON \u escapes) are
// kept in their three-byte form so the binding can hand them back with
// "surrogatepass".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orv::quicktally {

// Length of the longest prefix of `bytes` that is well-formed UTF-8 (no
// surrogates, no overlong forms). Runs of ASCII are checked a word at a time.
std::size_t valid_utf8_prefix(std::string_view bytes);

// Decodes bytes as UTF-8, replacing each maximal ill-formed subpart with
// U+FFFD, the way Python's bytes.decode("utf-8", "replace") does.
std::string decode_utf8_replace(std::string_view bytes);

// Appends the UTF-8 form of a code point (surrogates included).
void append_utf8(std::string &out, std::uint32_t cp);

// Reads the code point at `pos` of well-formed (or surrogate-carrying)
// UTF-8; `len` receives its byte length. Invalid bytes read as themselves
// with length 1 so that callers always make progress.
std::uint32_t code_point_at(std::string_view s, std::size_t pos, std::size_t &len);

// Byte length of the whitespace character at `pos`, or 0 when there is none.
std::size_t space_len_at(std::string_view s, std::size_t pos);

// Position just past the run of whitespace starting at `pos`.
std::size_t skip_spaces(std::string_view s, std::size_t pos);

}  // namespace orv::quicktally
