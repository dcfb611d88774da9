// The cross-linking pass on C++ data: the page set, link repair, term
// tables, inline linking, dependency neighbours, the related-pages block and
// the pass driver. The binding fills a PageSet from the host's objects and
// supplies the host's relative_link through the Host interface.
#pragma once

#include "markdown.hpp"

#include <cstdint>
#include <cstring>
#include <deque>
#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace pagebinder {

// A key that the page set does not hold (the host sees KeyError(key)).
struct KeyLookupError {
    Text key;
};

// A quick hash of a text: two code points per multiply (the library's
// byte hash reads four bytes per code point one at a time).
inline uint64_t text_hash(TextView v) {
    uint64_t h = 0x9E3779B97F4A7C15ull ^ v.size();
    size_t i = 0;
    for (; i + 1 < v.size(); i += 2)
        h = (h ^ ((uint64_t)v[i] | (uint64_t)v[i + 1] << 32)) * 0xFF51AFD7ED558CCDull;
    if (i < v.size()) h = (h ^ v[i]) * 0xFF51AFD7ED558CCDull;
    return h ^ (h >> 31);
}

// Equality of two texts by their bytes (the library's comparison of code
// point strings goes one code point at a time).
inline bool same_text(TextView a, TextView b) {
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * 4) == 0);
}

// Hash and equality that let maps keyed by Text be searched with a view.
struct TextHash {
    using is_transparent = void;
    size_t operator()(TextView s) const { return (size_t)text_hash(s); }
};
template <typename V>
using TextMap = std::unordered_map<Text, V, TextHash, std::equal_to<>>;

// A set of text views (the texts stay owned elsewhere) in one flat table:
// no allocation per element, and clearing keeps the room for the next page.
class ViewSet {
public:
    void insert(TextView v) { insert(v, hash(v)); }
    // The same with the text's hash (text_hash) known.
    void insert(TextView v, uint64_t h) {
        if ((used_ + 1) * 2 > slots_.size()) grow();
        uint32_t tag = (uint32_t)(h >> 32) | 1;
        for (size_t i = h & mask_;; i = (i + 1) & mask_) {
            Slot &s = slots_[i];
            if (!s.tag) {
                s = Slot{v.data(), (uint32_t)v.size(), tag};
                ++used_;
                return;
            }
            if (s.tag == tag && same_text(s.view(), v)) return;
        }
    }
    size_t count(TextView v) const { return used_ ? count(v, hash(v)) : 0; }
    size_t count(TextView v, uint64_t h) const {
        if (!used_) return 0;
        uint32_t tag = (uint32_t)(h >> 32) | 1;
        for (size_t i = h & mask_;; i = (i + 1) & mask_) {
            const Slot &s = slots_[i];
            if (!s.tag) return 0;
            if (s.tag == tag && same_text(s.view(), v)) return 1;
        }
    }
    void clear() {
        if (used_) std::fill(slots_.begin(), slots_.end(), Slot{});
        used_ = 0;
    }

private:
    struct Slot {
        const char32_t *p = nullptr;
        uint32_t len = 0, tag = 0;  // tag 0: empty
        TextView view() const { return TextView(p, len); }
    };
    static uint64_t hash(TextView v) { return text_hash(v); }
    void grow() {
        std::vector<Slot> old = std::move(slots_);
        slots_.assign(old.empty() ? 64 : old.size() * 2, Slot{});
        mask_ = slots_.size() - 1;
        used_ = 0;
        for (const Slot &s : old)
            if (s.tag) insert(s.view());
    }
    std::vector<Slot> slots_;
    size_t used_ = 0, mask_ = 0;
};

// Numbers by text view (the texts stay owned elsewhere and must not move),
// in one flat table: a lookup hashes the view once and mostly touches one
// slot, whose tag turns other texts away without reading them.
class ViewIndex {
public:
    // The number of `v`, inserting `fresh` when it has none; second: inserted.
    std::pair<uint32_t, bool> try_emplace(TextView v, uint32_t fresh) {
        if ((used_ + 1) * 4 > slots_.size() * 3) grow();  // filled to 3/4 at most
        uint64_t h = text_hash(v);
        uint32_t tag = (uint32_t)(h >> 32) | 1;
        for (size_t i = h & mask_;; i = (i + 1) & mask_) {
            Slot &s = slots_[i];
            if (!s.tag) {
                s = Slot{v.data(), (uint32_t)v.size(), tag, fresh};
                ++used_;
                return {fresh, true};
            }
            if (s.tag == tag && same_text(s.view(), v)) return {s.value, false};
        }
    }
    const uint32_t *find(TextView v) const {
        if (!used_) return nullptr;
        uint64_t h = text_hash(v);
        uint32_t tag = (uint32_t)(h >> 32) | 1;
        for (size_t i = h & mask_;; i = (i + 1) & mask_) {
            const Slot &s = slots_[i];
            if (!s.tag) return nullptr;
            if (s.tag == tag && same_text(s.view(), v)) return &s.value;
        }
    }

private:
    struct Slot {
        const char32_t *p = nullptr;
        uint32_t len = 0, tag = 0;  // tag 0: empty
        uint32_t value = 0;
        TextView view() const { return TextView(p, len); }
    };
    void grow() {
        std::vector<Slot> old = std::move(slots_);
        slots_.assign(old.empty() ? 16 : old.size() * 2, Slot{});
        mask_ = slots_.size() - 1;
        used_ = 0;
        for (const Slot &s : old)
            if (s.tag) try_emplace(s.view(), s.value);
    }
    std::vector<Slot> slots_;
    size_t used_ = 0, mask_ = 0;
};

// Numbers by text that owns copies of its keys (so the texts numbered may
// live in a vector that moves them).
class TextIndex {
public:
    // Keeps the first number given for a text.
    void add(TextView key, uint32_t value) {
        if (index_.find(key)) return;
        index_.try_emplace(keys_.emplace_back(key), value);
    }
    const uint32_t *find(TextView key) const { return index_.find(key); }

private:
    std::deque<Text> keys_;
    ViewIndex index_;
};

// Values by address, in one flat table; clearing keeps the room.
template <typename V>
class PtrMap {
public:
    V *find(const void *key) {
        if (!used_) return nullptr;
        for (size_t i = hash(key) & mask_;; i = (i + 1) & mask_) {
            Slot &s = slots_[i];
            if (!s.key) return nullptr;
            if (s.key == key) return &s.value;
        }
    }
    V &insert(const void *key, V value) {
        if ((used_ + 1) * 2 > slots_.size()) grow();
        size_t i = hash(key) & mask_;
        while (slots_[i].key) i = (i + 1) & mask_;
        slots_[i] = Slot{key, std::move(value)};
        ++used_;
        return slots_[i].value;
    }
    void clear() {
        if (used_) std::fill(slots_.begin(), slots_.end(), Slot{});
        used_ = 0;
    }

private:
    struct Slot {
        const void *key = nullptr;
        V value{};
    };
    static size_t hash(const void *p) {
        return (size_t)(((uint64_t)(uintptr_t)p * 0x9E3779B97F4A7C15ull) >> 20);
    }
    void grow() {
        std::vector<Slot> old = std::move(slots_);
        slots_.assign(old.empty() ? 256 : old.size() * 2, Slot{});
        mask_ = slots_.size() - 1;
        used_ = 0;
        for (Slot &s : old)
            if (s.key) insert(s.key, std::move(s.value));
    }
    std::vector<Slot> slots_;
    size_t used_ = 0, mask_ = 0;
};

template <typename V>
class OrderedMap {
public:
    OrderedMap() = default;
    OrderedMap(OrderedMap &&) = default;
    OrderedMap &operator=(OrderedMap &&) = default;
    // The index views the keys held in items_ (a deque: they never move).
    OrderedMap(const OrderedMap &) = delete;
    OrderedMap &operator=(const OrderedMap &) = delete;

    // Writing an existing key replaces its value and keeps its position.
    V &put(TextView key, V value) {
        if (const uint32_t *at = index_.find(key)) return items_[*at].second = std::move(value);
        items_.emplace_back(Text(key), std::move(value));
        index_.try_emplace(items_.back().first, (uint32_t)(items_.size() - 1));
        return items_.back().second;
    }
    V &at_or_insert(TextView key) {
        if (const uint32_t *at = index_.find(key)) return items_[*at].second;
        items_.emplace_back(Text(key), V{});
        index_.try_emplace(items_.back().first, (uint32_t)(items_.size() - 1));
        return items_.back().second;
    }
    const V *find(TextView key) const {
        const uint32_t *at = index_.find(key);
        return at ? &items_[*at].second : nullptr;
    }
    // The key's position in items(), or npos.
    size_t position(TextView key) const {
        const uint32_t *at = index_.find(key);
        return at ? *at : Text::npos;
    }
    bool contains(TextView key) const { return index_.find(key) != nullptr; }
    const std::deque<std::pair<Text, V>> &items() const { return items_; }
    size_t size() const { return items_.size(); }

private:
    std::deque<std::pair<Text, V>> items_;
    ViewIndex index_;
};

// A link target: views of texts held by the page set or by the term table.
struct Target {
    const Text *page = nullptr;    // never null
    const Text *anchor = nullptr;  // null: none
    const Text *kind = nullptr;    // never null
    bool is_module() const { return *kind == U"module"; }
};
extern const Text kModuleKind, kComponentKind;

// Terms in order with their targets. The texts that targets view and the
// page set does not hold live in `texts`, shared by tables built together.
class TermTable : public OrderedMap<Target> {
public:
    std::shared_ptr<std::deque<Text>> texts = std::make_shared<std::deque<Text>>();
    const Text *hold(Text t) { return &texts->emplace_back(std::move(t)); }
};
// Prose terms by their first token, then in a character trie over the rest,
// so the terms continuing the text at a token are found in one short walk
// however many terms share that first token.
struct TermTrie {
    ViewIndex token_node;           // first token (a view into its term) -> its node
    std::vector<int32_t> terminal;  // per node: term index, or -1
    std::vector<uint8_t> has_edges;
    std::vector<const std::pair<Text, Target> *> terms;

    void add(const std::pair<Text, Target> *item, size_t first_token_len);
    // The node of the first token `tok`, or null. Most tokens of running
    // text start no term: a small bit table keyed by the token's length and
    // outer characters turns most of them away before the hash table.
    const uint32_t *first(TextView tok) const {
        uint32_t bit = filter_bit(tok);
        if (!(filter_[bit >> 6] >> (bit & 63) & 1)) return nullptr;
        return token_node.find(tok);
    }
    // The child of `node` along `c`, or -1. Edges sit in one open-addressing
    // table (this lookup is the inner loop of inline linking).
    int64_t child(uint32_t node, char32_t c) const {
        if (!has_edges[node] || slots_.empty()) return -1;
        uint64_t key = (uint64_t)node << 32 | c;
        for (size_t i = hash(key) & mask_;; i = (i + 1) & mask_) {
            const Slot &s = slots_[i];
            if (s.child == 0) return -1;
            if (s.key == key) return s.child;
        }
    }

private:
    struct Slot {
        uint64_t key;
        uint32_t child;  // 0 = empty (node 0 is never a child: it is a token node)
    };
    static size_t hash(uint64_t k) { return (size_t)((k * 0x9E3779B97F4A7C15ull) >> 20); }
    static constexpr uint32_t kFilterBits = 1u << 18;
    static uint32_t filter_bit(TextView tok) {
        uint64_t k = (uint64_t)tok.size() << 48 ^ (uint64_t)tok.front() << 32 ^
                     (uint64_t)tok[tok.size() > 1] << 16 ^ (uint64_t)tok.back();
        return (uint32_t)((k * 0x9E3779B97F4A7C15ull) >> 46);
    }
    std::vector<uint64_t> filter_ = std::vector<uint64_t>(kFilterBits / 64, 0);
    uint32_t add_edge(uint32_t node, char32_t c);
    void grow();
    std::vector<Slot> slots_;
    size_t mask_ = 0, used_ = 0;
};

using CountMap = OrderedMap<long long>;
using Neighbours = OrderedMap<CountMap>;

// Dependency counts between modules, read by module name: (other module,
// number of edges) for each neighbour.
class NeighbourCounts {
public:
    virtual ~NeighbourCounts() = default;
    virtual void each(const Text &module,
                      const std::function<void(const Text &, long long)> &f) const = 0;
};

class MappedNeighbours : public NeighbourCounts {
public:
    explicit MappedNeighbours(const Neighbours &n) : n_(n) {}
    void each(const Text &module,
              const std::function<void(const Text &, long long)> &f) const override {
        if (const CountMap *counts = n_.find(module))
            for (const auto &[name, count] : counts->items()) f(name, count);
    }

private:
    const Neighbours &n_;
};

// The pass's own counts: modules by number, each module's neighbours in one
// vector in the order their first edge was met (no table per module).
class ModuleNeighbours : public NeighbourCounts {
public:
    std::vector<const Text *> names;  // module number -> name (held by the page set)
    std::unordered_map<TextView, uint32_t, TextHash, std::equal_to<>> number;
    std::vector<std::vector<std::pair<uint32_t, long long>>> counts;  // by module number
    std::vector<uint32_t> order;  // module numbers in the order they got a first edge

    void each(const Text &module,
              const std::function<void(const Text &, long long)> &f) const override {
        auto it = number.find(module);
        if (it == number.end()) return;
        for (auto [other, n] : counts[it->second]) f(*names[other], n);
    }
    void add(uint32_t from, uint32_t to);
    Neighbours to_map() const;

private:
    std::unordered_map<uint64_t, uint32_t> slot_;  // (from, to) -> position in counts[from]
};

// One group of the related-pages block: its label and the (module name,
// page stem) of each module it lists, views into the page set or the
// neighbour tables given.
struct RelatedGroup {
    const char32_t *label;
    std::vector<std::pair<const Text *, const Text *>> entries;
};

inline const Text &deref(const Text &t) {
    return t;
}
inline const Text &deref(const Text *t) {
    return *t;
}

struct Counters {
    long long links_added = 0, links_repaired = 0, links_removed = 0, related_added = 0;
};

struct ComponentInfo {
    bool skip_artifact = false;  // artifact that is not an artifact file
    // The listed dependencies as positions in component_owner (-1: a
    // component no module owns), in order, repeats kept.
    std::vector<int32_t> depends_on;
};

struct ModuleNode {
    std::vector<Text> path;
    std::vector<Text> children;
};

struct PageText;

// The host's relative link between two page paths as page_rel holds them;
// the paths come with their positions in page_rel so a host can keep its
// own form of each path.
class Host {
public:
    virtual ~Host() = default;
    // Leaves the href in `out` (its old content is replaced).
    virtual void relative_link(size_t from, const Text &from_rel, size_t to, const Text &to_rel,
                               Text &out) = 0;
    // Called between pages; throws to stop the pass (nothing is written yet).
    virtual void check_interrupt() {}
    // Runs `wait`, which touches nothing of the host's, leaving the host to
    // its other threads meanwhile.
    virtual void while_waiting(const std::function<void()> &wait) { wait(); }
    // Whether an error of relative_link may be dropped when the href was
    // only a guess and is asked again if a page needs it (not an interrupt,
    // which must stop the pass).
    virtual bool may_ask_again(const std::exception_ptr & /*error*/) { return true; }
    // A page text the pass made, in the host's own form (so handing the
    // final texts to the host needs no further copy).
    virtual PageText adopt(PageText text);
    // A page's final text, as soon as the pass has it (page by page, in
    // order), so a host can let the start text go early.
    virtual void page_done(size_t /*page*/, const PageText & /*text*/) {}
};

// A page's text as the interpreter stores a str: one, two or four bytes per
// code point, by the widest code point of the page (the narrowest that fits,
// so equal texts have equal bytes). Whole wikis are large: pages stay in this
// form and are widened one at a time while a step works on them.
struct PageText {
    uint8_t kind = 1;
    // The code units: owned here, or borrowed from a text that `keep` holds
    // alive (an immutable text of the host: the pages as loaded are not
    // copied).
    std::string own;
    const char *ext = nullptr;
    size_t ext_len = 0;
    std::shared_ptr<const void> keep;

    std::string_view bytes() const {
        return ext ? std::string_view(ext, ext_len) : std::string_view(own);
    }
    size_t size() const { return bytes().size() / kind; }
    void widen_into(Text &out) const;  // replaces what `out` held
    // False only when the text cannot hold `ascii` (an ASCII text).
    bool may_contain(TextView ascii) const;
    static PageText narrow(TextView text);
    // The narrow form of `head` followed by `tail`.
    static PageText narrow(TextView head, TextView tail);
    // Whether this text is `head` followed by `tail`.
    bool equals(TextView head, TextView tail) const;
    bool operator==(const PageText &o) const { return kind == o.kind && bytes() == o.bytes(); }
};

struct PageSet {
    // docs, in its order
    std::vector<Text> stems;
    std::vector<PageText> texts;
    TextIndex doc_index;
    // page_rel
    std::vector<Text> rel_stems, rels;
    TextIndex rel_index;
    TextMap<Text> lower_stems;
    OrderedMap<Text> module_page;
    TextMap<ModuleNode> modules;  // module name -> path and children
    std::vector<Text> top_modules;
    OrderedMap<Text> component_owner;
    std::vector<ComponentInfo> components;  // by position in component_owner
    // slugs: per docs stem (index as in `stems`); stems of `slugs` outside docs
    // are kept apart
    std::vector<std::vector<Heading>> slugs;
    TextMap<std::vector<Heading>> extra_slugs;

    void add_doc(Text stem, PageText text);
    void add_rel(Text stem, Text rel);
    const std::vector<Heading> *headings(TextView stem) const;
};

// Hrefs by page pair (the pair's positions in page_rel): a small flat table
// per source page (a page's lookups stay in a few cache lines), each href
// text stored once however many pairs share it (pages of one directory get
// the same href for a target), in large blocks that never move.
// While worker threads run, each reads only the rows of the pages it works
// on, and the pass's own thread writes only the rows of pages no worker has
// (rows are made up front, and a slot holds its text's view, so a write
// touches nothing else a reader may be reading).
class HrefTable {
public:
    explicit HrefTable(size_t pages = 0) : pages_(pages) {}
    bool find(uint32_t from, uint32_t to, TextView &out) const {
        if (from >= pages_.size()) return false;
        const Page &p = pages_[from];
        if (p.slots.empty()) return false;
        size_t mask = p.slots.size() - 1;
        for (size_t i = hash(to) & mask;; i = (i + 1) & mask) {
            const Slot &s = p.slots[i];
            if (s.to1 == to + 1) {
                out = TextView(s.text, s.len);
                return true;
            }
            if (!s.to1) return false;
        }
    }
    TextView insert(uint32_t from, uint32_t to, TextView text);

private:
    struct Slot {
        uint32_t to1 = 0;  // to + 1; 0: empty
        uint32_t len = 0;
        const char32_t *text = nullptr;
    };
    struct Page {
        std::vector<Slot> slots;
        uint32_t used = 0;
    };
    static size_t hash(uint32_t to) {
        return (size_t)(((uint64_t)to * 0x9E3779B97F4A7C15ull) >> 40);
    }
    std::vector<Page> pages_;
    std::vector<TextView> texts_;  // by number
    ViewIndex numbers_;            // text -> number
    std::vector<std::unique_ptr<char32_t[]>> blocks_;
    char32_t *free_ = nullptr;
    size_t free_left_ = 0;
};

struct TargetText {
    TextView href, page_file;
    uint64_t href_hash, file_hash;  // their text_hash
};

// Per-page tables and texts of the pass's steps, kept for their room: one
// set per thread that works on pages.
struct Scratch {
    ViewSet kept, inline_linked, present;
    PtrMap<TargetText> inline_hrefs;
    Text text, body, linked, tail;
    // Lets the buffers go that a large page left large (four bytes per
    // character each): kept, they would hold several times that page
    // through every later step; pages of ordinary size keep theirs.
    void shrink() {
        for (Text *t : {&text, &body, &linked, &tail})
            if (t->capacity() > kKeptChars) Text().swap(*t);
    }
    static constexpr size_t kKeptChars = size_t{1} << 20;
};

// Per-pass caches over a PageSet: hrefs per page pair, slug sets, plain
// heading texts. Valid while page_rel and slugs stay as they are.
class Binder {
public:
    Binder(PageSet &ps, Host &host) : ps_(ps), host_(host), rel_cache_(ps.rels.size()) {}

    // The href from page `from` to page `to` (stems of page_rel), with
    // "#anchor" when the anchor is not empty; the empty text for a page to
    // itself. A stem page_rel lacks: KeyLookupError.
    Text href(const Text &from, const Text &to, const std::optional<Text> &anchor);
    // The host's relative link between two pages by their positions in
    // page_rel (-1: the stem has no entry); valid for the life of the Binder.
    TextView relative(int64_t from, const Text &from_stem, int64_t to, const Text &to_stem);
    int64_t rel_id(TextView stem) const;
    // Views into the page set's headings: valid until they change (then
    // forget_slugs).
    const ViewSet &slug_set(TextView stem);
    // The page a link name means: a stem held by the page set, or null.
    const Text *resolve_stem(TextView name) const;
    std::optional<Text> component_anchor(const Text &stem, const Text &name);
    void forget_slugs();  // after slugs changed

    Text repair_links(const Text &stem, TextView text, Counters &c);
    // The same, leaving the new text in `result` only when it differs from
    // `text` (which `result` must not hold): whether it did.
    bool repair_links_into(const Text &stem, TextView text, Counters &c, Text &result);
    std::pair<TermTable, TermTable> build_terms();
    Text link_inline(const Text &stem, TextView text, const TermTable &prose, const TermTable &code,
                     Counters &c);
    bool link_inline_into(const Text &stem, TextView text, const TermTable &prose,
                          const TermTable &code, Counters &c, Text &result);
    std::pair<ModuleNeighbours, ModuleNeighbours> dependency_neighbours() const;
    std::vector<RelatedGroup> related(const std::optional<Text> &module,
                                      const NeighbourCounts &uses,
                                      const NeighbourCounts &used_by) const;
    std::pair<Text, long long> append_related(const Text &stem, TextView body,
                                              const std::optional<Text> &module,
                                              const NeighbourCounts &uses,
                                              const NeighbourCounts &used_by);
    // The same in parts: the number of links of the block to append (0: the
    // page is `body` as it is), with the page then being `body` without its
    // final line feeds followed by `tail`.
    long long related_tail(const Text &stem, TextView body, const std::optional<Text> &module,
                           const NeighbourCounts &uses, const NeighbourCounts &used_by, Text &tail);

    // The whole pass over the page texts, which it replaces with the final
    // texts. Nothing is written here.
    void run(Counters &c, const Text &overview_stem);

    // Pages of a step may go to worker threads, which never call the host:
    // an href the host has not given yet is noted (with an empty stand-in
    // for the rest of that page's run) and the page is run again once the
    // pass's own thread has asked the host for it.
    using PagePair = std::pair<uint32_t, uint32_t>;  // positions in page_rel
    struct Worker;

    // Runs work(i) for every page i < n and then, on this thread and in page
    // order, done(i), each page once its run needed no href the host had yet
    // to give. Runs the pages on worker threads when the process may use
    // more than one CPU (nothing else may change the caches work() reads
    // meanwhile: see prepare_workers), else here with the host asked as it
    // goes.
    template <typename Work, typename Done>
    void each_page(size_t n, Work &&work, Done &&done);
    // Fills the caches that worker threads only read: slug sets and target
    // pages of every page, and when given the term tables, their trie and
    // the page references of their targets.
    void prepare_workers(const TermTable *prose, const TermTable *code);
    // The workers each_page starts (0: the pages run on the calling thread).
    static size_t worker_threads();

    Text overview_stem;
    // Seconds spent in each step of the last run, in step order.
    std::vector<std::pair<const char *, double>> step_seconds;

private:
    // Asks the host for the hrefs of `pairs` it has not given yet, in order.
    // The first pair is one the page's run really needed (its host error is
    // raised); a later one may be a guess of a run that went on with a
    // stand-in, so an error there only stops the asking (the page's next
    // run asks again if it needs the pair).
    void ask_host(const std::vector<PagePair> &pairs);
    // each_page on `threads` workers; false, with nothing run, when the
    // system gives no thread.
    bool pages_on_workers(size_t n, const std::function<void(size_t)> &work,
                          const std::function<void(size_t)> &done, size_t threads);

    PageSet &ps_;
    Host &host_;
    HrefTable rel_cache_;
    // A link target's slugs and page_rel position, by the stem's address
    // (stems stay put during a pass): one lookup per link instead of a hash
    // of the stem for each table.
    struct TargetPage {
        const ViewSet *slugs;
        int64_t rel;
    };
    PtrMap<TargetPage> target_pages_;
    TargetPage target_page(const Text *stem);
    // A page's page_rel position and file name (stem + ".md"), by the
    // address of a stem held by a term table (valid while it is).
    struct PageRef {
        int64_t rel;
        Text page_file;
        uint64_t file_hash = 0;  // text_hash(page_file)
    };
    PtrMap<const PageRef *> page_refs_;
    std::deque<PageRef> page_ref_store_;
    const PageRef &page_ref(const Text &page);
    Text host_buf_;
    TextMap<ViewSet> slug_sets_;
    Scratch scratch_;
    Scratch &scratch();    // the calling worker's own, or scratch_
    bool frozen_ = false;  // workers run: the caches above are only read
    TextMap<std::vector<Text>> plain_cache_;
    // Built once per prose table (the pass hands the same table to every page).
    const TermTable *indexed_ = nullptr;
    TermTrie trie_;
    const TermTrie &term_trie(const TermTable &prose);
};

struct Binder::Worker {
    Scratch scratch;
    std::vector<PagePair> misses;  // of the page being run
    std::deque<PageRef> refs;      // page references the prepared caches lacked
};

template <typename Work, typename Done>
void Binder::each_page(size_t n, Work &&work, Done &&done) {
    const size_t threads = worker_threads();
    if (threads >= 1 && n > 1 && pages_on_workers(n, work, done, threads)) return;
    for (size_t i = 0; i < n; ++i) {
        host_.check_interrupt();
        work(i);
        done(i);
    }
}

// A managed related-pages block found in a text: [begin, end) covers the
// start-marker line through the end-marker line.
struct BlockSpan {
    size_t begin, end;
};

// Blocks are marker lines standing alone, outside fenced code; marker texts
// quoted elsewhere are ordinary text.
std::vector<BlockSpan> find_related_blocks(TextView text);
// Removes every block with the line feeds before it and one after it; a
// block with text on both sides leaves one line feed, so no lines join.
Text strip_related_blocks(TextView text, bool &had_block);
// The same for the blocks that find_related_blocks gave for `text`.
Text strip_related_blocks(TextView text, const std::vector<BlockSpan> &blocks);

}  // namespace pagebinder
