/*
 * Turns configuration values and tool-server specs into "-c" argument pairs whose value half is
 * TOML text. The two build functions assemble the pairs, taking keys from toml_dotted_key or
 * toml_key and values from toml_value or toml_string. Arrays and tables are written by recursion
 * into one output string. A value with no TOML form ends in a TomlValueError, so the caller gets
 * no partial list. No state is kept between calls.
 */
#include "orv/providers/codex/toml_overrides.hpp"

#include "orv/providers/codex/codepoints.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <set>

namespace orv::codex {

namespace {

void append_hex(std::string &out, const char *prefix, unsigned long value, int width) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%s%0*lx", prefix, width, value);
    out += buf;
}

// The ranges are spelled out so that the locale plays no part and UTF-8 bytes from 0x80 up fail.
// An empty key is not bare and gets written as "".
bool is_bare_key(const std::string &key) {
    if (key.empty()) return false;
    for (unsigned char c : key) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// Never returns, which the Null and BigInt cases of write_value rely on: without the throw they
// would run into the next case.
[[noreturn]] void refuse(const std::string &key, const std::string &what) {
    throw TomlValueError("cannot pass the configuration override '" + key + "' to codex: " + what +
                         " has no TOML form");
}

// Bounds the recursion. The outermost value has depth 0, so depth 200 is still written and 201 is
// refused.
constexpr int kMaxDepth = 200;

// The key stays that of the whole override at every level and serves only error messages.
void write_value(std::string &out, const ConfigValue &v, const std::string &key, int depth) {
    if (depth > kMaxDepth) refuse(key, "a value nested this deeply");
    switch (v.kind) {
    case ConfigValue::Kind::Null:
        refuse(key, "None");
    case ConfigValue::Kind::Bool:
        out += v.boolean ? "true" : "false";
        return;
    case ConfigValue::Kind::Int:
        out += std::to_string(v.integer);
        return;
    case ConfigValue::Kind::BigInt:
        refuse(key, "the integer " + v.text + " (beyond 64 bits)");
    case ConfigValue::Kind::Float:
        if (std::isnan(v.number)) refuse(key, "NaN");
        if (std::isinf(v.number)) refuse(key, v.number > 0 ? "Infinity" : "-Infinity");
        out += float_repr(v.number);
        return;
    case ConfigValue::Kind::String:
        out += toml_string(v.text, key);
        return;
    case ConfigValue::Kind::Array: {
        out += '[';
        bool first = true;
        for (const auto &item : v.items) {
            if (!first) out += ", ";
            first = false;
            write_value(out, item, key, depth + 1);
        }
        out += ']';
        return;
    }
    case ConfigValue::Kind::Table: {
        // TOML refuses a key defined twice; that happens when distinct
        // mapping keys share a text form (1 and "1").
        std::set<std::string> seen;
        out += '{';
        bool first = true;
        for (const auto &[k, item] : v.entries) {
            if (!seen.insert(k).second) refuse(key, "a mapping that repeats the key '" + k + "'");
            if (!first) out += ", ";
            first = false;
            // Inside a table a dot does not split: the key a.b is written as "a.b" in quotes, one
            // key, unlike in an override's path.
            out += toml_key(k);
            out += " = ";
            write_value(out, item, key, depth + 1);
        }
        out += '}';
        return;
    }
    }
}

}  // namespace

std::string toml_string(const std::string &utf8, const std::string &key) {
    std::string out;
    out.reserve(utf8.size() + 2);
    out += '"';
    for (char32_t cp : decode_codepoints(utf8)) {
        // Each named escape uses continue to move to the next code point; a break would send it on
        // to the range tests and write it twice.
        switch (cp) {
        case '"':
            out += "\\\"";
            continue;
        case '\\':
            out += "\\\\";
            continue;
        case '\n':
            out += "\\n";
            continue;
        case '\r':
            out += "\\r";
            continue;
        case '\t':
            out += "\\t";
            continue;
        case '\b':
            out += "\\b";
            continue;
        case '\f':
            out += "\\f";
            continue;
        default:
            break;
        }
        if (cp >= 0xD800 && cp <= 0xDFFF) refuse(key, "a string holding a lone surrogate");
        if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0xFFFF))
            append_hex(out, "\\u", cp, 4);
        else if (cp > 0xFFFF)
            append_hex(out, "\\U", cp, 8);
        else
            out += static_cast<char>(cp);
    }
    out += '"';
    return out;
}

// The key is passed twice so that an error names the key itself.
std::string toml_key(const std::string &key) {
    return is_bare_key(key) ? key : toml_string(key, key);
}

// Splits at every dot, with no regard for quotes: "a.b c" gives a."b c", and the empty part in
// "a..b" is kept as "".
std::string toml_dotted_key(const std::string &path) {
    std::string out;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = path.find('.', start);
        std::string part =
            path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        out += toml_key(part);
        if (dot == std::string::npos) break;
        out += '.';
        start = dot + 1;
    }
    return out;
}

// Needs a finite value, since the parsing below expects an exponent; write_value refuses NaN and
// the infinities first.
std::string float_repr(double value) {
    // Shortest round-trip digits, then laid out the way repr() does:
    // positional for decimal exponents -4..15, scientific otherwise.
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    bool negative = false;
    std::size_t pos = 0;
    if (sci[0] == '-') {
        negative = true;
        pos = 1;
    }
    std::size_t epos = sci.find('e');
    std::string digits;
    // Collects the digits without the point: 1234.5 arrives as 1.2345e+03 and leaves digits
    // "12345" with exponent 3.
    for (std::size_t i = pos; i < epos; ++i)
        if (sci[i] != '.') digits += sci[i];
    int exp10 = std::stoi(sci.substr(epos + 1));
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

    std::string out = negative ? "-" : "";
    if (exp10 < -4 || exp10 >= 16) {
        out += digits[0];
        if (digits.size() > 1) {
            out += '.';
            out += digits.substr(1);
        }
        char ebuf[16];
        // Writes a sign and at least two exponent digits, as in 1e-05 and 1e+16.
        std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exp10 < 0 ? '-' : '+',
                      exp10 < 0 ? -exp10 : exp10);
        out += ebuf;
    } else if (exp10 < 0) {
        out += "0.";
        // For 0.00012 the digits are "12" and the exponent is -4, so three zeros go in after the
        // point.
        out.append(static_cast<std::size_t>(-exp10 - 1), '0');
        out += digits;
    } else {
        // Counts the digits before the point. 1234.5 has four and splits into 1234 and 5; 1500 has
        // digits "15", is padded with two zeros and ends in ".0", which keeps it a TOML float
        // rather than an integer.
        std::size_t int_len = static_cast<std::size_t>(exp10) + 1;
        if (digits.size() <= int_len) {
            out += digits;
            out.append(int_len - digits.size(), '0');
            out += ".0";
        } else {
            out += digits.substr(0, int_len);
            out += '.';
            out += digits.substr(int_len);
        }
    }
    return out;
}

std::string toml_value(const ConfigValue &value, const std::string &key) {
    std::string out;
    write_value(out, value, key, 0);
    return out;
}

std::vector<std::string>
build_extra_config_args(const std::vector<std::pair<std::string, ConfigValue>> &extra) {
    std::vector<std::string> args;
    for (const auto &[key, value] : extra) {
        // The flag and its pair are separate arguments: key a.b with integer 1 gives "-c" and
        // "a.b=1". Repeated keys are all passed on, in order.
        args.emplace_back("-c");
        args.push_back(toml_dotted_key(key) + "=" + toml_value(value, key));
    }
    return args;
}

std::vector<std::string> build_mcp_config_args(const std::vector<McpServerSpec> &servers) {
    std::vector<std::string> args;
    for (const auto &s : servers) {
        // The name goes through toml_key, not toml_dotted_key, so a server called my.srv stays one
        // quoted key.
        const std::string prefix = "mcp_servers." + toml_key(s.name) + ".";
        // A URL takes precedence: the command and args of such a server are ignored.
        if (!s.url.empty()) {
            args.emplace_back("-c");
            args.push_back(prefix + "url=" + toml_string(s.url, "mcp_servers." + s.name + ".url"));
            continue;
        }
        args.emplace_back("-c");
        args.push_back(prefix +
                       "command=" + toml_string(s.command, "mcp_servers." + s.name + ".command"));
        // Without items the args override is left out altogether instead of being written as [].
        if (!s.args.items.empty()) {
            args.emplace_back("-c");
            args.push_back(prefix +
                           "args=" + toml_value(s.args, "mcp_servers." + s.name + ".args"));
        }
    }
    return args;
}

}  // namespace orv::codex
