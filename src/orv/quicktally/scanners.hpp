// Scanners that pick single values out of trajectory text without a JSON
// parser. Each behaves like the leftmost, greedy match of
//   "<key>"\s*:\s*<value pattern>
// in Python's `re` (Unicode \s), which is what stored trajectories were
// historically read with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orv::quicktally {

// Value of `"key": "..."`: the JSON-decoded string body, the raw body when it
// does not decode as a JSON string, or empty text when nothing matches.
std::string str_field(std::string_view blob, std::string_view key);

// The same value as a view: into `blob` when the body holds nothing to
// decode, else into `store`, which then holds the decoded text.
std::string_view str_field_view(std::string_view blob, std::string_view key, std::string &store);

enum class NumStatus { kMissing, kOk, kMalformed };

struct NumResult {
    NumStatus status = NumStatus::kMissing;
    double value = 0.0;
    std::string_view text;  // the matched run (in the blob), kept for error messages
};

// Value of `"key": <number>`, matched as the run [0-9eE.+-]+ and parsed as
// Python's float() would.
NumResult num_field(std::string_view blob, std::string_view key);

// True only for `"key": true` (first occurrence followed by true or false).
bool bool_field(std::string_view blob, std::string_view key);

// Decodes `body` as the inside of a JSON string literal with the rules of
// Python's json module (strict: raw control characters refused). Lone
// surrogates from \u escapes are emitted in their three-byte form.
std::optional<std::string> json_unescape(std::string_view body);

// Parses text with the grammar of Python's float() restricted to decimal
// notation (no inf/nan, no underscores). Out-of-range values give inf or 0.
std::optional<double> parse_decimal(std::string_view text);

// Digits of the first `\n  "duration_ms"\s*:\s*([0-9]+)`, or empty.
std::string_view duration_digits(std::string_view trailing);

// The values the fast path found. The texts are views into the head and
// tail it read, or into the record's own storage for texts that needed
// decoding; the record is filled where it stands and never copied.
struct FastRecord {
    std::string_view agent, model, session_id, created_at, completed_at;
    bool usage_limited = false;
    std::string_view duration_digits;  // decimal text; empty means 0
    double cost_usd = 0.0;
    double input_tokens = 0, output_tokens = 0, cache_read_tokens = 0, cache_write_tokens = 0;
    std::string store[5];

    FastRecord() = default;
    FastRecord(const FastRecord &) = delete;
    FastRecord &operator=(const FastRecord &) = delete;
};

// The head-and-tail fast path. False when the model or the usage object
// cannot be found, a usage number does not parse, or a token count is
// infinite. `out` views `head` and `tail`: they must outlive it.
bool fast_extract(std::string_view head, std::string_view tail, FastRecord &out);

}  // namespace orv::quicktally
