// Raising Python exceptions from C++ and keeping Python's chaining rules.
#pragma once

#include "common/py.hpp"

#include <exception>
#include <system_error>
#include <optional>
#include <type_traits>
#include <utility>

namespace common {

// Raises `type` (e.g. PyExc_NotADirectoryError) with `message`. If a Python
// error is being handled by the caller (see with_context below) it is not
// touched here; chaining is done by the helpers that know both errors.
[[noreturn]] void raise(PyObject *type, std::string_view message);

// Raises the OSError subclass Python gives errno `err` (FileNotFoundError for
// ENOENT, IsADirectoryError for EISDIR, ...), with `filename` (any object,
// usually the str or path the caller passed; None for no filename).
// common::kNotRegularFile (common/regular_file.hpp) gives
// OSError(EINVAL, "Not a regular file", filename), common::kLeavesDirectory
// (common/beneath.hpp) OSError(EINVAL, "Path leads outside its directory",
// filename).
[[noreturn]] void raise_os_error(int err, nb::handle filename);

// OSError(errno, text) for a failed system call: Python picks the subclass
// that errno calls for (PermissionError, InterruptedError, ...).
[[noreturn]] void raise_system_error(int err, const char *what);
[[noreturn]] void raise_system_error(const std::system_error &e);

// TypeError "<name> must be <expected>, not <type of value>".
[[noreturn]] void raise_arg_type(const char *name, const char *expected, nb::handle value);

// Makes `earlier` the __context__ of `later`, as Python does when an
// exception is raised while another one is being handled.
void set_context(const nb::python_error &later, const nb::python_error &earlier);

// try/finally with Python semantics: runs `body`, then `cleanup` on every way
// out. If both raise Python errors, the cleanup's error wins and carries the
// body's error as its __context__.
namespace detail {
// Runs `body`; if it throws, runs `cleanup` and rethrows (a Python error from
// the cleanup replaces the body's, with the body's as its context).
template <typename Body, typename Cleanup>
void run_or_clean(Body &body, Cleanup &cleanup) {
    try {
        body();
    } catch (nb::python_error &first) {
        try {
            cleanup();
        } catch (nb::python_error &second) {
            set_context(second, first);
            throw;
        }
        throw;
    } catch (...) {
        cleanup();
        throw;
    }
}
}  // namespace detail

// try/finally with Python semantics: runs `body`, then `cleanup` on every way
// out. If both raise Python errors, the cleanup's error wins and carries the
// body's error as its __context__.
template <typename Body, typename Cleanup>
auto with_finally(Body &&body, Cleanup &&cleanup) {
    using R = std::decay_t<decltype(body())>;
    if constexpr (std::is_void_v<R>) {
        detail::run_or_clean(body, cleanup);
        cleanup();
    } else {
        std::optional<R> result;
        auto run = [&] { result.emplace(body()); };
        detail::run_or_clean(run, cleanup);
        cleanup();
        return std::move(*result);
    }
}

}  // namespace common
