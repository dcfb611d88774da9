// Dependency neighbours between modules and the managed "Related pages"
// block at the end of module pages and the overview.
#include "binder.hpp"
#include "link_scan.hpp"
#include "unicode_props.hpp"

#include <algorithm>
#include <deque>

namespace pagebinder {

void ModuleNeighbours::add(uint32_t from, uint32_t to) {
    auto &list = counts[from];
    // Most modules have a few dozen neighbours: a look along the list is
    // cheaper than any table; long lists get positions in `slot_`.
    constexpr size_t kShort = 32;
    if (list.size() <= kShort) {
        for (auto &entry : list)
            if (entry.first == to) {
                ++entry.second;
                return;
            }
        if (list.empty()) order.push_back(from);
        list.emplace_back(to, 1);
        if (list.size() > kShort)
            for (uint32_t i = 0; i < list.size(); ++i)
                slot_.emplace((uint64_t)from << 32 | list[i].first, i);
        return;
    }
    auto [it, fresh] = slot_.try_emplace((uint64_t)from << 32 | to, (uint32_t)list.size());
    if (fresh) list.emplace_back(to, 0);
    ++list[it->second].second;
}

Neighbours ModuleNeighbours::to_map() const {
    Neighbours out;
    for (uint32_t m : order) {
        CountMap &inner = out.at_or_insert(*names[m]);
        for (auto [other, n] : counts[m]) inner.put(*names[other], n);
    }
    return out;
}

std::pair<ModuleNeighbours, ModuleNeighbours> Binder::dependency_neighbours() const {
    ModuleNeighbours uses, used_by;
    const auto &owners = ps_.component_owner.items();
    // Each component's module by number, numbered in component order.
    std::vector<uint32_t> module_of(owners.size());
    for (size_t i = 0; i < owners.size(); ++i) {
        const Text &module = owners[i].second;
        auto [it, fresh] = uses.number.try_emplace(module, (uint32_t)uses.names.size());
        if (fresh) uses.names.push_back(&module);
        module_of[i] = it->second;
    }
    used_by.names = uses.names;
    used_by.number = uses.number;
    uses.counts.resize(uses.names.size());
    used_by.counts.resize(uses.names.size());
    for (size_t i = 0; i < owners.size() && i < ps_.components.size(); ++i) {
        uint32_t module = module_of[i];
        for (int32_t at : ps_.components[i].depends_on) {
            if (at < 0 || owners[(size_t)at].second.empty()) continue;
            uint32_t other = module_of[(size_t)at];
            if (other == module) continue;
            uses.add(module, other);
            used_by.add(other, module);
        }
    }
    return {std::move(uses), std::move(used_by)};
}

std::vector<RelatedGroup> Binder::related(const std::optional<Text> &module,
                                          const NeighbourCounts &uses,
                                          const NeighbourCounts &used_by) const {
    std::vector<RelatedGroup> groups;
    auto group = [&](const char32_t *label, auto &&names) {
        RelatedGroup &g = groups.emplace_back();
        g.label = label;
        for (const auto &n : names) {
            const Text &name = deref(n);
            if (const Text *page = ps_.module_page.find(name)) g.entries.emplace_back(&name, page);
        }
    };
    if (!module) {
        group(U"Modules", ps_.top_modules);
        return groups;
    }
    auto node = ps_.modules.find(*module);
    if (node == ps_.modules.end()) throw KeyLookupError{*module};
    const std::vector<Text> &path = node->second.path;

    auto unrelated_to_tree = [&](const Text &other) {
        static const std::vector<Text> empty;
        auto o = ps_.modules.find(other);
        const std::vector<Text> &op = o == ps_.modules.end() ? empty : o->second.path;
        size_t n = std::min(op.size(), path.size());
        return !std::equal(op.begin(), op.begin() + n, path.begin());
    };
    std::vector<std::pair<const Text *, long long>> ranked;
    auto top = [&](const NeighbourCounts &table) {
        ranked.clear();
        table.each(*module, [&](const Text &name, long long n) { ranked.emplace_back(&name, n); });
        std::sort(ranked.begin(), ranked.end(), [](const auto &a, const auto &b) {
            if (a.second != b.second) return a.second > b.second;
            return *a.first < *b.first;
        });
        std::vector<const Text *> out;
        for (auto &[name, n] : ranked) {
            if (out.size() >= (size_t)kMaxDependencyLinks) break;
            if (unrelated_to_tree(*name)) out.push_back(name);
        }
        return out;
    };
    std::vector<const Text *> parent;
    if (path.size() >= 2) parent.push_back(&path[path.size() - 2]);
    group(U"Parent", parent);
    group(U"Sub-modules", node->second.children);
    group(U"Depends on", top(uses));
    group(U"Used by", top(used_by));
    return groups;
}

std::pair<Text, long long> Binder::append_related(const Text &stem, TextView body,
                                                  const std::optional<Text> &module,
                                                  const NeighbourCounts &uses,
                                                  const NeighbourCounts &used_by) {
    Text tail;
    long long added = related_tail(stem, body, module, uses, used_by, tail);
    if (!added) return {Text(body), 0};
    size_t end = body.size();
    while (end > 0 && body[end - 1] == U'\n') --end;
    Text out(body.substr(0, end));
    out += tail;
    return {std::move(out), added};
}

long long Binder::related_tail(const Text &stem, TextView body, const std::optional<Text> &module,
                               const NeighbourCounts &uses, const NeighbourCounts &used_by,
                               Text &tail) {
    tail.clear();
    if (!module && stem != overview_stem) return 0;
    const Patterns &P = patterns();
    // Views into the body, or into `owned` for decoded targets.
    ViewSet &present = scratch().present;
    present.clear();
    std::deque<Text> owned;
    Match m(P.link);
    size_t pos = 0;
    LinkScanner links(body);
    while (pos <= body.size() && links.search(pos, m)) {
        pos = m.end();
        TextView h = m.str(body, P.link_href);
        size_t b = 0, e = h.size();
        while (b < e && (h[b] == U'<' || h[b] == U'>')) ++b;
        while (e > b && (h[e - 1] == U'<' || h[e - 1] == U'>')) --e;
        h = h.substr(b, e - b);
        size_t hash = h.find(U'#');
        if (hash != TextView::npos) h = h.substr(0, hash);
        TextView dec = h;
        if (h.find(U'%') != TextView::npos) {
            owned.push_back(unquote(h));
            dec = owned.back();
        }
        if (dec.empty()) continue;
        if (dec.size() >= 3 && dec.compare(dec.size() - 3, 3, U".md") == 0) {
            size_t slash = dec.rfind(U'/');
            TextView last = slash == TextView::npos ? dec : dec.substr(slash + 1);
            present.insert(last.substr(0, last.size() - 3));
        } else {
            present.insert(dec);
        }
    }
    std::vector<Text> lines_out;
    long long added = 0;
    const int64_t own_rel = rel_id(stem);
    for (const RelatedGroup &g : related(module, uses, used_by)) {
        Text line;
        size_t count = 0;
        for (auto [name, page] : g.entries) {
            if (present.count(*page) || *page == stem) continue;
            if (count) {
                line += U", ";
            } else {
                line += U"- **";
                line += g.label;
                line += U":** ";
            }
            line += U"[";
            for (char32_t ch : *name) line.push_back(ch == U'_' ? U' ' : ch);  // display_name
            line += U"](";
            line += relative(own_rel, stem, rel_id(*page), *page);
            line += U")";
            ++count;
        }
        if (!count) continue;
        lines_out.push_back(std::move(line));
        added += (long long)count;
    }
    if (lines_out.empty()) return 0;
    tail += U"\n\n";
    tail += kRelatedStart;
    tail += U"\n## Related pages\n\n";
    for (const Text &l : lines_out) {
        tail += l;
        tail.push_back(U'\n');
    }
    tail += kRelatedEnd;
    tail += U"\n";
    return added;
}

namespace {

// The first line of a block exactly as the pass writes it that ends at line
// `last`: the start marker, the heading, a blank line, one or more entry
// lines, the end marker. Only lines after `floor` are looked at.
std::optional<size_t> written_by_the_pass(const std::vector<TextView> &lines, size_t floor,
                                          size_t last) {
    if (last <= floor || lines[last] != kRelatedEnd) return std::nullopt;
    size_t i = last;
    while (i - 1 > floor && lines[i - 1].substr(0, 4) == U"- **") --i;
    if (i == last || i < floor + 4) return std::nullopt;
    if (!lines[i - 1].empty() || lines[i - 2] != U"## Related pages" || lines[i - 3] != kRelatedStart)
        return std::nullopt;
    return i - 3;
}

// The pass's own block in a page that ends inside a fence it never closes,
// as lines [first, last], or nothing. The pass appends its block to the
// page's text without its final line feeds, after one blank line: the block
// is the last of the page (only blank lines follow) and stands after a blank
// line that follows a line with text. A user may write the same lines in
// code, and only their place tells them apart. Of a run of such blocks one
// after another (each after a blank line and the end marker of the one
// before), the last is the pass's when the run is odd. Taking it out leaves
// an even run, whose last block is then the user's text: it stays whether
// or not the pass appends its block after it again.
std::optional<std::pair<size_t, size_t>> block_in_open_fence(const std::vector<TextView> &lines,
                                                             const std::vector<bool> &flags) {
    size_t last = lines.size();
    while (last > 0 && lines[last - 1].empty()) --last;
    if (last == 0 || !flags[last - 1] || lines[last - 1] != kRelatedEnd) return std::nullopt;
    FenceTracker t;
    size_t opener = 0;  // the line that opened the fence open after the last line
    for (size_t i = 0; i < lines.size(); ++i) {
        bool was_open = t.open();
        t.feed(lines[i]);
        if (!was_open && t.open()) opener = i;
    }
    if (!t.open()) return std::nullopt;
    std::optional<std::pair<size_t, size_t>> found;
    size_t run = 0;
    for (size_t end = last - 1;;) {
        std::optional<size_t> first = written_by_the_pass(lines, opener, end);
        if (!first || *first < opener + 2 || !lines[*first - 1].empty() || lines[*first - 2].empty())
            break;
        if (!run) found.emplace(*first, end);
        ++run;
        end = *first - 2;
    }
    if (run % 2 == 0) return std::nullopt;
    return found;
}

}  // namespace

std::vector<BlockSpan> find_related_blocks(TextView text) {
    std::vector<BlockSpan> blocks;
    if (find_text(text, kRelatedStart) == TextView::npos) return blocks;
    std::vector<TextView> lines = split_lines(text);
    std::vector<bool> flags = code_flags(lines);
    // Marker lines pair up as brackets do: an end marker closes the nearest
    // start marker still open, and a block is an outermost pair. So a lone
    // start marker left by an edit never swallows the text after it, and
    // once the blocks are gone no start marker is followed by an end marker
    // (a second run finds only the block it appended).
    std::vector<size_t> open;    // offsets of start-marker lines still open
    std::vector<size_t> starts;  // the offset of each line
    starts.reserve(lines.size());
    size_t offset = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        starts.push_back(offset);
        size_t line_end = offset + lines[i].size();
        if (!flags[i]) {
            TextView l = py_strip(lines[i]);
            if (l == kRelatedStart) {
                open.push_back(offset);
            } else if (l == kRelatedEnd && !open.empty()) {
                size_t begin = open.back();
                open.pop_back();
                while (!blocks.empty() && blocks.back().begin > begin) blocks.pop_back();
                blocks.push_back({begin, line_end});
            }
        }
        offset = line_end + 1;
    }
    if (auto span = block_in_open_fence(lines, flags)) {
        size_t begin = starts[span->first];
        if (blocks.empty() || blocks.back().end < begin)
            blocks.push_back({begin, starts[span->second] + lines[span->second].size()});
    }
    return blocks;
}

Text strip_related_blocks(TextView text, bool &had_block) {
    std::vector<BlockSpan> blocks = find_related_blocks(text);
    had_block = !blocks.empty();
    return strip_related_blocks(text, blocks);
}

Text strip_related_blocks(TextView text, const std::vector<BlockSpan> &blocks) {
    if (blocks.empty()) return Text(text);
    Text out;
    size_t copied = 0;
    for (const BlockSpan &b : blocks) {
        size_t begin = b.begin, end = b.end;
        while (begin > copied && text[begin - 1] == U'\n') --begin;
        if (end < text.size() && text[end] == U'\n') ++end;
        out.append(text.substr(copied, begin - copied));
        // Keep the line break between the text before and after the block.
        if (begin > 0 && end < text.size() && !out.empty() && out.back() != U'\n')
            out.push_back(U'\n');
        copied = end;
    }
    out.append(text.substr(copied));
    return out;
}

}  // namespace pagebinder
