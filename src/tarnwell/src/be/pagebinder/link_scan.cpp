#include "link_scan.hpp"

#include "markdown.hpp"
#include "unicode_props.hpp"

#include <algorithm>

namespace pagebinder {

namespace {

bool is_letter(char32_t c) {
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
}

bool has_at(ScanText s, size_t at, ScanText what) {
    return at <= s.size() && s.size() - at >= what.size() && s.substr(at, what.size()) == what;
}

struct ProtectedGroups {
    int code, ticks, body, link, ref, comment, autolink, html, url, count;
};

const ProtectedGroups &protected_groups() {
    static const ProtectedGroups g = [] {
        const Regex &re = patterns().protected_;
        return ProtectedGroups{re.group("code"), re.group("ticks"),   re.group("body"),
                               re.group("link"), re.group("ref"),     re.group("comment"),
                               re.group("auto"), re.group("html"),    re.group("url"),
                               re.group_count()};
    }();
    return g;
}

}  // namespace

// From the "[" at q: the text is a run of non-brackets and of bracketed runs
// without brackets, ended by the first "]" that closes no such run; the
// pattern's repetition cannot stop earlier (what follows would be no "]").
bool LinkCore::match(size_t q, Parts &r) {
    const ScanText s = s_;
    const size_t n = s.size();
    size_t j = q + 1;
    for (;;) {
        if (j >= n) return false;
        char32_t c = s[j];
        if (c == U']') break;
        if (c == U'[') {
            size_t k = j + 1;
            while (k < n && s[k] != U'[' && s[k] != U']') ++k;
            if (k >= n || s[k] != U']') return false;
            j = k + 1;
        } else {
            ++j;
        }
    }
    if (j + 1 >= n || s[j + 1] != U'(') return false;
    r.text_b = q + 1;
    r.text_e = j;
    const size_t h = j + 2;
    r.href_b = h;
    // "<...>" first: it ends at the first ">" (no line feed before it).
    if (h < n && s[h] == U'<') {
        size_t g =
            angle_stop_.find(s, h + 1, [&](size_t i) { return s[i] == U'>' || s[i] == U'\n'; });
        if (g < n && s[g] == U'>' && tail(g + 1, r)) {
            r.href_e = g + 1;
            return true;
        }
    }
    // A bare href runs to the first ")" or whitespace.
    size_t g = href_stop_.find(s, h, [&](size_t i) { return s[i] == U')' || is_space(s[i]); });
    if (!tail(g, r)) return false;
    r.href_e = g;
    return true;
}

// After the href: a title (whitespace, a quoted text) then ")", or ")".
bool LinkCore::tail(size_t x, Parts &r) {
    const ScanText s = s_;
    const size_t n = s.size();
    if (x < n && is_space(s[x])) {
        size_t w = non_space_.find(s, x, [&](size_t i) { return !is_space(s[i]); });
        if (w < n && s[w] == U'"') {
            size_t e = quote_.find(s, w + 1, [&](size_t i) { return s[i] == U'"'; });
            if (e + 1 < n && s[e + 1] == U')') {
                r.title = true;
                r.title_b = x;
                r.title_e = e + 1;
                r.end = e + 2;
                return true;
            }
        }
    }
    if (x < n && s[x] == U')') {
        r.title = false;
        r.end = x + 1;
        return true;
    }
    return false;
}

bool LinkScanner::search(size_t start, Match &m) {
    const Patterns &P = patterns();
    const char32_t *base = s_.data(), *end = base + s_.size();
    LinkCore::Parts r;
    for (size_t b = start; b < s_.size(); ++b) {
        b = (size_t)(find_char(base + b, end, U'[') - base);
        if (b >= s_.size()) return false;
        if (!core_.match(b, r)) continue;
        // A "!" before the "[" is taken when the search may start there.
        size_t begin = b > start && s_[b - 1] == U'!' ? b - 1 : b;
        m.set(0, begin, r.end);
        m.set(P.link_img, begin, b);
        m.set(P.link_text, r.text_b, r.text_e);
        m.set(P.link_href, r.href_b, r.href_e);
        if (r.title)
            m.set(P.link_title, r.title_b, r.title_e);
        else
            m.unset(P.link_title);
        return true;
    }
    return false;
}

// The longest backtick run that starts at or after x on x's line (0 when
// none). The runs whose length no later run of the line reaches are found
// once per line, reading it to its end; they are few (their lengths
// strictly decrease and they do not overlap).
size_t ProtectedScanner::longest_run_after(size_t x) {
    const ScanText s = s_;
    const size_t n = s.size();
    if (!(stairs_from_ <= x && x <= stairs_to_)) {
        stairs_.clear();
        stairs_from_ = x;
        size_t i = x;
        while (i < n && s[i] != U'\n') {
            if (s[i] != U'`') {
                ++i;
                continue;
            }
            size_t b = i;
            while (i < n && s[i] == U'`') ++i;
            while (!stairs_.empty() && stairs_.back().second <= i - b) stairs_.pop_back();
            stairs_.emplace_back(b, i - b);
        }
        stairs_to_ = i;
    }
    auto it = std::lower_bound(stairs_.begin(), stairs_.end(), std::make_pair(x, size_t{0}));
    return it == stairs_.end() ? 0 : it->second;
}

// `(?P<ticks>`+)(?P<body>.+?)(?P=ticks)` from the "`" at p. The run from p
// has R backticks; the engine tries k = R, R - 1, ... ticks, and k takes
// the earliest k backticks after a body of at least one character on the
// line: inside the run itself when 2k + 1 <= R, else at the start of the
// first later run on the line of at least k. So k is the larger of the
// longest later run (at most R) and (R - 1) / 2.
bool ProtectedScanner::code(size_t p, Match &m) {
    const ScanText s = s_;
    const size_t n = s.size();
    size_t e = p;
    while (e < n && s[e] == U'`') ++e;
    const size_t R = e - p;
    const size_t later = e < n && s[e] != U'\n' ? longest_run_after(e) : 0;
    const size_t k = std::max(std::min(R, later), (R - 1) / 2);
    if (k == 0) return false;
    size_t w;
    if (2 * k + 1 <= R) {
        w = p + k + 1;
    } else {
        w = e;
        for (;;) {  // the first later run of at least k (there is one)
            while (s[w] != U'`') ++w;
            size_t b = w;
            while (w < n && s[w] == U'`') ++w;
            if (w - b >= k) {
                w = b;
                break;
            }
        }
    }
    const ProtectedGroups &g = protected_groups();
    m.set(0, p, w + k);
    m.set(g.code, p, w + k);
    m.set(g.ticks, p, p + k);
    m.set(g.body, p + k, w);
    return true;
}

bool ProtectedScanner::search(size_t start, Match &m) {
    const ScanText s = s_;
    const size_t n = s.size();
    const ProtectedGroups &g = protected_groups();
    auto found = [&](int group, size_t b, size_t e) {
        for (int i = 1; i <= g.count; ++i) m.unset(i);
        m.set(0, b, e);
        m.set(group, b, e);
        return true;
    };
    LinkCore::Parts r;
    for (size_t p = start; p < n; ++p) {
        switch (s[p]) {
            case U'`':
                if (code(p, m)) {
                    for (int i = 1; i <= g.count; ++i)
                        if (i != g.code && i != g.ticks && i != g.body) m.unset(i);
                    return true;
                }
                break;
            case U'!':
                if (p + 1 < n && s[p + 1] == U'[' && link_.match(p + 1, r))
                    return found(g.link, p, r.end);
                break;
            case U'[': {
                if (link_.match(p, r)) return found(g.link, p, r.end);
                size_t k = brackets_.find(s, p + 1,
                                          [&](size_t i) { return s[i] == U'[' || s[i] == U']'; });
                if (k < n && s[k] == U']') {
                    size_t e = k + 1;
                    if (e < n && s[e] == U'[') {
                        size_t c = close_.find(s, e + 1, [&](size_t i) { return s[i] == U']'; });
                        if (c < n) e = c + 1;
                    }
                    return found(g.ref, p, e);
                }
                break;
            }
            case U'<': {
                if (has_at(s, p, U"<!--")) {
                    size_t c = comment_end_.find(s, p + 4, [&](size_t i) {
                        return s[i] == U'\n' || (s[i] == U'-' && has_at(s, i, U"-->"));
                    });
                    if (c < n && s[c] == U'-') return found(g.comment, p, c + 3);
                }
                size_t q = has_at(s, p, U"<https:") ? p + 7
                           : has_at(s, p, U"<http:") ? p + 6
                           : has_at(s, p, U"<mailto:") ? p + 8
                                                        : 0;
                if (q) {
                    size_t c = gt_.find(s, q, [&](size_t i) { return s[i] == U'>'; });
                    if (c < n && c > q) return found(g.autolink, p, c + 1);
                }
                size_t t = p + 1;
                if (t < n && s[t] == U'/' && t + 1 < n && is_letter(s[t + 1])) ++t;
                if (t < n && is_letter(s[t])) {
                    size_t c = gt_.find(s, t + 1, [&](size_t i) { return s[i] == U'>'; });
                    if (c < n) return found(g.html, p, c + 1);
                }
                break;
            }
            case U'h': {
                size_t q = has_at(s, p, U"https://") ? p + 8 : has_at(s, p, U"http://") ? p + 7 : 0;
                if (q) {
                    size_t c = url_stop_.find(s, q, [&](size_t i) {
                        return is_space(s[i]) || s[i] == U')' || s[i] == U'>' || s[i] == U']';
                    });
                    if (c > q) return found(g.url, p, c);
                }
                break;
            }
            default:
                break;
        }
    }
    return false;
}

void OpenHref::feed(char32_t c) {
    if (c == U'(' && closed_text_) href_ = true;
    if (c == U')' || is_space(c)) href_ = false;
    closed_text_ = false;
    if (c == U'[') {
        inner_ = text_;  // a bracketed run inside an open text
        text_ = true;    // or the opening of a text of its own
    } else if (c == U']') {
        closed_text_ = text_;
        text_ = inner_;  // the bracketed run ends; an open text goes on
        inner_ = false;
    }
}

}  // namespace pagebinder
