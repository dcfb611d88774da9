// The pass driver: repair, refresh headings, term tables and neighbours once,
// then link and rebuild the related block page by page.
#include "binder.hpp"
#include "unicode_props.hpp"

#include <chrono>

namespace pagebinder {

namespace {

std::optional<Text> first_block(TextView text) {
    std::vector<BlockSpan> blocks = find_related_blocks(text);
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
    // The headings of the repaired pages, taken while each page is at hand;
    // repair itself reads the headings the pages had before.
    std::vector<std::vector<Heading>> headings;
    headings.reserve(docs.size());
    double t_headings = 0;
    Text text, repaired;
    for (size_t i = 0; i < docs.size(); ++i) {
        host_.check_interrupt();
        docs[i].widen_into(text);
        start_block.push_back(first_block(text));
        // An unchanged page keeps its stored form (no copy, no narrowing).
        bool changed = repair_links_into(ps_.stems[i], text, c, repaired);
        if (changed) text.swap(repaired);
        auto t0 = std::chrono::steady_clock::now();
        headings.push_back(parse_headings(text));
        t_headings += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (changed) docs[i] = PageText::narrow(text);
    }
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
    double t_strip = 0, t_inline = 0, t_related = 0;
    auto since = [](auto t0) {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };

    Text linked, stripped, tail;
    for (size_t i = 0; i < docs.size(); ++i) {
        host_.check_interrupt();
        const Text &stem = ps_.stems[i];
        auto t0 = std::chrono::steady_clock::now();
        docs[i].widen_into(text);
        // A page without marker text has no block to strip: its body is its
        // text, uncopied.
        bool had_block = false;
        if (find_text(text, kRelatedStart) != TextView::npos) {
            stripped = strip_related_blocks(text, had_block);
            if (had_block) text.swap(stripped);
        }
        Text &body = text;
        t_strip += since(t0);
        t0 = std::chrono::steady_clock::now();
        bool linked_any = link_inline_into(stem, body, prose, code, c, linked);
        if (linked_any) body.swap(linked);
        t_inline += since(t0);
        t0 = std::chrono::steady_clock::now();
        if (had_block && (body.empty() || body.back() != U'\n')) body.push_back(U'\n');
        auto pm = page_module.find(stem);
        std::optional<Text> module;
        if (pm != page_module.end()) module = pm->second;
        long long added = related_tail(stem, body, module, uses, used_by, tail);
        // The block just appended is the page's first block when the body
        // holds no marker text of its own (the usual case).
        std::optional<Text> new_block;
        size_t end = body.size();
        if (added)
            while (end > 0 && body[end - 1] == U'\n') --end;
        TextView head = TextView(body).substr(0, end);
        if (find_text(body, kRelatedStart) == TextView::npos) {
            if (added) {
                size_t b = tail.rfind(kRelatedStart);
                new_block = Text(py_strip(TextView(tail).substr(b)));
            }
        } else {
            Text whole(head);
            whole += tail;
            new_block = first_block(whole);
        }
        // A page that no step changed keeps its stored form.
        if (had_block || linked_any || added) docs[i] = PageText::narrow(head, tail);
        if (start_block[i] != new_block) c.related_added += added;
        t_related += since(t0);
    }
    clock = std::chrono::steady_clock::now();
    step_seconds.emplace_back("strip blocks", t_strip);
    step_seconds.emplace_back("inline links", t_inline);
    step_seconds.emplace_back("related block", t_related);
}

}  // namespace pagebinder
