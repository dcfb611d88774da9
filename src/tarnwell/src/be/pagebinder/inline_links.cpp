// First-mention inline linking: within each section (split by level 1 and 2
// headings) the first mention of a target is linked; nothing inside code,
// headings, reference definitions, HTML lines or existing links is touched.
#include "binder.hpp"
#include "unicode_props.hpp"

#include <algorithm>

namespace pagebinder {

namespace {

bool boundary_before(char32_t c) {
    return is_alnum(c) || c == U'_' || c == U'/' || c == U'.' || c == U'-' || c == U'#';
}

// Strips every "<" and ">" at either end (str.strip("<>")).
TextView strip_angles(TextView s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == U'<' || s[b] == U'>')) ++b;
    while (e > b && (s[e - 1] == U'<' || s[e - 1] == U'>')) --e;
    return s.substr(b, e - b);
}

}  // namespace

Text Binder::link_inline(const Text &stem, TextView text, const TermTable &prose,
                         const TermTable &code, Counters &c) {
    const Patterns &P = patterns();

    // Prose terms by their first token, longest first.
    std::unordered_map<Text, std::vector<const std::pair<Text, Target> *>> first_token;
    {
        Match tm(P.token);
        for (const auto &item : prose.items()) {
            if (!P.token.match(item.first, 0, tm)) continue;
            first_token[Text(tm.str(item.first))].push_back(&item);
        }
        for (auto &[tok, list] : first_token)
            std::stable_sort(list.begin(), list.end(), [](auto *a, auto *b) {
                return a->first.size() > b->first.size();
            });
    }

    std::vector<TextView> lines = split_lines(text);
    std::vector<bool> flags = code_flags(lines);

    // Sections, and the section of each heading slug.
    std::vector<std::pair<size_t, size_t>> sections;
    std::unordered_map<Text, size_t> section_of_heading;
    std::vector<bool> is_heading(lines.size(), false);
    {
        Match hm(P.heading);
        std::unordered_map<Text, long> counts;
        size_t start = 0;
        for (size_t i = 0; i < lines.size(); ++i) {
            if (flags[i]) continue;
            int level;
            TextView raw;
            if (!match_heading(lines[i], level, raw, hm)) continue;
            is_heading[i] = true;
            if (level < 3 && i > start) {
                sections.emplace_back(start, i);
                start = i;
            }
            Text slug = github_slug(raw);
            long &n = counts[slug];
            if (n > 0) slug += U"-" + from_ascii(std::to_string(n));
            ++n;
            section_of_heading[slug] = sections.size();
        }
        sections.emplace_back(start, lines.size());
    }

    std::unordered_set<Text> linked;
    size_t idx = 0;

    // The href to insert for `t` here, or nothing when it must not be linked.
    auto permitted = [&](const Target &t) -> std::optional<Text> {
        if (t.page == stem) {
            if (t.is_module() || !t.anchor || t.anchor->empty()) return std::nullopt;
            auto it = section_of_heading.find(*t.anchor);
            if (it != section_of_heading.end() && it->second == idx) return std::nullopt;
        }
        Text h = href(stem, t.page, t.anchor);
        if (linked.count(h)) return std::nullopt;
        if (t.is_module() && linked.count(t.page + U".md")) return std::nullopt;
        return h;
    };
    auto record = [&](const Target &t, const Text &h) {
        linked.insert(h);
        if (t.is_module()) linked.insert(t.page + U".md");
    };
    // An inserted link must be found again as a link on the next run, or the
    // pass would not be idempotent (nested brackets, odd hrefs).
    Match lm(P.link);
    auto linkable = [&](const Text &candidate) {
        return P.link.match(candidate, 0, lm) && lm.end() == candidate.size();
    };

    Match tok(P.token);
    auto link_text = [&](TextView seg, Text &out) {
        size_t pos = 0, skip_until = 0;
        size_t at = 0;
        while (at <= seg.size() && P.token.search(seg, at, tok)) {
            size_t start = tok.begin(), tok_end = tok.end();
            at = tok_end;
            if (start < pos || start < skip_until) continue;
            if (start > 0 && boundary_before(seg[start - 1])) continue;
            auto cands = first_token.find(Text(tok.str(seg)));
            if (cands == first_token.end()) continue;
            for (const auto *term : cands->second) {
                const Text &t = term->first;
                if (seg.compare(start, t.size(), t) != 0) continue;
                size_t end = start + t.size();
                if (end < seg.size()) {
                    char32_t a = seg[end];
                    if (is_alnum(a) || a == U'-' || a == U'_') continue;
                    if (a == U'.' && end + 1 < seg.size() && is_alnum(seg[end + 1])) continue;
                }
                std::optional<Text> h = permitted(term->second);
                if (h) {
                    Text candidate = U"[" + t + U"](" + *h + U")";
                    if (linkable(candidate)) {
                        record(term->second, *h);
                        out.append(seg.substr(pos, start - pos));
                        out += candidate;
                        ++c.links_added;
                        pos = end;
                        break;
                    }
                }
                // Refused: the words of this term are not looked up on their own.
                skip_until = end;
                break;
            }
        }
        out.append(seg.substr(pos));
    };

    std::vector<Text> out_lines;
    out_lines.reserve(lines.size());
    for (auto &l : lines) out_lines.emplace_back(l);
    bool changed = false;
    Match sm(P.link), pm(P.protected_), rm(P.ref_def);

    for (idx = 0; idx < sections.size(); ++idx) {
        auto [s, e] = sections[idx];
        linked.clear();
        for (size_t i = s; i < e; ++i) {
            if (flags[i]) continue;
            TextView line = lines[i];
            size_t pos = 0;
            while (pos <= line.size() && P.link.search(line, pos, sm)) {
                TextView h = strip_angles(sm.str(line, P.link_href));
                linked.emplace(h);
                size_t hash = h.find(U'#');
                TextView path = hash == TextView::npos ? h : h.substr(0, hash);
                if (!path.empty()) {
                    Text dec = unquote(path);
                    size_t slash = dec.rfind(U'/');
                    linked.insert(slash == Text::npos ? dec : dec.substr(slash + 1));
                }
                pos = sm.end();
            }
        }
        for (size_t i = s; i < e; ++i) {
            if (flags[i] || is_heading[i]) continue;
            TextView line = lines[i];
            if (P.ref_def.search(line, 0, rm)) continue;
            TextView lead = line;
            size_t k = 0;
            while (k < lead.size() && is_space(lead[k])) ++k;
            if (k < lead.size() && lead[k] == U'<') continue;
            Text out;
            size_t pos = 0;
            while (pos <= line.size() && P.protected_.search(line, pos, pm)) {
                link_text(line.substr(pos, pm.begin() - pos), out);
                TextView piece = pm.str(line);
                bool done = false;
                if (pm.matched(P.prot_code)) {
                    Text body(py_strip(pm.str(line, P.prot_body)));
                    if (body.size() >= 2 && body.compare(body.size() - 2, 2, U"()") == 0)
                        body.resize(body.size() - 2);
                    if (const Target *t = code.find(body)) {
                        if (std::optional<Text> h = permitted(*t)) {
                            Text candidate = U"[" + Text(piece) + U"](" + *h + U")";
                            if (linkable(candidate)) {
                                record(*t, *h);
                                out += candidate;
                                ++c.links_added;
                                done = true;
                            }
                        }
                    }
                }
                if (!done) out.append(piece);
                pos = pm.end();
            }
            link_text(line.substr(std::min(pos, line.size())), out);
            if (out != line) {
                out_lines[i] = std::move(out);
                changed = true;
            }
        }
    }
    if (!changed) return Text(text);
    return join_lines(out_lines);
}

}  // namespace pagebinder
