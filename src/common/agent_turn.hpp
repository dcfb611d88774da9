// One turn of an agent program, as every provider module runs it: the program
// started in its own process group, its input fed, its output read line by
// line and decoded into events, the provider's event handler called for each,
// the bounded wait after the final event, and the failure texts the providers
// share. A provider declares only what differs: its command line and input,
// its event handler (which also says which event is the final one), and what
// its exit status means.
#pragma once

#include "common/agent_process.hpp"
#include "common/json_decode.hpp"

#include <functional>
#include <optional>
#include <string>

namespace common {

struct AgentTurnSpec {
    // The program's name in the failure texts ("<program> CLI not found. ...").
    const char *program = "";
    // What the not-found text says after "<program> CLI not found. ".
    const char *install_hint = "";
    SpawnSpec spawn;                     // argv, env, cwd; the streams are set here
    std::optional<std::string> input;    // written to stdin (then closed); none: the null device
    bool tolerate_closed_input = false;  // a program that exits without reading it all is no error
    double grace_seconds = 10.0;         // after the final event (AgentRunOptions::linger_seconds)
    std::string encoding = "utf-8";      // of the program's output and error text
    // After every event, once `blocks` holds a block, the session's
    // `_step_callback` (when set) is called with a new list of the blocks.
    nb::handle session, blocks;
};

// A provider's reading of an event as C++ data, before any Python object is
// made of it (UTF-8 output only). NotHandled, with nothing done, sends the
// event on to `on_event` as Python objects; otherwise the event was handled
// here, and Final says it was the program's final event.
enum class NativeEvent { NotHandled, Handled, Final };
using NativeEventHandler = std::function<NativeEvent(const JsonDocument::Value &event)>;

struct AgentTurn {
    int returncode = 0;         // as Python reports it: negative signal number when killed
    bool status_known = true;   // false: the host reaped the program, its status is lost
    std::string stderr_bytes;   // all of the program's error output
    Py_ssize_t line_count = 0;  // lines of standard output, blank and non-JSON ones included
    bool saw_final = false;     // the event handler saw the program's final event
    bool terminated = false;    // put down after lingering past its final event
};

// Runs the program for one turn (see run_agent for the process rules). Each
// standard-output line is decoded strictly in spec.encoding and kept; a line
// that is blank after str.strip() or that json.loads refuses is skipped;
// every other line is decoded as json.loads would (natively where it can)
// and handed to `on_event`, which returns true for the program's final event.
// When `on_native` is given, each event is offered to it first, as C++ data;
// only what it leaves becomes Python objects for `on_event`.
// When the output has ended, `session._last_raw_output` becomes the lines
// joined with "\n". Then a turn whose output ended inside an event (its last
// line has no line end and is not JSON) and that saw no final event is a
// failed turn: RuntimeError "<program> CLI output ended mid-event ...".
// Start failures: a program that is nowhere raises RuntimeError
// "<program> CLI not found. <install_hint>"; a working directory that cannot
// be entered raises the OSError naming the directory; any other start error
// (PermissionError for a program that cannot be executed) propagates as
// Python's subprocess raises it.
AgentTurn run_agent_turn(nb::handle module, const AgentTurnSpec &spec,
                         const std::function<bool(nb::handle event)> &on_event,
                         const NativeEventHandler &on_native = {});

// Whether the program's exit counts as a failed one: a status that is not 0,
// or a status that is unknown (the host reaped the program) when the program
// wrote no final event. An unknown status is never taken for a success; with
// the final event, the turn is what the program wrote.
bool exit_failed(const AgentTurn &turn);

// The exit code as the failure texts give it: the returncode in decimal, or
// "unknown" when the status is.
std::string exit_code_text(const AgentTurn &turn);

// "<program> CLI exited with code <exit_code_text>: ".
std::string exit_status_prefix(const char *program, const AgentTurn &turn);

// The turn's error output as Python's text mode reads it: universal
// newlines, decoded strictly in `encoding`.
nb::str stderr_text(const AgentTurn &turn, const std::string &encoding);

}  // namespace common
