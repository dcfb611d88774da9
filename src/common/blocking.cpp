#include "common/blocking.hpp"

#include <cerrno>
#include <chrono>
#include <system_error>

namespace common {

namespace {
constexpr int kSignalSliceMs = 100;
}

void check_signals() {
    if (PyErr_CheckSignals() != 0) throw nb::python_error();
}

long long monotonic_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

int poll_fds(pollfd *fds, std::size_t count, int timeout_ms) {
    const long long deadline = timeout_ms < 0 ? -1 : monotonic_ms() + timeout_ms;
    for (;;) {
        int slice = kSignalSliceMs;
        if (deadline >= 0) {
            long long left = deadline - monotonic_ms();
            if (left < 0) left = 0;
            if (left < slice) slice = (int) left;
        }
        int rc, err;
        {
            nb::gil_scoped_release release;
            rc = ::poll(fds, (nfds_t) count, slice);
            err = errno;
        }
        if (rc < 0 && err != EINTR) throw std::system_error(err, std::generic_category(), "poll");
        check_signals();
        if (rc > 0) return rc;
        if (deadline >= 0 && monotonic_ms() >= deadline) return 0;
    }
}

int poll_fds_in_cleanup(pollfd *fds, std::size_t count, int timeout_ms) {
    const long long deadline = timeout_ms < 0 ? -1 : monotonic_ms() + timeout_ms;
    for (;;) {
        int wait = -1;
        if (deadline >= 0) {
            long long left = deadline - monotonic_ms();
            wait = left < 0 ? 0 : (int) left;
        }
        int rc, err;
        {
            nb::gil_scoped_release release;
            rc = ::poll(fds, (nfds_t) count, wait);
            err = errno;
        }
        if (rc >= 0) return rc;
        if (err != EINTR) throw std::system_error(err, std::generic_category(), "poll");
    }
}

void sleep_for(double seconds) {
    if (seconds <= 0) {
        check_signals();
        return;
    }
    poll_fds(nullptr, 0, (int) (seconds * 1000.0));
}

}  // namespace common
