// ClaudeCodeProvider: sessions for new and resumed conversations, tool
// restrictions, the usage-limit probe options and the interactive launch.
#include "claude_code.hpp"
#include "command_line.hpp"

#include "common/private_file.hpp"
#include "common/args.hpp"
#include "common/errors.hpp"
#include "common/pyclass.hpp"


namespace orv::claude_code {

namespace {

using common::truthy;

// Tool names of each ToolGroup member, in the order restriction lists follow.
const std::vector<std::pair<const char *, std::vector<const char *>>> kToolGroups = {
    {"READER", {"Read", "Glob", "Grep"}},
    {"WRITER", {"Write", "Edit", "NotebookEdit"}},
    {"EXEC", {"Bash"}},
    {"WEB", {"WebFetch", "WebSearch"}},
    {"PARALLEL", {"Task", "TaskOutput", "TaskStop"}},
    {"INTERACTION", {"AskUserQuestion"}},
};

// PyDict_GetItemString returns a borrowed reference, so a new one is taken here. An absent key and
// an explicit None look the same to callers.
nb::object option(const nb::dict &kw, const char *name) {
    PyObject *v = PyDict_GetItemString(kw.ptr(), name);
    return v ? nb::borrow(v) : nb::none();
}

// Passes str and None through unchanged and raises TypeError for other types, so a wrong value
// from Python code stops here instead of inside a session.
nb::object text_or_none(nb::handle v) {
    if (v.is_none() || PyUnicode_Check(v.ptr())) return nb::borrow(v);
    common::raise(PyExc_TypeError, "expected str or None, not " + common::type_name(v));
}

nb::object resolve_model(nb::object, nb::object tier) {
    nb::object model = common::import_attr("orv.config", "get_model")("claude_code", tier);
    return text_or_none(model);
}

// Builds the complement of the allowed groups: a tool is disallowed when its group has nothing in
// common with `tools`. If the groups are separate flags, READER | EXEC yields the names under
// WRITER, WEB, PARALLEL and INTERACTION. ALL returns early with no restriction, and an empty
// selection raises ValueError rather than disallowing everything.
nb::object resolve_tool_restrictions(nb::object, nb::object tools) {
    nb::object all = bound(COMMON_STR("ToolGroup")).attr("ALL");
    if (tools.equal(all)) return nb::dict();
    if (!truthy(tools))
        common::raise(PyExc_ValueError,
                      "ToolGroup must not be empty — at least one group is required.");
    nb::list disallowed;
    // Read from the module at each call, so a map replaced there takes effect.
    nb::dict map = nb::borrow<nb::dict>(bound.module().attr("_TOOL_GROUP_MAP"));
    for (auto [group, names] : map) {
        PyObject *both = PyNumber_And(tools.ptr(), group.ptr());
        if (!both) throw nb::python_error();
        // PyNumber_And returned a new reference; nb::steal takes it over and releases it after the
        // test.
        if (!truthy(nb::steal(both)))
            for (nb::handle name : names) disallowed.append(name);
    }
    nb::dict out;
    // The key is left out when nothing is disallowed, so callers that expand the result as
    // keywords pass no option at all.
    if (nb::len(disallowed)) out["disallowed_tools"] = disallowed;
    return out;
}

// Disallows every tool in kToolGroups. It walks the static table and not _TOOL_GROUP_MAP, so
// replacing the module's map does not change what the probe is denied.
nb::object limit_probe_kwargs(nb::object) {
    nb::list all;
    for (auto &[group, names] : kToolGroups)
        for (const char *name : names) all.append(name);
    nb::dict out;
    out["disallowed_tools"] = all;
    return out;
}

nb::object make_session(nb::object mcp_servers, nb::object model, nb::object system_prompt,
                        nb::object session_id, nb::object disallowed_tools, nb::object reasoning,
                        nb::object cwd) {
    // The class is looked up on the module at each call, so a session class replaced there is the
    // one constructed.
    return bound.module().attr("ClaudeCodeSession")(
        nb::arg("mcp_servers") = mcp_servers, nb::arg("model") = model,
        nb::arg("system_prompt") = system_prompt, nb::arg("session_id") = session_id,
        nb::arg("disallowed_tools") = disallowed_tools, nb::arg("reasoning") = reasoning,
        nb::arg("cwd") = cwd);
}

// Options travel as plain keywords: unknown names go to warn_unknown_options, known ones are
// picked out by name, and their types are checked later by the session's constructor. Only the
// working directory is resolved first, through the provider's own resolve_cwd.
nb::object start_session(nb::object self, nb::object mcp_servers, nb::kwargs kw) {
    common::arg_list(mcp_servers, "mcp_servers");
    self.attr("warn_unknown_options")(kw);
    nb::object model = option(kw, "model"), system_prompt = option(kw, "system_prompt"),
               session_id = option(kw, "session_id"), disallowed = option(kw, "disallowed_tools"),
               reasoning = option(kw, "reasoning");
    nb::object cwd = self.attr("resolve_cwd")(option(kw, "cwd"));
    return make_session(mcp_servers, model, system_prompt, session_id, disallowed, reasoning, cwd);
}

nb::object resume_key_from_trajectory(nb::object, nb::object trajectory) {
    nb::object sid = trajectory.attr("session_id");
    // An empty id counts as no key, as None does; a value that is neither str nor None raises
    // TypeError below.
    if (sid.is_none() || (PyUnicode_Check(sid.ptr()) && PyUnicode_GET_LENGTH(sid.ptr()) == 0))
        return nb::none();
    return text_or_none(sid);
}

// Makes a session whose id is the resume key, then marks it as already begun. A model given as
// keyword wins over the trajectory's, while system prompt and reasoning are taken from the
// trajectory alone. Without a trajectory the session still resumes, but with no earlier turns or
// totals.
nb::object resume_session(nb::object self, nb::object mcp_servers, nb::object session_id,
                          nb::object resume_key, nb::object trajectory, nb::kwargs kw) {
    common::arg_list(mcp_servers, "mcp_servers");
    common::check_str(session_id, "session_id");
    common::check_str(resume_key, "resume_key");
    self.attr("warn_unknown_options")(kw);
    bool have = !trajectory.is_none();
    nb::object model = option(kw, "model");
    // Tested for truth and not just None, so an empty model name also falls back to the
    // trajectory's.
    if (!truthy(model)) model = have ? trajectory.attr("model") : nb::none();
    nb::object system_prompt = nb::none(), reasoning = nb::none();
    if (have) {
        nb::object sp = trajectory.attr("system_prompt");
        if (truthy(sp)) system_prompt = sp;
        nb::object r = trajectory.attr("reasoning");
        if (truthy(r)) reasoning = r;
    }
    nb::object disallowed = option(kw, "disallowed_tools");
    nb::object cwd = self.attr("resolve_cwd")(option(kw, "cwd"));
    // The conversation continues under the program's own key.
    nb::object session =
        make_session(mcp_servers, model, system_prompt, resume_key, disallowed, reasoning, cwd);
    // Makes the next send pass --resume instead of --session-id. It is set here because the
    // restore below, which also sets it, runs only when there is a trajectory.
    session.attr("_has_sent") = true;
    if (have) session.attr("_restore_from_trajectory")(trajectory);
    return session;
}

// Absent, None and empty values all become an empty string, which interactive_argv takes as "leave
// the flag out".
std::string opt_text(const nb::dict &kw, const char *name) {
    nb::object v = option(kw, name);
    if (v.is_none() || !truthy(v)) return {};
    return common::arg_str(v, name);
}

// Validates the arguments and gathers the options first, then hands the launch to
// run_with_private_file, whose callback completes the command line and starts the terminal driver.
nb::object start_interactive(nb::object self, nb::object initial_prompt, nb::object mcp_servers,
                             nb::object capture_bytes, nb::kwargs kw) {
    InteractiveOptions o;
    o.initial_prompt = common::arg_str(initial_prompt, "initial_prompt");
    common::arg_list(mcp_servers, "mcp_servers");
    if (!PyLong_Check(capture_bytes.ptr()))
        common::raise_arg_type("capture_bytes", "int", capture_bytes);
    // Imported before any file is written, so a failing import leaves nothing behind.
    nb::object drive = common::import_attr("orv._pty", "drive_interactive_pty");

    o.model = opt_text(kw, "model");
    o.system_prompt = opt_text(kw, "system_prompt");
    o.reasoning = opt_text(kw, "reasoning");
    nb::object tools = option(kw, "disallowed_tools");
    if (!tools.is_none() && truthy(tools))
        for (nb::handle name : tools)
            o.disallowed_tools.push_back(common::arg_str(name, "disallowed_tools item"));

    // Everything that can fail comes before the file exists, so a refused
    // launch leaves no file (it may hold the servers' secrets).
    std::string config;
    // With no servers the text stays empty, and the callback below accepts a path of None, in
    // which case no --mcp-config flag is added.
    if (truthy(mcp_servers)) config = mcp_config_text(mcp_servers);
    nb::object cwd = self.attr("resolve_cwd")(option(kw, "cwd"));

    return common::run_with_private_file(
        config, "orv_mcp_", true, [&](nb::handle path, nb::handle on_exit) -> nb::object {
            // The path is known only inside the callback, so the command line has to be built here
            // and not earlier.
            if (!path.is_none()) o.mcp_config = common::utf8(path);
            nb::list cmd;
            for (const auto &a : interactive_argv(o)) cmd.append(common::to_py(a));
            return drive(cmd, nb::arg("cwd") = cwd, nb::arg("capture_bytes") = capture_bytes,
                         nb::arg("on_exit") = on_exit);
        });
}

}  // namespace

// Publishes the tool map, then the class. Dicts keep insertion order, so disallowed lists follow
// the order of kToolGroups. A ToolGroup without one of the named members raises AttributeError
// here, while the module is being loaded.
nb::object define_provider(nb::module_ &m) {
    nb::dict map;
    nb::object groups = bound(COMMON_STR("ToolGroup"));
    for (auto &[group, names] : kToolGroups) {
        nb::list list;
        for (const char *name : names) list.append(name);
        map[groups.attr(group)] = list;
    }
    // The keys are ToolGroup members, not their names, which lets resolve_tool_restrictions
    // combine them with `&`.
    m.attr("_TOOL_GROUP_MAP") = map;

    nb::object base = common::import_attr("orv.provider", "Provider");
    common::ClassBuilder cls(m, "ClaudeCodeProvider", nb::make_tuple(base),
                             common::import_attr("abc", "ABCMeta"));
    cls.attr("__doc__", nb::str("The provider for the claude agent program."))
        .attr("EXTRA_SESSION_OPTIONS", nb::frozenset(nb::make_tuple("disallowed_tools")))
        .property("name", [](nb::object) { return nb::str("claude_code"); })
        .property("binary_name", [](nb::object) { return nb::str("claude"); })
        .method(
            "check_auth",
            [](nb::object) { return common::import_attr("orv.health", "claude_auth_signal")(); })
        .method("resolve_model", resolve_model, common::arg("tier"))
        .method("resolve_tool_restrictions", resolve_tool_restrictions, common::arg("tools"))
        .method("_limit_probe_kwargs", limit_probe_kwargs)
        .method("start_session", start_session, common::arg("mcp_servers"), nb::arg("kwargs"))
        .method("resume_key_from_trajectory", resume_key_from_trajectory, common::arg("trajectory"))
        .method("resume_session", resume_session, common::arg("mcp_servers"), nb::kw_only(),
                common::arg("session_id"), common::arg("resume_key"),
                common::arg("trajectory") = nb::none(), nb::arg("kwargs"))
        .method("start_interactive", start_interactive, common::arg("initial_prompt"),
                common::arg("mcp_servers"), common::arg("capture_bytes") = 0, nb::arg("kwargs"));
    return cls.finish();
}

}  // namespace orv::claude_code
