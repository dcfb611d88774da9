// The searches for Markdown links (_LINK_RE) and protected spans
// (_PROTECTED_RE) over one line, in time linear in its length. Run by a
// backtracking engine, both patterns try every "[" (and every "`", "<") of a
// line and may read to its end from each before they fail: a line of
// repeated "[a](" takes time quadratic in its length. These scanners find
// the very same matches, with the same groups, as Regex::search with those
// patterns: each alternative of the patterns can match in one way only from
// a given start (every repetition is followed by a character it cannot
// take), so it is decided by the next occurrence of a few characters, which
// a scanner remembers across the starts it tries and across calls.
#pragma once

#include "regex.hpp"

#include <cstdint>
#include <string_view>
#include <vector>

namespace pagebinder {

using ScanText = std::u32string_view;

// The first position at or after a query where a predicate holds (or the
// subject's end), remembered: a later query inside the span it covered is
// answered without reading the subject again.
struct NextFinder {
    size_t from = SIZE_MAX, at = 0;
    template <class Pred>
    size_t find(ScanText s, size_t x, Pred pred) {
        if (from <= x && x <= at) return at;
        size_t i = x;
        while (i < s.size() && !pred(i)) ++i;
        from = x;
        at = i;
        return i;
    }
};

// The link part the two patterns share, from the "[" at `q`.
class LinkCore {
public:
    explicit LinkCore(ScanText s) : s_(s) {}
    struct Parts {
        size_t text_b, text_e, href_b, href_e, title_b, title_e, end;
        bool title;
    };
    bool match(size_t q, Parts &r);

private:
    bool tail(size_t x, Parts &r);
    ScanText s_;
    NextFinder href_stop_, angle_stop_, non_space_, quote_;
};

// patterns().link.search(subject, start, m), for successive calls on one
// subject.
class LinkScanner {
public:
    explicit LinkScanner(ScanText s) : s_(s), core_(s) {}
    bool search(size_t start, Match &m);

private:
    ScanText s_;
    LinkCore core_;
};

// patterns().protected_.search(subject, start, m), for successive calls on
// one subject.
class ProtectedScanner {
public:
    explicit ProtectedScanner(ScanText s) : s_(s), link_(s) {}
    bool search(size_t start, Match &m);

private:
    bool code(size_t p, Match &m);
    size_t longest_run_after(size_t x);
    ScanText s_;
    LinkCore link_;
    NextFinder brackets_, close_, comment_end_, gt_, url_stop_;
    // Backtick runs that are longer than every later run of their line
    // (lengths strictly decreasing), for the line from `stairs_from_` to
    // `stairs_to_` (a line feed or the end).
    std::vector<std::pair<size_t, size_t>> stairs_;  // (start, length)
    size_t stairs_from_ = SIZE_MAX, stairs_to_ = 0;
};

// Whether a link put after a text would end the href of a link that starts
// before it: the text ends in "[", a link text, "](" and characters of a bare
// href, none of them ")" or whitespace. Fed the text a character at a time
// as it grows (a line being rebuilt), it answers for the text so far in
// constant time: a state machine over the link texts that may be open (an
// opening "[" and, since it, characters other than brackets and bracketed
// runs without brackets), and whether a "](" after such a text has come
// since the last ")" or whitespace.
class OpenHref {
public:
    void feed(char32_t c);
    bool open() const { return href_; }

private:
    bool text_ = false;   // a link text is open, outside a bracketed run
    bool inner_ = false;  // a link text is open, inside a bracketed run
    bool closed_text_ = false;  // the last character was "]" ending an open text
    bool href_ = false;  // "](" after an open text, and no ")" or whitespace since
};

}  // namespace pagebinder
