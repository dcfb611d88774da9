// ClaudeCodeSession.send: one claude child per attempt, its stream read as it
// arrives, and the failed-turn retries.
#include "claude_code.hpp"
#include "command_line.hpp"
#include "retry_texts.hpp"

#include "common/agent_process.hpp"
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
    return stderr_text.find("Session ID " + session_id + " is already in use") != std::string::npos;
}

// "\n".join(lines), releasing each line as soon as it has been copied, so the
// whole output is not held twice (a turn's output can run to gigabytes).
nb::object join_consuming(nb::list &lines) {
    Py_ssize_t n = PyList_GET_SIZE(lines.ptr());
    Py_ssize_t total = n > 0 ? n - 1 : 0;
    Py_UCS4 maxchar = 127;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *line = PyList_GET_ITEM(lines.ptr(), i);
        total += PyUnicode_GET_LENGTH(line);
        maxchar = std::max(maxchar, PyUnicode_MAX_CHAR_VALUE(line));
    }
    PyObject *out = PyUnicode_New(total, maxchar);
    if (!out) throw nb::python_error();
    nb::object result = nb::steal(out);
    Py_ssize_t at = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (i > 0) PyUnicode_WRITE(PyUnicode_KIND(out), PyUnicode_DATA(out), at++, '\n');
        PyObject *line = PyList_GET_ITEM(lines.ptr(), i);
        Py_ssize_t len = PyUnicode_GET_LENGTH(line);
        if (PyUnicode_CopyCharacters(out, at, line, 0, len) < 0) throw nb::python_error();
        at += len;
        Py_INCREF(Py_None);
        PyList_SET_ITEM(lines.ptr(), i, Py_None);  // the list's reference to the line goes
        Py_DECREF(line);
    }
    PyList_SetSlice(lines.ptr(), 0, n, nullptr);
    return result;
}

struct Attempt {
    nb::object display;
    nb::list blocks;
    nb::dict tool_blocks;
    nb::object usage;
    nb::object duration_ms;
    bool saw_result = false;
    nb::list raw_lines;  // every stdout line, without its line end
};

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

    at.usage = host().UsageStats();
    at.duration_ms = nb::int_(0);
    self.attr("_last_is_error") = false;
    self.attr("_last_subtype") = nb::str("");
    self.attr("_last_exit_code") = 0;

    common::SpawnSpec spec;
    nb::object cwd = self.attr("_cwd");
    if (!cwd.is_none()) spec.cwd = common::utf8(nb::str(cwd));

    nb::object process_event = self.attr("_process_event");
    const bool direct = !process_event_overridden(self);
    auto on_line = [&](std::string &line) {
        // Text mode: a byte that is not UTF-8 fails the attempt, whatever the line holds.
        PyObject *raw = PyUnicode_DecodeUTF8(line.data(), (Py_ssize_t) line.size(), "strict");
        if (!raw) throw nb::python_error();
        nb::object raw_text = nb::steal(raw);
        if (PyList_Append(at.raw_lines.ptr(), raw) != 0) throw nb::python_error();
        std::string_view stripped = common::strip_py_whitespace(line);
        if (stripped.empty()) return;
        nb::object event = common::json_decode_fast(stripped);
        if (!event.is_valid()) {
            nb::object text = stripped.size() == line.size() ? raw_text : common::to_py(stripped);
            try {
                event = host().json_loads(text);
            } catch (nb::python_error &e) {
                if (e.matches(PyExc_ValueError)) return;  // not JSON: kept in the raw output only
                throw;
            }
        }
        nb::object result = direct ? process_event_direct(self, event, at.blocks, at.tool_blocks, at.display)
                                   : process_event(event, at.blocks, at.tool_blocks, at.display);
        if (!result.is_none()) {
            at.usage = result[0];
            at.duration_ms = result[1];
            at.saw_result = true;
        }
        static PyObject *step_name = PyUnicode_InternFromString("_step_callback");
        nb::object callback = self.attr(nb::handle(step_name));
        if (!callback.is_none() && PyList_GET_SIZE(at.blocks.ptr()) > 0) callback(common::list_of(at.blocks));
    };

    common::AgentRun run;
    for (;;) {
        spec.argv = headless_argv(opts);
        try {
            run = common::run_agent(host().module, spec, input, on_line);
        } catch (common::SpawnError &e) {
            // A missing program, or a working directory gone since the session was made.
            if (e.error == ENOENT)
                common::raise(PyExc_RuntimeError,
                              "claude CLI not found. Install it with: npm install -g @anthropic-ai/claude-code");
            common::raise_spawn_error(e);
        }
        const bool any_line = PyList_GET_SIZE(at.raw_lines.ptr()) > 0;
        self.attr("_last_raw_output") = join_consuming(at.raw_lines);
        if (run.returncode == 0 || any_line) break;
        if (!opts.resume && session_in_use(run.stderr_text, opts.session_id)) {
            // The conversation was stored by an attempt that then failed: continue it.
            opts.resume = true;
            continue;
        }
        common::raise(PyExc_RuntimeError, exit_status_error(run.returncode, run.stderr_text));
    }
    if (run.returncode != 0 && !at.saw_result) {
        // The program died before it reported the turn: a failed attempt, never a success.
        self.attr("_last_is_error") = true;
        self.attr("_last_exit_code") = run.returncode;
    }

    self.attr("_has_sent") = true;
    nb::object turn = host().Turn(nb::arg("input") = message, nb::arg("output") = at.blocks,
                                  nb::arg("usage") = at.usage, nb::arg("duration_ms") = at.duration_ms);
    if (!at.display.is_none()) at.display.attr("on_turn_end")(turn.attr("result"), at.usage, at.duration_ms);
    host().logger.attr("log_turn_end")(self.attr("_logger"), at.usage, at.duration_ms);
    self.attr("_turns").attr("append")(turn);
    self.attr("_total_usage") = self.attr("_total_usage") + turn.attr("usage");
    self.attr("_total_duration_ms") = self.attr("_total_duration_ms") + turn.attr("duration_ms");
    return turn;
}

nb::object failure_reason(nb::object self, nb::object turn) {
    nb::object subtype = self.attr("_last_subtype");
    if (truthy(subtype) && !(PyUnicode_Check(subtype.ptr()) &&
                             PyUnicode_CompareWithASCIIString(subtype.ptr(), "success") == 0))
        return subtype;
    nb::object code = self.attr("_last_exit_code");
    if (truthy(code)) return nb::str("exit code {}").attr("format")(code);
    if (truthy(self.attr("_last_is_error"))) return nb::str("is_error");
    nb::object text = turn.attr("result").attr("strip")();
    text = text[nb::slice(nb::none(), nb::int_(60), nb::none())];
    if (!truthy(text)) return nb::str("no output");
    return text;
}

void warn(nb::object self, const std::string &text) {
    nb::object logger = self.attr("_logger");
    if (!logger.is_none()) logger.attr("warn")(common::to_py(text));
}

nb::object send(nb::object self, nb::object message) {
    common::check_str(message, "message");
    std::string reason;
    for (int attempt = 0; attempt <= kFailedTurnRetries; ++attempt) {
        nb::object turn = self.attr("_send_once")(message);
        if (!turn_failed(turn, self.attr("_last_is_error"), self.attr("_last_subtype"))) return turn;
        if (!self.attr("detect_usage_limit")(turn).is_none()) return turn;
        reason = common::utf8(nb::str(self.attr("_failure_reason")(turn)));
        nb::object tools = turn.attr("tool_calls");
        if (truthy(tools)) {
            warn(self, partial_turn_warning(reason, (long) nb::len(tools)));
            return turn;
        }
        warn(self, retry_warning(reason, kFailedTurnRetries - attempt));
    }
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
