// Internal declarations shared by the binding files of orv.providers.claude_code.
#pragma once

#include "common/agent_turn.hpp"
#include "common/host_bindings.hpp"
#include "common/py.hpp"

#include <string>

namespace orv::claude_code {

namespace nb = nanobind;

// The module and the host record classes bound on it (common/host_bindings):
// bound("Turn") is module.Turn, looked up now.
extern common::HostBindings bound;

// The host modules whose functions (the display's, the agent logger's) are
// looked up on them at each call, so a function replaced there is the one
// called.
struct HostModules {
    nb::object display, logger;
};
const HostModules &host();

// The content block classes, looked up now.
struct BlockClasses {
    nb::object TextBlock, ThinkingBlock, ToolUse;
};
BlockClasses block_classes();

// Module sections; each adds its names to the module.
void init_usage_limit(nb::module_ &m);
nb::object define_session(nb::module_ &m);
nb::object define_provider(nb::module_ &m);

// Shared between the sections.
nb::object detect_usage_limit(nb::handle text);
bool turn_failed(nb::handle turn, nb::handle is_error, nb::handle subtype);
std::string mcp_config_text(nb::handle servers);

// Whether a subclass or the instance replaced _process_event or a step it
// calls; when none did, the turn runner calls the built-in steps directly.
bool process_event_overridden(nb::handle self);
nb::object process_event_direct(nb::object self, nb::object event, nb::object blocks,
                                nb::object tool_blocks, nb::object display);
// What the built-in steps do with the events they can read as C++ data;
// leaves the rest (NotHandled, nothing done) to process_event_direct.
common::NativeEvent process_event_native(nb::handle self, const common::JsonDocument::Value &event,
                                         nb::handle blocks, nb::handle tool_blocks,
                                         nb::handle display);

}  // namespace orv::claude_code
