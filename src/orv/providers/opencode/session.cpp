// OpencodeSession: construction, the configuration file, one turn per send,
// the session record and end.
#include "orv/providers/opencode/command_line.hpp"
#include "orv/providers/opencode/opencode.hpp"

#include "common/agent_turn.hpp"
#include "common/agent_session.hpp"
#include "common/args.hpp"
#include "common/errors.hpp"
#include "common/private_file.hpp"


namespace orv::opencode {

namespace {

constexpr const char *kInstallHint =
    "Install it from https://opencode.ai or make sure the binary is on PATH.";
constexpr const char *kSchema = "https://opencode.ai/config.json";

// A command-line word from an optional text (os.fsencode, as subprocess does).
std::string word_opt(nb::handle v, const char *name) {
    // None and "" both give an empty word, which leaves the matching field of the command as if it
    // had never been set.
    if (!common::truthy(v)) return "";
    common::check_str(v, name);
    return common::fs_path(v);
}

// Run by send at the start of each turn, because the id is a plain attribute that can change after
// construction. An empty id passes: there is then no session to continue.
void check_session_key(nb::handle key) {
    if (!common::truthy(key)) return;
    if (!usable_session_key(common::arg_str(key, "opencode session id")))
        common::raise(PyExc_ValueError,
                      "invalid opencode session id (it must not begin with '-'): " +
                          common::utf8(key));
}

// Checks all the arguments before it sets the first attribute, so a wrong type raises without
// leaving a half-filled session.
void init_session(nb::object self, nb::object mcp_servers, nb::object model,
                  nb::object system_prompt, nb::object session_id, nb::object reasoning,
                  nb::object disabled_tools, nb::object cwd) {
    common::arg_list(mcp_servers, "mcp_servers");
    common::check_str(model, "model", true);
    common::check_str(system_prompt, "system_prompt", true);
    common::check_str(session_id, "session_id", true);
    common::check_str(reasoning, "reasoning", true);
    if (!disabled_tools.is_none()) common::arg_list(disabled_tools, "disabled_tools");
    common::check_str(cwd, "cwd", true);

    // This is our own id for the conversation, made up when the caller gives none or an empty one.
    // It is separate from the opencode id below.
    self.attr("_session_id") =
        common::truthy(session_id) ? session_id : nb::object(common::to_py(common::new_uuid4()));
    // The id opencode knows the conversation by. resume_session fills it in after construction, so
    // it has to start as None here.
    self.attr("_opencode_session_id") = nb::none();
    self.attr("_model") = model;
    self.attr("_mcp_servers") = mcp_servers;
    self.attr("_system_prompt") = system_prompt;
    self.attr("_reasoning") = reasoning;
    // None and an empty list both become a new list, so later code can iterate over the attribute
    // without a None check.
    self.attr("_disabled_tools") =
        common::truthy(disabled_tools) ? disabled_tools : nb::object(nb::list());
    self.attr("_cwd") = cwd;
    self.attr("_created_at") = common::to_py(common::utc_now_iso());
    // send reads this to tell the first turn from later ones; a resumed session has it set to true
    // from outside.
    self.attr("_has_sent") = nb::bool_(false);
    self.attr("_turns") = nb::list();
    self.attr("_total_usage") = bound("UsageStats")();
    self.attr("_total_duration_ms") = nb::int_(0);
    // None means that no configuration file belongs to the session; end() then has nothing to
    // remove.
    self.attr("_config_path") = nb::none();
    self.attr("_last_raw_output") = nb::str("");
    self.attr("_step_callback") = nb::none();
    self.attr("_logger") = nb::none();
}

// Returns the path of the session's configuration file, or None when there are neither servers nor
// disabled tools, since the document would then hold nothing but its schema line. The text is
// passed as a function, so it is built only if the helper asks for it.
nb::object ensure_config(nb::object self) {
    nb::object servers = self.attr("_mcp_servers");
    nb::object tools = self.attr("_disabled_tools");
    if (!common::truthy(servers) && !common::truthy(tools)) return nb::none();
    return common::ensure_session_file(module(), self, "_config_path", "orv_opencode_",
                                       [&] { return config_text(servers, tools); });
}

// Runs one turn: announces the message, builds the command, runs the program while its events fill
// `blocks` and `usage`, and then either raises for a failed run or hands the results to
// finish_turn. The steps share their state through the locals declared here.
nb::object send(nb::object self, nb::object message) {
    common::check_str(message, "message");
    // Comes before the announcement, so a refused id does not show up as a turn that was started.
    check_session_key(self.attr("_opencode_session_id"));

    // Read once, up front: the announcement and the prompt must agree on whether this is the first
    // turn.
    const bool first = !common::truthy(self.attr("_has_sent"));
    nb::object display = common::announce_turn(module(), self, "opencode", message, first);
    const bool show = common::truthy(display);
    nb::object prompt = common::turn_prompt(self, message, first);

    // A word left empty counts as not set, so a session without a model, a level or an opencode id
    // needs no special case here.
    TurnCommand cmd;
    cmd.program = common::fs_path(bound("_find_opencode_binary")());
    nb::object oc_id = self.attr("_opencode_session_id");
    cmd.session = word_opt(oc_id, "opencode session id");
    cmd.model = word_opt(self.attr("_model"), "model");
    cmd.variant = word_opt(self.attr("_reasoning"), "reasoning");
    cmd.prompt = common::fs_path(prompt);

    common::AgentTurnSpec spec;
    spec.program = "opencode";
    spec.install_hint = kInstallHint;
    spec.spawn.argv = turn_argv(cmd);
    // Called through the attribute and not as the C++ function, so a subclass that overrides
    // _ensure_config is respected.
    nb::object config = self.attr("_ensure_config")();
    if (common::truthy(config))
        spec.spawn.env = common::environ_with({{"OPENCODE_CONFIG", common::fs_path(config)}});
    nb::object cwd = self.attr("_cwd");
    // With no directory set the spawn keeps its default.
    if (!cwd.is_none()) spec.spawn.cwd = common::fs_path(cwd);

    // Reset for each turn, so a warning noted in an earlier turn does not carry over.
    self.attr("_pricing_warned") = nb::bool_(false);
    nb::list blocks;
    nb::dict tool_blocks;
    nb::object usage = bound("UsageStats")();
    // Tells a run that did some work from one that failed at once; the check after the run depends
    // on it.
    bool step_finished = false;

    const std::string encoding = common::stream_encoding();
    spec.encoding = encoding;
    // The event object and the two lambdas below refer to locals of this function, so they must
    // not be kept beyond the run.
    common::SessionEvents events{self, blocks, tool_blocks, display};
    events.direct = common::own_event_handler(self, bound(COMMON_STR("OpencodeSession")));
    events.own = process_event;
    events.native = [&](const common::JsonDocument::Value &event) {
        return process_event_native(self, event, blocks, display);
    };
    // Called with an event and what its handler answered. It adds an answer to the usage and
    // returns true once the final step is over. {"type": "step_finish", "part": {"reason":
    // "stop"}} gives true; the same event with another reason gives false but still counts as a
    // finished step.
    auto after = [&](nb::handle event, nb::handle answer) {
        if (!answer.is_none()) usage = usage + answer;
        // The events come from the program's output, so the type of each value is checked before
        // it is used; an unexpected shape just means "not the final step".
        if (!PyDict_Check(event.ptr())) return false;
        auto item = [](PyObject *dict, nb::handle key) { return PyDict_GetItem(dict, key.ptr()); };
        PyObject *type = item(event.ptr(), COMMON_STR("type"));
        if (!type || !PyUnicode_Check(type) ||
            PyUnicode_CompareWithASCIIString(type, "step_finish") != 0)
            return false;
        // Set before `part` is examined, so a step counts as finished even if its details are
        // missing.
        step_finished = true;
        PyObject *part = item(event.ptr(), COMMON_STR("part"));
        if (!part || !PyDict_Check(part)) return false;
        PyObject *reason = item(part, COMMON_STR("reason"));
        // The final step: opencode has answered and should exit now.
        return reason && PyUnicode_Check(reason) &&
               PyUnicode_CompareWithASCIIString(reason, "stop") == 0;
    };

    // Taken after the command and the configuration are ready, so the duration covers the run and
    // not the preparation.
    const long long turn_start_ms = common::wall_ms();
    common::AgentTurn run = common::run_session_turn(module(), spec, events, after);

    // A failed program may still have printed a line or two (a warning, a
    // step start): without a finished step or an answer it did no turn.
    if (common::exit_failed(run) && !step_finished &&
        !common::any_instance(blocks, bound("TextBlock")))
        common::raise_exit_failure("opencode", run,
                                   common::stderr_text(run, encoding));

    nb::int_ duration(common::wall_ms() - turn_start_ms);
    // A failed run raises above and does not get here, so it is not passed on as a completed turn.
    return common::finish_turn(self, {bound("Turn"), bound("log_turn_end"), message, blocks, usage,
                                      duration, display, show, nb::object()});
}

// The opencode id goes into the metadata only when it is known. Its key must match the one
// resume_key_from_trajectory reads, or a stored session could not be resumed.
nb::object trajectory(nb::object self) {
    nb::dict metadata;
    nb::object oc_id = self.attr("_opencode_session_id");
    if (common::truthy(oc_id)) metadata["opencode_session_id"] = oc_id;
    return common::session_trajectory(bound("Trajectory"), self, nb::str("opencode"), metadata);
}

// Takes the trajectory before it touches the file, and returns it. A second call after the file is
// gone finds _config_path set to None and simply returns the trajectory again.
nb::object end(nb::object self) {
    nb::object traj = self.attr("trajectory");
    nb::object path = self.attr("_config_path");
    if (common::truthy(path)) {
        // Only the file the session made is removed (a failure is ignored:
        // the file is not ours to fight over); whatever else took the name is
        // left alone and forgotten. A name with nothing at it is kept.
        if (common::remove_owned_file(self, path) != common::Removal::Missing) {
            common::release_private_file(module(), self, path);
            self.attr("_config_path") = nb::none();
        }
    }
    return traj;
}

}  // namespace

// Builds the configuration as JSON, leaving out the sections that have no content. A server "db"
// with command "run" and args ["-v"], plus the disabled tool "bash", gives "mcp": {"db": {"type":
// "local", "command": ["run", "-v"]}} and "tools": {"bash": false}.
std::string config_text(nb::handle servers, nb::handle disabled_tools, nb::handle agents) {
    nb::dict doc;
    doc["$schema"] = kSchema;
    if (common::truthy(servers)) {
        nb::dict mcp;
        for (nb::handle server : servers) {
            nb::dict entry;
            nb::object url = server.attr("url");
            // A server with a url is written as remote, and its command, arguments and environment
            // are not read.
            if (common::truthy(url)) {
                entry["type"] = "remote";
                entry["url"] = url;
            } else {
                entry["type"] = "local";
                // The program and its arguments share one list, with the program first.
                nb::list command;
                command.append(server.attr("command"));
                nb::object args = server.attr("args");
                if (common::truthy(args))
                    for (nb::handle a : args) command.append(a);
                entry["command"] = command;
                nb::object env = server.attr("env");
                if (common::truthy(env)) entry["environment"] = env;
            }
            // Entries are keyed by name, so of two servers with the same name the later one stays.
            mcp[server.attr("name")] = entry;
        }
        doc["mcp"] = mcp;
    }
    if (common::truthy(disabled_tools)) {
        nb::dict tools;
        for (nb::handle name : disabled_tools)
            if (!PyDict_Contains(tools.ptr(), name.ptr())) tools[name] = nb::bool_(false);
        doc["tools"] = tools;
    }
    // Tests for a valid handle and not for a truthy value: a caller without agents passes no
    // object at all, which could not be asked for its truth.
    if (agents.is_valid()) doc["agent"] = agents;
    return common::utf8(json_text(doc));
}

// Builds the session class with the metaclass of its base, as a Python subclass needs. The
// constructor's arguments after mcp_servers default to None.
nb::object define_session(nb::module_ &m) {
    nb::object base = bound("ProviderSession");
    common::ClassBuilder cls(m, "OpencodeSession", nb::make_tuple(base),
                             nb::borrow(reinterpret_cast<PyObject *>(Py_TYPE(base.ptr()))));
    cls.attr("__doc__",
             nb::str(
                 "One conversation with the opencode program; each send runs one `opencode run`."))
        .method("__init__", &init_session, common::arg("mcp_servers"),
                common::arg("model") = nb::none(), common::arg("system_prompt") = nb::none(),
                common::arg("session_id") = nb::none(), common::arg("reasoning") = nb::none(),
                common::arg("disabled_tools") = nb::none(), common::arg("cwd") = nb::none())
        .method("set_step_callback", common::set_step_callback, common::arg("callback"))
        .method("set_logger", common::set_logger, common::arg("logger"))
        .method("_ensure_config", &ensure_config)
        .method("send", &send, common::arg("message"))
        .method(
            "detect_usage_limit",
            [](nb::object, nb::object turn) {
                // Only the turn's result text is examined for a limit message, not its blocks.
                return bound("detect_opencode_usage_limit")(turn.attr("result"));
            },
            common::arg("turn"));
    // Has to come before finish(), since it adds further members to the class being built.
    add_event_members(cls);
    cls.property("session_id", common::session_id_of)
        .property("resume_key", [](nb::object self) { return self.attr("_opencode_session_id"); })
        .property("last_raw_output", common::last_raw_output_of)
        .property("trajectory", &trajectory)
        .method("end", &end);
    return cls.finish();
}

}  // namespace orv::opencode
