// What the agent sessions share around a turn: their timestamps, the text of
// their records, and how a child's output becomes Python text.
#pragma once

#include "common/py.hpp"

#include <string>

namespace common {

// A new random (version 4) UUID in canonical text form, as str(uuid.uuid4()).
std::string new_uuid4();

// Now in UTC as datetime.now(timezone.utc).isoformat() writes it
// (microseconds left out when they are zero).
std::string utc_now_iso();

// Wall-clock milliseconds since the epoch, as int(time.time() * 1000).
long long wall_ms();

// The encoding Python's text-mode pipes use for a child's streams.
std::string stream_encoding();

// bytes.decode(encoding, "strict"); the codec's own error when it fails.
nb::str decode_strict(const std::string &bytes, const std::string &encoding);

// Universal newlines, as a text-mode read gives them: "\r\n" and a lone
// "\r" end a line as "\n" does.
std::string translate_newlines(const std::string &text);

// `v` when it is true, else "" (an optional text in a session record).
nb::object or_empty(nb::handle v);

// Shows and logs the start of a turn: the session's metadata (agent, model,
// session id) on its first turn, then the user's message. The display and log
// functions are looked up on `module`, where the host binds them. Returns the
// global display (falsy when there is none).
nb::object announce_turn(nb::handle module, nb::handle self, const char *agent, nb::handle message,
                         bool first);

// True when some item of `items` is an instance of `cls`.
bool any_instance(nb::handle items, nb::handle cls);

}  // namespace common
