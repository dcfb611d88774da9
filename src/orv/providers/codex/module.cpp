// orv.providers.codex: sessions and provider over `codex exec --json`.
// Binding layer: host objects in, the C++ core of this folder, host objects out.
#include "orv/providers/codex/command_line.hpp"
#include "orv/providers/codex/host.hpp"
#include "orv/providers/codex/session.hpp"
#include "orv/providers/codex/toml_overrides.hpp"
#include "orv/providers/codex/usage_limit.hpp"

#include "common/module_init.hpp"
#include "common/host_objects.hpp"
#include "common/agent_process.hpp"
#include "common/agent_session.hpp"
#include "common/args.hpp"
#include "common/errors.hpp"
#include "common/signatures.hpp"
#include "common/logging.hpp"
#include "common/pyclass.hpp"

#include <ctime>
#include <sys/time.h>

namespace orv::codex {

namespace {

using common::ClassBuilder;
using host::bound;

// Points at the static logger in ORV_MODULE, which sets it before the provider class that logs is
// defined. Null until then.
const common::Logger *module_logger = nullptr;

constexpr const char *kEmptyToolGroup =
    "ToolGroup must not be empty \u2014 at least one group is required.";

// ---- conversions of override values -------------------------------------

std::string json_key_text(nb::handle key) {
    // The text json.dumps gives a mapping key.
    if (PyUnicode_Check(key.ptr())) return host::utf8_pass(key);
    if (key.is_none()) return "null";
    // bool is a subclass of int, so it has to be tested first; the int branch would turn True into
    // "1".
    if (PyBool_Check(key.ptr())) return key.ptr() == Py_True ? "true" : "false";
    // PyNumber_Long reduces an int subclass to a plain int, so an enum member gives its number and
    // not the text of its own __str__.
    if (PyLong_Check(key.ptr())) return common::py_str(nb::steal(PyNumber_Long(key.ptr())));
    if (PyFloat_Check(key.ptr())) {
        double d = PyFloat_AsDouble(key.ptr());
        // Python's repr would say nan, inf and -inf, whereas json.dumps writes these names.
        if (std::isnan(d)) return "NaN";
        if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
        return float_repr(d);
    }
    common::raise(PyExc_TypeError,
                  "keys must be str, int, float, bool or None, not " + common::type_name(key));
}

// Copies a Python value into a ConfigValue tree, recursing into lists, tuples and dicts. The top
// value has depth 0, so one 200 levels down is still accepted and one at 201 raises. That bound
// also stops a list that contains itself. `key` is only carried along to name the override in that
// error.
ConfigValue to_config_value(nb::handle v, const std::string &key, int depth) {
    if (depth > 200)
        common::raise(PyExc_ValueError,
                      "configuration override '" + key + "' is nested too deeply");
    ConfigValue out;
    PyObject *o = v.ptr();
    // None comes back as the value was constructed, with no kind chosen here.
    if (o == Py_None) return out;
    // Ahead of the int test for the same reason as in json_key_text: True would otherwise be
    // stored as the integer 1.
    if (PyBool_Check(o)) {
        out.kind = ConfigValue::Kind::Bool;
        out.boolean = o == Py_True;
    } else if (PyLong_Check(o)) {
        int overflow = 0;
        long long value = PyLong_AsLongLongAndOverflow(o, &overflow);
        // -1 is a valid value as well as the error mark, so only PyErr_Occurred tells the two
        // apart.
        if (value == -1 && PyErr_Occurred()) throw nb::python_error();
        // An int that does not fit a long long is kept as decimal text, neither cut nor refused.
        // With 64 bits, 2**63 - 1 still goes into the integer field and 2**63 becomes text.
        if (overflow) {
            out.kind = ConfigValue::Kind::BigInt;
            out.text = common::py_str(nb::steal(PyNumber_Long(o)));
        } else {
            out.kind = ConfigValue::Kind::Int;
            out.integer = value;
        }
    } else if (PyFloat_Check(o)) {
        out.kind = ConfigValue::Kind::Float;
        out.number = PyFloat_AsDouble(o);
    } else if (PyUnicode_Check(o)) {
        out.kind = ConfigValue::Kind::String;
        out.text = host::utf8_pass(v);
    } else if (PyList_Check(o) || PyTuple_Check(o)) {
        out.kind = ConfigValue::Kind::Array;
        for (nb::handle item : v) out.items.push_back(to_config_value(item, key, depth + 1));
    } else if (PyDict_Check(o)) {
        out.kind = ConfigValue::Kind::Table;
        // Entries keep the dict's insertion order. Keys that are not str are spelled as in JSON,
        // so {1: "a"} gets the key "1".
        for (auto [k, item] : nb::borrow<nb::dict>(v))
            out.entries.emplace_back(json_key_text(k), to_config_value(item, key, depth + 1));
    } else {
        // The wording is that of json.dumps, so callers see the message they know from Python.
        common::raise(PyExc_TypeError,
                      "Object of type " + common::type_name(v) + " is not JSON serializable");
    }
    return out;
}

// The way back from utf8_pass: "surrogatepass" restores lone surrogates that were let through on
// the way in, where a strict decode would raise.
nb::list to_py_list(const std::vector<std::string> &items) {
    nb::list out;
    for (const auto &s : items) {
        PyObject *str =
            PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogatepass");
        if (!str) throw nb::python_error();
        out.append(nb::steal(str));
    }
    return out;
}

// Runs `f` and turns the core's TomlValueError into a Python ValueError; other exceptions pass
// through unchanged. This keeps the knowledge of Python exceptions in the binding layer.
template <typename F>
auto toml_errors_as_value_errors(F &&f) {
    try {
        return f();
    } catch (const TomlValueError &e) {
        common::raise(PyExc_ValueError, e.what());
    }
}

// Takes mappings other than dict too, by way of their items(), and hands the entries over in that
// order. Top-level keys that are not str go through str(), so True becomes "True" here, while a
// nested True key follows json_key_text and becomes "true".
nb::list build_extra_config_args_py(nb::object extra) {
    if (!common::is_mapping(extra)) common::raise_arg_type("extra", "a mapping", extra);
    std::vector<std::pair<std::string, ConfigValue>> entries;
    nb::object items = extra.attr("items")();
    for (nb::handle pair : items) {
        nb::handle k = pair[0], v = pair[1];
        std::string key = PyUnicode_Check(k.ptr()) ? host::utf8_pass(k) : common::py_str(k);
        entries.emplace_back(key, to_config_value(v, key, 0));
    }
    return to_py_list(
        toml_errors_as_value_errors([&] { return build_extra_config_args(entries); }));
}

// None reads as "", so the core sees an unset url or command as an empty string. A value that is
// not a str, such as a path object, is turned into text with str().
std::string str_field(nb::handle record, const char *field) {
    nb::object v = record.attr(field);
    if (v.is_none()) return "";
    return PyUnicode_Check(v.ptr()) ? host::utf8_pass(v) : common::py_str(v);
}

// Servers are read by attribute, so objects with name, url, command and args will do. The specs
// are all collected before the core runs, so a bad value in the last server raises before an
// argument is built.
nb::list build_mcp_config_args_py(nb::object servers) {
    std::vector<McpServerSpec> specs;
    for (nb::handle s : servers) {
        McpServerSpec spec;
        spec.name = str_field(s, "name");
        spec.url = str_field(s, "url");
        spec.command = str_field(s, "command");
        nb::object args = s.attr("args");
        // Set before the test so that a server without args still carries an empty array and not a
        // default ConfigValue. With args present, the whole value is replaced.
        spec.args.kind = ConfigValue::Kind::Array;
        if (common::truthy(args))
            spec.args = to_config_value(args, "mcp_servers." + spec.name + ".args", 0);
        specs.push_back(std::move(spec));
    }
    return to_py_list(toml_errors_as_value_errors([&] { return build_mcp_config_args(specs); }));
}

// ---- usage limits ----------------------------------------------------------

LocalTime time_of(nb::handle now) {
    // Only the time of day is taken from `now`; its date and time zone play no part.
    if (now.is_none()) return local_now();
    return LocalTime{nb::cast<int>(now.attr("hour")), nb::cast<int>(now.attr("minute")),
                     nb::cast<int>(now.attr("second")), nb::cast<int>(now.attr("microsecond"))};
}

nb::object parse_reset_minutes_py(nb::object text, nb::object now) {
    common::check_str(text, "text");
    auto minutes = parse_reset_minutes(host::utf8_pass(text), time_of(now));
    return minutes ? nb::object(nb::int_(*minutes)) : nb::object(nb::none());
}

// Takes no `now`: detect_limit_py reads the local clock itself, unlike parse_reset_minutes_py,
// where a caller can fix the time.
nb::object detect_codex_usage_limit_py(nb::object text) {
    auto minutes = detect_limit_py(text);
    return minutes ? nb::object(nb::int_(*minutes)) : nb::object(nb::none());
}

// ---- CodexSession ------------------------------------------------------------

void session_init(nb::object self, nb::object mcp_servers, nb::object model,
                  nb::object system_prompt, nb::object session_id, nb::object reasoning,
                  nb::object sandbox, nb::object cwd, nb::object extra_config) {
    // The trailing `true` lets None through, the default of each of these six parameters. These
    // checks and the one on extra_config come before the first assignment, so a bad argument
    // raises while the session has none of its fields yet.
    common::check_str(model, "model", true);
    common::check_str(system_prompt, "system_prompt", true);
    common::check_str(session_id, "session_id", true);
    common::check_str(reasoning, "reasoning", true);
    common::check_str(sandbox, "sandbox", true);
    common::check_str(cwd, "cwd", true);
    nb::object extra;
    if (extra_config.is_none()) {
        extra = nb::dict();
    } else {
        if (!common::is_mapping(extra_config))
            common::raise_arg_type("extra_config", "a mapping or None", extra_config);
        // A shallow copy: overrides that the caller adds or removes later have no effect here,
        // though nested lists and dicts are still shared.
        extra = common::import_attr("builtins", "dict")(extra_config);
    }
    // Kept by reference, unlike extra_config, and read again whenever _mcp_config_args is called.
    self.attr("_mcp_servers") = mcp_servers;
    self.attr("_model") = model;
    self.attr("_system_prompt") = system_prompt;
    // An empty id counts as missing and gets a UUID. This id is the session's own; the codex
    // thread id below is a separate value that arrives with "thread.started".
    self.attr("_session_id") =
        common::truthy(session_id) ? session_id : nb::object(nb::str(common::new_uuid4().c_str()));
    self.attr("_reasoning") = reasoning;
    self.attr("_sandbox") = sandbox;
    self.attr("_cwd") = cwd;
    self.attr("_extra_config") = extra;
    self.attr("_created_at") = nb::str(common::utc_now_iso().c_str());
    // The flag and the thread id describe a conversation that has not begun. resume_session
    // overwrites both after construction.
    self.attr("_has_sent") = nb::bool_(false);
    self.attr("_thread_id") = nb::none();
    self.attr("_turns") = nb::list();
    self.attr("_total_usage") = bound("UsageStats")();
    self.attr("_total_duration_ms") = nb::int_(0);
    self.attr("_last_raw_output") = nb::str("");
    self.attr("_step_callback") = nb::none();
    self.attr("_logger") = nb::none();
}

nb::object session_trajectory(nb::object self) {
    nb::dict metadata;
    nb::object tid = self.attr("_thread_id");
    // The key is left out until codex has named a thread, so a trajectory taken before that has
    // empty metadata. resume_key_from_trajectory reads the same key back.
    if (common::truthy(tid)) metadata["thread_id"] = tid;
    return common::session_trajectory(bound("Trajectory"), self, nb::str("codex"), metadata);
}

nb::object define_session(nb::module_ &m) {
    nb::object base = bound("ProviderSession");
    // The class derives from a Python class found at load, so it is built at run time. The
    // metaclass is taken from the base, since Python refuses a class whose metaclass conflicts
    // with that of its base.
    ClassBuilder b(m, "CodexSession", nb::make_tuple(base),
                   nb::borrow(reinterpret_cast<PyObject *>(Py_TYPE(base.ptr()))));
    b.attr(
        "__doc__",
        nb::str("One conversation with the codex program; each send runs one `codex exec` turn."));
    b.method("__init__", &session_init, common::arg("mcp_servers"),
             common::arg("model") = nb::none(), common::arg("system_prompt") = nb::none(),
             common::arg("session_id") = nb::none(), common::arg("reasoning") = nb::none(),
             common::arg("sandbox") = nb::none(), common::arg("cwd") = nb::none(),
             common::arg("extra_config") = nb::none());
    b.method("set_step_callback", common::set_step_callback, common::arg("callback"));
    b.method("set_logger", common::set_logger, common::arg("logger"));
    b.method("_mcp_config_args", [](nb::object self) {
        return bound("_build_mcp_config_args")(self.attr("_mcp_servers"));
    });
    b.method("_extra_config_args", [](nb::object self) {
        return bound("_build_extra_config_args")(self.attr("_extra_config"));
    });
    b.method("send", &send, common::arg("message"));
    // Judges a turn by its result text alone, so a limit is seen here only when its message is
    // part of the answer.
    b.method(
        "detect_usage_limit",
        [](nb::object, nb::object turn) {
            return bound("detect_codex_usage_limit")(turn.attr("result"));
        },
        common::arg("turn"));
    b.method("_process_event", &process_event, common::arg("event"), common::arg("blocks"),
             common::arg("tool_blocks"), common::arg("display"));
    b.method("_parse_usage", &parse_usage, common::arg("event"));
    b.property("session_id", common::session_id_of);
    // None until "thread.started" has been handled, except in a resumed session, which holds the
    // key it was given from the start.
    b.property("resume_key", [](nb::object self) { return self.attr("_thread_id"); });
    b.property("last_raw_output", common::last_raw_output_of);
    b.property("trajectory", &session_trajectory);
    // Ending only hands back the trajectory. It is read as an attribute, so a subclass that
    // overrides the property is respected.
    b.method("end", [](nb::object self) { return self.attr("trajectory"); });
    return b.finish();
}

// ---- CodexProvider -------------------------------------------------------------

nb::object option(nb::handle options, const char *name) {
    // An option left out reads as None, so callers need no separate test for presence.
    return common::dict_get(options, name, nb::none());
}

// Maps a set of tool groups onto one sandbox level. Groups that this level cannot express are
// reported in a warning and otherwise ignored. The result is a dict of session options, with
// "sandbox" as its only possible key.
nb::object resolve_tool_restrictions(nb::object, nb::object tools) {
    nb::object group = bound("ToolGroup");
    nb::object all = group.attr("ALL");
    // The full set gives no option at all, so the sandbox stays None, which command_line.hpp reads
    // as no sandbox and no approvals. That is wider than any level named below. An empty set is
    // refused by the next test and does not fall through to read-only.
    if (tools.equal(all)) return nb::dict();
    if (!common::truthy(tools)) common::raise(PyExc_ValueError, kEmptyToolGroup);
    auto holds = [&](nb::handle set, const char *name) {
        return common::truthy(set & group[name]);
    };
    std::string lost;
    for (const char *name : {"PARALLEL", "WEB", "INTERACTION"}) {
        // Compared with ALL and not with true, so a group that ALL itself lacks is not reported as
        // lost. If ALL holds the three groups, a set of READER and WEB reports "PARALLEL,
        // INTERACTION" and then gets read-only.
        if (holds(tools, name) == holds(all, name)) continue;
        if (!lost.empty()) lost += ", ";
        lost += name;
    }
    if (!lost.empty())
        module_logger->warning(
            "Codex provider cannot enforce per-tool restrictions for %s; these distinctions are lost in "
            "sandbox-level mapping.",
            nb::str(lost.c_str()));
    nb::dict out;
    // Tested from the widest right to the narrowest, and the first match wins: EXEC with READER
    // gives danger-full-access. In the reverse order a set with WRITER and READER would end as
    // read-only and could not write.
    if (holds(tools, "EXEC"))
        out["sandbox"] = "danger-full-access";
    else if (holds(tools, "WRITER"))
        out["sandbox"] = "workspace-write";
    else if (holds(tools, "READER"))
        out["sandbox"] = "read-only";
    else {
        // Reached by a set such as WEB alone. The narrowest level is used, and the warning tells
        // the user why the session cannot write.
        module_logger->warning(
            "Codex: no file/exec groups enabled; defaulting to read-only sandbox.");
        out["sandbox"] = "read-only";
    }
    return out;
}

// Shared by start_session and resume_session. The class is fetched by its module name at each
// call, so a replaced CodexSession is used by both.
nb::object new_session(nb::object mcp_servers, nb::object model, nb::object system_prompt,
                       nb::object session_id, nb::object reasoning, nb::object sandbox,
                       nb::object cwd, nb::object extra_config) {
    return bound("CodexSession")(nb::arg("mcp_servers") = mcp_servers, nb::arg("model") = model,
                                 nb::arg("system_prompt") = system_prompt,
                                 nb::arg("session_id") = session_id,
                                 nb::arg("reasoning") = reasoning, nb::arg("sandbox") = sandbox,
                                 nb::arg("cwd") = cwd, nb::arg("extra_config") = extra_config);
}

nb::object start_session(nb::object self, nb::object mcp_servers, nb::kwargs options) {
    // Comes before the options are read; a name that is not read below has no further effect on
    // the session.
    self.attr("warn_unknown_options")(options);
    nb::object model = option(options, "model");
    nb::object system_prompt = option(options, "system_prompt");
    nb::object session_id = option(options, "session_id");
    nb::object reasoning = option(options, "reasoning");
    nb::object sandbox = option(options, "sandbox");
    // Called even when no cwd was given: resolve_cwd then receives None and settles the folder.
    nb::object cwd = self.attr("resolve_cwd")(option(options, "cwd"));
    nb::object extra = option(options, "extra_config");
    return new_session(mcp_servers, model, system_prompt, session_id, reasoning, sandbox, cwd,
                       extra);
}

// Builds a session on an existing codex thread. The model comes from the options, then from the
// trajectory, and is None when neither has one. The system prompt and the reasoning come from the
// trajectory only; these two are not read from the options here.
nb::object resume_session(nb::object self, nb::object mcp_servers, nb::object session_id,
                          nb::object resume_key, nb::object trajectory, nb::kwargs options) {
    self.attr("warn_unknown_options")(options);
    // A missing key is refused by the first send, which cannot resume without one.
    if (auto key = common::arg_opt_str(resume_key, "resume_key")) check_resume_key(*key);
    const bool have = !trajectory.is_none();
    nb::object model = option(options, "model");
    // An empty model name counts as missing, so it also falls back to the trajectory.
    if (!common::truthy(model))
        model = have ? nb::object(trajectory.attr("model")) : nb::object(nb::none());
    nb::object system_prompt = nb::none(), reasoning = nb::none();
    if (have && common::truthy(trajectory.attr("system_prompt")))
        system_prompt = trajectory.attr("system_prompt");
    if (have && common::truthy(trajectory.attr("reasoning")))
        reasoning = trajectory.attr("reasoning");
    nb::object sandbox = option(options, "sandbox");
    nb::object cwd = self.attr("resolve_cwd")(option(options, "cwd"));
    nb::object extra = option(options, "extra_config");
    nb::object session =
        new_session(mcp_servers, model, system_prompt, session_id, reasoning, sandbox, cwd, extra);
    // Overwrites what session_init set for a new conversation, so these lines must follow
    // new_session. Marked as sent, the session treats its next send as a later turn of this thread
    // and not as a first one.
    session.attr("_thread_id") = resume_key;
    session.attr("_has_sent") = nb::bool_(true);
    // Called on the finished session, because session_init resets the turn list and the totals.
    if (have) session.attr("_restore_from_trajectory")(trajectory);
    return session;
}

// Gives None when the metadata has no thread id, as for a session that ended before codex named
// its thread.
nb::object resume_key_from_trajectory(nb::object, nb::object trajectory) {
    return trajectory.attr("metadata").attr("get")("thread_id");
}

// Launches the full-screen program: the options are gathered into an InteractiveCommand, turned
// into an argument vector and handed to the terminal driver. No CodexSession is made and no JSON
// events are read on this path.
nb::object start_interactive(nb::object self, nb::object initial_prompt, nb::object mcp_servers,
                             nb::object capture_bytes, nb::kwargs options) {
    // Imported when called, so loading this module does not depend on orv._pty. A failed import
    // raises before other work is done.
    nb::object drive = common::import_attr("orv._pty", "drive_interactive_pty");
    std::string prompt = common::arg_str(initial_prompt, "initial_prompt");
    InteractiveCommand cmd;
    nb::object model = option(options, "model");
    if (common::truthy(model)) cmd.model = common::arg_str(model, "model");
    nb::object reasoning = option(options, "reasoning");
    if (common::truthy(reasoning)) cmd.reasoning = common::arg_str(reasoning, "reasoning");
    nb::object sandbox = option(options, "sandbox");
    // Here None and "" differ: None leaves the optional unset, which means no sandbox and no
    // approvals, while "" is passed on as a value. Model and reasoning treat both as unset.
    if (!sandbox.is_none()) cmd.sandbox = common::arg_str(sandbox, "sandbox");
    for (nb::handle a : bound("_build_mcp_config_args")(mcp_servers))
        cmd.mcp_args.push_back(host::utf8_pass(a));
    nb::object extra = option(options, "extra_config");
    // The builder accepts mappings only, so None has to become an empty dict before the call.
    if (!common::truthy(extra)) extra = nb::dict();
    for (nb::handle a : bound("_build_extra_config_args")(extra))
        cmd.extra_args.push_back(host::utf8_pass(a));
    nb::object system_prompt = option(options, "system_prompt");
    std::string sys_text =
        common::truthy(system_prompt) ? common::arg_str(system_prompt, "system_prompt") : "";
    // The command has a single prompt field, so the system prompt travels inside it. A missing one
    // is passed as an empty string.
    cmd.prompt = compose_prompt(sys_text, prompt);
    nb::list argv = to_py_list(build_interactive_argv(cmd));
    nb::object cwd = self.attr("resolve_cwd")(option(options, "cwd"));
    return drive(argv, nb::arg("cwd") = cwd, nb::arg("capture_bytes") = capture_bytes);
}

// Builds the provider class in the same way as define_session, with the host's Provider as its
// base.
nb::object define_provider(nb::module_ &m) {
    nb::object base = bound("Provider");
    ClassBuilder b(m, "CodexProvider", nb::make_tuple(base),
                   nb::borrow(reinterpret_cast<PyObject *>(Py_TYPE(base.ptr()))));
    b.attr("__doc__", nb::str("The provider that drives the codex command-line program."));
    // A frozenset, so the attribute shared by all instances cannot be changed in place.
    nb::object extra =
        common::import_attr("builtins", "frozenset")(nb::make_tuple("sandbox", "extra_config"));
    b.attr("EXTRA_SESSION_OPTIONS", extra);
    b.property("name", [](nb::object) { return nb::str("codex"); });
    b.method(
        "resolve_model",
        [](nb::object, nb::object tier) {
            // Looked up when called, so loading this module does not need orv.config.
            return common::import_attr("orv.config", "get_model")("codex", tier);
        },
        common::arg("tier"));
    b.method("resolve_tool_restrictions", &resolve_tool_restrictions, common::arg("tools"));
    // Names a sandbox explicitly, because leaving it out would mean None and so a probe without
    // any sandbox.
    b.method("_limit_probe_kwargs", [](nb::object) {
        nb::dict d;
        d["sandbox"] = "read-only";
        return d;
    });
    b.property("binary_name", [](nb::object) { return nb::str("codex"); });
    b.method("check_auth",
             [](nb::object) { return common::import_attr("orv.health", "codex_auth_signal")(); });
    b.method("start_interactive", &start_interactive, common::arg("initial_prompt"),
             common::arg("mcp_servers"), nb::arg("capture_bytes") = 0, common::arg("options"));
    b.method("start_session", &start_session, common::arg("mcp_servers"), common::arg("options"));
    b.method("resume_key_from_trajectory", &resume_key_from_trajectory, common::arg("trajectory"));
    // The parameters after mcp_servers are keyword-only, so the session id and the resume key,
    // both strings, cannot be swapped by position.
    b.method("resume_session", &resume_session, common::arg("mcp_servers"), nb::kw_only(),
             common::arg("session_id"), common::arg("resume_key"),
             common::arg("trajectory") = nb::none(), common::arg("options"));
    return b.finish();
}

}  // namespace

}  // namespace orv::codex

// The order of the steps matters. The host names are bound before the two classes are defined,
// because each fetches its base class through `bound`, and finish_module comes last, when the
// module's names are in place.
ORV_MODULE(codex, m) {
    namespace nb = nanobind;
    using namespace orv::codex;
    // Static, so the pointer kept in module_logger stays valid after this function returns.
    static const common::Logger logger("orv.providers.codex");
    module_logger = &logger;

    // Each pair is a Python module and a name in it. A new bound("X") in this folder needs its
    // pair here, unless the module defines X itself, as it does for _build_mcp_config_args.
    host::bound.bind(
        m, {
               {"orv.display", "Display"},          {"orv.display", "get_global_display"},
               {"orv.logger", "AgentLogger"},       {"orv.logger", "log_metadata"},
               {"orv.logger", "log_text"},          {"orv.logger", "log_thinking"},
               {"orv.logger", "log_tool_call"},     {"orv.logger", "log_tool_result"},
               {"orv.logger", "log_turn_end"},      {"orv.logger", "log_user_message"},
               {"orv.models", "ContentBlock"},      {"orv.models", "InteractiveResult"},
               {"orv.models", "MCPServer"},         {"orv.models", "ModelTier"},
               {"orv.models", "TextBlock"},         {"orv.models", "ThinkingBlock"},
               {"orv.models", "ToolGroup"},         {"orv.models", "ToolUse"},
               {"orv.models", "Trajectory"},        {"orv.models", "Turn"},
               {"orv.models", "UsageStats"},        {"orv.provider", "Provider"},
               {"orv.provider", "ProviderSession"},
           });
    // Pricing is looked up again at each priced turn when it was not there
    // at load (see parse_usage).
    try {
        m.attr("compute_cost") = common::import_attr("orv.pricing", "compute_cost");
    } catch (nb::python_error &e) {
        // Only a missing module or name is tolerated. Another error raised while orv.pricing
        // loads, such as a SyntaxError, still stops the import.
        if (!e.matches(PyExc_ImportError) && !e.matches(PyExc_AttributeError)) throw;
    }

    m.attr("logger") = logger.object();
    // Matches "try again at 3:05 pm" in either letter case, with the hour, the minute and the half
    // of the day as its three groups.
    nb::object re_compile = common::import_attr("re", "compile");
    m.attr("_CODEX_LIMIT_RE") = re_compile(R"(try again at\s+(\d{1,2}):(\d{2})\s*(AM|PM))",
                                           common::import_attr("re", "IGNORECASE"));
    m.attr("_DEFAULT_WAIT_MINUTES") = kDefaultWaitMinutes;
    // Anchored to the start: "Reconnecting... 2/5" matches, while the same words after a prefix
    // such as "Error: " do not.
    m.attr("_TRANSIENT_STREAM_ERROR_RE") = re_compile(R"(^Reconnecting\.{3}\s+\d+/\d+)");
    m.def(
        "_parse_codex_reset_minutes", &parse_reset_minutes_py, common::arg("text"), nb::kw_only(),
        common::arg("now") = nb::none(),
        "Minutes until the reset time named in `text` plus five, or None. `now` (a naive local datetime) "
        "replaces the clock.");
    m.def("detect_codex_usage_limit", &detect_codex_usage_limit_py, common::arg("text"),
          "Whole minutes to wait when `text` reports a codex usage limit, else None.");

    common::install_process_registry(m);
    // How long a turn waits for codex to exit after its final event.
    m.attr("_EXIT_GRACE_SECONDS") = 10.0;

    // Both must be on the module under these names: the session's methods and start_interactive
    // reach them through `bound` and do not call the C++ functions directly.
    m.def("_build_extra_config_args", &build_extra_config_args_py, common::arg("extra"));
    m.def("_build_mcp_config_args", &build_mcp_config_args_py, common::arg("mcp_servers"));
    define_session(m);
    define_provider(m);
    common::finish_module(
        m, "Provider and session over the codex program in exec mode with JSON events.");
}
