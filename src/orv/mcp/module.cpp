// orv.mcp: local MCP tool servers over streamable HTTP.
#include "orv/mcp/mcp.hpp"

#include "common/module_init.hpp"
#include "common/args.hpp"
#include "common/errors.hpp"
#include "common/signatures.hpp"
#include "common/pyclass.hpp"

namespace nb = nanobind;
using namespace orv::mcp;

// An exception thrown in this body makes the Python import fail, so each step either completes or
// stops the module from loading.
ORV_MODULE(mcp, m) {
    // uvicorn serves every tool server; without it the module cannot work.
    common::import("uvicorn");
    // Has to come before anything that uses the SDK's classes or require_fastmcp(), since it fills
    // the globals they read. A missing SDK does not stop the load.
    import_sdk(m);

    // The SDK logs every session start and request at INFO.
    nb::object get_logger = common::import_attr("logging", "getLogger");
    nb::object warning = common::import_attr("logging", "WARNING");
    // getLogger creates a logger that does not exist yet, so this also works when the SDK failed
    // to import. Warnings and errors still pass.
    get_logger("mcp.server.streamable_http_manager").attr("setLevel")(warning);
    get_logger("mcp.server.lowlevel.server").attr("setLevel")(warning);

    // Matches one character outside letters, digits, "_", "-" and ".": in "my tool" it finds the
    // space.
    m.attr("_INVALID_TOOL_NAME_RE") = common::import_attr("re", "compile")("[^A-Za-z0-9_\\-.]");
    m.attr("_TRAJ_MARKER_PREFIX") = "\n<!-- orv_traj:";
    m.attr("_TRAJ_MARKER_SUFFIX") = " -->";

    m.def("_require_fastmcp", &require_fastmcp);
    // Only `name` may be positional; a second positional argument is a TypeError.
    m.def("mcp_tool", &mcp_tool, common::arg("name") = nb::none(), nb::kw_only(),
          common::arg("title") = nb::none(), common::arg("description") = nb::none(),
          common::arg("annotations") = nb::none(), common::arg("icons") = nb::none(),
          common::arg("meta") = nb::none(), common::arg("structured_output") = nb::none(),
          "Returns a decorator that attaches MCP tool metadata to a function.");
    m.def(
        "register_tool", [](nb::object server, nb::object func) { register_tool(server, func); },
        common::arg("server"), common::arg("func"),
        "Registers `func` as a tool of `server` with its metadata.");
    m.def(
        "get_state_from_context", [](nb::object ctx) { return get_state_from_context(ctx); },
        common::arg("ctx"), "The lifespan state of the server the current tool call runs on.");
    m.def(
        "_sanitize_tool_name", [](nb::object name) { return sanitize_tool_name(name); },
        common::arg("name"));
    m.def(
        "_create_bound_socket", [](nb::object host) { return create_bound_socket(host); },
        common::arg("host"));
    // The checks run in this plain function, before a coroutine exists, so a wrong argument raises
    // at the call and not at the later await.
    m.def(
        "_wait_for_server_ready",
        [](nb::object host, nb::object port, nb::object timeout) {
            common::check_str(host, "host");
            // A bool passes as well, because Python's bool is a subclass of int.
            if (!PyLong_Check(port.ptr())) common::raise_arg_type("port", "int", port);
            if (!PyLong_Check(timeout.ptr()) && !PyFloat_Check(timeout.ptr()))
                common::raise_arg_type("timeout", "int or float", timeout);
            // timeout_seconds() is evaluated as an argument, so a NaN is refused before any
            // waiting starts; an int such as 5 becomes 5.0.
            return common::aio::to_python(
                wait_for_server_ready(host, port, timeout_seconds(timeout, "timeout")));
        },
        common::arg("host"), common::arg("port"), common::arg("timeout") = 5.0);

    // Also stores the class that handle_class() returns, which create_bundle needs to build its
    // result.
    define_handle_class(m);
    // Keywords not named here are collected in `kwargs` and passed on to the FastMCP constructor,
    // apart from `lifespan`, which create_bundle handles itself, and the few names it rejects.
    m.def("create_mcp_http_server_bundle", &create_bundle, common::arg("server_id"), nb::kw_only(),
          common::arg("display_name"), common::arg("state_factory") = nb::none(),
          common::arg("state_instance") = nb::none(),
          common::arg("state_display_name") = nb::none(),
          common::arg("state_shutdown") = nb::none(), common::arg("uvicorn_log_level") = "error",
          common::arg("state_logger") = nb::none(), nb::arg("kwargs"),
          "Builds (but does not start) a FastMCP server on a reserved loopback port.");
    // With `server_id` left at None each call generates its own id, so two servers made with the
    // defaults normally get different paths.
    m.def("create_stateless_tool_server", &create_stateless_tool_server, common::arg("funcs"),
          nb::kw_only(), common::arg("server_id") = nb::none(),
          common::arg("display_name") = "stateless_tools",
          "Serves plain functions as tools of one server without state.");

    define_subagent_state(m);
    m.def("create_subagent_tool_server", &create_subagent_tool_server, common::arg("spec"),
          common::arg("traj_dir"), common::arg("jsonl_path") = nb::none(),
          "Serves one sub-agent as a single tool.");
    // Nothing is keyword-only here, so the order of these parameters is part of the interface for
    // positional callers.
    m.def("_run_subagent_blocking", &run_subagent_blocking, common::arg("prompt"),
          common::arg("system_prompt"), common::arg("model"), common::arg("traj_dir"),
          common::arg("jsonl_path"), common::arg("subagent_name"), common::arg("tools"),
          common::arg("tool_servers") = nb::none(), common::arg("mcp_servers") = nb::none(),
          common::arg("subagents") = nb::none());

    nb::list all;
    // Limits what a star import brings in. Other public names, such as
    // create_stateless_tool_server and FastMCP, remain reachable as attributes of the module.
    for (const char *name :
         {"Context", "MCPServerHandle", "create_mcp_http_server_bundle",
          "create_subagent_tool_server", "get_state_from_context", "mcp_tool", "register_tool"})
        all.append(name);
    m.attr("__all__") = all;
    common::finish_module(
        m, "Local streamable-HTTP MCP tool servers, tool metadata and the sub-agent tool server.");
}
