#include "context_errors.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>
#include <stdexcept>

namespace promptfit {

const char *const kContextErrorPattern =
    "context[ _]length|context window|maximum context|prompt is too long|"
    "input is too long|too many (?:input )?tokens";

const char *const kLimitPatterns[3] = {
    "maximum context length (?:is|of) (\\d+)",
    "context (?:window|length) (?:is|of) (\\d+)",
    "\\d+ tokens? > (\\d+) maximum",
};

const char *const kInputPatterns[3] = {
    "(\\d+) tokens from the input",
    "messages resulted in (\\d+) tokens",
    "prompt is too long: (\\d+) tokens",
};

namespace {

// "Too many tokens" is also how throttling is worded ("Too many tokens,
// please wait before trying again", HTTP 429). When the only marker is that
// phrase and the body speaks of waiting, rates or quotas, it is a rate limit,
// not a context-length error.
const char *const kAmbiguousMarker = "too many (?:input )?tokens";
const char *const kUnambiguousMarker =
    "context[ _]length|context window|maximum context|prompt is too long|input is too long";
const char *const kThrottleSignal =
    "rate[ _-]?limit|throttl|too many requests|please wait|wait before|try again later|"
    "slow down|quota|per (?:second|minute|hour|day)|tokens per min|"
    "(?:status|http|code|error)[^a-z0-9]{0,3}429(?![0-9])";

struct CodeDeleter {
    void operator()(pcre2_code *c) const { pcre2_code_free(c); }
};
struct MatchDataDeleter {
    void operator()(pcre2_match_data *m) const { pcre2_match_data_free(m); }
};
using Code = std::unique_ptr<pcre2_code, CodeDeleter>;

Code compile(const char *pattern) {
    int err = 0;
    PCRE2_SIZE offset = 0;
    // The folded text is lowercase ASCII wherever a pattern can match, so the
    // patterns run case-sensitively; \d is ASCII-only without PCRE2_UCP.
    pcre2_code *code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                                     0, &err, &offset, nullptr);
    if (!code) {
        PCRE2_UCHAR buf[256];
        pcre2_get_error_message(err, buf, sizeof buf);
        throw std::logic_error(std::string("bad pattern: ") + reinterpret_cast<char *>(buf));
    }
    return Code(code);
}

// A leftmost match of a pattern that opens with a digit run always starts
// where the run starts (a match from inside the run extends to its start), so
// refusing starts right after a digit keeps every result and turns a search
// over a long run of digits from quadratic into linear time.
Code compile_number_first(const char *pattern) {
    std::string_view p(pattern);
    if (p.starts_with("\\d") || p.starts_with("(\\d"))
        return compile(("(?<![0-9])" + std::string(p)).c_str());
    return compile(pattern);
}

struct Patterns {
    Code marker = compile(kContextErrorPattern);
    Code ambiguous = compile(kAmbiguousMarker);
    Code unambiguous = compile(kUnambiguousMarker);
    Code throttle = compile(kThrottleSignal);
    Code limits[3] = {compile_number_first(kLimitPatterns[0]),
                      compile_number_first(kLimitPatterns[1]),
                      compile_number_first(kLimitPatterns[2])};
    Code inputs[3] = {compile_number_first(kInputPatterns[0]),
                      compile_number_first(kInputPatterns[1]),
                      compile_number_first(kInputPatterns[2])};
};

const Patterns &patterns() {
    static const Patterns p;  // thread-safe initialisation; compiled code is read-only afterwards
    return p;
}

// Search anywhere from `start`; returns group 1 (or the whole match when
// want_group is false). `match_start` receives where the match begins.
std::optional<std::string> search(const Code &code, std::string_view text, bool want_group,
                                  std::size_t start = 0, std::size_t *match_start = nullptr) {
    std::unique_ptr<pcre2_match_data, MatchDataDeleter> md(
        pcre2_match_data_create_from_pattern(code.get(), nullptr));
    if (!md) throw std::bad_alloc();
    int rc = pcre2_match(code.get(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), start,
                         0, md.get(), nullptr);
    if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
    if (rc < 0) throw std::runtime_error("pattern search failed");
    PCRE2_SIZE *ov = pcre2_get_ovector_pointer(md.get());
    if (match_start) *match_start = ov[0];
    int g = want_group ? 1 : 0;
    return std::string(text.substr(ov[2 * g], ov[2 * g + 1] - ov[2 * g]));
}

// Group 1 of the leftmost match of the first pattern that has one whose
// number is short enough to convert. A match with too long a number is
// passed over and the search resumes one character after its start (every
// number in these patterns follows fixed text or opens the pattern behind a
// guard against starting inside a digit run, so resuming stays linear).
std::optional<std::string> first(const Code (&codes)[3], std::string_view text,
                                 std::size_t max_digits) {
    for (const Code &c : codes) {
        std::size_t from = 0;
        while (from <= text.size()) {
            std::size_t at = 0;
            auto m = search(c, text, true, from, &at);
            if (!m) break;
            if (max_digits == 0 || m->size() <= max_digits) return m;
            from = at + 1;
        }
    }
    return std::nullopt;
}

bool is_ascii_lower(char32_t c) {
    return c >= U'a' && c <= U'z';
}

}  // namespace

std::string fold_for_patterns(std::u32string_view text, const CharRules &rules) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : text) {
        if (c < 0x80) {
            out.push_back(c >= U'A' && c <= U'Z' ? static_cast<char>(c - U'A' + U'a')
                                                 : static_cast<char>(c));
            continue;
        }
        int d = rules.decimal_value(c);
        if (d >= 0) {
            out.push_back(static_cast<char>('0' + d));
            continue;
        }
        // The host matches a pattern letter when the character's simple
        // lowercase form equals it, plus two fixed equivalences.
        char32_t lower = rules.simple_lower(c);
        if (is_ascii_lower(lower))
            out.push_back(static_cast<char>(lower));
        else if (c == 0x131)  // dotless i
            out.push_back('i');
        else if (c == 0x17F)  // long s
            out.push_back('s');
        else
            out.push_back('\x01');
    }
    return out;
}

std::optional<ContextErrorMatch> parse_context_error(std::string_view folded,
                                                     std::size_t max_digits) {
    const Patterns &p = patterns();
    if (!search(p.marker, folded, false)) return std::nullopt;
    if (!search(p.unambiguous, folded, false) && search(p.ambiguous, folded, false) &&
        search(p.throttle, folded, false))
        return std::nullopt;
    ContextErrorMatch m;
    m.limit = first(p.limits, folded, max_digits);
    m.input_tokens = first(p.inputs, folded, max_digits);
    return m;
}

}  // namespace promptfit
