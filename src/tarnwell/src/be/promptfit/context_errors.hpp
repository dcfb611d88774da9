// Recognising context-length errors in provider error bodies.
//
// The patterns are case-insensitive searches whose letters, digits and
// punctuation must mean what the host's regular expressions make of them.
// Rather than trusting a regex engine's own Unicode tables, the text is first
// folded to one byte per code point with the host's character rules (decimal
// digits become ASCII digits, characters that match a letter ignoring case
// become that lowercase ASCII letter); the patterns then run case-sensitively
// over plain ASCII.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace promptfit {

// Character rules of the host interpreter, supplied by the binding.
struct CharRules {
    int (*decimal_value)(char32_t);  // -1 when not a decimal digit
    char32_t (*simple_lower)(char32_t);
};

// Pattern sources, in the host's regular-expression syntax.
extern const char *const kContextErrorPattern;
extern const char *const kLimitPatterns[3];
extern const char *const kInputPatterns[3];

// Fold text as described above. Code points that can match nothing in the
// patterns become '\x01'.
std::string fold_for_patterns(std::u32string_view text, const CharRules &rules);

struct ContextErrorMatch {
    // ASCII decimal digits of group 1 of the first matching pattern.
    std::optional<std::string> limit;
    std::optional<std::string> input_tokens;
};

// nullopt when the folded text is not a context-length error. A number of
// more than `max_digits` digits (0: no limit), which the host would refuse to
// convert to an integer, counts as no number: the search goes on past it.
std::optional<ContextErrorMatch> parse_context_error(std::string_view folded,
                                                     std::size_t max_digits);

}  // namespace promptfit
