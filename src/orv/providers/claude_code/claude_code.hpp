// Internal declarations shared by the binding files of orv.providers.claude_code.
#pragma once

#include "common/agent_turn.hpp"
#include "common/py.hpp"

#include <string>

namespace orv::claude_code {

namespace nb = nanobind;

// Host records and modules, looked up when the module loads.
struct Host {
    nb::object module;  // orv.providers.claude_code itself
    nb::object display, logger;
    nb::object TextBlock, ThinkingBlock, ToolUse, UsageStats, Turn, Trajectory, ToolGroup;
    nb::object json_loads, json_dumps;
};
Host &host();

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
