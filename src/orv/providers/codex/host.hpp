// Shared by the Python-facing files of orv.providers.codex: the module object
// and the calls into host records, display and agent logger. Names bound at
// load are read from the module at each call, so host code (and tests) may
// replace them.
#pragma once

#include "common/agent_turn.hpp"
#include "common/host_bindings.hpp"
#include "common/py.hpp"

#include <optional>
#include <string>

namespace orv::codex::host {

namespace nb = nanobind;

// The module and the host names bound on it: bound("Turn") is module.Turn,
// looked up now.
extern common::HostBindings bound;
inline nb::handle module() {
    return bound.module();
}

// A dict or a TypeError that says what `what` was.
nb::dict require_dict(nb::handle value, const char *what);

// Tells the display (when truthy) and then the agent logger about a block.
void show_block(nb::handle display, nb::handle display_method, nb::handle log_function,
                nb::handle logger, nb::handle block);

// Python text of a value: the str itself, else str(value).
nb::str text_of(nb::handle value);

// UTF-8 of a str, keeping lone surrogates (as "surrogatepass" does).
std::string utf8_pass(nb::handle str);

}  // namespace orv::codex::host

namespace orv::codex {
namespace nb = nanobind;

// CodexSession._process_event and ._parse_usage.
nb::object process_event(nb::object self, nb::object event, nb::object blocks,
                         nb::object tool_blocks, nb::object display);
nb::object parse_usage(nb::object self, nb::object event);
// What process_event does with the events it can read as C++ data; leaves
// the rest (NotHandled, nothing done) to process_event.
common::NativeEvent process_event_native(nb::handle self, const common::JsonDocument::Value &event,
                                         nb::handle blocks, nb::handle display);

// detect_codex_usage_limit of a Python str.
std::optional<int> detect_limit_py(nb::handle text);

}  // namespace orv::codex
