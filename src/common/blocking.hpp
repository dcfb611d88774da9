// Waiting without holding the GIL while still answering Ctrl-C.
//
// Every blocking wait in the modules goes through these: the GIL is released
// while the thread sleeps in poll(), and the wait wakes at least every 100 ms
// to let Python run its signal handlers. A KeyboardInterrupt (or any error a
// handler raises) arrives as nb::python_error, so callers clean up with
// ordinary C++ unwinding (RAII, common::with_finally).
#pragma once

#include "common/py.hpp"

#include <poll.h>

#include <cstddef>
#include <limits>

namespace common {

// Runs Python's pending signal handlers; throws nb::python_error if one raised.
void check_signals();
// The same from a thread that does not hold the GIL (taken meanwhile): the
// pulse of a wait that runs with the GIL released (parallel_for_watched).
void check_signals_released();

// poll() on `fds` for up to `timeout_ms` (negative: no limit). Releases the GIL
// while waiting; on the main thread it wakes every 100 ms to run Python's
// signal handlers (other threads never run them). Returns the number of ready descriptors, 0 on
// timeout. Throws std::system_error on a poll failure other than EINTR.
int poll_fds(pollfd *fds, std::size_t count, int timeout_ms);

// poll() like poll_fds, with the GIL released, but without running signal
// handlers: for bounded waits inside a clean-up that a second Ctrl-C must not
// cut short (killing and reaping a child). Pending signals are handled at
// Python's next check. Throws std::system_error on a poll failure other than
// EINTR.
int poll_fds_in_cleanup(pollfd *fds, std::size_t count, int timeout_ms);

// Marks the interpreter as exiting (called from an exit hook). From then on a
// thread other than the main one that wakes from a wait here does not take
// the GIL back: it waits until the process ends, since taking the GIL during
// finalization ends the thread with an unwind that C++ frames cannot survive.
void mark_interpreter_exiting();

// Releases the GIL for its lifetime if this thread holds it (nothing
// otherwise), for a wait that must not raise: a clean-up that kills and reaps.
// Taking the GIL back follows mark_interpreter_exiting's rule, so it may be
// used in noexcept code.
class GilReleased {
public:
    GilReleased() noexcept;
    ~GilReleased();
    GilReleased(const GilReleased &) = delete;
    GilReleased &operator=(const GilReleased &) = delete;

private:
    PyThreadState *state_ = nullptr;
    bool main_ = false;
};

// Milliseconds on a monotonic clock.
long long monotonic_ms();

// A deadline on that clock that is never reached.
constexpr long long kNoDeadline = std::numeric_limits<long long>::max();

// The monotonic_ms() reading `seconds` from now, without overflow: a wait
// too long for the clock (infinity included) gives kNoDeadline, one not above
// zero (NaN included) gives now.
long long deadline_after(double seconds);

// Seconds from now until `deadline` (0 once it has passed).
double seconds_until(long long deadline);

}  // namespace common
