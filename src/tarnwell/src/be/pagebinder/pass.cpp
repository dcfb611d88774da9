// The pass driver: repair, refresh headings, term tables and neighbours once,
// then link and rebuild the related block page by page.
#include "binder.hpp"
#include "unicode_props.hpp"

namespace pagebinder {

namespace {

std::optional<Text> first_block(TextView text) {
    std::vector<BlockSpan> blocks = find_related_blocks(text);
    if (blocks.empty()) return std::nullopt;
    return Text(py_strip(text.substr(blocks[0].begin, blocks[0].end - blocks[0].begin)));
}

}  // namespace

std::vector<Text> Binder::run(Counters &c, const Text &overview) {
    overview_stem = overview;
    std::vector<Text> start = ps_.texts;
    std::vector<Text> &docs = ps_.texts;
    for (size_t i = 0; i < docs.size(); ++i) docs[i] = repair_links(ps_.stems[i], docs[i], c);
    ps_.refresh_slugs();
    forget_slugs();
    auto [prose, code] = build_terms();
    auto [uses, used_by] = dependency_neighbours();
    std::unordered_map<Text, Text> page_module;
    for (const auto &[module, page] : ps_.module_page.items()) page_module[page] = module;

    for (size_t i = 0; i < docs.size(); ++i) {
        const Text &stem = ps_.stems[i];
        bool had_block = false;
        Text body = strip_related_blocks(docs[i], had_block);
        body = link_inline(stem, body, prose, code, c);
        if (had_block && (body.empty() || body.back() != U'\n')) body.push_back(U'\n');
        auto pm = page_module.find(stem);
        std::optional<Text> module;
        if (pm != page_module.end()) module = pm->second;
        auto [text, added] = append_related(stem, body, module, uses, used_by);
        docs[i] = std::move(text);
        if (first_block(start[i]) != first_block(docs[i])) c.related_added += added;
    }
    return start;
}

}  // namespace pagebinder
