#include "binder.hpp"
#include "link_scan.hpp"

#include "unicode_props.hpp"

#include "common/parallel.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace pagebinder {

void PageText::widen_into(Text &out) const {
    std::string_view data = bytes();
    size_t n = size();
    out.resize(n);
    if (kind == 1) {
        auto *p = reinterpret_cast<const unsigned char *>(data.data());
        for (size_t i = 0; i < n; ++i) out[i] = p[i];
    } else if (kind == 2) {
        for (size_t i = 0; i < n; ++i) {
            uint16_t u;
            std::memcpy(&u, data.data() + 2 * i, 2);
            out[i] = u;
        }
    } else {
        std::memcpy(out.data(), data.data(), 4 * n);
    }
}

PageText Host::adopt(PageText text) {
    return text;
}

bool PageText::may_contain(TextView ascii) const {
    if (kind != 1) return true;
    std::string needle(ascii.begin(), ascii.end());
    return bytes().find(needle) != std::string::npos;
}

namespace {

char32_t widest(TextView text) {
    char32_t w = 0;
    for (char32_t c : text) w = std::max(w, c);
    return w;
}

void store_narrow(TextView text, uint8_t kind, char *p) {
    if (kind == 1) {
        for (size_t i = 0; i < text.size(); ++i) p[i] = (char)(unsigned char)text[i];
    } else if (kind == 2) {
        for (size_t i = 0; i < text.size(); ++i) {
            uint16_t u = (uint16_t)text[i];
            std::memcpy(p + 2 * i, &u, 2);
        }
    } else if (!text.empty()) {
        std::memcpy(p, text.data(), 4 * text.size());
    }
}

}  // namespace

PageText PageText::narrow(TextView text) {
    return narrow(text, TextView());
}

PageText PageText::narrow(TextView head, TextView tail) {
    char32_t w = std::max(widest(head), widest(tail));
    PageText out;
    out.kind = w < 0x100 ? 1 : w < 0x10000 ? 2 : 4;
    out.own.resize((head.size() + tail.size()) * out.kind);
    char *p = out.own.data();
    store_narrow(head, out.kind, p);
    store_narrow(tail, out.kind, p + head.size() * out.kind);
    return out;
}

namespace {

template <typename Unit>
bool same_units(const char *p, TextView text) {
    for (size_t i = 0; i < text.size(); ++i) {
        Unit u;
        std::memcpy(&u, p + sizeof(Unit) * i, sizeof(Unit));
        if ((char32_t)u != text[i]) return false;
    }
    return true;
}

bool same_units(uint8_t kind, const char *p, TextView text) {
    if (kind == 1) return same_units<unsigned char>(p, text);
    if (kind == 2) return same_units<uint16_t>(p, text);
    return text.empty() || std::memcmp(p, text.data(), 4 * text.size()) == 0;
}

}  // namespace

bool PageText::equals(TextView head, TextView tail) const {
    if (size() != head.size() + tail.size()) return false;
    const char *p = bytes().data();
    return same_units(kind, p, head) && same_units(kind, p + head.size() * kind, tail);
}

void PageSet::add_doc(Text stem, PageText text) {
    doc_index.add(stem, (uint32_t)stems.size());
    stems.push_back(std::move(stem));
    texts.push_back(std::move(text));
}

void PageSet::add_rel(Text stem, Text rel) {
    rel_index.add(stem, (uint32_t)rel_stems.size());
    rel_stems.push_back(std::move(stem));
    rels.push_back(std::move(rel));
}

const std::vector<Heading> *PageSet::headings(TextView stem) const {
    const uint32_t *at = doc_index.find(stem);
    if (at && *at < slugs.size()) return &slugs[*at];
    auto ex = extra_slugs.find(stem);
    return ex == extra_slugs.end() ? nullptr : &ex->second;
}

TextView HrefTable::insert(uint32_t from, uint32_t to, TextView text) {
    const uint32_t *known = numbers_.find(text);
    uint32_t number = known ? *known : (uint32_t)texts_.size();
    if (!known) {
        if (free_left_ < text.size()) {
            size_t n = std::max<size_t>(text.size(), 1 << 16);
            blocks_.emplace_back(new char32_t[n]);  // no zero fill: written before read
            free_ = blocks_.back().get();
            free_left_ = n;
        }
        std::copy(text.begin(), text.end(), free_);
        TextView stored(free_, text.size());
        free_ += text.size();
        free_left_ -= text.size();
        texts_.push_back(stored);
        numbers_.try_emplace(stored, number);
    }
    if (from >= pages_.size()) pages_.resize(from + 1);
    Page &p = pages_[from];
    if ((p.used + 1) * 2 > p.slots.size()) {
        std::vector<Slot> old = std::move(p.slots);
        p.slots.assign(old.empty() ? 16 : old.size() * 2, Slot{});
        size_t mask = p.slots.size() - 1;
        for (const Slot &s : old) {
            if (!s.to1) continue;
            size_t i = hash(s.to1 - 1) & mask;
            while (p.slots[i].to1) i = (i + 1) & mask;
            p.slots[i] = s;
        }
    }
    size_t mask = p.slots.size() - 1;
    size_t i = hash(to) & mask;
    while (p.slots[i].to1) i = (i + 1) & mask;
    TextView stored = texts_[number];
    p.slots[i] = Slot{to + 1, (uint32_t)stored.size(), stored.data()};
    ++p.used;
    return stored;
}

int64_t Binder::rel_id(TextView stem) const {
    const uint32_t *at = ps_.rel_index.find(stem);
    return at ? (int64_t)*at : -1;
}

namespace {

thread_local Binder::Worker *t_worker = nullptr;

// Makes the calling thread run as `w` until the scope ends.
class AsWorker {
public:
    explicit AsWorker(Binder::Worker &w) { t_worker = &w; }
    ~AsWorker() { t_worker = nullptr; }
    AsWorker(const AsWorker &) = delete;
    AsWorker &operator=(const AsWorker &) = delete;
};

}  // namespace

Scratch &Binder::scratch() {
    Worker *w = t_worker;
    return w ? w->scratch : scratch_;
}

// One CPU of those the process may use is left to the pass's own thread,
// which asks the host for hrefs while the workers run. On one or two CPUs the
// pass runs on its own thread: a lone worker re-runs the pages whose hrefs it
// had to wait for, and with one CPU beside it nothing makes up for that.
size_t Binder::worker_threads() {
    const unsigned cpus = common::available_cpus();
    return cpus <= 2 ? 0 : std::min<size_t>(cpus - 1, 8);
}

// Workers take pages in order (a page whose run noted hrefs first, once the
// host has given them), at most a window ahead of the first page not yet
// done; this thread asks the host for what the runs noted and hands the
// pages to done() in order as their runs become final. A page that failed
// fails the pass when its turn comes, so the error is the one the pages met
// one by one would raise.
bool Binder::pages_on_workers(size_t n, const std::function<void(size_t)> &work,
                              const std::function<void(size_t)> &done, size_t threads) {
    struct Outcome {
        std::vector<PagePair> misses;
        std::exception_ptr error;
    };
    std::vector<Outcome> outcome(n);
    std::vector<uint8_t> settled(n, 0);  // the page's last run counts
    std::mutex mu;
    std::condition_variable to_workers, to_pass;
    std::deque<size_t> again;   // pages to run once more
    std::vector<size_t> ended;  // runs ended since this thread last looked
    // Guarded by mu: the next page never run, and the page runs stay below.
    size_t next = 0, limit = threads * 16;
    bool stop = false;
    size_t first_open = 0;  // pages before it are done

    auto worker = [&](Worker &w) {
        AsWorker as(w);
        std::unique_lock<std::mutex> lock(mu);
        for (;;) {
            to_workers.wait(lock,
                            [&] { return stop || !again.empty() || (next < n && next < limit); });
            if (stop) return;
            size_t i;
            if (!again.empty()) {
                i = again.front();
                again.pop_front();
            } else {
                i = next++;
            }
            lock.unlock();
            w.misses.clear();
            std::exception_ptr error;
            try {
                work(i);
            } catch (...) {
                error = std::current_exception();
            }
            lock.lock();
            outcome[i].misses.swap(w.misses);
            outcome[i].error = std::move(error);
            ended.push_back(i);
            to_pass.notify_one();
        }
    };
    std::vector<std::unique_ptr<Worker>> workers;
    std::vector<std::thread> pool;
    auto finish = [&] {
        {
            std::lock_guard<std::mutex> g(mu);
            stop = true;
        }
        to_workers.notify_all();
        for (std::thread &t : pool) t.join();
        pool.clear();
        frozen_ = false;
    };
    frozen_ = true;
    try {
        // A thread the system refuses (a process limit) leaves the pages to
        // the threads there are, or to this one.
        for (size_t k = 0; k < threads; ++k) {
            workers.push_back(std::make_unique<Worker>());
            try {
                pool.emplace_back(worker, std::ref(*workers.back()));
            } catch (const std::system_error &) {
                break;
            }
        }
        if (pool.empty()) {
            frozen_ = false;
            return false;
        }
        std::vector<size_t> mine;
        while (first_open < n) {
            host_.while_waiting([&] {
                std::unique_lock<std::mutex> lock(mu);
                if (ended.empty()) to_pass.wait_for(lock, std::chrono::milliseconds(20));
                mine.swap(ended);
            });
            host_.check_interrupt();
            std::sort(mine.begin(), mine.end());
            bool more = false;
            for (size_t i : mine) {
                Outcome &o = outcome[i];
                if (o.misses.empty()) {
                    settled[i] = 1;
                    continue;
                }
                // No worker has this page: its row of hrefs is this thread's.
                try {
                    ask_host(o.misses);
                } catch (...) {
                    // An interrupt stops the pass at once.
                    o.error = std::current_exception();
                    if (!host_.may_ask_again(o.error)) throw;
                    settled[i] = 1;
                    continue;
                }
                std::vector<PagePair>().swap(o.misses);
                std::lock_guard<std::mutex> g(mu);
                again.push_back(i);
                more = true;
            }
            mine.clear();
            size_t was = first_open;
            while (first_open < n && settled[first_open]) {
                Outcome &o = outcome[first_open];
                if (o.error) std::rethrow_exception(o.error);
                done(first_open);
                ++first_open;
            }
            if (first_open != was) {
                std::lock_guard<std::mutex> g(mu);
                limit = first_open + threads * 16;
                more = true;
            }
            if (more) to_workers.notify_all();
        }
    } catch (...) {
        finish();
        throw;
    }
    finish();
    return true;
}

void Binder::prepare_workers(const TermTable *prose, const TermTable *code) {
    for (const Text &stem : ps_.stems) target_page(&stem);
    for (const auto &[stem, headings] : ps_.extra_slugs) slug_set(stem);
    for (const auto &[module, page] : ps_.module_page.items()) target_page(&page);
    for (const auto &[lower, stem] : ps_.lower_stems) target_page(&stem);
    if (prose) term_trie(*prose);
    for (const TermTable *table : {prose, code})
        if (table)
            for (const auto &[term, target] : table->items()) page_ref(*target.page);
}

void Binder::ask_host(const std::vector<PagePair> &pairs) {
    for (size_t k = 0; k < pairs.size(); ++k) {
        auto [x, y] = pairs[k];
        if (TextView hit; rel_cache_.find(x, y, hit)) continue;
        try {
            host_.relative_link(x, ps_.rels[x], y, ps_.rels[y], host_buf_);
        } catch (...) {
            if (k == 0 || !host_.may_ask_again(std::current_exception())) throw;
            return;
        }
        rel_cache_.insert(x, y, host_buf_);
    }
}

TextView Binder::relative(int64_t from, const Text &from_stem, int64_t to, const Text &to_stem) {
    if (from < 0) throw KeyLookupError{from_stem};
    if (to < 0) throw KeyLookupError{to_stem};
    uint32_t x = (uint32_t)from, y = (uint32_t)to;
    if (TextView hit; rel_cache_.find(x, y, hit)) return hit;
    if (Worker *w = t_worker) {
        w->misses.emplace_back(x, y);
        return TextView(U"", 0);
    }
    host_.relative_link(x, ps_.rels[x], y, ps_.rels[y], host_buf_);
    return rel_cache_.insert(x, y, host_buf_);
}

const Binder::PageRef &Binder::page_ref(const Text &page) {
    if (const PageRef **hit = page_refs_.find(&page)) return **hit;
    PageRef made{rel_id(page), page + U".md"};
    made.file_hash = text_hash(made.page_file);
    if (Worker *w = t_worker) return w->refs.emplace_back(std::move(made));
    PageRef &kept = page_ref_store_.emplace_back(std::move(made));
    page_refs_.insert(&page, &kept);
    return kept;
}

Binder::TargetPage Binder::target_page(const Text *stem) {
    if (const TargetPage *hit = target_pages_.find(stem)) return *hit;
    TargetPage made{&slug_set(*stem), rel_id(*stem)};
    return frozen_ ? made : target_pages_.insert(stem, made);
}

Text Binder::href(const Text &from, const Text &to, const std::optional<Text> &anchor) {
    Text out = from == to ? Text() : Text(relative(rel_id(from), from, rel_id(to), to));
    if (anchor && !anchor->empty()) {
        out.push_back(U'#');
        out += *anchor;
    }
    return out;
}

const ViewSet &Binder::slug_set(TextView stem) {
    auto it = slug_sets_.find(stem);
    if (it != slug_sets_.end()) return it->second;
    // Every page with headings has its set once the caches are prepared.
    static const ViewSet none;
    if (frozen_) return none;
    ViewSet s;
    if (const auto *hs = ps_.headings(stem))
        for (const Heading &h : *hs) s.insert(h.slug());
    return slug_sets_.emplace(Text(stem), std::move(s)).first->second;
}

void Binder::forget_slugs() {
    target_pages_.clear();
    slug_sets_.clear();
    plain_cache_.clear();
}

const Text *Binder::resolve_stem(TextView name) const {
    if (const uint32_t *at = ps_.doc_index.find(name)) return &ps_.stems[*at];
    if (const Text *page = ps_.module_page.find(name)) return page;
    auto variant = [&](char32_t from, char32_t to) {
        Text v(name);
        if (from) std::replace(v.begin(), v.end(), from, to);
        return v;
    };
    for (const Text &v :
         {variant(0, 0), variant(U' ', U'_'), variant(U'-', U'_'), variant(U' ', U'-')}) {
        auto it = ps_.lower_stems.find(py_lower(v));
        if (it != ps_.lower_stems.end()) return &it->second;
    }
    return nullptr;
}

std::optional<Text> Binder::component_anchor(const Text &stem, const Text &name) {
    const std::vector<Heading> *hs = ps_.headings(stem);
    if (!hs) return std::nullopt;
    auto pc = plain_cache_.find(stem);
    if (pc == plain_cache_.end()) {
        std::vector<Text> plains;
        plains.reserve(hs->size());
        for (const Heading &h : *hs) plains.push_back(h.level == 1 ? Text() : plain(h.raw()));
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
    return Text((*hs)[*best].slug());
}

namespace {

bool starts_with(TextView s, TextView p) {
    return s.substr(0, p.size()) == p;
}

}  // namespace

namespace {

// The percent-decoded text, owned by `buf` only when something was decoded.
TextView decoded_view(TextView v, Text &buf) {
    if (v.find(U'%') == TextView::npos) return v;
    buf = unquote(v);
    return buf;
}

bool ends_with_md_any_case(TextView path) {
    // lower() ends in ".md" only where the text does in either case: no
    // other character lower-cases to one ending in ".", "m" or "d".
    size_t n = path.size();
    return n >= 3 && path[n - 3] == U'.' && (path[n - 2] == U'm' || path[n - 2] == U'M') &&
           (path[n - 1] == U'd' || path[n - 1] == U'D');
}

}  // namespace

Text Binder::repair_links(const Text &stem, TextView text, Counters &c) {
    Text result;
    return repair_links_into(stem, text, c, result) ? result : Text(text);
}

bool Binder::repair_links_into(const Text &stem, TextView text, Counters &c, Text &result) {
    const Patterns &P = patterns();
    const auto &own = slug_set(stem);
    const int64_t own_rel = rel_id(stem);
    Match m(P.link);
    Text frag_buf, path_buf, slug_buf;
    // Hrefs (as written, views into `text`) already found to stay as they
    // are on this page: whether a link changes depends on its href alone, and
    // a page often links the same target in several sections.
    ViewSet &kept = scratch().kept;
    kept.clear();
    bool remember = true;  // hrefs are views into `text` (kept for the call)

    // The replacement of one link, or nothing when it stays as written.
    auto fix_href = [&](TextView line, TextView href, Text &out) -> bool {
        TextView link_text = m.str(line, P.link_text);
        if (starts_with(href, U"<"))
            href = href.size() >= 2 ? href.substr(1, href.size() - 2) : TextView();
        size_t hash = href.find(U'#');
        TextView path_raw = hash == TextView::npos ? href : href.substr(0, hash);
        TextView frag = hash == TextView::npos ? TextView() : href.substr(hash + 1);
        TextView decoded = decoded_view(frag, frag_buf);
        if (path_raw.empty()) {
            if (decoded.empty() || own.count(decoded)) return false;
            Text slug = github_slug(decoded);
            if (own.count(slug)) {
                ++c.links_repaired;
                out = U"[" + Text(link_text) + U"](#" + slug + U")";
                return true;
            }
            ++c.links_removed;
            out = Text(link_text);
            return true;
        }
        TextView path = decoded_view(path_raw, path_buf);
        if (path.find(U'\\') != TextView::npos) {
            if (path.data() != path_buf.data()) path_buf = Text(path);
            std::replace(path_buf.begin(), path_buf.end(), U'\\', U'/');
            path = path_buf;
        }
        if (!ends_with_md_any_case(path)) return false;
        size_t slash = path.rfind(U'/');
        TextView last = slash == TextView::npos ? path : path.substr(slash + 1);
        const Text *target = resolve_stem(last.substr(0, last.size() - 3));
        if (!target) {
            ++c.links_removed;
            out = Text(link_text);
            return true;
        }
        const TargetPage tp = target_page(target);
        const auto &theirs = *tp.slugs;
        TextView new_frag;
        if (decoded.empty() || theirs.count(decoded)) {
            new_frag = decoded;
        } else {
            slug_buf = github_slug(decoded);
            if (theirs.count(slug_buf)) new_frag = slug_buf;
        }
        TextView target_href = relative(own_rel, stem, tp.rel, *target);
        // Compared decoded, so an href that is written percent-encoded (as a
        // host may spell it) counts as canonical too.
        bool same_path = same_text(path, target_href) ||
                         (target_href.find(U'%') != TextView::npos && path == unquote(target_href));
        if (same_path && new_frag == decoded) return false;
        ++c.links_repaired;
        out = U"[" + Text(link_text) + U"](";
        out += target_href;
        if (!new_frag.empty()) {
            out += U"#";
            out += new_frag;
        }
        out += m.str(line, P.link_title);
        out += U")";
        return true;
    };
    auto fix = [&](TextView line, Text &out) -> bool {
        TextView href = m.str(line, P.link_href);
        if (m.end(P.link_img) > m.begin(P.link_img) || href.find(U"://") != TextView::npos ||
            starts_with(href, U"mailto:") || starts_with(href, U"<http"))
            return false;
        if (kept.count(href)) return false;
        if (fix_href(line, href, out)) return true;
        if (remember) kept.insert(href);
        return false;
    };
    // One scan of a line, left to right: whether a link changed, and then
    // the new line in `rebuilt`.
    Text replacement;
    auto repair_line = [&](TextView line, Text &rebuilt) -> bool {
        if (!may_hold_link(line)) return false;
        size_t pos = 0, copied = 0;
        bool any = false;
        LinkScanner links(line);
        while (pos <= line.size() && links.search(pos, m)) {
            if (fix(line, replacement)) {
                if (!any) rebuilt.clear();
                rebuilt.append(line.substr(copied, m.begin() - copied));
                rebuilt += replacement;
                copied = m.end();
                any = true;
            }
            pos = m.end();
        }
        if (any) rebuilt.append(line.substr(copied));
        return any;
    };

    // A changed line is scanned again until it stays: the text of a link
    // that is unwrapped may hold a link, or make one with the text around
    // it ("[[x](gone.md)](a.md)", "[[[x](gone.md)]](a.md)"), which the next
    // run would repair. And a line that becomes a fence line ("[```](gone.md)")
    // moves the code blocks below it: then the whole text is repaired again
    // as the next run would read it. The rounds are bounded: each peels off
    // a level or two of links nested in one another, and links nested deeper
    // than that settle over more runs.
    constexpr int kMaxRounds = 16;
    Text again, previous;
    bool any_change = false;
    for (int text_round = 0;; ++text_round) {
        std::vector<TextView> lines = split_lines(text);
        FenceTracker fences;
        LineJoiner joined(lines, result);  // the new text, as lines change
        bool fence_made = false;
        for (size_t i = 0; i < lines.size(); ++i) {
            TextView line = lines[i];
            if (fences.feed(line)) continue;
            Text rebuilt;
            if (!repair_line(line, rebuilt)) continue;
            remember = false;  // hrefs of the lines made here are not kept
            for (int round = 1; round < kMaxRounds && repair_line(rebuilt, again); ++round)
                rebuilt.swap(again);
            remember = text_round == 0;
            size_t fb, fe;
            if (match_fence(rebuilt, fb, fe)) fence_made = true;
            joined.replace(i, rebuilt);
        }
        if (!joined.any()) {
            if (any_change) result.swap(previous);
            return any_change;
        }
        any_change = true;
        joined.finish();
        if (!fence_made || text_round + 1 >= kMaxRounds) return true;
        previous.swap(result);
        text = previous;
        remember = false;
    }
}

const Text kModuleKind = U"module", kComponentKind = U"component";

std::pair<TermTable, TermTable> Binder::build_terms() {
    const Patterns &P = patterns();
    TermTable prose, code;
    prose.texts = code.texts;
    // Per short name: the pages of its components, and the anchor on the
    // first of them (the one a unique name links to).
    struct NamePages {
        std::vector<const Text *> pages;
        const Text *first_anchor = nullptr;
    };
    OrderedMap<NamePages> by_name;
    auto short_name = [](const Text &id) {
        size_t sep = id.find(U"::");
        return sep == Text::npos ? id : id.substr(sep + 2);
    };
    // Each component's page and short name, and its anchor there: found on
    // worker threads once the plain heading texts of those pages are made
    // (the same way, so the cache is only read meanwhile).
    struct Job {
        const Text *page = nullptr;  // null: no term
        Text name;
        std::optional<Text> anchor;
    };
    std::vector<Job> jobs(ps_.component_owner.size());
    std::vector<const Text *> pages;
    {
        ViewSet seen;
        size_t at = 0;
        for (const auto &[cid, module] : ps_.component_owner.items()) {
            Job &job = jobs[at];
            if (at++ < ps_.components.size() && ps_.components[at - 1].skip_artifact) continue;
            job.page = ps_.module_page.find(module);
            if (!job.page) continue;
            job.name = short_name(cid);
            if (!seen.count(*job.page) && !plain_cache_.count(*job.page) &&
                ps_.headings(*job.page)) {
                seen.insert(*job.page);
                pages.push_back(job.page);
            }
        }
    }
    std::vector<std::vector<Text>> plains(pages.size());
    common::parallel_for(pages.size(), [&](size_t k) {
        for (const Heading &h : *ps_.headings(*pages[k]))
            plains[k].push_back(h.level == 1 ? Text() : plain(h.raw()));
    });
    for (size_t k = 0; k < pages.size(); ++k) plain_cache_.emplace(*pages[k], std::move(plains[k]));
    common::parallel_for(jobs.size(), [&](size_t k) {
        if (jobs[k].page) jobs[k].anchor = component_anchor(*jobs[k].page, jobs[k].name);
    });
    size_t position = 0;
    for (const auto &[cid, module] : ps_.component_owner.items()) {
        Job &job = jobs[position++];
        if (!job.page) continue;
        const Text *page = job.page;
        const Text &name = job.name;
        std::optional<Text> &found = job.anchor;
        const Text *anchor = found ? code.hold(std::move(*found)) : nullptr;
        code.put(cid, Target{page, anchor, &kComponentKind});
        if (name.size() < 3 || starts_with(name, U"__")) continue;
        NamePages &entry = by_name.at_or_insert(name);
        if (entry.pages.empty()) entry.first_anchor = anchor;
        if (std::find_if(entry.pages.begin(), entry.pages.end(),
                         [&](const Text *p) { return *p == *page; }) == entry.pages.end())
            entry.pages.push_back(page);
    }
    for (const auto &[name, entry] : by_name.items()) {
        if (entry.pages.size() != 1) continue;
        Target t{entry.pages[0], entry.first_anchor, &kComponentKind};
        code.put(name, t);
        if (name.size() >= 4 && P.distinctive.search(name)) prose.put(name, t);
    }
    for (const auto &[module, page] : ps_.module_page.items()) {
        Text shown = display_name(module);
        for (const Text *cand : std::initializer_list<const Text *>{&module, &shown}) {
            if (cand == &shown && shown == module) break;
            if (cand->size() < 3) continue;
            prose.put(*cand, Target{&page, nullptr, &kModuleKind});
            code.put(*cand, Target{&page, nullptr, &kModuleKind});
        }
    }
    for (const Text &stem : ps_.stems) {
        Text file = stem + U".md";
        prose.put(file, Target{&stem, nullptr, &kModuleKind});
        code.put(file, Target{&stem, nullptr, &kModuleKind});
    }
    plain_cache_.clear();  // only the anchors above read it
    return {std::move(prose), std::move(code)};
}

}  // namespace pagebinder
