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
    // Only the first block of each start text is needed later (the count);
    // the texts themselves are not copied (whole wikis are large).
    std::vector<std::optional<Text>> start_block;
    std::vector<PageText> &docs = ps_.texts;
    start_block.reserve(docs.size());
    // A heading between marker lines is gone once the pass has rebuilt the
    // block, so it is no link target: a page with a block is read for its
    // headings as it stands without it, and the numbers of repeated headings
    // are those that page will carry. Repair reads these headings.
    Text text, repaired, body;
    if (ps_.slugs.size() < docs.size()) ps_.slugs.resize(docs.size());
    // Per page: its blocks as read, and whether its headings are those in
    // ps_.slugs: parsed here from the text the repair step leaves when it
    // changes nothing, or found equal to them after repair (then they are
    // not parsed again, nor held twice).
    std::vector<std::vector<BlockSpan>> start_spans(docs.size());
    std::vector<uint8_t> parsed(docs.size(), 0);
    for (size_t i = 0; i < docs.size(); ++i) {
        host_.check_interrupt();
        // A page without marker text has no block (it is not widened).
        if (!docs[i].may_contain(kRelatedStart)) {
            start_block.emplace_back();
            continue;
        }
        docs[i].widen_into(text);
        std::vector<BlockSpan> blocks = find_related_blocks(text);
        start_block.push_back(first_block(text, blocks));
        if (!blocks.empty()) {
            ps_.slugs[i] = parse_headings(strip_related_blocks(text, blocks));
            parsed[i] = 1;
            start_spans[i] = std::move(blocks);
        }
    }
    forget_slugs();
    lap("blocks");
    // The headings of the repaired pages, taken while each page is at hand;
    // repair itself reads the headings the pages had before. From here on a
    // page is kept without its blocks, as the linking step takes it.
    std::vector<std::vector<Heading>> headings(docs.size());
    std::vector<bool> stripped(docs.size(), false);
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
    for (int round = 0;; ++round) {
        bool moved = false;
        for (size_t i = 0; i < docs.size(); ++i) {
            host_.check_interrupt();
            docs[i].widen_into(text);
            // An unchanged page keeps its stored form (no copy, no narrowing),
            // and its blocks are those found above (none after the first
            // round: they are gone).
            bool changed = repair_links_into(ps_.stems[i], text, c, repaired);
            if (changed) text.swap(repaired);
            // A page repair leaves as it was keeps its stored form with its
            // blocks (their spans are kept), and loses them when it is next
            // widened; its headings were parsed without them above.
            if (!changed && round == 0 && !start_spans[i].empty()) {
                stripped[i] = true;
                continue;
            }
            // Repair may leave marker lines the text did not have (a link
            // whose text is a marker), so a repaired text is searched anew.
            std::vector<BlockSpan> blocks;
            if (changed) {
                blocks = find_related_blocks(text);
                std::vector<BlockSpan>().swap(start_spans[i]);
            }
            if (changed) parsed[i] = 0;
            if (!blocks.empty()) {
                body = strip_related_blocks(text, blocks);
                text.swap(body);
                stripped[i] = changed = true;
            }
            // Headings parsed above stay in place until every page is repaired.
            if (!parsed[i] && (round == 0 || changed)) {
                auto t0 = std::chrono::steady_clock::now();
                headings[i] = parse_headings(text);
                if (headings[i] == ps_.slugs[i]) {
                    std::vector<Heading>().swap(headings[i]);
                    parsed[i] = 1;
                }
                t_headings +=
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            }
            if (changed) docs[i] = PageText::narrow(text, {}, &host_);
            if (!parsed[i] && !moved && !same_slugs(headings[i], ps_.slugs[i])) moved = true;
        }
        if (!moved || round >= kMaxRepairRounds) break;
        // The next round reads every page without its blocks.
        for (size_t i = 0; i < docs.size(); ++i) {
            if (start_spans[i].empty()) continue;
            docs[i].widen_into(text);
            docs[i] = PageText::narrow(strip_related_blocks(text, start_spans[i]), {}, &host_);
            std::vector<BlockSpan>().swap(start_spans[i]);
        }
        for (size_t i = 0; i < docs.size(); ++i)
            if (!parsed[i]) ps_.slugs[i] = headings[i];
        forget_slugs();
    }
    for (size_t i = 0; i < docs.size(); ++i)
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
    double t_inline = 0, t_related = 0;
    auto since = [](auto t0) {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };

    Text linked, tail;
    for (size_t i = 0; i < docs.size(); ++i) {
        host_.check_interrupt();
        const Text &stem = ps_.stems[i];
        bool had_block = stripped[i];
        auto t0 = std::chrono::steady_clock::now();
        docs[i].widen_into(body);
        if (!start_spans[i].empty()) {
            Text without = strip_related_blocks(body, start_spans[i]);
            body.swap(without);
            std::vector<BlockSpan>().swap(start_spans[i]);
        }
        bool linked_any = link_inline_into(stem, body, prose, code, c, linked);
        if (linked_any) body.swap(linked);
        t_inline += since(t0);
        t0 = std::chrono::steady_clock::now();
        if (had_block && (body.empty() || body.back() != U'\n')) body.push_back(U'\n');
        auto pm = page_module.find(stem);
        std::optional<Text> module;
        if (pm != page_module.end()) module = pm->second;
        // The page is `head` (the body, without its final line feeds when a
        // block follows) and the block in `tail`.
        long long added = related_tail(stem, body, module, uses, used_by, tail);
        size_t end = body.size();
        if (added)
            while (end > 0 && body[end - 1] == U'\n') --end;
        TextView head = TextView(body).substr(0, end);
        // The block just appended is the page's first block when the body
        // holds no marker text of its own (the usual case).
        std::optional<Text> new_block;
        if (find_text(body, kRelatedStart) == TextView::npos) {
            if (added) {
                size_t b = tail.rfind(kRelatedStart);
                new_block = Text(py_strip(TextView(tail).substr(b)));
            }
        } else {
            Text whole(head);
            whole += tail;
            new_block = first_block(whole, find_related_blocks(whole));
        }
        // A page that no step changed keeps its stored form, as does one
        // whose block is rebuilt as it was.
        if ((had_block || linked_any || added) && !docs[i].equals(head, tail))
            docs[i] = PageText::narrow(head, tail, &host_);
        host_.page_done(i, docs[i]);
        if (start_block[i] != new_block) c.related_added += added;
        t_related += since(t0);
    }
    clock = std::chrono::steady_clock::now();
    step_seconds.emplace_back("inline links", t_inline);
    step_seconds.emplace_back("related block", t_related);
}

}  // namespace pagebinder
