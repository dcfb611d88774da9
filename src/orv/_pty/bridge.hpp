// Pseudo-terminal bridge: runs a program on a new pseudo-terminal whose
// master end is mirrored to the caller's own terminal (descriptors 0 and 1).
// Knows nothing of Python; the binding supplies the interrupt check.
#pragma once

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <poll.h>

namespace orv::pty {

// Keeps everything appended, or only the last `limit` bytes when limit > 0.
// Trimming is amortised so a long session costs O(bytes), not O(bytes*limit).
class CaptureBuffer {
public:
    explicit CaptureBuffer(std::size_t limit) : limit_(limit) {}
    void append(const char *data, std::size_t n);
    // The kept bytes, leaving the buffer empty (no copy of a whole session).
    std::string take() {
        buf_.erase(0, start_);
        start_ = 0;
        return std::move(buf_);
    }

private:
    std::size_t limit_;
    std::string buf_;
    std::size_t start_ = 0;
};

struct Command {
    std::vector<std::string> argv;                         // argv[0] names the program
    std::vector<std::pair<std::string, std::string>> env;  // set over the inherited environment
    std::string cwd;                                       // empty: inherited
};

struct Outcome {
    int exit_code = 0;   // status, or -signal
    std::string output;  // captured bytes (the tail when limited)
};

// Raised when a second bridge is started while one runs in this process:
// the terminal modes and the SIGWINCH disposition are process-wide.
struct Busy : std::runtime_error {
    Busy() : std::runtime_error("drive_interactive_pty is already running in this process") {}
};

// How long a child that was sent SIGTERM on a failure path gets before SIGKILL.
inline constexpr int kTermGraceMs = 3000;

// How the bridge waits; both behave like poll(). `wait` may throw to abandon
// the session (the user's Ctrl-C); `wait_in_cleanup` must not, since it is
// used while the child is being put down.
struct Waits {
    std::function<int(pollfd *, std::size_t, int)> wait;
    std::function<int(pollfd *, std::size_t, int)> wait_in_cleanup;
};

// Runs `cmd` until it ends and returns its exit code and output. System
// failures are thrown as std::system_error; whatever is thrown (by the
// bridge or by a wait), the child has been terminated and reaped and the
// terminal modes, the SIGWINCH disposition and every descriptor are back as
// they were before it reaches the caller.
Outcome run(const Command &cmd, long long capture_bytes, const Waits &waits);

}  // namespace orv::pty
