// Child processes: spawning with pipes, reading their output line by line and
// waiting for them, all without holding the GIL and answering Ctrl-C.
//
// Every descriptor made here is close-on-exec; the child (started without
// copying the host: common/spawn.hpp) closes every inherited descriptor
// above 2 and runs only async-signal-safe code before exec. A ChildProcess that is destroyed while its child still runs
// kills (SIGKILL) and reaps it, so no error path leaves a child behind.
//
// The child is tracked by a pidfd where the kernel has them: its exit is seen
// even when the host reaps every child itself (a waitpid(-1) loop, SIGCHLD
// ignored), which is then "exited, status unknown" (returncode 0, as
// Python's subprocess reports it, and status_known() false: callers that
// judge the exit must not take it for a success), and no signal can reach
// another process that got its pid.
//
// A child is its starter's: in a process forked from the starter since (its
// ProcessOwner), nothing signals, puts down or reaps it, and destroying the
// ChildProcess there only closes that process's copies of the descriptors.
#pragma once

#include "common/fork_owner.hpp"
#include "common/process_tree.hpp"
#include "common/py.hpp"

#include <sys/types.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace common {

enum class Stdio { Inherit, Pipe, DevNull };

struct SpawnSpec {
    std::vector<std::string> argv;  // argv[0] is looked up on PATH unless it holds a '/'
    std::optional<std::vector<std::string>> env;  // full "NAME=value" list; none inherits ours
    std::optional<std::string> cwd;
    Stdio in = Stdio::Inherit, out = Stdio::Inherit, err = Stdio::Inherit;
    // setsid() in the child: it leads a new session and process group, and
    // every signal and kill of the ChildProcess goes to that whole group.
    bool new_session = false;
    // The child gets SIGKILL when the thread that started it ends (the
    // parent-death signal; the host's end ends every thread). The thread
    // that spawns must therefore outlive the child: ChildProcess reaps its
    // child before it is destroyed.
    bool die_with_parent = false;
    // Track what the child starts (ProcessTree, with its watcher for the
    // host's death); put_down() puts all of it down.
    bool track_tree = false;
};

// Spawning failed (executable missing, chdir failed, ...). `error` is the
// errno value, `filename` the file it concerns; `in_chdir` when the working
// directory could not be entered (then `filename` is that directory).
struct SpawnError : std::runtime_error {
    SpawnError(int error, std::string filename, const std::string &what, bool in_chdir = false)
        : std::runtime_error(what), error(error), filename(std::move(filename)),
          in_chdir(in_chdir) {}
    int error;
    std::string filename;
    bool in_chdir;
};

// Raises the OSError subclass Python would raise for `e` (FileNotFoundError
// for ENOENT, PermissionError for EACCES, ...) with its filename.
[[noreturn]] void raise_spawn_error(const SpawnError &e);

// The current environment with `overrides` applied in order (a name given
// again replaces the earlier value in place; new names are appended).
std::vector<std::string>
environ_with(const std::vector<std::pair<std::string, std::string>> &overrides);

// Looks `name` up on `path` (colon-separated; the current PATH when none) for
// an executable regular file. A name holding '/' is returned as is if executable.
std::optional<std::string> find_executable(const std::string &name,
                                           const std::optional<std::string> &path = std::nullopt);

class ChildProcess {
public:
    // Starts the program as Python's subprocess does: the working directory
    // is entered first, then a name without '/' is tried in every directory
    // of PATH in turn; the error of the first candidate that exists but
    // cannot be executed (EACCES for a file without execute permission or a
    // directory) wins over "not found". Throws SpawnError.
    static ChildProcess spawn(const SpawnSpec &spec);

    ChildProcess(ChildProcess &&other) noexcept;
    ChildProcess &operator=(ChildProcess &&other) noexcept;
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;
    ~ChildProcess();

    pid_t pid() const { return pid_; }
    bool leads_group() const { return group_; }

    // Writes all of `data` to the child's stdin (GIL released while blocked).
    // Output arriving meanwhile is buffered, so a child that answers before it
    // has read all its input cannot stall the write.
    // Throws SpawnError with EPIPE when the child closed its end.
    void write_stdin(std::string_view data);
    void close_stdin();

    // The next line of stdout without its line end, with universal newlines
    // ("\n", "\r\n" and a lone "\r" each end a line, as Python's text mode
    // reads them): Line, End at end of output, or Timeout when no whole line
    // has arrived by the deadline on the monotonic clock (monotonic_ms();
    // nothing is lost, a later call continues; a negative deadline waits
    // without limit). Lines may be of any length; each is handed out as soon
    // as its end has arrived, as a view of the read buffer (not a copy) that
    // stays valid until the next call that reads from the child.
    enum class LineRead { Line, End, Timeout };
    LineRead read_text_line_until(std::string_view &line, long long deadline_ms);

    // True when the line last handed out was the end of the output without a
    // line end (the output was cut off there, or the program wrote no final
    // line end).
    bool last_line_unterminated() const { return tail_unterminated_; }

    // Reads stderr until its end or the deadline (as for read_text_line_until);
    // true when its end was reached.
    bool read_stderr_until(long long deadline_ms);
    const std::string &stderr_so_far() const { return err_buf_; }

    // Exit status as Python reports it (negative signal number when killed),
    // or none while the child runs.
    std::optional<int> poll();
    // Waits for the exit (GIL released, signals answered).
    int wait();
    // Waits at most `seconds`; none when the child still runs.
    std::optional<int> wait_for(double seconds);
    // Sends `sig` to the child (and, when it leads one, to its process
    // group) unless it has exited; with a tracked tree, to all of it.
    void send_signal(int sig);
    void kill();
    // With a tracked tree: marks what the child has started since the last
    // look (while it lives; call it at every step of a wait).
    void look() noexcept;
    // The one way a tracked child's run ends, whatever ended it (the end of
    // its output, a failure, Ctrl-C, a timeout): when anything of it still
    // lives (the child, a process of its tree, a holder of its output),
    // SIGTERM to all of it, up to `term_seconds` for all of it to end and
    // the output to close, then SIGKILL to what is left, repeated until none
    // is found; the child is reaped, the watcher sent away. Every signal goes
    // through a pidfd or an identity check. Never raises; releases the GIL
    // and runs no signal handlers.
    void put_down(double term_seconds) noexcept;
    // True once the child has exited (reaped or not).
    bool exited() noexcept;

    std::optional<int> returncode() const { return returncode_; }
    // False once the child was found reaped by someone else (the host's own
    // waitpid, SIGCHLD ignored): it has exited, its status is lost, and
    // returncode() reads 0 only as Python's subprocess reports it.
    bool status_known() const { return status_known_; }

private:
    ChildProcess() = default;
    void close_fds();
    // Reads what is available on the pipes into the buffers; returns false on
    // timeout. Waits while neither pipe has data.
    bool pump(int timeout_ms, bool want_stdout);
    // One read from `fd` into the stdout or stderr buffer; closes it at its end.
    void drain_into(int &fd, bool is_stdout);

    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    std::string out_buf_, err_buf_;
    size_t out_pos_ = 0;    // bytes of out_buf_ already handed out
    size_t out_scan_ = 0;   // out_buf_ holds no line end before this offset
    bool skip_lf_ = false;  // a "\r" ended the last text line; a following "\n" belongs to it
    bool tail_unterminated_ = false;
    bool group_ = false;  // the child leads its own process group
    int pidfd_ = -1;      // -1 on kernels without pidfds
    ProcessOwner owner_;  // the process that started the child
    std::optional<int> returncode_;
    bool status_known_ = true;
    std::unique_ptr<ProcessTree> tree_;
};

}  // namespace common
