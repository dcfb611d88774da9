// CodexSession.send: one `codex exec --json` child per turn, its events read
// as they arrive and handed to the event handler.
#include "orv/providers/codex/session.hpp"

#include "orv/providers/codex/command_line.hpp"
#include "orv/providers/codex/host.hpp"
#include "common/args.hpp"
#include "common/errors.hpp"
#include "common/agent_turn.hpp"
#include "common/agent_session.hpp"

#include <cerrno>
#include <cstring>

namespace orv::codex {

using host::bound;

namespace {

constexpr const char *kInstallHint = "Install it with: npm install -g @openai/codex";

// Encodes through Python's codec, so a character the encoding cannot hold raises here instead of
// being replaced. The bytes are copied by length, which keeps an embedded NUL, before the
// temporary bytes object is dropped.
std::string encode_strict(nb::handle text, const std::string &encoding) {
    PyObject *b = PyUnicode_AsEncodedString(text.ptr(), encoding.c_str(), "strict");
    if (!b) throw nb::python_error();
    std::string out(PyBytes_AS_STRING(b), static_cast<std::size_t>(PyBytes_GET_SIZE(b)));
    Py_DECREF(b);
    return out;
}

std::vector<std::string> str_list(nb::handle list, const char *what) {
    std::vector<std::string> out;
    for (nb::handle item : list) out.push_back(common::arg_str(item, what));
    return out;
}

// The thread a later turn resumes, checked before anything runs: codex given
// an empty id silently starts a new conversation, and an id that begins with
// '-' would be read as an option.
std::string resume_thread(nb::handle self) {
    nb::object tid = self.attr("_thread_id");
    // None and the empty string both count as no thread id. The type check has to come first
    // because PyUnicode_GET_LENGTH may only be used on a str.
    if (tid.is_none() || (PyUnicode_Check(tid.ptr()) && PyUnicode_GET_LENGTH(tid.ptr()) == 0))
        common::raise(
            PyExc_RuntimeError,
            "the codex conversation cannot be resumed: codex never reported a thread id for this session");
    std::string id = common::arg_str(tid, "_thread_id");
    // An empty key passes this check, so emptiness has to be refused above.
    check_resume_key(id);
    return id;
}

}  // namespace

// Only the first character matters: "-abc" raises ValueError, while "abc-1" and an empty key pass.
void check_resume_key(const std::string &key) {
    if (!key.empty() && key[0] == '-')
        common::raise(PyExc_ValueError,
                      "invalid codex thread id (it must not begin with '-'): " + key);
}

// Checks the message and the resume id before announce_turn, so a bad call raises without
// announcing a turn. It then builds the command and the input, runs the child through
// run_session_turn, and either raises the exit failure or hands the collected results to
// finish_turn.
nb::object send(nb::object self, nb::object message) {
    common::check_str(message, "message");
    const bool first = !common::truthy(self.attr("_has_sent"));
    std::string thread_id;
    if (!first) thread_id = resume_thread(self);

    nb::object display = common::announce_turn(host::module(), self, "codex", message, first);
    const bool show = common::truthy(display);
    nb::object logger = self.attr("_logger");
    nb::object prompt = common::turn_prompt(self, message, first);

    TurnCommand cmd;
    cmd.resume = !first;
    cmd.thread_id = thread_id;
    nb::object sandbox = self.attr("_sandbox");
    // Only None leaves the sandbox out; an empty string still goes through arg_str. The model and
    // the reasoning below are left out when empty as well.
    if (!sandbox.is_none()) cmd.sandbox = common::arg_str(sandbox, "sandbox");
    if (common::truthy(self.attr("_model")))
        cmd.model = common::arg_str(self.attr("_model"), "model");
    nb::object reasoning = self.attr("_reasoning");
    if (common::truthy(reasoning)) cmd.reasoning = common::arg_str(reasoning, "reasoning");
    cmd.mcp_args = str_list(self.attr("_mcp_config_args")(), "tool-server override");
    cmd.extra_args = str_list(self.attr("_extra_config_args")(), "configuration override");
    std::vector<std::string> argv = build_turn_argv(cmd);

    // Both containers are shared with the event handling during the run. Afterwards blocks decides
    // whether a failed exit is an error, and it goes into the finished turn.
    nb::list blocks;
    nb::dict tool_blocks;
    // Starts as a fresh UsageStats so that a turn whose events give no answer still has one to
    // report.
    nb::object usage = bound("UsageStats")();

    const std::string encoding = common::stream_encoding();
    common::AgentTurnSpec spec;
    spec.program = "codex";
    spec.install_hint = kInstallHint;
    spec.spawn.argv = argv;
    nb::object cwd_obj = self.attr("_cwd");
    if (!cwd_obj.is_none()) spec.spawn.cwd = common::arg_str(cwd_obj, "cwd");
    // The prompt is encoded before the child is run, with the same encoding the spec carries, so
    // an encoding error surfaces before run_session_turn.
    spec.input = encode_strict(prompt, encoding);
    spec.tolerate_closed_input = true;
    spec.encoding = encoding;

    common::SessionEvents events{self, blocks, tool_blocks, display};
    events.direct = common::own_event_handler(self, bound(COMMON_STR("CodexSession")));
    events.own = process_event;
    // Captures by reference: self, blocks and display are locals of send and stay alive for the
    // whole run.
    events.native = [&](const common::JsonDocument::Value &event) {
        return process_event_native(self, event, blocks, display);
    };
    common::AgentTurn run = common::run_session_turn(
        host::module(), spec, events, [&](nb::handle event, nb::handle answer) {
            // A later answer replaces an earlier one. The handle does not own its object, so
            // borrow takes a reference that outlasts the callback.
            if (!answer.is_none()) usage = nb::borrow(answer);
            // The turn's last event; a failed turn that is not a usage limit
            // raised in the handler already.
            PyObject *type = PyDict_Check(event.ptr())
                                 ? PyDict_GetItem(event.ptr(), COMMON_STR("type").ptr())
                                 : nullptr;
            // PyDict_GetItem gives a borrowed reference, so nothing is released here. An event
            // that is not a dict, or whose type is missing or not a str, counts as not last:
            // "turn.completed" gives true, "item.completed" false.
            return type && PyUnicode_Check(type) &&
                   (PyUnicode_CompareWithASCIIString(type, "turn.completed") == 0 ||
                    PyUnicode_CompareWithASCIIString(type, "turn.failed") == 0);
        });

    // A failed exit raises only when no TextBlock was collected. Once the agent has produced text,
    // the turn finishes normally despite the exit status.
    if (common::exit_failed(run) && !common::any_instance(blocks, bound("TextBlock"))) {
        nb::str err_str = common::stderr_text(run, encoding);
        // The output's lines, as the turn kept them (a line holds no line end).
        std::vector<std::string> lines;
        for (nb::handle l : self.attr("_last_raw_output").attr("split")("\n"))
            lines.push_back(host::utf8_pass(l));
        std::string detail = failure_detail(host::utf8_pass(err_str), lines);
        // With surrogatepass, lone surrogates in three-byte form decode back to str. A strict
        // decode would raise its own error in place of the exit failure.
        PyObject *detail_str = PyUnicode_DecodeUTF8(
            detail.data(), static_cast<Py_ssize_t>(detail.size()), "surrogatepass");
        if (!detail_str) throw nb::python_error();
        common::raise_exit_failure("codex", run, nb::steal(detail_str));
    }

    return common::finish_turn(self, {bound("Turn"), bound("log_turn_end"), message, blocks, usage,
                                      nb::int_(0), display, show, logger});
}

}  // namespace orv::codex
