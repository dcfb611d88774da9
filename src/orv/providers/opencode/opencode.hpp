// Shared by the Python-facing files of orv.providers.opencode. Host names are
// bound on the module at load and looked up there at each call, so host code
// (and tests) may replace them.
#pragma once

#include "common/agent_turn.hpp"
#include "common/host_bindings.hpp"
#include "common/py.hpp"
#include "common/pyclass.hpp"

#include <optional>
#include <string>

namespace orv::opencode {

namespace nb = nanobind;

// The module and the host names bound on it: bound("Turn") is module.Turn,
// looked up now.
extern common::HostBindings bound;
inline nb::handle module() {
    return bound.module();
}

// `obj.get(key)` of a decoded JSON object: none when the key is absent.
std::optional<nb::object> member(nb::handle obj, const char *key);
std::optional<nb::object> member(nb::handle obj, nb::handle key);
// A nested object that may be missing or null (then empty); anything else
// that is not a dict fails the event.
nb::dict object_or_empty(nb::handle value, const char *what);

// json.dumps with its defaults (", ", ": ", ASCII only, keys in order).
nb::str json_text(nb::handle value);

// Minutes to wait when `text` (a str) reports a usage limit, else None.
nb::object detect_usage_limit(nb::handle text);

// OpencodeSession._process_event as the module defines it.
nb::object process_event(nb::object self, nb::object event, nb::object blocks,
                         nb::object tool_blocks, nb::object display);
// What process_event does with the events it can read as C++ data; leaves
// the rest (NotHandled, nothing done) to process_event.
common::NativeEvent process_event_native(nb::handle self, const common::JsonDocument::Value &event,
                                         nb::handle blocks, nb::handle display);

void add_event_members(common::ClassBuilder &cls);
nb::object define_session(nb::module_ &m);
nb::object define_provider(nb::module_ &m);

// The configuration document for `servers` and `disabled_tools` (and, when
// given, the "agent" section `agents`), as JSON text; serialised before any
// file exists, so a value without a JSON form leaves nothing behind.
std::string config_text(nb::handle servers, nb::handle disabled_tools,
                        nb::handle agents = nb::handle());

}  // namespace orv::opencode
