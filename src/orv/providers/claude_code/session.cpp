// ClaudeCodeSession: construction, the MCP configuration file, trajectory and end.
#include "claude_code.hpp"

#include "common/agent_session.hpp"
#include "common/args.hpp"
#include "common/errors.hpp"
#include "common/private_file.hpp"
#include "common/pyclass.hpp"

namespace orv::claude_code {

namespace {

// Accepts None or the one wanted type. List items are not looked at here; tool names are converted
// when a turn is sent.
void check_optional(nb::handle v, const char *name, bool want_list) {
    if (v.is_none()) return;
    bool ok = want_list ? PyList_Check(v.ptr()) : PyUnicode_Check(v.ptr());
    if (!ok) common::raise_arg_type(name, want_list ? "a list or None" : "str or None", v);
}

// Checks every argument before setting any attribute, so a rejected call leaves the session
// untouched. The lists are kept by reference, not copied, so changes the caller makes to them
// later are seen by the session.
void init_session(nb::object self, nb::object mcp_servers, nb::object model,
                  nb::object system_prompt, nb::object session_id, nb::object disallowed_tools,
                  nb::object reasoning, nb::object cwd) {
    if (!PyList_Check(mcp_servers.ptr()))
        common::raise_arg_type("mcp_servers", "a list", mcp_servers);
    check_optional(model, "model", false);
    check_optional(system_prompt, "system_prompt", false);
    check_optional(session_id, "session_id", false);
    check_optional(disallowed_tools, "disallowed_tools", true);
    check_optional(reasoning, "reasoning", false);
    check_optional(cwd, "cwd", false);

    // An empty id is treated like a missing one and gets a fresh UUID, because each turn passes
    // the id to the program.
    bool given_id = !session_id.is_none() && PyUnicode_GET_LENGTH(session_id.ptr()) > 0;
    self.attr("_session_id") =
        given_id ? nb::borrow(session_id) : common::to_py(common::new_uuid4());
    self.attr("_model") = model;
    self.attr("_mcp_servers") = mcp_servers;
    self.attr("_system_prompt") = system_prompt;
    self.attr("_disallowed_tools") = disallowed_tools;
    self.attr("_reasoning") = reasoning;
    self.attr("_cwd") = cwd;
    self.attr("_created_at") = common::to_py(common::utc_now_iso());
    // While false, a turn opens the conversation with --session-id; once true, it continues with
    // --resume.
    self.attr("_has_sent") = false;
    self.attr("_turns") = nb::list();
    self.attr("_total_usage") = bound(COMMON_STR("UsageStats"))();
    self.attr("_total_duration_ms") = 0;
    self.attr("_mcp_config_path") = nb::none();
    self.attr("_last_raw_output") = nb::str("");
    self.attr("_step_callback") = nb::none();
    self.attr("_logger") = nb::none();
    self.attr("_last_is_error") = false;
    self.attr("_last_subtype") = nb::str("");
    self.attr("_last_exit_code") = 0;
}

// Returns None without creating a file when there are no servers. Otherwise the path is tracked in
// _mcp_config_path, the attribute that end reads to remove the file.
nb::object ensure_mcp_config(nb::object self) {
    nb::object servers = self.attr("_mcp_servers");
    if (!common::truthy(servers)) return nb::none();
    return common::ensure_session_file(bound.module(), self, "_mcp_config_path", "orv_mcp_",
                                       [&] { return mcp_config_text(servers); });
}

nb::object trajectory(nb::object self) {
    // The claude session keeps no key of its own: its resume key is the session id.
    return common::session_trajectory(bound(COMMON_STR("Trajectory")), self, self.attr("_AGENT_NAME"),
                                      nb::dict());
}

// Returns the trajectory and removes the configuration file. A second call finds the path already
// None and just returns the trajectory.
nb::object end(nb::object self) {
    // Read before the cleanup, so an error here leaves the file and its path as they were for
    // another call.
    nb::object traj = self.attr("trajectory");
    nb::object path = self.attr("_mcp_config_path");
    if (!path.is_none() && common::truthy(path)) {
        // Only the file the session made is removed; whatever else took the
        // name is left alone, and the name is forgotten.
        if (common::remove_owned_file(self, path) == common::Removal::Failed) {
            // The path is kept, so a later end tries again.
            PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
            // PyErr_SetFromErrnoWithFilenameObject only sets the Python error, built from errno;
            // this throw carries it to the caller. Calls that could alter errno must not come
            // between the failed removal and that line.
            throw nb::python_error();
        }
        // Reached only when the removal did not fail, so the registration is not dropped for a
        // file still waiting to be removed.
        common::release_private_file(bound.module(), self, path);
        self.attr("_mcp_config_path") = nb::none();
    }
    return traj;
}

}  // namespace

// Renders the servers as the JSON the program reads, keyed by server name. If two servers share a
// name, the later entry replaces the earlier one.
std::string mcp_config_text(nb::handle servers) {
    nb::dict entries;
    for (nb::handle server : servers) {
        nb::object url = server.attr("url");
        nb::dict entry;
        // A server with a URL is written as an HTTP one and its command, args and env are never
        // read; otherwise those describe a program to start.
        if (common::truthy(url)) {
            entry["type"] = "http";
            entry["url"] = url;
        } else {
            entry["command"] = server.attr("command");
            entry["args"] = server.attr("args");
            nb::object env = server.attr("env");
            // An empty environment is left out rather than written as an empty object.
            if (common::truthy(env)) entry["env"] = env;
        }
        entries[server.attr("name")] = entry;
    }
    nb::dict doc;
    doc["mcpServers"] = entries;
    return common::utf8(common::import_attr("json", "dumps")(doc));
}

// Declared here because these two functions add members defined outside this file to the class
// built below.
void add_stream_event_members(common::ClassBuilder &cls);
void add_send_members(common::ClassBuilder &cls);

// Builds the class on ProviderSession, whose abstract send, end and trajectory all have to be
// supplied before an instance can be made.
nb::object define_session(nb::module_ &m) {
    nb::object base = common::import_attr("orv.provider", "ProviderSession");
    common::ClassBuilder cls(m, "ClaudeCodeSession", nb::make_tuple(base),
                             common::import_attr("abc", "ABCMeta"));
    cls.attr("__doc__",
             nb::str("One conversation with the claude program, run headless once per turn."))
        .attr("_AGENT_NAME", nb::str("claude_code"))
        .method("__init__", init_session, common::arg("mcp_servers"),
                common::arg("model") = nb::none(), common::arg("system_prompt") = nb::none(),
                common::arg("session_id") = nb::none(),
                common::arg("disallowed_tools") = nb::none(), common::arg("reasoning") = nb::none(),
                common::arg("cwd") = nb::none())
        .method("_ensure_mcp_config", ensure_mcp_config)
        .property("session_id", common::session_id_of)
        .property("resume_key", common::session_id_of)  // claude resumes by the session id
        .property("last_raw_output", common::last_raw_output_of)
        .property("trajectory", trajectory)
        .method("end", end);
    // Both calls must come before finish, which closes the class; send comes from the second.
    add_stream_event_members(cls);
    add_send_members(cls);
    return cls.finish();
}

}  // namespace orv::claude_code
