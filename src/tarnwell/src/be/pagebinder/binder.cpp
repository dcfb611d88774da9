#include "binder.hpp"

#include "unicode_props.hpp"

#include <algorithm>

namespace pagebinder {

void PageSet::add_doc(Text stem, Text text) {
    doc_index.emplace(stem, stems.size());
    stems.push_back(std::move(stem));
    texts.push_back(std::move(text));
}

void PageSet::add_rel(Text stem, Text rel) {
    rel_index.emplace(stem, rel_stems.size());
    rel_stems.push_back(std::move(stem));
    rels.push_back(std::move(rel));
}

const std::vector<Heading> *PageSet::headings(const Text &stem) const {
    auto it = doc_index.find(stem);
    if (it != doc_index.end() && it->second < slugs.size()) return &slugs[it->second];
    auto ex = extra_slugs.find(stem);
    return ex == extra_slugs.end() ? nullptr : &ex->second;
}

void PageSet::refresh_slugs() {
    slugs.clear();
    extra_slugs.clear();
    slugs.reserve(texts.size());
    for (const Text &t : texts) slugs.push_back(parse_headings(t));
}

const Text &Binder::relative(const Text &from, const Text &to) {
    auto a = ps_.rel_index.find(from);
    if (a == ps_.rel_index.end()) throw KeyLookupError{from};
    auto b = ps_.rel_index.find(to);
    if (b == ps_.rel_index.end()) throw KeyLookupError{to};
    uint64_t key = (uint64_t) a->second << 32 | (uint64_t) b->second;
    auto it = rel_cache_.find(key);
    if (it != rel_cache_.end()) return it->second;
    Text r = host_.relative_link(a->second, ps_.rels[a->second], b->second, ps_.rels[b->second]);
    return rel_cache_.emplace(key, std::move(r)).first->second;
}

Text Binder::href(const Text &from, const Text &to, const std::optional<Text> &anchor) {
    Text out = from == to ? Text() : relative(from, to);
    if (anchor && !anchor->empty()) {
        out.push_back(U'#');
        out += *anchor;
    }
    return out;
}

const std::unordered_set<Text> &Binder::slug_set(const Text &stem) {
    auto it = slug_sets_.find(stem);
    if (it != slug_sets_.end()) return it->second;
    std::unordered_set<Text> s;
    if (const auto *hs = ps_.headings(stem))
        for (const Heading &h : *hs) s.insert(h.slug);
    return slug_sets_.emplace(stem, std::move(s)).first->second;
}

void Binder::forget_slugs() {
    slug_sets_.clear();
    plain_cache_.clear();
}

std::optional<Text> Binder::resolve_stem(const Text &name) const {
    if (ps_.doc_index.count(name)) return name;
    if (const Text *page = ps_.module_page.find(name)) return *page;
    auto variant = [&](char32_t from, char32_t to) {
        Text v = name;
        if (from) std::replace(v.begin(), v.end(), from, to);
        return v;
    };
    for (const Text &v : {variant(0, 0), variant(U' ', U'_'), variant(U'-', U'_'),
                          variant(U' ', U'-')}) {
        auto it = ps_.lower_stems.find(py_lower(v));
        if (it != ps_.lower_stems.end()) return it->second;
    }
    return std::nullopt;
}

std::optional<Text> Binder::component_anchor(const Text &stem, const Text &name) {
    const std::vector<Heading> *hs = ps_.headings(stem);
    if (!hs) return std::nullopt;
    auto pc = plain_cache_.find(stem);
    if (pc == plain_cache_.end()) {
        std::vector<Text> plains;
        plains.reserve(hs->size());
        for (const Heading &h : *hs) plains.push_back(h.level == 1 ? Text() : plain(h.raw));
        pc = plain_cache_.emplace(stem, std::move(plains)).first;
    }
    // The name as a whole word: not after a word character or ".", not
    // before a word character (a literal search with those look-arounds).
    std::optional<size_t> best;
    size_t best_score = 0;
    for (size_t i = 0; i < hs->size(); ++i) {
        if ((*hs)[i].level == 1) continue;
        const Text &p = pc->second[i];
        bool hit = false;
        for (size_t at = p.find(name); at != Text::npos; at = p.find(name, at + 1)) {
            if (at > 0 && (is_word(p[at - 1]) || p[at - 1] == U'.')) continue;
            size_t e = at + name.size();
            if (e < p.size() && is_word(p[e])) continue;
            hit = true;
            break;
        }
        if (!hit) continue;
        if (!best || p.size() < best_score) {
            best = i;
            best_score = p.size();
        }
    }
    if (!best) return std::nullopt;
    return (*hs)[*best].slug;
}

namespace {

bool starts_with(TextView s, TextView p) { return s.substr(0, p.size()) == p; }

Text lower_tail_md_check(TextView path) { return py_lower(path); }

}  // namespace

Text Binder::repair_links(const Text &stem, TextView text, Counters &c) {
    const Patterns &P = patterns();
    const std::unordered_set<Text> &own = slug_set(stem);
    Match m(P.link);

    auto fix = [&](TextView line) -> Text {
        TextView whole = m.str(line);
        TextView link_text = m.str(line, P.link_text);
        TextView href = m.str(line, P.link_href);
        if (m.end(P.link_img) > m.begin(P.link_img) || href.find(U"://") != TextView::npos ||
            starts_with(href, U"mailto:") || starts_with(href, U"<http"))
            return Text(whole);
        if (starts_with(href, U"<")) href = href.size() >= 2 ? href.substr(1, href.size() - 2) : TextView();
        size_t hash = href.find(U'#');
        TextView path_raw = hash == TextView::npos ? href : href.substr(0, hash);
        TextView frag = hash == TextView::npos ? TextView() : href.substr(hash + 1);
        Text decoded = unquote(frag);
        if (path_raw.empty()) {
            if (decoded.empty() || own.count(decoded)) return Text(whole);
            Text slug = github_slug(decoded);
            if (own.count(slug)) {
                ++c.links_repaired;
                return U"[" + Text(link_text) + U"](#" + slug + U")";
            }
            ++c.links_removed;
            return Text(link_text);
        }
        Text path = unquote(path_raw);
        std::replace(path.begin(), path.end(), U'\\', U'/');
        Text lowered = lower_tail_md_check(path);
        if (lowered.size() < 3 || lowered.compare(lowered.size() - 3, 3, U".md") != 0)
            return Text(whole);
        size_t slash = path.rfind(U'/');
        Text last = slash == Text::npos ? path : path.substr(slash + 1);
        Text name = last.size() >= 3 ? last.substr(0, last.size() - 3) : Text();
        std::optional<Text> target = resolve_stem(name);
        if (!target) {
            ++c.links_removed;
            return Text(link_text);
        }
        const std::unordered_set<Text> &theirs = slug_set(*target);
        Text new_frag;
        if (decoded.empty() || theirs.count(decoded)) new_frag = decoded;
        else if (Text s = github_slug(decoded); theirs.count(s)) new_frag = s;
        const Text &target_href = relative(stem, *target);
        // Compared decoded, so an href that is written percent-encoded (as a
        // host may spell it) counts as canonical too.
        if ((path == target_href || path == unquote(target_href)) && new_frag == decoded)
            return Text(whole);
        ++c.links_repaired;
        Text out = U"[" + Text(link_text) + U"](" + target_href;
        if (!new_frag.empty()) out += U"#" + new_frag;
        out += m.str(line, P.link_title);
        out += U")";
        return out;
    };

    std::vector<TextView> lines = split_lines(text);
    FenceTracker fences;
    std::vector<Text> out;
    bool changed = false;
    out.reserve(lines.size());
    for (TextView line : lines) {
        if (fences.feed(line)) {
            out.emplace_back(line);
            continue;
        }
        Text rebuilt;
        size_t pos = 0;
        bool any = false;
        while (pos <= line.size() && P.link.search(line, pos, m)) {
            any = true;
            rebuilt.append(line.substr(pos, m.begin() - pos));
            rebuilt += fix(line);
            pos = m.end();
        }
        if (!any) {
            out.emplace_back(line);
            continue;
        }
        rebuilt.append(line.substr(pos));
        if (rebuilt != line) changed = true;
        out.push_back(std::move(rebuilt));
    }
    if (!changed) return Text(text);
    return join_lines(out);
}

std::pair<TermTable, TermTable> Binder::build_terms() {
    const Patterns &P = patterns();
    TermTable prose, code;
    OrderedMap<std::vector<Text>> by_name;
    auto short_name = [](const Text &id) {
        size_t sep = id.find(U"::");
        return sep == Text::npos ? id : id.substr(sep + 2);
    };
    for (const auto &[cid, module] : ps_.component_owner.items()) {
        auto info = ps_.components.find(cid);
        if (info != ps_.components.end() && info->second.skip_artifact) continue;
        const Text *page = ps_.module_page.find(module);
        if (!page) continue;
        Text name = short_name(cid);
        code.put(cid, Target{*page, component_anchor(*page, name), U"component"});
        if (name.size() < 3 || starts_with(name, U"__")) continue;
        std::vector<Text> &pages = by_name.at_or_insert(name);
        if (std::find(pages.begin(), pages.end(), *page) == pages.end()) pages.push_back(*page);
    }
    for (const auto &[name, pages] : by_name.items()) {
        if (pages.size() != 1) continue;
        Target t{pages[0], component_anchor(pages[0], name), U"component"};
        code.put(name, t);
        if (name.size() >= 4 && P.distinctive.search(name)) prose.put(name, t);
    }
    for (const auto &[module, page] : ps_.module_page.items()) {
        Text shown = display_name(module);
        for (const Text *cand : std::initializer_list<const Text *>{&module, &shown}) {
            if (cand == &shown && shown == module) break;
            if (cand->size() < 3) continue;
            prose.put(*cand, Target{page, std::nullopt, U"module"});
            code.put(*cand, Target{page, std::nullopt, U"module"});
        }
    }
    for (const Text &stem : ps_.stems) {
        Text file = stem + U".md";
        prose.put(file, Target{stem, std::nullopt, U"module"});
        code.put(file, Target{stem, std::nullopt, U"module"});
    }
    return {std::move(prose), std::move(code)};
}

}  // namespace pagebinder
