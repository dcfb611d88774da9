// Declarations shared by the files of the orv.mcp module.
#pragma once

#include "common/aio.hpp"
#include "common/py.hpp"

namespace orv::mcp {

namespace nb = nanobind;
using common::aio::Async;

// The SDK's classes, or the placeholders when it did not import.
nb::handle context_class();
nb::handle fastmcp_class();
// Sets up the import guard; called once from the module init.
void import_sdk(nb::module_ &m);
// Raises the install hint when the SDK did not import.
void require_fastmcp();

// Tool metadata and registration.
nb::object mcp_tool(nb::object name, nb::object title, nb::object description,
                    nb::object annotations, nb::object icons, nb::object meta,
                    nb::object structured_output);
void register_tool(nb::handle server, nb::handle func);
nb::object get_state_from_context(nb::handle ctx);
nb::str sanitize_tool_name(nb::handle name);

// The server handle.
nb::object define_handle_class(nb::module_ &m);
nb::handle handle_class();
nb::object create_bound_socket(nb::handle host);
// A timeout given as an int or a float, in seconds: an int too large for a
// double is infinite (a wait without end); NaN, which would bound nothing, is
// a ValueError naming `name`.
double timeout_seconds(nb::handle value, const char *name);
Async wait_for_server_ready(nb::object host, nb::object port, double timeout);

// Bundles.
nb::object create_bundle(nb::object server_id, nb::object display_name, nb::object state_factory,
                         nb::object state_instance, nb::object state_display_name,
                         nb::object state_shutdown, nb::object uvicorn_log_level,
                         nb::object state_logger, nb::kwargs kwargs);
nb::object create_stateless_tool_server(nb::object funcs, nb::object server_id,
                                        nb::object display_name);

// Sub-agents.
nb::object define_subagent_state(nb::module_ &m);
nb::object create_subagent_tool_server(nb::object spec, nb::object traj_dir, nb::object jsonl_path);
nb::object run_subagent_blocking(nb::object prompt, nb::object system_prompt, nb::object model,
                                 nb::object traj_dir, nb::object jsonl_path,
                                 nb::object subagent_name, nb::object tools,
                                 nb::object tool_servers, nb::object mcp_servers,
                                 nb::object subagents);

}  // namespace orv::mcp
