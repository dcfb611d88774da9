/*
 * Decodes JSON in two passes: JsonDocumentParser checks the text and writes a flat list of nodes
 * in document order, then JsonDocument::make builds Python objects from it. A node's `next` is the
 * index just past it and its members, so a reader can step over a value. Plain strings and numbers
 * are offsets into the caller's text, which must outlive the document; strings with escapes are
 * decoded into arena_. Whatever the fast path does not take throws Decline, which ends as false or
 * an invalid object, and json_loads then calls json.loads, whose result or error the caller gets.
 */
#include "common/json_decode.hpp"

#include "common/byte_scan.hpp"
#include "common/json_escape.hpp"
#include "common/prefault.hpp"

#include <cmath>
#include <cstring>
#include <deque>
#include <unordered_map>

namespace common {

namespace {

constexpr int kMaxDepth = 200;  // deeper documents go to json.loads and its recursion limit
constexpr std::size_t kLargeString = std::size_t(64) << 10;
// Longer integers go to json.loads: int() takes more digits only when the
// process allows it (sys.set_int_max_str_digits, at least 640).
constexpr std::size_t kMaxIntText = 640;
constexpr std::size_t kKeepArena = std::size_t(1) << 20;  // kept between lines; more is freed

struct Decline {};  // the fast decoder gives up; json.loads decides

inline bool is_ws(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Strict UTF-8: no surrogates, no overlong forms, nothing past U+10FFFF.
bool valid_utf8(const unsigned char *s, std::size_t n) {
    std::size_t i = 0;
    while (i < n) {
        // The length is tested first because a block reads a fixed number of bytes; near the end
        // the loop goes byte by byte.
        if (n - i >= byte_scan::Block::size && byte_scan::Block::ascii(s + i)) {
            i += byte_scan::Block::size;
            continue;
        }
        unsigned c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        // `min` is the smallest code point that needs this many bytes. The bytes c0 80 decode to
        // 0, below 0x80, and are refused as overlong.
        unsigned need, min;
        char32_t cp;
        if ((c & 0xe0) == 0xc0) {
            need = 1;
            cp = c & 0x1f;
            min = 0x80;
        } else if ((c & 0xf0) == 0xe0) {
            need = 2;
            cp = c & 0x0f;
            min = 0x800;
        } else if ((c & 0xf8) == 0xf0) {
            need = 3;
            cp = c & 0x07;
            min = 0x10000;
        } else {
            return false;
        }
        // i + need is the index of the last continuation byte, so it must be below n: e2 82 alone
        // has n = 2 and need = 2, and is refused as cut short.
        if (i + need >= n) return false;
        for (unsigned k = 1; k <= need; ++k) {
            unsigned t = s[i + k];
            if ((t & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (t & 0x3f);
        }
        if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
        i += need + 1;
    }
    return true;
}

// A code point as UTF-8; a lone surrogate as the three bytes "surrogatepass" reads back.
void put_utf8(char32_t c, std::string &out) {
    if (c < 0x80) {
        out.push_back((char)c);
    } else if (c < 0x800) {
        out.push_back((char)(0xc0 | (c >> 6)));
        out.push_back((char)(0x80 | (c & 0x3f)));
    } else if (c < 0x10000) {
        // U+20AC, for example, becomes e2 82 ac: the top four bits, then six, then six.
        out.push_back((char)(0xe0 | (c >> 12)));
        out.push_back((char)(0x80 | ((c >> 6) & 0x3f)));
        out.push_back((char)(0x80 | (c & 0x3f)));
    } else {
        out.push_back((char)(0xf0 | (c >> 18)));
        out.push_back((char)(0x80 | ((c >> 12) & 0x3f)));
        out.push_back((char)(0x80 | ((c >> 6) & 0x3f)));
        out.push_back((char)(0x80 | (c & 0x3f)));
    }
}

// Position of the first '"', '\\' or control character at or after p;
// `high` is set when a byte of 0x80 or more comes before it.
inline __attribute__((always_inline)) const char *special(const char *p, const char *end,
                                                          bool &high) {
    using byte_scan::Block;
    while (end - p >= (std::ptrdiff_t)Block::size) {
        byte_scan::Marks m = Block::marks(p);
        if (m.special) {
            // a high byte before the first special one
            if (m.high & ((m.special & -m.special) - 1)) high = true;
            return p + byte_scan::first(m.special);
        }
        if (m.high) high = true;
        p += Block::size;
    }
    // The tail shorter than a block is OR-ed together, so one test of the top bit covers all its
    // bytes.
    unsigned char top = 0;
    while (p < end && *p != '"' && *p != '\\' && (unsigned char)*p >= 0x20)
        top |= (unsigned char)*p++;
    if (top & 0x80) high = true;
    return p;
}

// Object keys repeat from event to event ("type", "message", "content", ...):
// short ones are made once and shared, which also keeps their hash.
class KeyCache {
public:
    // Returns a new reference. Null means the key is too long, with no error set, or that Python
    // failed, with one set; make() clears it and builds the key the ordinary way.
    PyObject *get(std::string_view key) {
        if (key.size() > 32) return nullptr;
        auto it = keys_.find(key);
        if (it != keys_.end()) {
            Py_INCREF(it->second);
            return it->second;
        }
        PyObject *k = PyUnicode_DecodeUTF8(key.data(), (Py_ssize_t)key.size(), "strict");
        if (!k) return nullptr;
        // Past 4096 keys, new ones are still made but not kept, so input with endless distinct
        // keys cannot grow the cache without bound.
        if (keys_.size() < 4096) {
            // Interning may swap k for an equal string that already exists, so it comes before the
            // extra reference is taken.
            PyUnicode_InternInPlace(&k);
            Py_INCREF(k);  // the cache's own reference; kept for the life of the process
            // The map's keys are views into these copies. A deque does not move its elements when
            // it grows at the end, so the views stay valid.
            owned_.push_back(std::string(key));
            keys_.emplace(std::string_view(owned_.back()), k);
        }
        return k;
    }

private:
    std::deque<std::string> owned_;
    std::unordered_map<std::string_view, PyObject *> keys_;
};

KeyCache &key_cache() {
    static KeyCache *cache = new KeyCache();  // GIL-protected; never destroyed
    return *cache;
}

}  // namespace

// Reads a text into its document's node list; throws Decline.
class JsonDocumentParser {
public:
    using Node = JsonDocument::Node;
    using Kind = JsonDocument::Kind;

    JsonDocumentParser(JsonDocument &doc, const char *p, const char *end)
        : doc_(doc), begin_(p), p_(p), end_(end) {}

    void document() {
        skip_ws();
        value(0);
        skip_ws();
        // Anything but whitespace after the one top-level value declines.
        if (p_ != end_) throw Decline{};
    }

private:
    void skip_ws() {
        while (p_ < end_ && is_ws(*p_)) ++p_;
    }

    bool literal(const char *word, std::size_t n) {
        if ((std::size_t)(end_ - p_) < n || std::char_traits<char>::compare(p_, word, n) != 0)
            return false;
        p_ += n;
        return true;
    }

    // A container, closed (its `next` set) once its members are read.
    std::uint32_t open(Kind kind) {
        const std::size_t at = doc_.nodes_.size();
        // Node indexes are 32 bits wide, and this leaves room for the index after the last node.
        if (at >= 0xfffffffeu) throw Decline{};
        doc_.nodes_.push_back(Node{kind, 0, 0, 0, 0, 0});
        // An index is returned, not a pointer, because adding members may reallocate nodes_.
        return (std::uint32_t)at;
    }
    // For [1,2] the array is node 0 and its members nodes 1 and 2, so its next becomes 3.
    void close(std::uint32_t at) { doc_.nodes_[at].next = (std::uint32_t)doc_.nodes_.size(); }
    // A value without members, with its text: `size` bytes at `offset` of
    // the line (or of the arena, for a decoded string).
    void leaf_at(Kind kind, std::size_t offset, std::size_t size, std::uint8_t flags) {
        const std::size_t at = doc_.nodes_.size();
        if (at >= 0xfffffffeu) throw Decline{};
        doc_.nodes_.push_back(Node{kind, flags, (std::uint32_t)(at + 1), 0, offset, size});
    }
    void leaf(Kind kind, const char *start = nullptr, std::size_t size = 0,
              std::uint8_t flags = 0) {
        leaf_at(kind, start ? (std::size_t)(start - begin_) : 0, size, flags);
    }

    void value(int depth) {
        if (p_ >= end_) throw Decline{};
        const char *start = p_;
        switch (*p_) {
        case '{':
            return object(depth + 1);
        case '[':
            return array(depth + 1);
        case '"':
            return string();
        case 't':
            if (!literal("true", 4)) throw Decline{};
            return leaf(Kind::True);
        case 'f':
            if (!literal("false", 5)) throw Decline{};
            return leaf(Kind::False);
        case 'n':
            if (!literal("null", 4)) throw Decline{};
            return leaf(Kind::Null);
        case 'N':
            if (!literal("NaN", 3)) throw Decline{};
            return leaf(Kind::Special, start, 3);
        case 'I':
            if (!literal("Infinity", 8)) throw Decline{};
            return leaf(Kind::Special, start, 8);
        case '-':
            if (p_ + 1 < end_ && p_[1] == 'I') {
                ++p_;
                if (!literal("Infinity", 8)) throw Decline{};
                // The length includes the minus sign. make() tells the three special values apart
                // by length alone: 3, 8 or 9.
                return leaf(Kind::Special, start, 9);
            }
            return number();
        default:
            if (*p_ >= '0' && *p_ <= '9') return number();
            throw Decline{};
        }
    }

    void object(int depth) {
        // The outermost container has depth 1, so 200 nested ones pass and the 201st declines.
        // This also bounds the recursion of make().
        if (depth > kMaxDepth) throw Decline{};
        ++p_;
        std::uint32_t at = open(Kind::Object);
        std::uint32_t count = 0;
        skip_ws();
        if (p_ < end_ && *p_ == '}') {
            ++p_;
            // The node was opened with a count of 0, which is already right for an empty object.
            return close(at);
        }
        for (;;) {
            if (p_ >= end_ || *p_ != '"') throw Decline{};
            // The name gets a node of its own, directly before its value; count is the number of
            // pairs, not of nodes.
            string();
            skip_ws();
            if (p_ >= end_ || *p_ != ':') throw Decline{};
            ++p_;
            skip_ws();
            value(depth);
            ++count;
            skip_ws();
            if (p_ >= end_) throw Decline{};
            if (*p_ == ',') {
                ++p_;
                skip_ws();
                // The loop insists on a quote next, so a trailing comma as in {"a":1,} declines.
                continue;
            }
            if (*p_ == '}') {
                ++p_;
                doc_.nodes_[at].count = count;
                return close(at);
            }
            throw Decline{};
        }
    }

    void array(int depth) {
        if (depth > kMaxDepth) throw Decline{};
        ++p_;
        std::uint32_t at = open(Kind::Array);
        std::uint32_t count = 0;
        skip_ws();
        if (p_ < end_ && *p_ == ']') {
            ++p_;
            return close(at);
        }
        for (;;) {
            // After a trailing comma this meets the closing bracket, which starts no value, and
            // declines.
            value(depth);
            ++count;
            skip_ws();
            if (p_ >= end_) throw Decline{};
            if (*p_ == ',') {
                ++p_;
                skip_ws();
                continue;
            }
            if (*p_ == ']') {
                ++p_;
                doc_.nodes_[at].count = count;
                return close(at);
            }
            throw Decline{};
        }
    }

    void string() {
        ++p_;  // opening quote
        const char *run = p_;
        bool high = false;
        const char *stop = special(p_, end_, high);
        if (stop >= end_) throw Decline{};
        // A stop at a backslash or a control character falls through to the loop below, which
        // scans again from the start of the string.
        if (*stop == '"') {  // no escapes: the common case, a view of the text
            p_ = stop + 1;
            const std::size_t n = (std::size_t)(stop - run);
            std::uint8_t flags = 0;
            if (!high)
                flags = JsonDocument::kAscii;
            else if (!valid_utf8((const unsigned char *)run, n))
                throw Decline{};
            return leaf(Kind::String, run, n, flags);
        }
        std::string &out = doc_.arena_;
        // Kept as an offset because later strings may make the arena reallocate.
        const std::size_t offset = out.size();
        std::uint8_t flags = JsonDocument::kEscaped;
        const char *p = p_;
        for (;;) {
            high = false;
            stop = special(p, end_, high);
            if (stop >= end_) throw Decline{};
            // Each run can be checked alone: it ends at an ASCII byte, which cannot lie inside a
            // valid multi-byte sequence.
            if (high && !valid_utf8((const unsigned char *)p, (std::size_t)(stop - p)))
                throw Decline{};
            out.append(p, stop);
            if (*stop == '"') {
                p_ = stop + 1;
                break;
            }
            if (*stop != '\\') throw Decline{};  // a raw control character
            p = stop + 1;
            char32_t c;
            if (!read_json_escape(p, end_, c)) throw Decline{};
            // UTF-8 proper has no form for a surrogate, so the flag makes member() pass over such
            // a name.
            if (c >= 0xd800 && c <= 0xdfff) flags |= JsonDocument::kSurrogate;
            put_utf8(c, out);
        }
        leaf_at(Kind::String, offset, out.size() - offset, flags);
    }

    void number() {
        const char *start = p_;
        const char *p = p_;
        if (*p == '-') ++p;
        if (p >= end_) throw Decline{};
        // A leading zero ends the integer part: 01 is read as 0, and the 1 left over makes the
        // caller decline.
        if (*p == '0') {
            ++p;
        } else if (*p >= '1' && *p <= '9') {
            while (p < end_ && *p >= '0' && *p <= '9') ++p;
        } else {
            throw Decline{};
        }
        bool is_float = false;
        // The point counts only with a digit after it; for "1." the number ends before the point,
        // and the caller declines there.
        if (p + 1 < end_ && *p == '.' && p[1] >= '0' && p[1] <= '9') {
            is_float = true;
            p += 2;
            while (p < end_ && *p >= '0' && *p <= '9') ++p;
        }
        if (p < end_ && (*p == 'e' || *p == 'E')) {
            // q looks ahead, and p follows only once a digit is found, so "1e+" leaves the e
            // unread.
            const char *q = p + 1;
            if (q < end_ && (*q == '+' || *q == '-')) ++q;
            if (q < end_ && *q >= '0' && *q <= '9') {
                is_float = true;
                while (q < end_ && *q >= '0' && *q <= '9') ++q;
                p = q;
            }
        }
        p_ = p;
        // The length includes a minus sign; floats have no such limit.
        if (!is_float && (std::size_t)(p - start) > kMaxIntText) throw Decline{};
        leaf(is_float ? Kind::Float : Kind::Int, start, (std::size_t)(p - start));
    }

    JsonDocument &doc_;
    const char *begin_, *p_, *end_;
};

bool JsonDocument::parse(std::string_view text) {
    // This invalidates every Value taken from an earlier parse, as they refer to nodes by index.
    nodes_.clear();
    // clear() keeps the capacity, so a large arena is swapped away to release its memory.
    if (arena_.capacity() > kKeepArena) std::string().swap(arena_);
    arena_.clear();
    text_ = text.data();
    try {
        JsonDocumentParser(*this, text.data(), text.data() + text.size()).document();
        return true;
    } catch (Decline &) {
        // A declined text leaves no half-built nodes behind.
        nodes_.clear();
        return false;
    }
}

// Searches the nodes without making Python objects. In {"a":[1,2],"b":3} the names are nodes 1 and
// 5: the array at node 2 has next 5, so its members are skipped.
std::optional<JsonDocument::Value> JsonDocument::Value::member(std::string_view key) const {
    if (!is_object()) return std::nullopt;
    const Node *nodes = doc_->nodes_.data();
    std::uint32_t found = 0;  // 0 is the root, never a member
    std::uint32_t k = index_ + 1;
    for (std::uint32_t i = 0, n = count(); i < n; ++i) {
        const Node &name = nodes[k];
        if (name.size == key.size() && !(name.flags & kSurrogate)) {
            const char *text = doc_->text_of(name).data();
            // An empty key is settled first, since there is no first byte to compare.
            if (key.empty() ||
                (text[0] == key[0] && std::memcmp(text, key.data(), key.size()) == 0))
                found = k + 1;
        }
        k = nodes[k + 1].next;
    }
    if (!found) return std::nullopt;
    return Value(doc_, found);
}

std::string_view JsonDocument::Value::text() const {
    return doc_->text_of(node());
}

// An invalid object means the value could not be built; check() has cleared the Python error by
// then, so the caller may go on to json.loads.
nb::object JsonDocument::Value::to_python() const {
    try {
        return doc_->make(index_);
    } catch (Decline &) {
        return nb::object();
    }
}

namespace {

PyObject *check(PyObject *o) {
    if (!o) {
        PyErr_Clear();
        throw Decline{};
    }
    return o;
}

}  // namespace

nb::object JsonDocument::make(std::uint32_t index) const {
    const Node &n = nodes_[index];
    switch (n.kind) {
    case Kind::Object: {
        nb::object dict = nb::steal(check(PyDict_New()));
        std::uint32_t k = index + 1;
        for (std::uint32_t i = 0; i < n.count; ++i) {
            const Node &key = nodes_[k];
            nb::object name;
            // Names with escapes bypass the cache, whose strict decoding would refuse a lone
            // surrogate.
            if (!(key.flags & kEscaped)) {
                if (PyObject *cached = key_cache().get(text_of(key)))
                    name = nb::steal(cached);
                else
                    PyErr_Clear();
            }
            if (!name.is_valid()) name = make(k);
            nb::object v = make(key.next);
            // The dict takes its own references, and a repeated name overwrites the earlier value.
            if (PyDict_SetItem(dict.ptr(), name.ptr(), v.ptr()) != 0) check(nullptr);
            k = nodes_[key.next].next;
        }
        return dict;
    }
    case Kind::Array: {
        nb::object list = nb::steal(check(PyList_New(n.count)));
        std::uint32_t e = index + 1;
        for (std::uint32_t i = 0; i < n.count; ++i) {
            // The list takes over the reference. If a later make() throws, the slots still null
            // are fine for the list's deallocation.
            PyList_SET_ITEM(list.ptr(), i, make(e).release().ptr());
            e = nodes_[e].next;
        }
        return list;
    }
    case Kind::String: {
        std::string_view s = text_of(n);
        if (n.flags & kEscaped)
            return nb::steal(
                check(PyUnicode_DecodeUTF8(s.data(), (Py_ssize_t)s.size(), "surrogatepass")));
        if ((n.flags & kAscii) && s.size() > 1) {
            // Known ASCII: one copy, no second look at the bytes. A large
            // text (a tool's output) has its new pages mapped in one go.
            // (Empty and one-character texts are Python's shared ones.)
            PyObject *str = check(PyUnicode_New((Py_ssize_t)s.size(), 127));
            if (s.size() >= kLargeString) prefault_for_write(PyUnicode_DATA(str), s.size());
            std::memcpy(PyUnicode_DATA(str), s.data(), s.size());
            return nb::steal(str);
        }
        return nb::steal(check(PyUnicode_DecodeUTF8(s.data(), (Py_ssize_t)s.size(), "strict")));
    }
    case Kind::Int: {
        std::string text(text_of(n));
        // Eighteen characters give at most 999999999999999999, which fits a long long, so stoll
        // cannot overflow.
        if (text.size() <= 18) return nb::steal(check(PyLong_FromLongLong(std::stoll(text))));
        return nb::steal(check(PyLong_FromString(text.c_str(), nullptr, 10)));
    }
    case Kind::Float: {
        // Copied because the conversion needs a terminating null, which a view into the text
        // lacks.
        std::string text(text_of(n));
        // With no overflow exception given, 1e999 becomes infinity, as json.loads has it.
        double d = PyOS_string_to_double(text.c_str(), nullptr, nullptr);
        // -1.0 is both the error result and a legal value, so the error indicator decides.
        if (d == -1.0 && PyErr_Occurred()) check(nullptr);
        return nb::steal(check(PyFloat_FromDouble(d)));
    }
    case Kind::True:
        return nb::borrow(Py_True);
    case Kind::False:
        return nb::borrow(Py_False);
    case Kind::Null:
        return nb::none();
    case Kind::Special: {
        std::string_view s = text_of(n);
        double d = s.size() == 3 ? std::nan("") : s.size() == 8 ? HUGE_VAL : -HUGE_VAL;
        return nb::steal(check(PyFloat_FromDouble(d)));
    }
    }
    throw Decline{};
}

nb::object json_decode_fast(std::string_view text) {
    // The document lives only for this call; the objects returned hold copies and do not refer to
    // it.
    JsonDocument doc;
    if (!doc.parse(text)) return nb::object();
    return doc.root().to_python();
}

nb::object json_loads(nb::handle text) {
    Py_ssize_t size = 0;
    // The UTF-8 bytes belong to the str, so they last as long as `text` does.
    const char *data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (data) {
        nb::object v = json_decode_fast(std::string_view(data, (size_t)size));
        if (v.is_valid()) return v;
    } else {
        PyErr_Clear();  // lone surrogates: json.loads takes them as they are
    }
    return import_attr("json", "loads")(text);
}

}  // namespace common
