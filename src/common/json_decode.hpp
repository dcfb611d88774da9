// A JSON decoder that builds Python objects straight from UTF-8 bytes, for the
// agents' event streams. Its results equal those of Python's json.loads on the
// same text (dicts keep the first position of a repeated key and its last
// value, integers of any size, NaN and Infinity, lone surrogates from \u
// escapes); a differential test holds it to that.
#pragma once

#include "common/py.hpp"

#include <string_view>

namespace common {

// Decodes `text` (UTF-8) into a new Python object. Returns an invalid
// (null) object, with no Python error set, when the text is not JSON that
// json.loads would accept, is not valid UTF-8, or is nested too deeply for
// this decoder: the caller then asks json.loads, which gives the exact error.
nb::object json_decode_fast(std::string_view text);

// json.loads(text) for a str: the fast decoder first, json.loads itself
// whenever the fast one declines.
nb::object json_loads(nb::handle text);

}  // namespace common
