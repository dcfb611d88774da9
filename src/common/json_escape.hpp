// The escapes of a JSON string body, read the way json.loads reads them.
#pragma once

namespace common {

// Reads one escape; `p` points just past its backslash and is moved past the
// escape. A high surrogate escaped right before an escaped low one makes one
// code point; any other surrogate stays alone, as json.loads leaves it.
// Returns false, with `p` and `out` unspecified, when the escape is malformed.
bool read_json_escape(const char *&p, const char *end, char32_t &out);

}  // namespace common
