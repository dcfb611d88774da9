// Line scanning, headings, slugs and the other small text rules of the
// cross-linking pass. Everything works on code points (std::u32string).
#pragma once

#include "regex.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pagebinder {

using Text = std::u32string;
using TextView = std::u32string_view;

extern const char32_t kRelatedStart[];
extern const char32_t kRelatedEnd[];
constexpr int kMaxDependencyLinks = 5;

// The module's patterns, in Python syntax (the binding compiles the same
// texts with `re` for the module constants).
struct PatternTexts {
    static const char32_t fence[], heading[], ref_def[], link[], protected_[], token[],
        distinctive[];
};

struct Patterns {
    Regex heading, ref_def, link, protected_, token, distinctive, related_block;
    int link_img, link_text, link_href, link_title;
    int prot_code, prot_ticks, prot_body;
};

// Compiled once, after the Unicode tables are installed.
const Patterns &patterns();
Text related_block_pattern();  // the text of _RELATED_BLOCK_RE

// A heading: its level, its raw text and its slug (the two texts in one
// allocation: a wiki has tens of thousands of headings).
struct Heading {
    int level = 0;
    uint32_t raw_size = 0;
    Text text;  // the raw text, then the slug

    Heading() = default;
    Heading(int level, TextView raw, TextView slug) : level(level), raw_size((uint32_t)raw.size()) {
        text.reserve(raw.size() + slug.size());
        text += raw;
        text += slug;
    }
    TextView raw() const { return TextView(text).substr(0, raw_size); }
    TextView slug() const { return TextView(text).substr(raw_size); }
    bool operator==(const Heading &) const = default;
};

// The first `c` in [from, end), or end.
const char32_t *find_char(const char32_t *from, const char32_t *end, char32_t c);

// text.find(needle), through find_char.
size_t find_text(TextView text, TextView needle);

// Splits at every "\n"; an empty text is one empty line.
std::vector<TextView> split_lines(TextView text);
// A text made of the lines of `text` (split_lines), some of them replaced,
// built as the lines are replaced in line order: the new lines are not held
// apart until the end, and the lines between are copied in one piece. The
// result grows by a quarter at a time, not by doubling (a page's text is
// large). `result` must not hold `text`.
class LineJoiner {
public:
    LineJoiner(const std::vector<TextView> &lines, Text &result) : lines_(lines), result_(result) {}
    // Line `i` (after every line replaced before) reads `line` now.
    void replace(size_t i, TextView line);
    bool any() const { return any_; }
    // The lines after the last one replaced; then `result` holds the text.
    void finish();

private:
    void copy_to(size_t end_line);  // the lines from next_ up to end_line, unchanged
    void append(const char32_t *p, size_t n);
    const std::vector<TextView> &lines_;
    Text &result_;
    size_t next_ = 0;
    bool any_ = false;
};

// Fenced-code flags for each line, with the state kept between lines.
class FenceTracker {
public:
    bool feed(TextView line);  // returns in_code for this line
    bool open() const { return fence_char_ != 0; }  // a fence is open after the lines fed
private:
    char32_t fence_char_ = 0;
    size_t fence_len_ = 0;
};

// _FENCE_RE at the start of a line, by hand: the run of fence characters
// (group 1) as [begin, end), or false.
bool match_fence(TextView line, size_t &begin, size_t &end);

// Cheap tests that let a line skip a pattern that cannot match it: each is
// true whenever the pattern could match (a character or pair of characters
// that every match holds, or the start that every match has).
bool may_hold_link(TextView line);       // _LINK_RE: "](" somewhere
bool may_hold_protected(TextView line);  // _PROTECTED_RE: "`", "[", "<" or "://"
bool may_be_heading(TextView line);      // _HEADING_RE: "#" after at most three spaces
bool may_be_ref_def(TextView line);      // _REF_DEF_RE: "[" after at most three spaces

std::vector<bool> code_flags(const std::vector<TextView> &lines);

// The next match of _TOKEN_RE in `text` at or after `from`, as [begin, end);
// false when there is none. A hand-written scanner: tokens are the hottest
// loop of inline linking, and the pattern needs no backtracking.
bool next_token(TextView text, size_t from, size_t &begin, size_t &end);

Text github_slug(TextView heading_text);

// Matches _HEADING_RE on one line; on success sets level and the raw text.
bool match_heading(TextView line, int &level, TextView &raw, Match &m);
// The same read as offsets: the "#"s and the heading's text.
bool scan_heading(TextView line, size_t &hash_b, size_t &hash_e, size_t &raw_b, size_t &raw_e);

std::vector<Heading> parse_headings(TextView text);

Text plain(TextView text);
Text display_name(TextView module_name);

// urllib.parse.unquote (UTF-8, errors replaced).
Text unquote(TextView text);

// "\r\n" and a lone "\r" become "\n" (universal newlines on reading).
void normalise_newlines(std::string &bytes);

}  // namespace pagebinder
