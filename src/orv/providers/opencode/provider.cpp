// OpencodeProvider: sessions new and resumed, tool groups, the limit probe and
// the full-screen launch.
#include "orv/providers/opencode/command_line.hpp"
#include "orv/providers/opencode/opencode.hpp"

#include "common/args.hpp"
#include "common/errors.hpp"
#include "common/logging.hpp"
#include "common/private_file.hpp"

namespace orv::opencode {

namespace {

// Raised by resolve_tool_restrictions when the caller's flag value has no group set at all.
constexpr const char *kEmptyToolGroup =
    "ToolGroup must not be empty \u2014 at least one group is required.";
// The level for %r is handed to the logger as a separate argument by start_interactive, not
// formatted in here.
constexpr const char *kReasoningLeftOut =
    "opencode: reasoning %r left out of the full-screen launch: opencode takes a reasoning level there "
    "only together with a model.";

// opencode's default primary agent: the one the interface starts with.
constexpr const char *kDefaultAgent = "build";

// The logger is a function-local static, so it is built on the first call and not while the
// library is being loaded.
const common::Logger &logger() {
    static const common::Logger log("orv.providers.opencode");
    return log;
}

// One row of the table below: a ToolGroup member by name, and the opencode tools that belong to
// it.
struct GroupTools {
    const char *group;
    std::vector<const char *> tools;
};
// define_provider looks each group name up as an attribute of ToolGroup, so a name missing there
// makes the definition fail. INTERACTION has no tools here, so leaving that group out disables
// nothing.
const GroupTools kToolGroups[] = {
    {"READER", {"read", "glob", "grep"}}, {"WRITER", {"edit", "write"}}, {"EXEC", {"bash"}},
    {"WEB", {"webfetch", "websearch"}},   {"PARALLEL", {"task"}},        {"INTERACTION", {}},
};

// A missing key and a key set to None both come back as None. A caller that must tell them apart
// has to ask the dict itself, as start_interactive does for the permission option.
nb::object option(nb::handle options, const char *name) {
    PyObject *v = PyDict_GetItemString(options.ptr(), name);
    if (!v) {
        if (PyErr_Occurred()) throw nb::python_error();
        return nb::none();
    }
    // PyDict_GetItemString gives a borrowed reference; borrow() takes one of our own, so the value
    // outlives a change to the dict.
    return nb::borrow(v);
}

// Turns the allowed groups into the list of tools to switch off: the names of each group whose bit
// is not set in `tools`. READER|WRITER, for instance, gives {"disabled_tools": ["bash",
// "webfetch", "websearch", "task"]}.
nb::object resolve_tool_restrictions(nb::object, nb::object tools) {
    nb::object group = bound("ToolGroup");
    if (tools.equal(group.attr("ALL"))) return nb::dict();
    if (!common::truthy(tools)) common::raise(PyExc_ValueError, kEmptyToolGroup);
    nb::list disabled;
    // Walks the map that define_provider stored on the module, so the names come out in the order
    // of kToolGroups.
    for (auto [key, names] : nb::borrow<nb::dict>(bound("_TOOL_GROUP_MAP"))) {
        if (common::truthy(tools & key)) continue;
        for (nb::handle n : names) disabled.append(n);
    }
    nb::dict out;
    // With nothing to disable the key is left out, for example when INTERACTION is the sole group
    // missing. The result is then the same empty dict as for ALL.
    if (PyList_GET_SIZE(disabled.ptr()) > 0) out["disabled_tools"] = disabled;
    return out;
}

// Lists the tools of all the groups as disabled, from "read" to "task", so that a probe session
// gets a configuration with each of them set to false.
nb::object limit_probe_kwargs(nb::object) {
    nb::list all;
    for (auto [key, names] : nb::borrow<nb::dict>(bound("_TOOL_GROUP_MAP")))
        for (nb::handle n : names) all.append(n);
    nb::dict out;
    out["disabled_tools"] = all;
    return out;
}

// Shared by start_session and resume_session. The keyword names must stay equal to the argument
// names that define_session gives to __init__.
nb::object new_session(nb::object mcp_servers, nb::object model, nb::object system_prompt,
                       nb::object session_id, nb::object reasoning, nb::object disabled_tools,
                       nb::object cwd) {
    return bound("OpencodeSession")(
        nb::arg("mcp_servers") = mcp_servers, nb::arg("model") = model,
        nb::arg("system_prompt") = system_prompt, nb::arg("session_id") = session_id,
        nb::arg("reasoning") = reasoning, nb::arg("disabled_tools") = disabled_tools,
        nb::arg("cwd") = cwd);
}

// Options that are absent reach the session as None, which its constructor accepts for each of
// them; only the working directory goes through resolve_cwd first, even when it was not given.
nb::object start_session(nb::object self, nb::object mcp_servers, nb::kwargs options) {
    self.attr("warn_unknown_options")(options);
    nb::object model = option(options, "model");
    nb::object system_prompt = option(options, "system_prompt");
    nb::object session_id = option(options, "session_id");
    nb::object reasoning = option(options, "reasoning");
    nb::object disabled_tools = option(options, "disabled_tools");
    nb::object cwd = self.attr("resolve_cwd")(option(options, "cwd"));
    return new_session(mcp_servers, model, system_prompt, session_id, reasoning, disabled_tools,
                       cwd);
}

// Reads back the id that the session's trajectory property stores under the same metadata key. The
// property leaves the key out when no id is known, and get() then gives None.
nb::object resume_key_from_trajectory(nb::object, nb::object trajectory) {
    return trajectory.attr("metadata").attr("get")("opencode_session_id");
}

// Builds a fresh session and then marks it as one that is already under way. The key is checked
// before anything is built, so a bad one leaves no session behind.
nb::object resume_session(nb::object self, nb::object mcp_servers, nb::object session_id,
                          nb::object resume_key, nb::object trajectory, nb::kwargs options) {
    self.attr("warn_unknown_options")(options);
    // Keys come from stored files: one that begins with '-' would be read as an option.
    if (auto key = common::arg_opt_str(resume_key, "resume_key"); key && !usable_session_key(*key))
        common::raise(PyExc_ValueError,
                      "invalid opencode session id (it must not begin with '-'): " + *key);
    const bool have = !trajectory.is_none();
    // Reads one field of the stored record. No record, or an empty value such as "", gives None,
    // so the session sees the field as not set.
    auto from_trajectory = [&](const char *field) {
        if (!have) return nb::object(nb::none());
        nb::object v = trajectory.attr(field);
        return common::truthy(v) ? v : nb::object(nb::none());
    };
    // The caller's model wins; None or an empty text falls back to the one in the record.
    nb::object model = option(options, "model");
    if (!common::truthy(model))
        model = have ? nb::object(trajectory.attr("model")) : nb::object(nb::none());
    // The system prompt and the reasoning level are taken from the record alone; options with
    // these names are not read here.
    nb::object system_prompt = from_trajectory("system_prompt");
    nb::object reasoning = from_trajectory("reasoning");
    nb::object disabled_tools = option(options, "disabled_tools");
    nb::object cwd = self.attr("resolve_cwd")(option(options, "cwd"));
    nb::object session =
        new_session(mcp_servers, model, system_prompt, session_id, reasoning, disabled_tools, cwd);
    // Both values have to be set after construction, because the constructor resets them to None
    // and False. The id makes the next send continue that opencode session, and the flag makes it
    // a later turn and not the first.
    session.attr("_opencode_session_id") = resume_key;
    session.attr("_has_sent") = nb::bool_(true);
    if (have) session.attr("_restore_from_trajectory")(trajectory);
    return session;
}

// An empty result means "not given": None and "" both end there, while a truthy value of another
// type is rejected by check_str.
std::string word(nb::handle v, const char *name) {
    if (!common::truthy(v)) return "";
    common::check_str(v, name);
    return common::fs_path(v);
}

// Checks the arguments, builds the command line and the configuration text, and then runs the
// program under a pseudo-terminal with the configuration in a private file that exists for the
// run.
nb::object start_interactive(nb::object self, nb::object initial_prompt, nb::object mcp_servers,
                             nb::object capture_bytes, nb::kwargs options) {
    nb::object drive = common::import_attr("orv._pty", "drive_interactive_pty");
    common::check_str(initial_prompt, "initial_prompt");
    common::arg_list(mcp_servers, "mcp_servers");

    InteractiveCommand cmd;
    cmd.program = common::fs_path(bound("_find_opencode_binary")());
    nb::object model = option(options, "model");
    nb::object reasoning = option(options, "reasoning");
    cmd.model = word(model, "model");
    // word() is called for its type check as well: a reasoning level that is not text is refused
    // here, even if it would be left out later for want of a model.
    const bool with_reasoning = !word(reasoning, "reasoning").empty();
    nb::object skip = option(options, "dangerously_skip_permissions");
    // Permissions are skipped unless the caller says otherwise: a missing key means true, but an
    // explicit None or False means false. option() returns None in both the missing and the None
    // case, hence the separate look at the dict.
    cmd.skip_permissions =
        !PyDict_Contains(options.ptr(), nb::str("dangerously_skip_permissions").ptr()) ||
        common::truthy(skip);
    cmd.prompt = common::fs_path(initial_prompt);

    // The interface has no reasoning flag. opencode applies an agent's
    // configured variant while that agent runs on its configured model, so
    // the level goes into the configuration file with the model; without a
    // model there is nothing to tie it to.
    nb::object agents;
    // Gives {"build": {"model": model, "variant": reasoning}}. In the other cases `agents` stays
    // an invalid handle, which config_text reads as "no agent section".
    if (with_reasoning && !cmd.model.empty()) {
        nb::dict agent;
        agent["model"] = model;
        agent["variant"] = reasoning;
        nb::dict all;
        all[kDefaultAgent] = agent;
        agents = all;
    } else if (with_reasoning) {
        logger().warning(kReasoningLeftOut, reasoning);
    }

    // Everything that can fail comes before the file exists, so a refused
    // launch leaves no file behind (it may hold the servers' secrets).
    nb::object disabled = option(options, "disabled_tools");
    // Stays empty when there are no servers, no disabled tools and no agent entry; the callback
    // below copes with a run that has no file.
    std::string config;
    if (common::truthy(mcp_servers) || common::truthy(disabled) || agents.is_valid())
        config = config_text(mcp_servers, disabled, agents);
    nb::object cwd = self.attr("resolve_cwd")(option(options, "cwd"));
    nb::list argv;
    // The words are file-system bytes; decoding them with the file-system encoding gives Python
    // strings that encode back to the same bytes.
    for (const auto &a : interactive_argv(cmd))
        argv.append(nb::steal(PyUnicode_DecodeFSDefaultAndSize(a.data(), (Py_ssize_t)a.size())));

    // Deletion problems are not the run's: the file may be gone already.
    return common::run_with_private_file(
        config, "orv_opencode_", false, [&](nb::handle path, nb::handle on_exit) -> nb::object {
            // Without a file the path is None, and so is the environment argument. With one,
            // OPENCODE_CONFIG is the single variable handed over.
            nb::object env = nb::none();
            if (!path.is_none()) {
                nb::dict e;
                e["OPENCODE_CONFIG"] = path;
                env = e;
            }
            return drive(argv, nb::arg("env") = env, nb::arg("cwd") = cwd,
                         nb::arg("capture_bytes") = capture_bytes, nb::arg("on_exit") = on_exit);
        });
}

}  // namespace

// Stores the tool map and builds the provider class. ToolGroup and Provider must be bound before
// this runs, since both are looked up at once.
nb::object define_provider(nb::module_ &m) {
    nb::dict map;
    nb::object groups = bound("ToolGroup");
    for (const auto &entry : kToolGroups) {
        nb::list names;
        for (const char *t : entry.tools) names.append(t);
        map[groups.attr(entry.group)] = names;
    }
    m.attr("_TOOL_GROUP_MAP") = map;

    nb::object base = bound("Provider");
    // The class is made with the metaclass of its base, because Python refuses a subclass whose
    // metaclass conflicts with that of its parent.
    common::ClassBuilder cls(m, "OpencodeProvider", nb::make_tuple(base),
                             nb::borrow(reinterpret_cast<PyObject *>(Py_TYPE(base.ptr()))));
    // The option name below sits in a one-element tuple since frozenset() of a bare string would
    // hold its letters.
    cls.attr("__doc__", nb::str("The provider that drives the opencode command-line program."))
        .attr("EXTRA_SESSION_OPTIONS",
              common::import_attr("builtins", "frozenset")(nb::make_tuple("disabled_tools")))
        .property("name", [](nb::object) { return nb::str("opencode"); })
        .property("binary_name", [](nb::object) { return nb::str("opencode"); })
        .method("find_binary", [](nb::object) { return bound("_resolve_opencode_path")(); })
        .method(
            "check_auth",
            [](nb::object) { return common::import_attr("orv.health", "opencode_auth_signal")(); })
        .method(
            "resolve_model",
            [](nb::object, nb::object tier) {
                // Looked up inside the call, so defining the class does not need orv.config to be
                // importable yet.
                return common::import_attr("orv.config", "get_model")("opencode", tier);
            },
            common::arg("tier"))
        .method("resolve_tool_restrictions", &resolve_tool_restrictions, common::arg("tools"))
        .method("_limit_probe_kwargs", &limit_probe_kwargs)
        .method("start_session", &start_session, common::arg("mcp_servers"), nb::arg("options"))
        .method("resume_key_from_trajectory", &resume_key_from_trajectory,
                common::arg("trajectory"))
        .method("resume_session", &resume_session, common::arg("mcp_servers"), nb::kw_only(),
                common::arg("session_id"), common::arg("resume_key"),
                common::arg("trajectory") = nb::none(), nb::arg("options"))
        .method("start_interactive", &start_interactive, common::arg("initial_prompt"),
                common::arg("mcp_servers"), common::arg("capture_bytes") = 0, nb::arg("options"));
    return cls.finish();
}

}  // namespace orv::opencode
