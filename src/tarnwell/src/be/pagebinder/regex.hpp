// Regular expressions written in Python's `re` syntax, run by PCRE2 on
// 32-bit code units so that every offset is a code point. PCRE2 runs in
// non-UTF mode: each code unit is one character, and lone surrogates (which
// Python text may hold) are ordinary characters, as in Python. `\s` and `\w`
// are rewritten into explicit classes taken from the host's Unicode tables,
// because PCRE2's own readings of them differ from Python's.
#pragma once

#define PCRE2_CODE_UNIT_WIDTH 32
#include <pcre2.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pagebinder {

// Rewrites a Python pattern into the equivalent PCRE2 pattern text.
std::u32string translate_pattern(std::u32string_view python_pattern);

class Regex;

// One match's group offsets; reusable across calls of the same Regex.
class Match {
public:
    explicit Match(const Regex &re);
    ~Match();
    Match(const Match &) = delete;
    Match &operator=(const Match &) = delete;

    bool matched(int group) const { return ov_[2 * group] != PCRE2_UNSET; }
    size_t begin(int group = 0) const { return ov_[2 * group]; }
    size_t end(int group = 0) const { return ov_[2 * group + 1]; }
    std::u32string_view str(std::u32string_view subject, int group = 0) const {
        return matched(group) ? subject.substr(begin(group), end(group) - begin(group))
                              : std::u32string_view();
    }

    // For a scanner that finds the pattern's matches by hand: group
    // `group` spans [b, e), or took no part (unset).
    void set(int group, size_t b, size_t e) {
        ov_[2 * group] = b;
        ov_[2 * group + 1] = e;
    }
    void unset(int group) { ov_[2 * group] = ov_[2 * group + 1] = PCRE2_UNSET; }

private:
    friend class Regex;
    pcre2_match_data *data_;
    PCRE2_SIZE *ov_;
};

class Regex {
public:
    enum Flags : uint32_t { kNone = 0, kDotAll = PCRE2_DOTALL };
    Regex(std::u32string_view python_pattern, uint32_t flags = kNone);
    ~Regex();
    Regex(const Regex &) = delete;
    Regex &operator=(const Regex &) = delete;

    // re.match at `start` (anchored there) / re.search from `start`.
    bool match(std::u32string_view subject, size_t start, Match &m) const;
    bool search(std::u32string_view subject, size_t start, Match &m) const;
    bool search(std::u32string_view subject) const;

    int group(const char *name) const;
    int group_count() const;
    const std::u32string &python_pattern() const { return python_pattern_; }

private:
    friend class Match;
    bool run(std::u32string_view subject, size_t start, uint32_t options, Match &m) const;
    std::u32string python_pattern_;
    pcre2_code *code_ = nullptr;
};

}  // namespace pagebinder
