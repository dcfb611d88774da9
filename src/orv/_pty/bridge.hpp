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

namespace orv::pty {

// Keeps everything appended, or only the last `limit` bytes when limit > 0.
// Trimming is amortised so a long session costs O(bytes), not O(bytes*limit).
class CaptureBuffer {
public:
    explicit CaptureBuffer(std::size_t limit) : limit_(limit) {}
    void append(const char* data, std::size_t n);
    std::string_view view() const { return std::string_view(buf_).substr(start_); }

private:
    std::size_t limit_;
    std::string buf_;
    std::size_t start_ = 0;
};

struct Command {
    std::vector<std::string> argv;                            // argv[0] names the program
    std::vector<std::pair<std::string, std::string>> env;     // set over the inherited environment
    std::string cwd;                                          // empty: inherited
};

struct Outcome {
    int exit_code = 0;        // status, or -signal
    std::string output;       // captured bytes (the tail when limited)
};

// Raised after the clean-up when the interrupt check asked the bridge to stop.
struct Interrupted : std::exception {
    const char* what() const noexcept override { return "interrupted"; }
};

// Raised when a second bridge is started while one runs in this process:
// the terminal modes and the SIGWINCH disposition are process-wide.
struct Busy : std::runtime_error {
    Busy() : std::runtime_error("drive_interactive_pty is already running in this process") {}
};

// How long a child that was sent SIGTERM on a failure path gets before SIGKILL.
inline constexpr int kTermGraceMs = 3000;

// Runs `cmd` until it ends and returns its exit code and output. Blocks; the
// caller must not hold any interpreter lock. `interrupted` is called at least
// every 100 ms (and after every interrupted wait); when it returns true the
// child is terminated, everything is restored and Interrupted is thrown.
// System failures are thrown as std::system_error after the same clean-up.
// Nothing (descriptor, child, terminal mode, signal disposition) outlives the
// call, whichever way it ends.
Outcome run(const Command& cmd, long long capture_bytes,
            const std::function<bool()>& interrupted);

}  // namespace orv::pty
