// The pass driver: repair, refresh headings, term tables and neighbours once,
// then link and rebuild the related block page by page.
#include "binder.hpp"
#include "unicode_props.hpp"

#include <algorithm>
#include <chrono>

namespace pagebinder {

namespace {

// A bound on repair rounds (see run), for safety only: real wikis settle in
// the first round, a chain of headings whose links name one another takes a
// round per link.
constexpr int kMaxRepairRounds = 16;

std::optional<Text> first_block(TextView text, const std::vector<BlockSpan> &blocks) {
    if (blocks.empty()) return std::nullopt;
    return Text(py_strip(text.substr(blocks[0].begin, blocks[0].end - blocks[0].begin)));
}

double since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// What a repair round made of one page, kept until the page is done.
struct Repaired {
    Counters c;
    bool rest = false;      // unchanged, with blocks: kept as stored
    bool repaired = false;  // repair changed the text
    bool changed = false;   // repaired, or its blocks stripped
    bool stripped = false;  // blocks were stripped
    bool parsed = false;    // its headings were parsed (into `headings`)
    bool same = false;      // ... and are those in the page set
    std::vector<Heading> headings;
    PageText text;  // the new text when changed
    double parse_seconds = 0;
};

// What the linking step made of one page.
struct Linked {
    Counters c;
    long long added = 0;  // links of the related block
    std::optional<Text> block;
    bool replace = false;
    PageText text;  // the new text when replace
};

}  // namespace

void Binder::run(Counters &c, const Text &overview) {
    overview_stem = overview;
    step_seconds.clear();
    auto clock = std::chrono::steady_clock::now();
    auto lap = [&](const char *step) {
        auto now = std::chrono::steady_clock::now();
        step_seconds.emplace_back(step, std::chrono::duration<double>(now - clock).count());
        clock = now;
    };
    std::vector<PageText> &docs = ps_.texts;
    const size_t n = docs.size();
    // Only the first block of each start text is needed later (the count);
    // the texts themselves are not copied (whole wikis are large).
    std::vector<std::optional<Text>> start_block(n);
    // A heading between marker lines is gone once the pass has rebuilt the
    // block, so it is no link target: a page with a block is read for its
    // headings as it stands without it, and the numbers of repeated headings
    // are those that page will carry. Repair reads these headings.
    if (ps_.slugs.size() < n) ps_.slugs.resize(n);
    // Per page: its blocks as read, and whether its headings are those in
    // ps_.slugs: parsed here from the text the repair step leaves when it
    // changes nothing, or found equal to them after repair (then they are
    // not parsed again, nor held twice).
    std::vector<std::vector<BlockSpan>> start_spans(n);
    std::vector<uint8_t> parsed(n, 0);
    each_page(
        n,
        [&](size_t i) {
            // A page without marker text has no block (it is not widened).
            if (!docs[i].may_contain(kRelatedStart)) return;
            Text &text = scratch().text;
            docs[i].widen_into(text);
            std::vector<BlockSpan> blocks = find_related_blocks(text);
            start_block[i] = first_block(text, blocks);
            if (!blocks.empty()) {
                ps_.slugs[i] = parse_headings(strip_related_blocks(text, blocks));
                parsed[i] = 1;
                start_spans[i] = std::move(blocks);
            }
            scratch().shrink();
        },
        [](size_t) {});
    forget_slugs();
    lap("blocks");
    // The headings of the repaired pages, taken while each page is at hand;
    // repair itself reads the headings the pages had before. From here on a
    // page is kept without its blocks, as the linking step takes it.
    std::vector<std::vector<Heading>> headings(n);
    std::vector<uint8_t> stripped(n, 0);
    double t_headings = 0;
    auto same_slugs = [](const std::vector<Heading> &a, const std::vector<Heading> &b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                          [](const Heading &x, const Heading &y) { return x.slug() == y.slug(); });
    };
    // Repair can change the headings it checked anchors against: a link in
    // a heading is rewritten or unwrapped (its slug changes), or a link whose
    // text is a marker becomes a marker line (a block, stripped with its
    // headings). The pages are then repaired once more against the headings
    // they now have, as the next run would, until no heading changes. Each
    // round only drops anchors or unwraps links, so this ends; almost always
    // after the first round.
    std::vector<Repaired> rounds(n);
    for (int round = 0;; ++round) {
        bool moved = false;
        prepare_workers(nullptr, nullptr);
        each_page(
            n,
            [&](size_t i) {
                Repaired &r = rounds[i];
                r = Repaired();
                Scratch &s = scratch();
                Text &text = s.text;
                docs[i].widen_into(text);
                r.repaired = repair_links_into(ps_.stems[i], text, r.c, s.linked);
                if (r.repaired) text.swap(s.linked);
                struct Shrink {
                    Scratch &s;
                    ~Shrink() { s.shrink(); }
                } shrink{s};
                if (s.linked.capacity() > Scratch::kKeptChars) Text().swap(s.linked);
                // A page repair leaves as it was keeps its stored form with
                // its blocks (their spans are kept), and loses them when it is
                // next widened; its headings were parsed without them above.
                if (!r.repaired && round == 0 && !start_spans[i].empty()) {
                    r.rest = true;
                    return;
                }
                // Repair may leave marker lines the text did not have (a link
                // whose text is a marker), so a repaired text is searched anew.
                r.changed = r.repaired;
                if (r.repaired) {
                    std::vector<BlockSpan> blocks = find_related_blocks(text);
                    if (!blocks.empty()) {
                        Text body = strip_related_blocks(text, blocks);
                        text.swap(body);
                        r.stripped = true;
                    }
                }
                // Headings parsed before stay in place until every page is
                // repaired.
                bool known = !r.repaired && parsed[i];
                if (!known && (round == 0 || r.changed)) {
                    auto t0 = std::chrono::steady_clock::now();
                    r.headings = parse_headings(text);
                    r.parsed = true;
                    r.same = r.headings == ps_.slugs[i];
                    if (r.same) std::vector<Heading>().swap(r.headings);
                    r.parse_seconds = since(t0);
                }
                if (r.changed) r.text = PageText::narrow(text);
            },
            [&](size_t i) {
                Repaired &r = rounds[i];
                c.links_repaired += r.c.links_repaired;
                c.links_removed += r.c.links_removed;
                if (r.rest) {
                    stripped[i] = 1;
                    return;
                }
                if (r.repaired) {
                    std::vector<BlockSpan>().swap(start_spans[i]);
                    parsed[i] = 0;
                }
                if (r.stripped) stripped[i] = 1;
                if (r.parsed) {
                    t_headings += r.parse_seconds;
                    if (r.same)
                        parsed[i] = 1;
                    else
                        headings[i] = std::move(r.headings);
                }
                if (r.changed) docs[i] = host_.adopt(std::move(r.text));
                if (!parsed[i] && !moved && !same_slugs(headings[i], ps_.slugs[i])) moved = true;
                r = Repaired();
            });
        if (!moved || round >= kMaxRepairRounds) break;
        // The next round reads every page without its blocks.
        Text text;
        for (size_t i = 0; i < n; ++i) {
            if (start_spans[i].empty()) continue;
            docs[i].widen_into(text);
            docs[i] = host_.adopt(PageText::narrow(strip_related_blocks(text, start_spans[i])));
            std::vector<BlockSpan>().swap(start_spans[i]);
        }
        for (size_t i = 0; i < n; ++i)
            if (!parsed[i]) ps_.slugs[i] = headings[i];
        forget_slugs();
    }
    std::vector<Repaired>().swap(rounds);
    for (size_t i = 0; i < n; ++i)
        if (parsed[i]) headings[i] = std::move(ps_.slugs[i]);
    lap("repair");
    ps_.slugs = std::move(headings);
    ps_.extra_slugs.clear();
    forget_slugs();
    step_seconds.emplace_back("headings (in repair)", t_headings);
    auto [prose, code] = build_terms();
    lap("terms");
    auto [uses, used_by] = dependency_neighbours();
    TextMap<Text> page_module;
    for (const auto &[module, page] : ps_.module_page.items()) page_module[page] = module;
    lap("neighbours");

    std::vector<Linked> linked(n);
    prepare_workers(&prose, &code);
    each_page(
        n,
        [&](size_t i) {
            Linked &l = linked[i];
            l = Linked();
            const Text &stem = ps_.stems[i];
            const bool had_block = stripped[i];
            Scratch &s = scratch();
            Text &body = s.body, &tail = s.tail;
            docs[i].widen_into(body);
            if (!start_spans[i].empty()) {
                Text without = strip_related_blocks(body, start_spans[i]);
                body.swap(without);
            }
            bool linked_any = link_inline_into(stem, body, prose, code, l.c, s.linked);
            if (linked_any) body.swap(s.linked);
            if (s.linked.capacity() > Scratch::kKeptChars) Text().swap(s.linked);
            if (had_block && (body.empty() || body.back() != U'\n')) body.push_back(U'\n');
            auto pm = page_module.find(stem);
            std::optional<Text> module;
            if (pm != page_module.end()) module = pm->second;
            // The page is `head` (the body, without its final line feeds when
            // a block follows) and the block in `tail`.
            l.added = related_tail(stem, body, module, uses, used_by, tail);
            size_t end = body.size();
            if (l.added)
                while (end > 0 && body[end - 1] == U'\n') --end;
            TextView head = TextView(body).substr(0, end);
            // The block just appended is the page's first block when the body
            // holds no marker text of its own (the usual case).
            if (find_text(body, kRelatedStart) == TextView::npos) {
                if (l.added) {
                    size_t b = tail.rfind(kRelatedStart);
                    l.block = Text(py_strip(TextView(tail).substr(b)));
                }
            } else {
                Text whole(head);
                whole += tail;
                l.block = first_block(whole, find_related_blocks(whole));
            }
            // A page that no step changed keeps its stored form, as does one
            // whose block is rebuilt as it was.
            l.replace = (had_block || linked_any || l.added) && !docs[i].equals(head, tail);
            if (l.replace) l.text = PageText::narrow(head, tail);
            s.shrink();
        },
        [&](size_t i) {
            Linked &l = linked[i];
            std::vector<BlockSpan>().swap(start_spans[i]);
            if (l.replace) docs[i] = host_.adopt(std::move(l.text));
            host_.page_done(i, docs[i]);
            c.links_added += l.c.links_added;
            if (start_block[i] != l.block) c.related_added += l.added;
            l = Linked();
        });
    lap("inline links and related block");
}

}  // namespace pagebinder
