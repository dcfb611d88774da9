/*
 * Keeps a session's state as attributes of the Python session object, so each step of a turn reads
 * and writes it there and the C++ side holds none between calls. announce_turn and turn_prompt
 * cover the opening, run_session_turn routes each event to the session's handler, and finish_turn
 * books the result into the totals that session_trajectory later reads. The remaining functions
 * produce ids, times and decoded text. Failed Python calls surface as nb::python_error, and the
 * functions that touch Python objects need the GIL.
 */
#include "common/agent_session.hpp"

#include "common/host_objects.hpp"

#include <sys/random.h>
#include <sys/time.h>

#include <cerrno>

#include <cstdio>
#include <ctime>

namespace common {

std::string new_uuid4() {
    unsigned char b[16];
    std::size_t got = 0;
    // getrandom may be interrupted by a signal or return fewer bytes than asked, so the loop
    // resumes at `got` until all 16 are filled.
    while (got < sizeof b) {
        ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            PyErr_SetFromErrno(PyExc_OSError);
            throw nb::python_error();
        }
        got += static_cast<std::size_t>(n);
    }
    // The high four bits of byte 6 carry the version and the top two bits of byte 8 the variant:
    // 0xab becomes 0x4b, and 0xff becomes 0xbf.
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    // 32 hex digits, 4 hyphens and the terminating NUL.
    char out[37];
    std::snprintf(out, sizeof out,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    return out;
}

std::string utc_now_iso() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm t;
    time_t secs = tv.tv_sec;
    gmtime_r(&secs, &t);
    char buf[64];
    std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &t);
    std::string out(buf, n);
    // Padding to six digits keeps the value right: 42 microseconds must give ".000042", since
    // ".42" would read as 420000.
    if (tv.tv_usec) {
        char frac[16];
        std::snprintf(frac, sizeof frac, ".%06ld", static_cast<long>(tv.tv_usec));
        out += frac;
    }
    return out + "+00:00";
}

// Rounds down to whole milliseconds. The realtime clock can be stepped, so the difference of two
// readings may even be negative.
long long wall_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::string stream_encoding() {
    // Checked first because locale.getencoding ignores UTF-8 mode and would still name the
    // locale's encoding.
    if (truthy(import("sys").attr("flags").attr("utf8_mode"))) return "utf-8";
    return py_str(import_attr("locale", "getencoding")());
}

nb::str decode_strict(const std::string &bytes, const std::string &encoding) {
    PyObject *s = PyUnicode_Decode(bytes.data(), static_cast<Py_ssize_t>(bytes.size()),
                                   encoding.c_str(), "strict");
    if (!s) throw nb::python_error();
    return nb::steal<nb::str>(s);
}

std::string translate_newlines(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out += '\n';
            // Skips the "\n" of a pair so it counts once: "a\r\nb\rc" becomes "a\nb\nc". A pair
            // split across two calls would yield two line ends, so pass the text whole.
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

nb::object or_empty(nb::handle v) {
    return truthy(v) ? nb::borrow(v) : nb::object(nb::str(""));
}

nb::object announce_turn(nb::handle module, nb::handle self, const char *agent, nb::handle message,
                         bool first) {
    nb::object display = module.attr("get_global_display")();
    nb::object model = or_empty(self.attr("_model"));
    nb::object session_id = self.attr("_session_id");
    // Only the display calls depend on this; logging below happens either way.
    if (truthy(display)) {
        if (first)
            display.attr("on_metadata")(nb::arg("agent") = agent, nb::arg("model") = model,
                                        nb::arg("session") = session_id);
        display.attr("on_user_message")(message);
    }
    if (first)
        module.attr("log_metadata")(self.attr("_logger"), nb::arg("agent") = agent,
                                    nb::arg("model") = model, nb::arg("session") = session_id);
    module.attr("log_user_message")(self.attr("_logger"), message);
    return display;
}

bool any_instance(nb::handle items, nb::handle cls) {
    for (nb::handle item : items) {
        int is = PyObject_IsInstance(item.ptr(), cls.ptr());
        // -1 means the check itself raised. It must be tested before `is` is used as a truth
        // value, where it would pass for a match.
        if (is < 0) throw nb::python_error();
        if (is) return true;
    }
    return false;
}

nb::object turn_prompt(nb::handle self, nb::handle message, bool first) {
    nb::object system_prompt = self.attr("_system_prompt");
    if (first && truthy(system_prompt))
        return nb::str(system_prompt) + nb::str("\n\n") + nb::borrow(message);
    return nb::borrow(message);
}

bool own_event_handler(nb::handle self, nb::handle cls) {
    return is_own(self, COMMON_STR("_process_event"), nb::getattr(cls, COMMON_STR("_process_event")));
}

AgentTurn run_session_turn(nb::handle module, AgentTurnSpec &spec, const SessionEvents &events,
                           const std::function<bool(nb::handle event, nb::handle answer)> &after) {
    spec.grace_seconds = nb::cast<double>(module.attr("_EXIT_GRACE_SECONDS"));
    spec.session = events.self;
    spec.blocks = events.blocks;
    // SessionEvents holds plain handles, which own nothing; these references keep the objects
    // alive while handlers run Python code.
    nb::object self = nb::borrow(events.self), blocks = nb::borrow(events.blocks),
               tool_blocks = nb::borrow(events.tool_blocks), display = nb::borrow(events.display);
    // Looked up once, so replacing `_process_event` during a turn takes effect only from the next
    // one.
    nb::object member = self.attr("_process_event");
    auto on_event = [&](nb::handle event) {
        nb::object answer = events.direct
                                ? events.own(self, nb::borrow(event), blocks, tool_blocks, display)
                                : member(event, blocks, tool_blocks, display);
        return after(event, answer);
    };
    // An overridden handler gets an empty native handler, so that no event is consumed before the
    // override sees it. When `direct` is set, `own` must not be null.
    return run_agent_turn(module, spec, on_event,
                          events.direct ? events.native : NativeEventHandler());
}

void raise_exit_failure(const char *program, const AgentTurn &turn, nb::handle detail) {
    nb::object text = to_py(exit_status_prefix(program, turn)) + nb::borrow(detail);
    PyErr_SetObject(PyExc_RuntimeError, text.ptr());
    throw nb::python_error();
}

nb::object finish_turn(nb::handle self, const TurnEnd &end) {
    // Set before anything that can raise, so the session counts as begun even if making, showing
    // or logging the record fails.
    self.attr("_has_sent") = true;
    nb::object turn = end.turn_cls(
        nb::arg("input") = end.message, nb::arg("output") = end.blocks,
        nb::arg("usage") = end.usage, nb::arg("duration_ms") = end.duration_ms);
    if (end.show) end.display.attr("on_turn_end")(turn.attr("result"), end.usage, end.duration_ms);
    // Read after on_turn_end, so a logger installed by that call already receives this entry.
    nb::object logger = end.logger.is_valid() ? end.logger : self.attr("_logger");
    end.log_turn_end(logger, end.usage, end.duration_ms);
    // Reached only once display and logging have succeeded; an exception from either leaves both
    // the turn list and the totals without this turn.
    self.attr("_turns").attr("append")(turn);
    // Adds what the record holds, not `end.usage`, so the totals agree with the stored turns even
    // if the record class adjusts its arguments.
    self.attr("_total_usage") = self.attr("_total_usage") + turn.attr("usage");
    self.attr("_total_duration_ms") = self.attr("_total_duration_ms") + turn.attr("duration_ms");
    return turn;
}

nb::object session_trajectory(nb::handle trajectory_cls, nb::handle self, nb::handle agent,
                              nb::handle metadata) {
    // Falsy model, system prompt and reasoning become "", while the session id is passed unchanged
    // and may be None.
    return nb::borrow(trajectory_cls)(
        nb::arg("agent") = agent, nb::arg("model") = or_empty(self.attr("_model")),
        nb::arg("session_id") = self.attr("_session_id"),
        nb::arg("created_at") = self.attr("_created_at"),
        nb::arg("system_prompt") = or_empty(self.attr("_system_prompt")),
        nb::arg("reasoning") = or_empty(self.attr("_reasoning")),
        nb::arg("mcp_servers") = list_of(self.attr("_mcp_servers")),
        nb::arg("turns") = list_of(self.attr("_turns")),
        nb::arg("usage") = self.attr("_total_usage"),
        nb::arg("duration_ms") = self.attr("_total_duration_ms"), nb::arg("metadata") = metadata);
}

void set_step_callback(nb::object self, nb::object callback) {
    self.attr("_step_callback") = callback;
}

void set_logger(nb::object self, nb::object logger) {
    self.attr("_logger") = logger;
}

nb::object session_id_of(nb::object self) {
    return self.attr("_session_id");
}

nb::object last_raw_output_of(nb::object self) {
    return self.attr("_last_raw_output");
}

}  // namespace common
