#include "common/json_decode.hpp"

#include "common/json_escape.hpp"
#include "common/prefault.hpp"

#include <emmintrin.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <deque>
#include <unordered_map>

namespace common {

namespace {

constexpr int kMaxDepth = 200;  // deeper documents go to json.loads and its recursion limit

struct Decline {};  // the fast decoder gives up; json.loads decides

inline bool is_ws(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

PyObject *check(PyObject *o) {
    if (!o) {
        PyErr_Clear();
        throw Decline{};
    }
    return o;
}

// Strict UTF-8 (no surrogates, no overlong forms) appended as code points.
void append_utf8(const unsigned char *s, size_t n, std::u32string &out) {
    size_t i = 0;
    while (i < n) {
        unsigned c = s[i];
        if (c < 0x80) {
            out.push_back(c);
            ++i;
            continue;
        }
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
        } else
            throw Decline{};
        if (i + need >= n) throw Decline{};
        for (unsigned k = 1; k <= need; ++k) {
            unsigned t = s[i + k];
            if ((t & 0xc0) != 0x80) throw Decline{};
            cp = (cp << 6) | (t & 0x3f);
        }
        if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) throw Decline{};
        out.push_back(cp);
        i += need + 1;
    }
}

// Object keys repeat from event to event ("type", "message", "content", ...):
// short ones are made once and shared, which also keeps their hash.
class KeyCache {
public:
    PyObject *get(const char *p, size_t n) {
        if (n > 32) return nullptr;
        auto it = keys_.find(std::string_view(p, n));
        if (it != keys_.end()) {
            Py_INCREF(it->second);
            return it->second;
        }
        PyObject *k = PyUnicode_DecodeUTF8(p, (Py_ssize_t)n, "strict");
        if (!k) return nullptr;
        if (keys_.size() < 4096) {
            PyUnicode_InternInPlace(&k);
            Py_INCREF(k);  // the cache's own reference; kept for the life of the process
            owned_.push_back(std::string(p, n));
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

class Parser {
public:
    Parser(const char *p, const char *end) : p_(p), end_(end) {}

    nb::object document() {
        skip_ws();
        nb::object v = nb::steal(value(0));
        skip_ws();
        if (p_ != end_) throw Decline{};
        return v;
    }

private:
    void skip_ws() {
        while (p_ < end_ && is_ws(*p_)) ++p_;
    }

    bool literal(const char *word, size_t n) {
        if ((size_t)(end_ - p_) < n || std::char_traits<char>::compare(p_, word, n) != 0)
            return false;
        p_ += n;
        return true;
    }

    PyObject *value(int depth) {
        if (p_ >= end_) throw Decline{};
        switch (*p_) {
        case '{':
            return object(depth + 1);
        case '[':
            return array(depth + 1);
        case '"':
            return string();
        case 't':
            if (literal("true", 4)) Py_RETURN_TRUE;
            throw Decline{};
        case 'f':
            if (literal("false", 5)) Py_RETURN_FALSE;
            throw Decline{};
        case 'n':
            if (literal("null", 4)) Py_RETURN_NONE;
            throw Decline{};
        case 'N':
            if (literal("NaN", 3)) return check(PyFloat_FromDouble(std::nan("")));
            throw Decline{};
        case 'I':
            if (literal("Infinity", 8)) return check(PyFloat_FromDouble(HUGE_VAL));
            throw Decline{};
        case '-':
            if (p_ + 1 < end_ && p_[1] == 'I') {
                ++p_;
                if (literal("Infinity", 8)) return check(PyFloat_FromDouble(-HUGE_VAL));
                throw Decline{};
            }
            return number();
        default:
            if (*p_ >= '0' && *p_ <= '9') return number();
            throw Decline{};
        }
    }

    PyObject *object(int depth) {
        if (depth > kMaxDepth) throw Decline{};
        ++p_;
        nb::object dict = nb::steal(check(PyDict_New()));
        skip_ws();
        if (p_ < end_ && *p_ == '}') {
            ++p_;
            return dict.release().ptr();
        }
        for (;;) {
            if (p_ >= end_ || *p_ != '"') throw Decline{};
            nb::object key = nb::steal(key_string());
            skip_ws();
            if (p_ >= end_ || *p_ != ':') throw Decline{};
            ++p_;
            skip_ws();
            nb::object v = nb::steal(value(depth));
            if (PyDict_SetItem(dict.ptr(), key.ptr(), v.ptr()) != 0) check(nullptr);
            skip_ws();
            if (p_ >= end_) throw Decline{};
            if (*p_ == ',') {
                ++p_;
                skip_ws();
                continue;
            }
            if (*p_ == '}') {
                ++p_;
                return dict.release().ptr();
            }
            throw Decline{};
        }
    }

    PyObject *array(int depth) {
        if (depth > kMaxDepth) throw Decline{};
        ++p_;
        nb::object list = nb::steal(check(PyList_New(0)));
        skip_ws();
        if (p_ < end_ && *p_ == ']') {
            ++p_;
            return list.release().ptr();
        }
        for (;;) {
            nb::object v = nb::steal(value(depth));
            if (PyList_Append(list.ptr(), v.ptr()) != 0) check(nullptr);
            skip_ws();
            if (p_ >= end_) throw Decline{};
            if (*p_ == ',') {
                ++p_;
                skip_ws();
                continue;
            }
            if (*p_ == ']') {
                ++p_;
                return list.release().ptr();
            }
            throw Decline{};
        }
    }

    // Position of the first '"', '\\' or control character at or after p.
    static const char *special(const char *p, const char *end) {
        const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'),
                      space = _mm_set1_epi8(0x20), bias = _mm_set1_epi8((char)0x80);
        while (end - p >= 16) {
            __m128i v = _mm_loadu_si128((const __m128i *)p);
            // Unsigned c < 0x20 as a signed compare after flipping the top bit.
            __m128i ctl = _mm_cmplt_epi8(_mm_xor_si128(v, bias), _mm_xor_si128(space, bias));
            int mask = _mm_movemask_epi8(_mm_or_si128(
                _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), ctl));
            if (mask) return p + __builtin_ctz((unsigned)mask);
            p += 16;
        }
        while (p < end && *p != '"' && *p != '\\' && (unsigned char)*p >= 0x20) ++p;
        return p;
    }

    static constexpr size_t kLargeString = size_t(64) << 10;

    static bool is_ascii(const char *p, const char *end) {
        __m128i high = _mm_setzero_si128();
        for (; end - p >= 16; p += 16)
            high = _mm_or_si128(high, _mm_loadu_si128((const __m128i *)p));
        if (_mm_movemask_epi8(high)) return false;
        for (; p < end; ++p)
            if ((unsigned char)*p >= 0x80) return false;
        return true;
    }

    PyObject *key_string() {
        const char *stop = special(p_ + 1, end_);
        if (stop < end_ && *stop == '"') {
            if (PyObject *k = key_cache().get(p_ + 1, stop - p_ - 1)) {
                p_ = stop + 1;
                return k;
            }
            PyErr_Clear();
        }
        return string();
    }

    PyObject *string() {
        ++p_;  // opening quote
        const char *run = p_;
        const char *stop = special(p_, end_);
        if (stop >= end_) throw Decline{};
        if (*stop == '"') {  // no escapes: the common case
            p_ = stop + 1;
            const size_t n = (size_t)(stop - run);
            if (n >= kLargeString && is_ascii(run, stop)) {
                // A large text (a tool's output): its new pages mapped in
                // one go, then one copy.
                PyObject *str = check(PyUnicode_New((Py_ssize_t)n, 127));
                prefault_for_write(PyUnicode_DATA(str), n);
                std::memcpy(PyUnicode_DATA(str), run, n);
                return str;
            }
            return check(PyUnicode_DecodeUTF8(run, (Py_ssize_t)n, "strict"));
        }
        std::u32string out;
        const char *p = p_;
        for (;;) {
            stop = special(p, end_);
            if (stop >= end_) throw Decline{};
            append_utf8((const unsigned char *)p, stop - p, out);
            if (*stop == '"') {
                p_ = stop + 1;
                break;
            }
            if (*stop != '\\') throw Decline{};  // a raw control character
            p = stop + 1;
            char32_t c;
            if (!read_json_escape(p, end_, c)) throw Decline{};
            out.push_back(c);
        }
        return check(
            PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(), (Py_ssize_t)out.size()));
    }

    PyObject *number() {
        const char *start = p_;
        const char *p = p_;
        if (*p == '-') ++p;
        if (p >= end_) throw Decline{};
        if (*p == '0') {
            ++p;
        } else if (*p >= '1' && *p <= '9') {
            while (p < end_ && *p >= '0' && *p <= '9') ++p;
        } else {
            throw Decline{};
        }
        bool is_float = false;
        if (p + 1 < end_ && *p == '.' && p[1] >= '0' && p[1] <= '9') {
            is_float = true;
            p += 2;
            while (p < end_ && *p >= '0' && *p <= '9') ++p;
        }
        if (p < end_ && (*p == 'e' || *p == 'E')) {
            const char *q = p + 1;
            if (q < end_ && (*q == '+' || *q == '-')) ++q;
            if (q < end_ && *q >= '0' && *q <= '9') {
                is_float = true;
                while (q < end_ && *q >= '0' && *q <= '9') ++q;
                p = q;
            }
        }
        p_ = p;
        std::string text(start, p);
        if (is_float) {
            double d = PyOS_string_to_double(text.c_str(), nullptr, nullptr);
            if (d == -1.0 && PyErr_Occurred()) check(nullptr);
            return check(PyFloat_FromDouble(d));
        }
        if (text.size() <= 18) return check(PyLong_FromLongLong(std::stoll(text)));
        return check(PyLong_FromString(text.c_str(), nullptr, 10));
    }

    const char *p_, *end_;
};

}  // namespace

nb::object json_decode_fast(std::string_view text) {
    try {
        return Parser(text.data(), text.data() + text.size()).document();
    } catch (Decline &) {
        return nb::object();
    }
}

nb::object json_loads(nb::handle text) {
    Py_ssize_t size = 0;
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
