/*
 * Reads Markdown by lines and code points for the cross-linking pass: it finds fences, headings,
 * tokens and percent escapes, makes slugs, and rebuilds a text from its lines. Where a pattern is
 * read by hand, the scanner has to accept the same input as the expression it replaces, so the two
 * change together. parse_headings shows the usual path: split_lines gives views into the text, one
 * FenceTracker is fed the lines in order, and lines outside code go on to match_heading and
 * github_slug. Those views hold only while the text behind them lives unchanged.
 */
#include "markdown.hpp"
#include "link_scan.hpp"

#include "unicode_props.hpp"

#include <algorithm>
#include <cwchar>
#include <unordered_map>

namespace pagebinder {

// Blocks already written to pages are found again by these exact texts, so a changed marker would
// leave old blocks unmatched.
const char32_t kRelatedStart[] = U"<!-- tarnwell:related:start -->";
const char32_t kRelatedEnd[] = U"<!-- tarnwell:related:end -->";

// patterns() does not compile this one: match_fence reads it by hand, and the binding compiles it
// for Python.
const char32_t PatternTexts::fence[] = U"^\\s{0,3}(`{3,}|~{3,})";
// A closing run of "#" is left out of the text only when whitespace stands before it: "## A ##"
// gives "A", but "# C#" gives "C#".
const char32_t PatternTexts::heading[] = U"^\\s{0,3}(#{1,6})\\s+(.*?)(?:\\s+#+)?\\s*$";
const char32_t PatternTexts::ref_def[] = U"^\\s{0,3}\\[[^\\]]+\\]:\\s";
// The text may hold one level of inner brackets, so "[a [b] c](d)" matches whole. An href with a
// space in it must stand in "<...>".
const char32_t PatternTexts::link[] =
    U"(?P<img>!?)\\[(?P<text>(?:[^\\[\\]]|\\[[^\\[\\]]*\\])*)\\]"
    U"\\((?P<href><[^>\\n]*>|[^)\\s]*)(?P<title>\\s+\"[^\"]*\")?\\)";
const char32_t PatternTexts::protected_[] =
    U"(?P<code>(?P<ticks>`+)(?P<body>.+?)(?P=ticks))"
    U"|(?P<link>!?\\[(?:[^\\[\\]]|\\[[^\\[\\]]*\\])*\\]\\((?:<[^>\\n]*>|[^)\\s]*)(?:\\s+\"[^\"]*\")?\\))"
    U"|(?P<ref>\\[[^\\[\\]]*\\](?:\\[[^\\]]*\\])?)"
    U"|(?P<comment><!--.*?-->)"
    U"|(?P<auto><(?:https?:|mailto:)[^>]+>)"
    U"|(?P<html></?[A-Za-z][^>]*>)"
    U"|(?P<url>https?://[^\\s)>\\]]+)";
const char32_t PatternTexts::token[] = U"[A-Za-z0-9_][\\w\\-]*(?:\\.[\\w\\-]+)*";
// One of three signs is enough: a capital after a lower-case letter or digit ("aB"), an inner
// underscore ("a_b") or an inner dot ("a.b"). A word such as "Parser" has none.
const char32_t PatternTexts::distinctive[] = U"[a-z0-9][A-Z]|[A-Za-z0-9]_[A-Za-z0-9]|\\w\\.\\w";

namespace {

// re.escape: every character other than ASCII letters, digits and "_" that
// is special gets a backslash; PCRE2 reads an escaped non-alphanumeric
// character as itself, so escaping all ASCII punctuation is equivalent.
Text escape_literal(TextView s) {
    Text out;
    for (char32_t c : s) {
        if (c < 128 && !((c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') ||
                         (c >= U'0' && c <= U'9') || c == U'_')) {
            if (c == U'\n') {
                out += U"\\n";
                continue;
            }
            out.push_back(U'\\');
        }
        out.push_back(c);
    }
    return out;
}

}  // namespace

// The lazy middle stops at the first end marker, so text between two blocks is not swallowed. It
// crosses lines only because patterns() compiles it with kDotAll. Line feeds before the block are
// all taken, after it at most one.
Text related_block_pattern() {
    return U"\\n*" + escape_literal(kRelatedStart) + U".*?" + escape_literal(kRelatedEnd) + U"\\n?";
}

// The static local is built once even when threads arrive together, and it is never freed, so the
// reference holds to the end of the process.
const Patterns &patterns() {
    static const Patterns *p = [] {
        // The initialisers follow the member order of Patterns; the zeros are group numbers,
        // filled in below once the expressions exist.
        auto *q = new Patterns{Regex(PatternTexts::heading),
                               Regex(PatternTexts::ref_def),
                               Regex(PatternTexts::link),
                               Regex(PatternTexts::protected_),
                               Regex(PatternTexts::token),
                               Regex(PatternTexts::distinctive),
                               Regex(related_block_pattern(), Regex::kDotAll),
                               0,
                               0,
                               0,
                               0,
                               0,
                               0,
                               0};
        q->link_img = q->link.group("img");
        q->link_text = q->link.group("text");
        q->link_href = q->link.group("href");
        q->link_title = q->link.group("title");
        q->prot_code = q->protected_.group("code");
        q->prot_ticks = q->protected_.group("ticks");
        q->prot_body = q->protected_.group("body");
        return q;
    }();
    return *p;
}

// A miss gives end, not null, so callers can compare with end and subtract pointers without a null
// test.
const char32_t *find_char(const char32_t *from, const char32_t *end, char32_t c) {
    // wchar_t is a code point here: the C library's vectorised search.
    static_assert(sizeof(wchar_t) == sizeof(char32_t));
    auto *hit =
        std::wmemchr(reinterpret_cast<const wchar_t *>(from), (wchar_t)c, (size_t)(end - from));
    return hit ? reinterpret_cast<const char32_t *>(hit) : end;
}

// Jumps from one occurrence of the first character to the next and compares there. A hit too near
// the end fails the length test before a view is made that would run past the text. An empty
// needle is found at 0.
size_t find_text(TextView text, TextView needle) {
    if (needle.empty()) return 0;
    const char32_t *begin = text.data(), *end = begin + text.size();
    for (const char32_t *p = begin; (p = find_char(p, end, needle[0])) != end; ++p)
        if ((size_t)(end - p) >= needle.size() && TextView(p, needle.size()) == needle)
            return (size_t)(p - begin);
    return TextView::npos;
}

// Gives one line more than there are line feeds: "a\n" becomes "a" and "". LineJoiner counts on
// the views lying in one text with a single character between neighbours.
std::vector<TextView> split_lines(TextView text) {
    std::vector<TextView> out;
    const char32_t *start = text.data(), *end = start + text.size();
    for (const char32_t *p; (p = find_char(start, end, U'\n')) != end; start = p + 1)
        out.emplace_back(start, (size_t)(p - start));
    out.emplace_back(start, (size_t)(end - start));
    return out;
}

void LineJoiner::append(const char32_t *p, size_t n) {
    size_t need = result_.size() + n;
    // A capacity of 1000 asks for 1250; below 4 the division gives 0, and the maximum falls back
    // on what is needed.
    if (need > result_.capacity()) result_.reserve(std::max(need, result_.capacity() / 4 * 5));
    result_.append(p, n);
}

void LineJoiner::copy_to(size_t end_line) {
    // next_ is the first source line not yet written, so there is nothing to copy between two
    // neighbouring replaced lines.
    if (next_ >= end_line) return;
    // Lines are views into one text: the run of them, with the "\n"s between.
    const char32_t *b = lines_[next_].data();
    const char32_t *e = lines_[end_line - 1].data() + lines_[end_line - 1].size();
    append(b, (size_t)(e - b));
    // The copied span stops before the line feed of its last line, so that one is added here; the
    // text's last line has none.
    if (end_line < lines_.size()) append(U"\n", 1);
    next_ = end_line;
}

// Calls must come with rising `i`, since output is only ever appended. `line` must not view the
// result, which the first call clears and a later one may move.
void LineJoiner::replace(size_t i, TextView line) {
    if (!any_) {
        size_t size = 0;
        for (TextView l : lines_) size += l.size() + 1;
        result_.clear();
        result_.reserve(size + size / 8 + 64);
        any_ = true;
    }
    copy_to(i);
    append(line.data(), line.size());
    if (i + 1 < lines_.size()) append(U"\n", 1);
    next_ = i + 1;
}

// With no line replaced the result is left as it was, so the caller asks any() and keeps the
// source text.
void LineJoiner::finish() {
    if (any_) copy_to(lines_.size());
}

namespace {

// Where a line's text starts after at most three whitespace characters, or
// npos when four or more open it.
size_t after_indent(TextView line) {
    size_t k = 0;
    while (k < line.size() && is_space(line[k])) {
        if (++k > 3) return TextView::npos;
    }
    // A line of at most three whitespace characters gives its own length, so callers compare k
    // with the size before reading line[k].
    return k;
}

}  // namespace

// "  ````py" gives begin 2 and end 6. On false both outputs keep their old values.
bool match_fence(TextView line, size_t &begin, size_t &end) {
    // "\s{0,3}" can only stop where the run starts: a fence character is no
    // whitespace, so the indent is all the leading whitespace.
    size_t k = after_indent(line);
    if (k == TextView::npos || k >= line.size() || (line[k] != U'`' && line[k] != U'~'))
        return false;
    size_t e = k;
    while (e < line.size() && line[e] == line[k]) ++e;
    if (e - k < 3) return false;
    begin = k;
    end = e;
    return true;
}

bool may_hold_link(TextView line) {
    for (size_t i = 1; i < line.size(); ++i)
        if (line[i] == U'(' && line[i - 1] == U']') return true;
    return false;
}

// An image's "!" needs no test, as a "[" must follow it. A false alarm only costs a run of the
// pattern.
bool may_hold_protected(TextView line) {
    for (size_t i = 0; i < line.size(); ++i) {
        char32_t c = line[i];
        if (c == U'`' || c == U'[' || c == U'<') return true;
        if (c == U':' && i + 2 < line.size() && line[i + 1] == U'/' && line[i + 2] == U'/')
            return true;
    }
    return false;
}

bool may_be_heading(TextView line) {
    size_t k = after_indent(line);
    return k != TextView::npos && k < line.size() && line[k] == U'#';
}

bool may_be_ref_def(TextView line) {
    size_t k = after_indent(line);
    return k != TextView::npos && k < line.size() && line[k] == U'[';
}

// Lines must be fed in order with none left out. After "````" opens, "```" and "~~~~" are content,
// and "`````" with only whitespace behind it closes. A fence that is never closed makes the rest
// of the text code.
bool FenceTracker::feed(TextView line) {
    size_t fb = 0, fe = 0;
    bool is_fence = match_fence(line, fb, fe);
    if (fence_char_ == 0) {
        if (is_fence) {
            fence_char_ = line[fb];
            fence_len_ = fe - fb;
        }
        return is_fence;
    }
    if (is_fence && line[fb] == fence_char_ && fe - fb >= fence_len_) {
        bool rest_blank = true;
        for (size_t i = fe; i < line.size(); ++i)
            if (!is_space(line[i])) {
                rest_blank = false;
                break;
            }
        if (rest_blank) {
            fence_char_ = 0;
            fence_len_ = 0;
        }
    }
    // The closing line still counts as code; the cleared state takes effect from the next line.
    return true;
}

std::vector<bool> code_flags(const std::vector<TextView> &lines) {
    std::vector<bool> flags;
    flags.reserve(lines.size());
    FenceTracker t;
    for (TextView l : lines) flags.push_back(t.feed(l));
    return flags;
}

// A token starts with an ASCII letter, digit or "_" but may go on with other word characters, so
// in "éa" it starts at "a". It is never empty, so a caller that passes `end` back as `from` moves
// forward.
bool next_token(TextView text, size_t from, size_t &begin, size_t &end) {
    auto starts = [](char32_t c) {
        return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') ||
               c == U'_';
    };
    auto part = [](char32_t c) { return c == U'-' || is_word(c); };
    size_t i = from, n = text.size();
    while (i < n && !starts(text[i])) ++i;
    if (i >= n) return false;
    begin = i++;
    while (i < n && part(text[i])) ++i;
    // "." segments: a dot counts only when a word character or "-" follows.
    while (i + 1 < n && text[i] == U'.' && part(text[i + 1])) {
        i += 2;
        while (i < n && part(text[i])) ++i;
    }
    end = i;
    return true;
}

Text github_slug(TextView heading_text) {
    // 1. Drop tags, comments and declarations: "<" then "!", "/" or a letter, up to ">".
    Text no_tags;
    no_tags.reserve(heading_text.size());
    for (size_t i = 0; i < heading_text.size(); ++i) {
        char32_t c = heading_text[i];
        if (c == U'<' && i + 1 < heading_text.size()) {
            char32_t n = heading_text[i + 1];
            if (n == U'!' || n == U'/' || (n >= U'a' && n <= U'z') || (n >= U'A' && n <= U'Z')) {
                size_t close = heading_text.find(U'>', i + 2);
                if (close != TextView::npos) {
                    i = close;
                    continue;
                }
            }
        }
        no_tags.push_back(c);
    }
    // Stripped before spaces turn into "-", so outer blanks leave no dashes. "Foo & `Bar_x`"
    // becomes "foo--bar_x": both spaces give a dash, while "&" and the backticks vanish.
    Text lowered = py_lower(py_strip(no_tags));
    Text out;
    out.reserve(lowered.size());
    for (char32_t c : lowered) {
        if (c == U'_' || c == U'-')
            out.push_back(c);
        else if (c == U' ')
            out.push_back(U'-');
        else if (is_alnum(c))
            out.push_back(c);
        else if (c >= 128 && has_flag(c, kMark))
            out.push_back(c);
    }
    return out;
}

// The heading pattern read by hand, in time linear in the line (run by a
// backtracking engine, its lazy text tries the ending at every position, and
// a long run of whitespace inside the text makes that quadratic). After at
// most three whitespace characters, one to six "#" and whitespace, which
// the pattern takes whole: the text then ends as early as what follows it
// is whitespace, or whitespace, "#"s and whitespace, to the end; the text
// holds no line feed.
bool scan_heading(TextView line, size_t &hash_b, size_t &hash_e, size_t &raw_b, size_t &raw_e) {
    const size_t n = line.size();
    size_t k = after_indent(line);
    if (k == TextView::npos || k >= n || line[k] != U'#') return false;
    size_t h = k;
    while (h < n && line[h] == U'#') ++h;
    // Refuses seven or more "#", a "#" joined to its text as in "#x", and "#"s that end the line.
    if (h - k > 6 || h >= n || !is_space(line[h])) return false;
    size_t b = h;
    while (b < n && is_space(line[b])) ++b;
    size_t t = n;  // the end without its final whitespace
    while (t > b && is_space(line[t - 1])) --t;
    size_t c = t;
    // For "## A b ## ", b is 3, t is 9, the run of "#" starts at 7 and c ends at 6, which leaves
    // "A b". In "## ##" the only whitespace belongs to the opening, so the text is "##".
    if (t > b && line[t - 1] == U'#') {
        size_t run = t;
        while (run > b && line[run - 1] == U'#') --run;
        size_t ws = run;
        while (ws > b && is_space(line[ws - 1])) --ws;
        if (ws < run) c = ws;  // whitespace before the "#"s (never before b)
    }
    // split_lines gives no such line, but native_finditer passes whole texts, and the pattern's
    // "." does not match a line feed.
    for (size_t i = b; i < c; ++i)
        if (line[i] == U'\n') return false;
    hash_b = k;
    hash_e = h;
    raw_b = b;
    raw_e = c;
    return true;
}

bool match_heading(TextView line, int &level, TextView &raw, Match &) {
    size_t hb, he, rb, re;
    if (!scan_heading(line, hb, he, rb, re)) return false;
    level = (int)(he - hb);
    raw = line.substr(rb, re - rb);
    return true;
}

std::vector<Heading> parse_headings(TextView text) {
    std::vector<Heading> out;
    std::unordered_map<Text, long> counts;
    Match m(patterns().heading);
    FenceTracker fences;
    for (TextView line : split_lines(text)) {
        if (fences.feed(line)) continue;
        int level;
        TextView raw;
        if (!match_heading(line, level, raw, m)) continue;
        Text base = github_slug(raw);
        // Counts headings by plain slug: "Setup" three times gives "setup", "setup-1" and
        // "setup-2". The reference reaches into the map, so ++n below updates the entry.
        long &n = counts[base];
        Text slug = base;
        if (n > 0) {
            std::string num = std::to_string(n);
            slug += U'-';
            slug += from_ascii(num);
        }
        ++n;
        out.emplace_back(level, raw, slug);
    }
    return out;
}

Text plain(TextView text) {
    const Patterns &p = patterns();
    Match m(p.link);
    Text replaced;
    size_t pos = 0;
    LinkScanner links(text);
    while (pos <= text.size() && links.search(pos, m)) {
        replaced.append(text.substr(pos, m.begin() - pos));
        replaced.append(m.str(text, p.link_text));
        pos = m.end();
    }
    replaced.append(text.substr(std::min(pos, text.size())));
    // The marks go after the links are replaced, so those inside a link's text go too: "see
    // [`A`](a.md)" becomes "see A". An image leaves its alternative text.
    Text out;
    out.reserve(replaced.size());
    for (char32_t c : replaced)
        if (c != U'`' && c != U'*') out.push_back(c);
    return out;
}

Text display_name(TextView module_name) {
    Text out(module_name);
    for (char32_t &c : out)
        if (c == U'_') c = U' ';
    return out;
}

namespace {
int hexval(char32_t c) {
    if (c >= U'0' && c <= U'9') return (int)(c - U'0');
    if (c >= U'a' && c <= U'f') return (int)(c - U'a' + 10);
    if (c >= U'A' && c <= U'F') return (int)(c - U'A' + 10);
    return -1;
}
}  // namespace

Text unquote(TextView text) {
    if (text.find(U'%') == TextView::npos) return Text(text);
    // ASCII runs are decoded to bytes and read as UTF-8; other characters pass.
    Text out;
    size_t i = 0, n = text.size();
    while (i < n) {
        if (text[i] >= 128) {
            out.push_back(text[i++]);
            continue;
        }
        // A whole ASCII run is gathered before decoding, because one character may need several
        // escapes: "%C3%A9" gives bytes 195 and 169, which together read as "é".
        std::string bytes;
        while (i < n && text[i] < 128) {
            char32_t c = text[i];
            // A "%" without two hexadecimal digits after it is copied as it stands.
            if (c == U'%' && i + 2 < n + 0 && i + 2 <= n - 1 + 0 && hexval(text[i + 1]) >= 0 &&
                hexval(text[i + 2]) >= 0) {
                bytes.push_back((char)(hexval(text[i + 1]) * 16 + hexval(text[i + 2])));
                i += 3;
            } else {
                bytes.push_back((char)c);
                ++i;
            }
        }
        out += decode_utf8_replace(bytes);
    }
    return out;
}

// Works in place: the write position never passes the read position. "a\r\nb\rc" shrinks from six
// bytes to the five of "a\nb\nc".
void normalise_newlines(std::string &text) {
    if (text.find('\r') == std::string::npos) return;
    size_t w = 0;
    for (size_t r = 0; r < text.size(); ++r) {
        if (text[r] == '\r') {
            text[w++] = '\n';
            if (r + 1 < text.size() && text[r + 1] == '\n') ++r;
        } else {
            text[w++] = text[r];
        }
    }
    text.resize(w);
}

}  // namespace pagebinder
