#include "common/blocking.hpp"
#include "common/fork_owner.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <system_error>

namespace common {

namespace {
constexpr int kSignalSliceMs = 100;

std::atomic<bool> exiting{false};
unsigned long main_thread_id = 0;
ProcessOwner main_thread_owner;

// Python runs signal handlers only on the main thread; other threads need
// not wake up to look for them. A child forked from another thread has that
// thread as its main one.
bool on_main_thread() {
    if (main_thread_owner.adopt() || !main_thread_id) {
        nb::object ident = import_attr("threading", "main_thread")().attr("ident");
        main_thread_id = nb::cast<unsigned long>(ident);
    }
    return PyThread_get_thread_ident() == main_thread_id;
}

// Whether the interpreter is finalizing (past its exit hooks); safe without
// the GIL. Modules that register no exit hook of their own rely on this.
bool finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing();
#else
    return _Py_IsFinalizing();
#endif
}

// Called without the GIL, just before taking it back. Once the interpreter is
// exiting, a thread that takes the GIL is ended by an unwind that C++ frames
// of an extension cannot survive; such a (daemon) thread waits here instead
// until the process is gone.
void park_if_exiting(bool main) {
    if (main || !(exiting.load() || finalizing())) return;
    for (;;) ::pause();
}
}  // namespace

void mark_interpreter_exiting() {
    exiting.store(true);
}

GilReleased::GilReleased() noexcept {
    if (!PyGILState_Check()) return;
    try {
        main_ = on_main_thread();
    } catch (...) {
        PyErr_Clear();  // no threading module to ask: taken as the main thread
        main_ = true;
    }
    state_ = PyEval_SaveThread();
}

GilReleased::~GilReleased() {
    if (!state_) return;
    park_if_exiting(main_);
    PyEval_RestoreThread(state_);
}

void check_signals() {
    if (PyErr_CheckSignals() != 0) throw nb::python_error();
}

void check_signals_released() {
    // While the interpreter finalizes, only a thread other than the main
    // (finalizing) one can be here.
    if (finalizing()) park_if_exiting(false);
    nb::gil_scoped_acquire held;
    check_signals();
}

long long monotonic_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

int poll_fds(pollfd *fds, std::size_t count, int timeout_ms) {
    const long long deadline = timeout_ms < 0 ? -1 : monotonic_ms() + timeout_ms;
    const bool main = on_main_thread();
    for (;;) {
        int slice = main ? kSignalSliceMs : -1;
        if (deadline >= 0) {
            long long left = deadline - monotonic_ms();
            if (left < 0) left = 0;
            if (slice < 0 || left < slice) slice = (int)left;
        }
        int rc, err;
        {
            nb::gil_scoped_release release;
            rc = ::poll(fds, (nfds_t)count, slice);
            err = errno;
            park_if_exiting(main);
        }
        if (rc < 0 && err != EINTR) throw std::system_error(err, std::generic_category(), "poll");
        check_signals();
        if (rc > 0) return rc;
        if (deadline >= 0 && monotonic_ms() >= deadline) return 0;
    }
}

int poll_fds_in_cleanup(pollfd *fds, std::size_t count, int timeout_ms) {
    const long long deadline = timeout_ms < 0 ? -1 : monotonic_ms() + timeout_ms;
    const bool main = on_main_thread();
    for (;;) {
        int wait = -1;
        if (deadline >= 0) {
            long long left = deadline - monotonic_ms();
            wait = left < 0 ? 0 : (int)left;
        }
        int rc, err;
        {
            nb::gil_scoped_release release;
            rc = ::poll(fds, (nfds_t)count, wait);
            err = errno;
            park_if_exiting(main);
        }
        if (rc >= 0) return rc;
        if (err != EINTR) throw std::system_error(err, std::generic_category(), "poll");
    }
}

}  // namespace common
