// Reading the head and tail of a stored trajectory file.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace orv::quicktally {

inline constexpr std::size_t kHeadBytes = 4096;
inline constexpr std::size_t kTailBytes = 4096;

struct HeadTail {
    std::string head;  // decoded, U+FFFD for bad bytes
    std::string tail;
};

// Nothing for a missing, unreadable or empty file. Reads at most
// kHeadBytes + kTailBytes bytes; a file no larger than that is read whole.
std::optional<HeadTail> read_head_tail(const std::string& path);

// The whole file as raw bytes, or nothing on any operating-system error.
std::optional<std::string> read_whole_file(const std::string& path);

}  // namespace orv::quicktally
