// A JSON decoder for the agents' event streams, in two steps: a line is read
// into a JsonDocument (C++ data: a flat list of values, strings as views of
// the line), which a handler may read as it is, and which becomes Python
// objects only when asked. The Python objects equal those of json.loads on
// the same text (dicts keep the first position of a repeated key and its last
// value, integers of any size, NaN and Infinity, lone surrogates from \u
// escapes); a differential test holds it to that.
#pragma once

#include "common/py.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common {

class JsonDocument {
public:
    enum class Kind : std::uint8_t {
        Object,
        Array,
        String,
        Int,
        Float,
        True,
        False,
        Null,
        Special
    };

private:
    static constexpr std::uint8_t kEscaped = 1, kSurrogate = 2, kAscii = 4;
    struct Node {
        Kind kind;
        std::uint8_t flags;
        std::uint32_t next;   // index of the value after this one (its subtree skipped)
        std::uint32_t count;  // members or elements
        std::size_t offset;   // string or number: where its text starts (in the text or arena)
        std::size_t size;
    };

public:
    // One value of the document; valid while the document holds that text.
    class Value {
    public:
        Kind kind() const { return node().kind; }
        bool is_object() const { return kind() == Kind::Object; }
        bool is_array() const { return kind() == Kind::Array; }
        bool is_string() const { return kind() == Kind::String; }

        // Object: the value of `key`, the last one when the key repeats (as
        // json.loads keeps it); none when absent or when this is no object.
        std::optional<Value> member(std::string_view key) const;
        // Object: its members in text order, key then value, as `count()`
        // pairs; array: its elements.
        std::uint32_t count() const { return node().count; }
        // The first child (an object's first key, an array's first element)
        // and the value after this one within its container.
        Value first() const { return Value(doc_, index_ + 1); }
        Value next() const { return Value(doc_, node().next); }

        // String: its text as UTF-8. A string holding a lone surrogate (from
        // a \u escape) has it as a three-byte sequence and says so.
        std::string_view text() const;
        bool has_surrogate() const { return node().flags & kSurrogate; }
        // String: equal to the ASCII text `word`.
        bool equals(std::string_view word) const {
            return is_string() && !has_surrogate() && text() == word;
        }

        // The value as json.loads makes it; an invalid object when Python
        // declines to make it (an integer longer than int() takes): then
        // json.loads gives the exact outcome.
        nb::object to_python() const;

    private:
        friend class JsonDocument;
        Value(const JsonDocument *doc, std::uint32_t index) : doc_(doc), index_(index) {}
        const Node &node() const { return doc_->nodes_[index_]; }
        const JsonDocument *doc_;
        std::uint32_t index_;
    };

    // Reads `text` (UTF-8), replacing what the document held. False when the
    // text is not JSON that json.loads would accept, is not valid UTF-8, or is
    // nested too deeply for this decoder (the caller then asks json.loads,
    // which gives the exact outcome). The document keeps views of `text`.
    bool parse(std::string_view text);
    Value root() const { return Value(this, 0); }

private:
    friend class JsonDocumentParser;
    nb::object make(std::uint32_t index) const;
    std::string_view text_of(const Node &n) const {
        return std::string_view((n.flags & kEscaped) ? arena_.data() + n.offset : text_ + n.offset,
                                n.size);
    }

    const char *text_ = nullptr;
    std::vector<Node> nodes_;
    std::string arena_;  // strings with escapes, decoded
};

// Decodes `text` (UTF-8) into a new Python object. Returns an invalid
// (null) object, with no Python error set, when JsonDocument::parse or
// to_python declines: the caller then asks json.loads.
nb::object json_decode_fast(std::string_view text);

// json.loads(text) for a str: the fast decoder first, json.loads itself
// whenever the fast one declines.
nb::object json_loads(nb::handle text);

}  // namespace common
