// Writing `-c key=value` configuration overrides for the codex command line.
// codex reads the value half as TOML, so every value here is written as a
// valid TOML value; nothing in this file knows about Python.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace orv::codex {

// A configuration value as the caller gave it. `Null`, non-finite floats and
// integers outside 64 bits are representable here so that the writer, which
// knows the key, can refuse them with a useful message.
struct ConfigValue {
    enum class Kind { Null, Bool, Int, BigInt, Float, String, Array, Table };
    Kind kind = Kind::Null;
    bool boolean = false;
    std::int64_t integer = 0;
    double number = 0.0;
    std::string
        text;  // String: UTF-8 (lone surrogates encoded as 3-byte forms); BigInt: decimal digits
    std::vector<ConfigValue> items;                            // Array
    std::vector<std::pair<std::string, ConfigValue>> entries;  // Table, in the caller's order
};

// Raised for a value that TOML cannot hold; the message names the key.
class TomlValueError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// A TOML basic string: the same text JSON with ASCII-only output gives for
// ordinary strings, but DEL is escaped and characters beyond the basic plane
// use \U escapes (TOML has no surrogate pairs). Throws TomlValueError (with
// `key` in the message) for a lone surrogate.
std::string toml_string(const std::string &utf8, const std::string &key);

// One key: bare when it is made only of ASCII letters, digits, '_' and '-',
// otherwise a quoted basic string.
std::string toml_key(const std::string &key);

// A dotted path: each part between dots is written with toml_key, so a key
// like `a.b` still addresses a nested table while odd parts stay one key.
std::string toml_dotted_key(const std::string &path);

// The TOML text of a value (floats as Python's repr writes them).
std::string toml_value(const ConfigValue &value, const std::string &key);

// Python's repr() of a finite double.
std::string float_repr(double value);

struct McpServerSpec {
    std::string name;
    std::string url;  // non-empty: an HTTP server
    std::string command;
    ConfigValue args;  // an Array; empty means none
};

// `-c`, `key=value` pairs for the caller's free-form overrides, in order.
std::vector<std::string>
build_extra_config_args(const std::vector<std::pair<std::string, ConfigValue>> &extra);

// `-c` pairs wiring tool servers into codex's `mcp_servers` table.
std::vector<std::string> build_mcp_config_args(const std::vector<McpServerSpec> &servers);

}  // namespace orv::codex
