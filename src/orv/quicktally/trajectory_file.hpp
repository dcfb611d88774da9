// Reading the head and tail of a stored trajectory file.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orv::quicktally {

inline constexpr std::size_t kHeadBytes = 4096;
inline constexpr std::size_t kTailBytes = 4096;

// The decoded head and tail (U+FFFD for bad bytes) of one file. Well-formed
// text, the usual case, is viewed in place in the read buffer; only text
// with bad bytes is copied, decoded, into the strings. Views point into the
// object itself, so it is filled where it stands and never copied.
struct HeadTail {
    std::string_view head, tail;
    char raw[kHeadBytes + kTailBytes];
    std::string decoded_head, decoded_tail;

    HeadTail() = default;
    HeadTail(const HeadTail &) = delete;
    HeadTail &operator=(const HeadTail &) = delete;
};

// False for a missing, unreadable or empty file. Reads at most
// kHeadBytes + kTailBytes bytes; a file no larger than that is read whole.
bool read_head_tail(const std::string &path, HeadTail &out);

// The whole file as raw bytes, or nothing on any operating-system error.
std::optional<std::string> read_whole_file(const std::string &path);

}  // namespace orv::quicktally
