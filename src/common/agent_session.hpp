// What the agent sessions share around a turn: their timestamps, the text of
// their records, how a child's output becomes Python text, the wiring of their
// event handler into the turn, the end of a turn, and the session's record.
// A provider's session keeps the fields every agent session keeps
// (`_session_id`, `_model`, `_system_prompt`, `_reasoning`, `_mcp_servers`,
// `_created_at`, `_has_sent`, `_turns`, `_total_usage`, `_total_duration_ms`,
// `_logger`, `_step_callback`, `_last_raw_output`) under these names.
#pragma once

#include "common/agent_turn.hpp"
#include "common/py.hpp"

#include <functional>
#include <string>

namespace common {

// A new random (version 4) UUID in canonical text form, as str(uuid.uuid4()).
std::string new_uuid4();

// Now in UTC as datetime.now(timezone.utc).isoformat() writes it
// (microseconds left out when they are zero).
std::string utc_now_iso();

// Wall-clock milliseconds since the epoch, as int(time.time() * 1000).
long long wall_ms();

// The encoding Python's text-mode pipes use for a child's streams.
std::string stream_encoding();

// bytes.decode(encoding, "strict"); the codec's own error when it fails.
nb::str decode_strict(const std::string &bytes, const std::string &encoding);

// Universal newlines, as a text-mode read gives them: "\r\n" and a lone
// "\r" end a line as "\n" does.
std::string translate_newlines(const std::string &text);

// `v` when it is true, else "" (an optional text in a session record).
nb::object or_empty(nb::handle v);

// Shows and logs the start of a turn: the session's metadata (agent, model,
// session id) on its first turn, then the user's message. The display and log
// functions are looked up on `module`, where the host binds them. Returns the
// global display (falsy when there is none).
nb::object announce_turn(nb::handle module, nb::handle self, const char *agent, nb::handle message,
                         bool first);

// True when some item of `items` is an instance of `cls`.
bool any_instance(nb::handle items, nb::handle cls);

// The text sent as a turn's prompt: on the first turn, the session's system
// prompt (when it has one) and a blank line before the message.
nb::object turn_prompt(nb::handle self, nb::handle message, bool first);

// True while `self._process_event` is still that of `cls` (the module's own
// session class), so the turn may call the module's handler natively.
bool own_event_handler(nb::handle self, nb::handle cls);

// The handler of a session's events, called for each event of a turn as
// `_process_event(event, blocks, tool_blocks, display)`. While `direct` (the
// handler is the module's own) `own` is called natively, and `native` (when
// given) first reads the events it understands as C++ data; otherwise the
// session's `_process_event` member is called through Python.
using OwnEventHandler = nb::object (*)(nb::object self, nb::object event, nb::object blocks,
                                       nb::object tool_blocks, nb::object display);
struct SessionEvents {
    SessionEvents(nb::handle self, nb::handle blocks, nb::handle tool_blocks, nb::handle display)
        : self(self), blocks(blocks), tool_blocks(tool_blocks), display(display) {}
    nb::handle self, blocks, tool_blocks, display;
    bool direct = false;
    OwnEventHandler own = nullptr;
    NativeEventHandler native;
};

// One turn of the session's program (run_agent_turn): `spec` gets the
// session, its block list and the module's `_EXIT_GRACE_SECONDS`; each event
// goes to the handler, then to `after` with the handler's answer, which says
// whether it was the program's final event.
AgentTurn run_session_turn(nb::handle module, AgentTurnSpec &spec, const SessionEvents &events,
                           const std::function<bool(nb::handle event, nb::handle answer)> &after);

// RuntimeError "<program> CLI exited with code <returncode>: <detail>"
// ("code unknown" when the turn's status is).
[[noreturn]] void raise_exit_failure(const char *program, const AgentTurn &turn,
                                     nb::handle detail);

// How a turn that ran to its end is kept.
struct TurnEnd {
    nb::object turn_cls;      // the Turn record class
    nb::object log_turn_end;  // log_turn_end(logger, usage, duration_ms)
    nb::object message, blocks, usage, duration_ms;
    nb::object display;  // told on_turn_end(result, usage, duration_ms) when `show`
    bool show = false;
    nb::object logger;  // the agent logger; when not set, the session's `_logger` of now
};

// Ends a turn that ran to its end: `_has_sent` becomes true, the Turn record
// is made, shown and logged, appended to `_turns`, and its usage and duration
// are added to the session's totals. Returns the turn.
nb::object finish_turn(nb::handle self, const TurnEnd &end);

// The session's Trajectory record (made with `trajectory_cls`) as of now:
// `agent` and `metadata` are the provider's, the rest the session's fields.
nb::object session_trajectory(nb::handle trajectory_cls, nb::handle self, nb::handle agent,
                              nb::handle metadata);

// Members every agent session class has, for its ClassBuilder:
// set_step_callback(callback), set_logger(logger), and the read-only
// properties session_id and last_raw_output.
void set_step_callback(nb::object self, nb::object callback);
void set_logger(nb::object self, nb::object logger);
nb::object session_id_of(nb::object self);
nb::object last_raw_output_of(nb::object self);

}  // namespace common
