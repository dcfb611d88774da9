// ClaudeCodeSession.send: one claude child per attempt, its stream read as it
// arrives, and the failed-turn retries.
#include "claude_code.hpp"
#include "command_line.hpp"
#include "retry_texts.hpp"

#include "common/agent_session.hpp"
#include "common/agent_turn.hpp"
#include "common/args.hpp"
#include "common/errors.hpp"
#include "common/json_decode.hpp"
#include "common/pyclass.hpp"
#include "common/text.hpp"

#include <algorithm>
#include <cerrno>

namespace orv::claude_code {

namespace {

using common::truthy;

// None and empty values become an empty string, for which headless_argv adds no flag.
std::string text_or_empty(nb::handle v) {
    if (v.is_none() || !truthy(v)) return {};
    return common::arg_str(v, "value");
}

std::vector<std::string> tool_names(nb::handle v) {
    std::vector<std::string> names;
    if (v.is_none() || !truthy(v)) return names;
    for (nb::handle name : v) names.push_back(common::arg_str(name, "disallowed_tools item"));
    return names;
}

// True when the program refused to open the conversation because it already
// has one under this id (an earlier attempt started it and then failed).
bool session_in_use(const std::string &stderr_text, const std::string &session_id) {
    // Matches the program's own wording together with this exact id. Any other failure text, or a
    // message about another id, is reported as an ordinary exit failure.
    return stderr_text.find("Session ID " + session_id + " is already in use") != std::string::npos;
}

// What one attempt gathers. The event handlers fill blocks and tool_blocks in place, because
// SessionEvents refers to these same Python objects; usage and duration keep their zero values
// unless a result arrives.
struct Attempt {
    nb::object display;
    nb::list blocks;
    nb::dict tool_blocks;
    nb::object usage;
    nb::object duration_ms;
    bool saw_result = false;
};

bool is_result_event(nb::handle event) {
    if (!PyDict_Check(event.ptr())) return false;
    PyObject *type = PyDict_GetItem(event.ptr(), COMMON_STR("type").ptr());
    return type && PyUnicode_Check(type) && PyUnicode_CompareWithASCIIString(type, "result") == 0;
}

// Runs one attempt: reads the session's settings, clears the last outcome, runs the child and
// builds the turn from the collected blocks. It records failure in the _last_ attributes, which
// send reads afterwards, and raises only when the child failed without printing a line.
nb::object send_once(nb::object self, nb::object message) {
    std::string input = common::arg_str(message, "message");
    Attempt at;
    at.display = host().display.attr("get_global_display")();
    self.attr("_emit_send_preamble")(message, at.display);

    HeadlessOptions opts;
    opts.disallowed_tools = tool_names(self.attr("_disallowed_tools"));
    opts.model = text_or_empty(self.attr("_model"));
    opts.reasoning = text_or_empty(self.attr("_reasoning"));
    opts.session_id = common::arg_str(self.attr("_session_id"), "_session_id");
    opts.system_prompt = text_or_empty(self.attr("_system_prompt"));
    opts.resume = truthy(self.attr("_has_sent"));
    opts.mcp_config = text_or_empty(self.attr("_ensure_mcp_config")());

    at.usage = bound(COMMON_STR("UsageStats"))();
    at.duration_ms = nb::int_(0);
    // Cleared before each attempt, so an earlier failure cannot make a later success look failed.
    self.attr("_last_is_error") = false;
    self.attr("_last_subtype") = nb::str("");
    self.attr("_last_exit_code") = 0;

    common::AgentTurnSpec spec;
    spec.program = "claude";
    spec.install_hint = "Install it with: npm install -g @anthropic-ai/claude-code";
    spec.input = std::move(input);
    nb::object cwd = self.attr("_cwd");
    if (!cwd.is_none()) spec.spawn.cwd = common::utf8(nb::str(cwd));

    common::SessionEvents events{self, at.blocks, at.tool_blocks, at.display};
    // Decided once per attempt, so a step replaced while the child is running does not change the
    // route for that turn.
    events.direct = !process_event_overridden(self);
    events.own = process_event_direct;
    events.native = [&](const common::JsonDocument::Value &event) {
        return process_event_native(self, event, at.blocks, at.tool_blocks, at.display);
    };
    // A non-None answer holds usage first and duration second. The return value depends on the
    // event alone, so a result event is recognised even when its handler answered None.
    auto after = [&](nb::handle event, nb::handle answer) {
        if (!answer.is_none()) {
            at.usage = answer[0];
            at.duration_ms = answer[1];
            at.saw_result = true;
        }
        return is_result_event(event);
    };

    common::AgentTurn run;
    // Runs at most twice: the only way round again sets opts.resume, and that same flag rules out
    // a second pass.
    for (;;) {
        spec.spawn.argv = headless_argv(opts);
        run = common::run_session_turn(bound.module(), spec, events, after);
        // A failing exit after at least one output line does not raise, so the blocks already read
        // are kept for the turn.
        if (!common::exit_failed(run) || run.line_count > 0) break;
        if (!opts.resume && session_in_use(run.stderr_bytes, opts.session_id)) {
            // The conversation was stored by an attempt that then failed: continue it.
            opts.resume = true;
            continue;
        }
        common::raise_exit_failure("claude", run, common::stderr_text(run, "utf-8"));
    }
    // Once a result has been recorded, a failing exit status changes nothing here, and the outcome
    // rests on what the events reported.
    if (common::exit_failed(run) && !at.saw_result) {
        // The program died before it reported the turn (or the host took its
        // status): a failed attempt, never a success.
        self.attr("_last_is_error") = true;
        // The text "unknown" is truthy, so failure_reason still reports it, as "exit code
        // unknown".
        self.attr("_last_exit_code") = run.status_known ? nb::object(nb::int_(run.returncode))
                                                        : nb::object(nb::str("unknown"));
    }

    return common::finish_turn(self, {bound(COMMON_STR("Turn")), host().logger.attr("log_turn_end"),
                                      message, at.blocks, at.usage, at.duration_ms, at.display,
                                      !at.display.is_none(), nb::object()});
}

// Picks the most specific reason available: a subtype other than "success", then a nonzero exit
// code, then the error flag, then the start of the reply. An exit code of 1 with no subtype gives
// "exit code 1".
nb::object failure_reason(nb::object self, nb::object turn) {
    nb::object subtype = self.attr("_last_subtype");
    if (truthy(subtype) && !(PyUnicode_Check(subtype.ptr()) &&
                             PyUnicode_CompareWithASCIIString(subtype.ptr(), "success") == 0))
        return subtype;
    nb::object code = self.attr("_last_exit_code");
    if (truthy(code)) return nb::str("exit code {}").attr("format")(code);
    if (truthy(self.attr("_last_is_error"))) return nb::str("is_error");
    nb::object text = turn.attr("result").attr("strip")();
    // Keeps the first 60 characters of the stripped reply, so the warning stays short.
    text = text[nb::slice(nb::none(), nb::int_(60), nb::none())];
    if (!truthy(text)) return nb::str("no output");
    return text;
}

void warn(nb::object self, const std::string &text) {
    nb::object logger = self.attr("_logger");
    if (!logger.is_none()) logger.attr("warn")(common::to_py(text));
}

// Makes up to three attempts. A successful turn, a usage limit or a turn with tool calls ends the
// loop early; only failures that did no work are repeated. The steps are called as attributes of
// self, so overrides in a subclass take part.
nb::object send(nb::object self, nb::object message) {
    common::check_str(message, "message");
    std::string reason;
    for (int attempt = 0; attempt <= kFailedTurnRetries; ++attempt) {
        nb::object turn = self.attr("_send_once")(message);
        if (!turn_failed(turn, self.attr("_last_is_error"), self.attr("_last_subtype")))
            return turn;
        // Checked before the retry logic, since repeating the message at once would meet the same
        // limit.
        if (!self.attr("detect_usage_limit")(turn).is_none()) return turn;
        reason = common::utf8(nb::str(self.attr("_failure_reason")(turn)));
        nb::object tools = turn.attr("tool_calls");
        // Tool calls may already have had effects, and sending the message again could repeat
        // them.
        if (truthy(tools)) {
            warn(self, partial_turn_warning(reason, (long)nb::len(tools)));
            return turn;
        }
        // Attempt 0 reports 2 left and attempt 2 reports none, after which the loop ends and the
        // error below is raised.
        warn(self, retry_warning(reason, kFailedTurnRetries - attempt));
    }
    // Carries the reason of the last attempt only; earlier ones appear just in the warnings.
    common::raise(PyExc_RuntimeError,
                  retries_exhausted_error(reason, common::utf8(nb::str(self.attr("_session_id")))));
}

}  // namespace

void add_send_members(common::ClassBuilder &cls) {
    cls.method("send", send, common::arg("message"))
        .method("_send_once", send_once, common::arg("message"))
        .method("_failure_reason", failure_reason, common::arg("turn"));
}

}  // namespace orv::claude_code
