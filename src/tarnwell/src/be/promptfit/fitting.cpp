#include "fitting.hpp"

#include <algorithm>
#include <queue>
#include <tuple>

#include "limits.hpp"

namespace promptfit {

const char *const kElidedToolResult =
    "[Earlier tool output removed to fit the model's context window. "
    "Call the tool again if you still need this content.]";

const char *const kTruncatedNote =
    "\n... [content truncated to fit the model's context window \xE2\x80\x94 "
    "use your tools to read the rest if you need it]";

size_t code_point_count(std::string_view s) {
    size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

int64_t keep_chars(int64_t length, int64_t tokens, int64_t keep_tokens) {
    if (length <= 0 || keep_tokens <= 0) return 0;  // a product <= 0 truncates to 0 at most
    uint64_t d = tokens < 1 ? 1 : static_cast<uint64_t>(tokens);
    unsigned __int128 n =
        static_cast<unsigned __int128>(length) * static_cast<uint64_t>(keep_tokens);
    double q = exact_quotient_u128(n, d);
    // Anything at or past the length keeps the whole text.
    if (q >= static_cast<double>(length)) return length;
    return static_cast<int64_t>(q);  // q >= 0, so the cast truncates toward zero
}

std::string truncate_text(std::string_view s, int64_t tokens, int64_t keep_tokens) {
    int64_t keep = keep_chars(static_cast<int64_t>(code_point_count(s)), tokens, keep_tokens);
    size_t end = 0;
    for (int64_t seen = 0; end < s.size(); ++end) {
        if ((static_cast<unsigned char>(s[end]) & 0xC0) != 0x80) {
            if (seen == keep) break;
            ++seen;
        }
    }
    std::string out(s.substr(0, end));
    out += kTruncatedNote;
    return out;
}

int64_t total_size(const std::vector<FitMessage> &messages) {
    int64_t total = 0;
    for (const FitMessage &m : messages)
        for (const FitPart &p : m.parts) total += p.size;
    return total;
}

namespace {

bool truncatable(const FitPart &p) {
    return (p.kind == PartKind::ToolReturn || p.kind == PartKind::UserPrompt ||
            p.kind == PartKind::RetryPrompt) &&
           p.text_content && p.size > kMinTruncatedTokens + kPartOverheadTokens;
}

}  // namespace

std::vector<bool> fit(std::vector<FitMessage> &messages, int64_t budget, FitHost &host) {
    std::vector<bool> changed(messages.size(), false);
    if (budget <= 0 || messages.empty()) return changed;
    int64_t total = total_size(messages);
    if (total <= budget) return changed;

    const int64_t note = host.note_tokens();

    // Phase 1: oldest tool results first; the last message is never elided.
    for (size_t i = 0; i + 1 < messages.size() && total > budget; ++i) {
        FitMessage &m = messages[i];
        if (!m.request) continue;
        for (size_t j = 0; j < m.parts.size() && total > budget; ++j) {
            FitPart &p = m.parts[j];
            if (p.kind != PartKind::ToolReturn || p.size <= kMinElideTokens) continue;
            host.elide(i, j);
            total -= p.size - note;
            p.size = note;
            p.text_content = true;
            changed[i] = true;
        }
    }

    // Phase 2: truncate the largest candidate until the total fits. The heap
    // orders (size, i, j) as the rule does: largest size, then later message,
    // then later part. Entries go stale when a part shrinks; those are skipped.
    using Entry = std::tuple<int64_t, size_t, size_t>;
    std::priority_queue<Entry> heap;
    if (total > budget) {
        std::vector<Entry> all;
        for (size_t i = 0; i < messages.size(); ++i)
            for (size_t j = 0; j < messages[i].parts.size(); ++j)
                if (truncatable(messages[i].parts[j]))
                    all.emplace_back(messages[i].parts[j].size, i, j);
        heap = std::priority_queue<Entry>(std::less<Entry>(), std::move(all));
    }
    while (total > budget && !heap.empty()) {
        auto [size, i, j] = heap.top();
        heap.pop();
        FitPart &p = messages[i].parts[j];
        if (p.size != size || !truncatable(p)) continue;
        int64_t keep = std::max(size - (total - budget) - kPartOverheadTokens, kMinTruncatedTokens);
        std::string text = truncate_text(host.content(i, j), size - kPartOverheadTokens, keep);
        int64_t new_size = host.propose(i, j, std::move(text));
        if (new_size >= size) break;  // the note costs what the cut saves: nothing more to gain
        host.accept(i, j);
        total -= size - new_size;
        p.size = new_size;
        changed[i] = true;
        if (truncatable(p)) heap.emplace(new_size, i, j);
    }
    return changed;
}

}  // namespace promptfit
