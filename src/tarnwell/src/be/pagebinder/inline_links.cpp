// First-mention inline linking: within each section (split by level 1 and 2
// headings) the first mention of a target is linked; nothing inside code,
// headings, reference definitions, HTML lines or existing links is touched.
#include "binder.hpp"
#include "link_scan.hpp"
#include "unicode_props.hpp"

#include <algorithm>
#include <deque>
#include <optional>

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

void TermTrie::grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 1024 : old.size() * 2, Slot{0, 0});
    mask_ = slots_.size() - 1;
    for (const Slot &s : old) {
        if (!s.child) continue;
        size_t i = hash(s.key) & mask_;
        while (slots_[i].child) i = (i + 1) & mask_;
        slots_[i] = s;
    }
}

uint32_t TermTrie::add_edge(uint32_t node, char32_t c) {
    int64_t existing = child(node, c);
    if (existing >= 0) return (uint32_t)existing;
    if ((used_ + 1) * 2 > slots_.size()) grow();
    uint64_t key = (uint64_t)node << 32 | c;
    size_t i = hash(key) & mask_;
    while (slots_[i].child) i = (i + 1) & mask_;
    uint32_t fresh = (uint32_t)terminal.size();
    slots_[i] = Slot{key, fresh};
    ++used_;
    terminal.push_back(-1);
    has_edges.push_back(0);
    has_edges[node] = 1;
    return fresh;
}

void TermTrie::add(const std::pair<Text, Target> *item, size_t first_token_len) {
    const Text &term = item->first;
    uint32_t bit = filter_bit(TextView(term).substr(0, first_token_len));
    filter_[bit >> 6] |= 1ull << (bit & 63);
    auto [node, fresh] = token_node.try_emplace(TextView(term).substr(0, first_token_len),
                                                (uint32_t)terminal.size());
    if (fresh) {
        terminal.push_back(-1);
        has_edges.push_back(0);
    }
    for (size_t i = first_token_len; i < term.size(); ++i) node = add_edge(node, term[i]);
    terminal[node] = (int32_t)terms.size();
    terms.push_back(item);
}

const TermTrie &Binder::term_trie(const TermTable &prose) {
    if (indexed_ == &prose) return trie_;
    trie_ = TermTrie();
    page_refs_.clear();  // keyed by addresses inside the tables of the last call
    page_ref_store_.clear();
    for (const auto &item : prose.items()) {
        size_t b = 0, e = 0;
        // A term whose start is no token is never linked in running text.
        if (!next_token(item.first, 0, b, e) || b != 0) continue;
        trie_.add(&item, e);
    }
    indexed_ = &prose;
    return trie_;
}

Text Binder::link_inline(const Text &stem, TextView text, const TermTable &prose,
                         const TermTable &code, Counters &c) {
    Text result;
    return link_inline_into(stem, text, prose, code, c, result) ? result : Text(text);
}

bool Binder::link_inline_into(const Text &stem, TextView text, const TermTable &prose,
                              const TermTable &code, Counters &c, Text &result) {
    const Patterns &P = patterns();

    const TermTrie &trie = term_trie(prose);
    std::vector<const std::pair<Text, Target> *> cands;

    std::vector<TextView> lines = split_lines(text);
    std::vector<bool> flags = code_flags(lines);

    // Sections, and the section of each heading (by its text).
    std::vector<std::pair<size_t, size_t>> sections;
    std::vector<std::pair<TextView, size_t>> heading_sections;
    std::vector<bool> is_heading(lines.size(), false);
    {
        Match hm(P.heading);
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
            heading_sections.emplace_back(raw, sections.size());
        }
        sections.emplace_back(start, lines.size());
    }
    // The section of each heading slug, made when a target on this page
    // first asks (most pages have none).
    std::optional<TextMap<size_t>> slug_sections;
    auto section_of_heading = [&]() -> const TextMap<size_t> & {
        if (slug_sections) return *slug_sections;
        TextMap<size_t> &out = slug_sections.emplace();
        TextMap<long> counts;
        for (const auto &[raw, section] : heading_sections) {
            Text slug = github_slug(raw);
            long &n = counts[slug];
            if (n > 0) slug += U"-" + from_ascii(std::to_string(n));
            ++n;
            out[slug] = section;
        }
        return out;
    };

    // What the current section links: views into the page text, into the
    // href table below, or into `owned` for decoded paths.
    ViewSet &linked = scratch().inline_linked;
    linked.clear();
    std::deque<Text> owned;
    size_t idx = 0;

    // Href and page file name of each target met on this page: views into
    // the pass's href table and page files, or into `anchored`.
    const int64_t own_rel = rel_id(stem);
    PtrMap<TargetText> &hrefs = scratch().inline_hrefs;
    hrefs.clear();
    std::deque<Text> anchored;
    auto target_text = [&](const Target &t) -> const TargetText & {
        if (const TargetText *hit = hrefs.find(&t)) return *hit;
        const PageRef &page = page_ref(*t.page);
        TextView h =
            same_text(*t.page, stem) ? TextView() : relative(own_rel, stem, page.rel, *t.page);
        if (t.anchor && !t.anchor->empty()) {
            Text &full = anchored.emplace_back(h);
            full.push_back(U'#');
            full += *t.anchor;
            h = full;
        }
        return hrefs.insert(&t, TargetText{h, page.page_file, text_hash(h), page.file_hash});
    };

    // The href to insert for `t` here, or null when it must not be linked.
    auto permitted = [&](const Target &t) -> const TextView * {
        if (same_text(*t.page, stem)) {
            if (t.is_module() || !t.anchor || t.anchor->empty()) return nullptr;
            const TextMap<size_t> &sections_by_slug = section_of_heading();
            auto it = sections_by_slug.find(*t.anchor);
            if (it != sections_by_slug.end() && it->second == idx) return nullptr;
        }
        const TargetText &tt = target_text(t);
        if (linked.count(tt.href, tt.href_hash)) return nullptr;
        if (t.is_module() && linked.count(tt.page_file, tt.file_hash)) return nullptr;
        return &tt.href;
    };
    auto append_link = [](Text &out, TextView link_text, TextView h) {
        out.push_back(U'[');
        out += link_text;
        out += U"](";
        out += h;
        out.push_back(U')');
    };
    auto record = [&](const Target &t) {
        const TargetText &tt = target_text(t);
        linked.insert(tt.href, tt.href_hash);
        if (t.is_module()) linked.insert(tt.page_file, tt.file_hash);
    };
    // An inserted link must be found again as this very link by _LINK_RE on
    // the next run, or the pass would not be idempotent: its text must fit
    // the pattern's text group (brackets nested one level at most) and its
    // href the bare href form (no whitespace, no ")"). Checked by hand:
    // these are the two groups of the pattern, read as they are written.
    auto linkable = [&](TextView link_text, TextView h) {
        bool open = false;
        for (char32_t ch : link_text) {
            if (ch == U'[') {
                if (open) return false;
                open = true;
            } else if (ch == U']') {
                if (!open) return false;
                open = false;
            }
        }
        if (open) return false;
        if (!h.empty() && h[0] == U'<') return false;
        for (char32_t ch : h)
            if (ch == U')' || is_space(ch)) return false;
        return true;
    };
    // Whether a link with the text `link_text`, put after the line's new
    // text so far (`head`, then `tail`), would end the href of a link that
    // starts before it. Before it stands "[", a link text, "](" and
    // characters of a bare href (none of them ")" or whitespace): when the
    // link's own text has neither, its ")" ends that href, and the next run
    // would read one link holding this one and repair or unwrap it. The new
    // text only grows within a line, so `open_href` reads each of its
    // characters once.
    OpenHref open_href;
    size_t href_seen = 0;
    auto closes_an_href = [&](TextView head, TextView tail, TextView link_text) {
        for (char32_t ch : link_text)
            if (ch == U')' || is_space(ch)) return false;
        const size_t n = head.size() + tail.size();
        for (; href_seen < n; ++href_seen)
            open_href.feed(href_seen < head.size() ? head[href_seen]
                                                   : tail[href_seen - head.size()]);
        return open_href.open();
    };
    // The existing links of the line being linked, as the seed scan finds
    // them, [begin, end) in line order. Text that a code span opened inside
    // one of them leaves outside the protected spans is still that link's
    // text: a link put there would nest in it, and the next run would not
    // see it as a link of its own.
    std::vector<std::pair<size_t, size_t>> line_links;
    size_t link_cursor = 0;
    auto inside_link = [&](size_t at) {
        while (link_cursor < line_links.size() && line_links[link_cursor].second <= at)
            ++link_cursor;
        return link_cursor < line_links.size() && line_links[link_cursor].first < at;
    };
    auto link_text = [&](TextView seg, size_t seg_at, Text &out) {
        size_t pos = 0, skip_until = 0;
        size_t at = 0, start = 0, tok_end = 0;
        while (next_token(seg, at, start, tok_end)) {
            at = tok_end;
            if (start < pos || start < skip_until) continue;
            if (start > 0 && boundary_before(seg[start - 1])) continue;
            if (!line_links.empty() && inside_link(seg_at + start)) continue;
            // Terms continuing the text here whose first token is this whole
            // token, longest first.
            const uint32_t *tn = trie.first(seg.substr(start, tok_end - start));
            if (!tn) continue;
            cands.clear();
            uint32_t node = *tn;
            if (trie.terminal[node] >= 0) cands.push_back(trie.terms[trie.terminal[node]]);
            for (size_t k = tok_end; k < seg.size(); ++k) {
                int64_t next = trie.child(node, seg[k]);
                if (next < 0) break;
                node = (uint32_t)next;
                if (trie.terminal[node] >= 0) cands.push_back(trie.terms[trie.terminal[node]]);
            }
            for (auto cand = cands.rbegin(); cand != cands.rend(); ++cand) {
                const auto *term = *cand;
                const Text &t = term->first;
                size_t end = start + t.size();
                if (end < seg.size()) {
                    char32_t a = seg[end];
                    if (is_alnum(a) || a == U'-' || a == U'_') continue;
                    if (a == U'.' && end + 1 < seg.size() && is_alnum(seg[end + 1])) continue;
                }
                if (const TextView *h = permitted(term->second)) {
                    if (linkable(t, *h) &&
                        !closes_an_href(out, seg.substr(pos, start - pos), t)) {
                        out.append(seg.substr(pos, start - pos));
                        append_link(out, t, *h);
                        record(term->second);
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

    LineJoiner joined(lines, result);  // the new text, as lines change
    Text out;
    Match sm(P.link), pm(P.protected_), rm(P.ref_def);

    // Per line of the section: its existing links, from link_starts[i - s].
    std::vector<std::pair<size_t, size_t>> section_links;
    std::vector<size_t> link_starts;
    for (idx = 0; idx < sections.size(); ++idx) {
        auto [s, e] = sections[idx];
        linked.clear();
        owned.clear();
        section_links.clear();
        link_starts.assign(e - s + 1, 0);
        for (size_t i = s; i < e; ++i) {
            link_starts[i - s] = section_links.size();
            if (flags[i]) continue;
            TextView line = lines[i];
            size_t pos = 0;
            bool links = may_hold_link(line);
            LinkScanner scanner(line);
            while (links && pos <= line.size() && scanner.search(pos, sm)) {
                section_links.emplace_back(sm.begin(), sm.end());
                TextView h = strip_angles(sm.str(line, P.link_href));
                linked.insert(h);
                size_t hash = h.find(U'#');
                TextView path = hash == TextView::npos ? h : h.substr(0, hash);
                if (!path.empty()) {
                    if (path.find(U'%') != TextView::npos) {
                        owned.push_back(unquote(path));
                        path = owned.back();
                    }
                    size_t slash = path.rfind(U'/');
                    linked.insert(slash == TextView::npos ? path : path.substr(slash + 1));
                }
                pos = sm.end();
            }
        }
        link_starts[e - s] = section_links.size();
        for (size_t i = s; i < e; ++i) {
            if (flags[i] || is_heading[i]) continue;
            TextView line = lines[i];
            if (may_be_ref_def(line) && P.ref_def.search(line, 0, rm)) continue;
            TextView lead = line;
            size_t k = 0;
            while (k < lead.size() && is_space(lead[k])) ++k;
            if (k < lead.size() && lead[k] == U'<') continue;
            line_links.assign(section_links.begin() + link_starts[i - s],
                              section_links.begin() + link_starts[i - s + 1]);
            link_cursor = 0;
            out.clear();  // one buffer for every line; only changed lines are kept
            open_href = OpenHref();
            href_seen = 0;
            size_t pos = 0;
            bool protected_spans = may_hold_protected(line);
            ProtectedScanner spans(line);
            while (protected_spans && pos <= line.size() && spans.search(pos, pm)) {
                link_text(line.substr(pos, pm.begin() - pos), pos, out);
                TextView piece = pm.str(line);
                bool done = false;
                if (pm.matched(P.prot_code) && !(!line_links.empty() && inside_link(pm.begin()))) {
                    Text body(py_strip(pm.str(line, P.prot_body)));
                    if (body.size() >= 2 && body.compare(body.size() - 2, 2, U"()") == 0)
                        body.resize(body.size() - 2);
                    if (const Target *t = code.find(body)) {
                        if (const TextView *h = permitted(*t)) {
                            if (linkable(piece, *h) && !closes_an_href(out, TextView(), piece)) {
                                append_link(out, piece, *h);
                                record(*t);
                                ++c.links_added;
                                done = true;
                            }
                        }
                    }
                }
                if (!done) out.append(piece);
                pos = pm.end();
            }
            link_text(line.substr(std::min(pos, line.size())), std::min(pos, line.size()), out);
            if (!same_text(out, line)) joined.replace(i, out);
        }
    }
    joined.finish();
    return joined.any();
}

}  // namespace pagebinder
