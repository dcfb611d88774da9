// What every agent-provider module needs around its child processes: the
// module's registry of running children (killed at interpreter exit) and one
// run of the agent program for a turn.
#pragma once

#include "common/process.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace common {

// Adds to `m` the registry of the children its turns are running: the set
// `_active_processes`, the lock `_process_lock` (threading.Lock, a leaf:
// nothing else is done while it is held), `_register_process(proc)`,
// `_unregister_process(proc)` and `_cleanup_processes()`, which is registered
// with atexit and SIGKILLs every child still registered (an OSError from one
// kill is ignored; the others are still killed). Also adds the handle class
// `_ChildHandle` that run_agent registers; its kill() signals the child
// through its pidfd, with its group and what it started, identities checked,
// and does nothing in a process forked since the child started. A forked
// child gets an empty set and a new lock (common/fork_owner.hpp).
void install_process_registry(nb::module_ &m);

// A Python handle on `child` for the registry of `module`: kill() (SIGKILL,
// never to a process that may have got a pid of the child's since), poll(),
// pid and returncode.
nb::object child_handle(nb::handle module, std::shared_ptr<ChildProcess> child);

// How long a program is given to exit after SIGTERM before its process group
// is killed.
inline constexpr double kKillSeconds = 2.0;
// How often the reader looks whether the program has exited (something it
// started may hold its output open after it) and what it has started.
inline constexpr long long kExitCheckMs = 250;

struct AgentRun {
    int returncode = 0;       // as Python reports it: negative signal number when killed
    // False when the host reaped the program itself (SIGCHLD ignored, its own
    // waitpid): it has exited, its status is lost, and `returncode` is 0.
    bool status_known = true;
    std::string stderr_text;  // all of it; drained while stdout was read
    bool terminated = false;  // ended by us after lingering past its final event
    bool cut_off = false;     // the output's last line had no line end
};

struct AgentRunOptions {
    // Written to the child's stdin, which is then closed; none: stdin is the
    // null device.
    std::optional<std::string_view> input;
    // A child that closes its stdin before taking all of `input` (EPIPE) is
    // no error: its output is still read to the end.
    bool tolerate_closed_input = false;
    // Once on_line has returned true (the program wrote its final event), or
    // the program has exited while its output is still open, the run waits at
    // most this long for the output to end and the program to exit; then it
    // puts down the program's process group (SIGTERM, SIGKILL kKillSeconds
    // later) and returns normally with `terminated` set. Programs linger after
    // their last event, and tools they started keep their output open: a
    // turn must not hang on either.
    double linger_seconds = 10.0;
};

// Runs one agent program (spec's out/err are made pipes, and in too unless
// options.input is none), in a session and process group of its own, for a
// turn: registers it with `module._register_process` as soon as it has
// started, feeds its stdin, hands every stdout line to `on_line` (without its
// line end, universal newlines; a view valid during the call) as it arrives while stderr is
// drained, then collects stderr and reaps it. All waits release the GIL and answer Ctrl-C. On any
// error, KeyboardInterrupt included, the child's process group is put down (SIGTERM, up to
// kKillSeconds, SIGKILL) and the child reaped before the error propagates; it is unregistered with
// `module._unregister_process` on every way out. Throws SpawnError when the program cannot be
// started (nothing registered).
AgentRun run_agent(nb::handle module, SpawnSpec spec, const AgentRunOptions &options,
                   const std::function<bool(std::string_view line)> &on_line);

}  // namespace common
