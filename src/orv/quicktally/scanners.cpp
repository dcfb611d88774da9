#include "orv/quicktally/scanners.hpp"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <locale.h>

#include "common/json_escape.hpp"
#include "orv/quicktally/utf8_text.hpp"

namespace orv::quicktally {
namespace {

// Calls `try_at(pos_after_key)` for each occurrence of `"key"`, leftmost
// first, until it reports a match. Every occurrence opens with a double
// quote, so hopping from quote to quote finds them all; the header keys
// stand within the first few lines, where a general substring search would
// spend more on its setup than on the search.
template <typename F>
bool for_each_key(std::string_view blob, std::string_view key, F &&try_at) {
    const char *const begin = blob.data();
    const char *const end = begin + blob.size();
    const std::size_t need = key.size() + 2;
    const char *p = begin;
    while (static_cast<std::size_t>(end - p) >= need) {
        const auto *q =
            static_cast<const char *>(std::memchr(p, '"', static_cast<std::size_t>(end - p)));
        if (q == nullptr || static_cast<std::size_t>(end - q) < need) return false;
        if (q[need - 1] == '"' && std::memcmp(q + 1, key.data(), key.size()) == 0 &&
            try_at(static_cast<std::size_t>(q - begin) + need))
            return true;
        p = q + 1;
    }
    return false;
}

// `\s*:\s*` starting at pos; npos when the colon is absent.
std::size_t after_colon(std::string_view blob, std::size_t pos) {
    pos = skip_spaces(blob, pos);
    if (pos >= blob.size() || blob[pos] != ':') return std::string_view::npos;
    return skip_spaces(blob, pos + 1);
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// tail.rfind(needle) for a needle that opens with a line feed: line feeds
// are few, so stepping back from one to the next is quicker than comparing
// at every position.
std::size_t rfind_line(std::string_view text, std::string_view needle) {
    const char *const base = text.data();
    if (base == nullptr) return std::string_view::npos;
    std::size_t end = text.size();
    while (end > 0) {
        const auto *nl = static_cast<const char *>(::memrchr(base, '\n', end));
        if (nl == nullptr) return std::string_view::npos;
        const auto at = static_cast<std::size_t>(nl - text.data());
        if (text.size() - at >= needle.size() && text.compare(at, needle.size(), needle) == 0)
            return at;
        end = at;
    }
    return std::string_view::npos;
}

locale_t c_locale() {
    static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return loc;
}

}  // namespace

std::optional<std::string> json_unescape(std::string_view body) {
    std::string out;
    out.reserve(body.size());
    std::size_t i = 0;
    const std::size_t n = body.size();
    while (i < n) {
        const auto c = static_cast<unsigned char>(body[i]);
        if (c < 0x20) return std::nullopt;  // strict mode refuses raw controls
        if (c != '\\') {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        const char *p = body.data() + i + 1;
        char32_t cp;
        if (!common::read_json_escape(p, body.data() + n, cp)) return std::nullopt;
        i = static_cast<std::size_t>(p - body.data());
        append_utf8(out, cp);
    }
    return out;
}

std::string str_field(std::string_view blob, std::string_view key) {
    std::string store;
    return std::string(str_field_view(blob, key, store));
}

std::string_view str_field_view(std::string_view blob, std::string_view key, std::string &store) {
    std::string_view result;
    for_each_key(blob, key, [&](std::size_t pos) {
        pos = after_colon(blob, pos);
        if (pos == std::string_view::npos || pos >= blob.size() || blob[pos] != '"') return false;
        const std::size_t body_start = ++pos;
        // The body alternatives start with disjoint characters, so the
        // greedy match is this single left-to-right walk.
        while (pos < blob.size()) {
            const char c = blob[pos];
            if (c == '"') break;
            if (c == '\\') {
                if (pos + 1 >= blob.size() || blob[pos + 1] == '\n') return false;
                std::size_t len = 0;
                code_point_at(blob, pos + 1, len);
                pos += 1 + len;
                continue;
            }
            ++pos;
        }
        if (pos >= blob.size()) return false;
        const std::string_view body = blob.substr(body_start, pos - body_start);
        // Without a backslash or a control character the body is its own
        // decoding.
        bool plain = true;
        for (const char c : body) {
            if (c == '\\' || static_cast<unsigned char>(c) < 0x20) {
                plain = false;
                break;
            }
        }
        if (plain) {
            result = body;
            return true;
        }
        auto decoded = json_unescape(body);
        if (!decoded) {
            result = body;
            return true;
        }
        store = std::move(*decoded);
        result = store;
        return true;
    });
    return result;
}

std::optional<double> parse_decimal(std::string_view t) {
    std::size_t i = 0;
    const std::size_t n = t.size();
    if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
    std::size_t int_digits = 0, frac_digits = 0;
    while (i < n && is_digit(t[i])) ++i, ++int_digits;
    if (i < n && t[i] == '.') {
        ++i;
        while (i < n && is_digit(t[i])) ++i, ++frac_digits;
    }
    if (int_digits == 0 && frac_digits == 0) return std::nullopt;
    if (i < n && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
        std::size_t exp_digits = 0;
        while (i < n && is_digit(t[i])) ++i, ++exp_digits;
        if (exp_digits == 0) return std::nullopt;
    }
    if (i != n) return std::nullopt;
    // from_chars is correctly rounded and needs no copy or locale; it takes
    // no '+' and reports values out of range, which strtod turns into inf or
    // 0 as float() does (the C locale keeps '.' as the decimal point).
    const bool plus = t[0] == '+';
    double value = 0.0;
    const auto [end, ec] = std::from_chars(t.data() + (plus ? 1 : 0), t.data() + n, value);
    if (ec == std::errc() && end == t.data() + n) return value;
    std::string copy(t);
    return strtod_l(copy.c_str(), nullptr, c_locale());
}

NumResult num_field(std::string_view blob, std::string_view key) {
    NumResult r;
    for_each_key(blob, key, [&](std::size_t pos) {
        pos = after_colon(blob, pos);
        if (pos == std::string_view::npos) return false;
        std::size_t end = pos;
        while (end < blob.size()) {
            const char c = blob[end];
            if (!(is_digit(c) || c == 'e' || c == 'E' || c == '.' || c == '+' || c == '-')) break;
            ++end;
        }
        if (end == pos) return false;
        r.text = blob.substr(pos, end - pos);
        if (auto v = parse_decimal(r.text)) {
            r.status = NumStatus::kOk;
            r.value = *v;
        } else {
            r.status = NumStatus::kMalformed;
        }
        return true;
    });
    return r;
}

bool bool_field(std::string_view blob, std::string_view key) {
    bool value = false;
    for_each_key(blob, key, [&](std::size_t pos) {
        pos = after_colon(blob, pos);
        if (pos == std::string_view::npos) return false;
        std::string_view rest = blob.substr(pos);
        if (rest.substr(0, 4) == "true") {
            value = true;
            return true;
        }
        return rest.substr(0, 5) == "false";
    });
    return value;
}

std::string_view duration_digits(std::string_view trailing) {
    static constexpr std::string_view kNeedle = "\n  \"duration_ms\"";
    std::size_t from = 0;
    while (true) {
        std::size_t at = trailing.find(kNeedle, from);
        if (at == std::string_view::npos) return {};
        std::size_t pos = after_colon(trailing, at + kNeedle.size());
        if (pos != std::string_view::npos) {
            std::size_t end = pos;
            while (end < trailing.size() && is_digit(trailing[end])) ++end;
            if (end > pos) return trailing.substr(pos, end - pos);
        }
        from = at + 1;
    }
}

bool fast_extract(std::string_view head, std::string_view tail, FastRecord &rec) {
    rec.cost_usd = rec.input_tokens = rec.output_tokens = rec.cache_read_tokens =
        rec.cache_write_tokens = 0;
    rec.model = str_field_view(head, "model", rec.store[0]);
    if (rec.model.empty()) return false;
    rec.agent = str_field_view(head, "agent", rec.store[1]);
    rec.session_id = str_field_view(head, "session_id", rec.store[2]);
    rec.created_at = str_field_view(head, "created_at", rec.store[3]);
    rec.completed_at = str_field_view(head, "completed_at", rec.store[4]);
    rec.usage_limited = bool_field(head, "usage_limited");

    static constexpr std::string_view kTotal = "\n  \"total_usage\": {";
    static constexpr std::string_view kUsage = "\n  \"usage\": {";
    std::size_t anchor = rfind_line(tail, kTotal);
    if (anchor == std::string_view::npos) anchor = rfind_line(tail, kUsage);
    if (anchor == std::string_view::npos) return false;
    std::string_view post = tail.substr(anchor);
    const std::size_t end = post.find('}');
    if (end == std::string_view::npos) return false;
    std::string_view usage = post.substr(0, end);

    struct Member {
        std::string_view key;
        double *out;
    };
    const Member members[] = {
        {"cost_usd", &rec.cost_usd},
        {"input_tokens", &rec.input_tokens},
        {"output_tokens", &rec.output_tokens},
        {"cache_read_tokens", &rec.cache_read_tokens},
        {"cache_write_tokens", &rec.cache_write_tokens},
    };
    for (const auto &m : members) {
        NumResult r = num_field(usage, m.key);
        if (r.status == NumStatus::kMalformed) return false;
        if (r.status == NumStatus::kOk) {
            if (m.out == &rec.cost_usd) {
                *m.out = r.value;
            } else {
                // A count with no integer form (an exponent past the range
                // of a double) is left to the full parse.
                if (!std::isfinite(r.value)) return false;
                *m.out = std::trunc(r.value);  // int(float(text))
            }
        }
    }
    rec.duration_digits = duration_digits(post.substr(end));
    return true;
}

}  // namespace orv::quicktally
