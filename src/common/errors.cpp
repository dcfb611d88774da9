/*
 * Each raising function here sets Python's error indicator and then throws nb::python_error, which
 * picks that error up, so a caller must hold the GIL and gets no return. set_context links two
 * errors already caught.
 */
#include "common/errors.hpp"

#include "common/pycompat.hpp"
#include "common/beneath.hpp"
#include "common/regular_file.hpp"

#include <cerrno>

namespace common {

void raise(PyObject *type, std::string_view message) {
    nb::str text = decode_utf8_replace(message);
    PyErr_SetObject(type, text.ptr());
    throw nb::python_error();
}

void raise_os_error(int err, nb::handle filename) {
    // These two codes are not system errors, so they are sorted out before errno is set; both
    // reach Python as EINVAL.
    if (err == kNotRegularFile || err == kLeavesDirectory) {
        const char *what =
            err == kNotRegularFile ? "Not a regular file" : "Path leads outside its directory";
        bool named = filename.is_valid() && !filename.is_none();
        nb::object error = named ? nb::handle(PyExc_OSError)(EINVAL, what, filename)
                                 : nb::handle(PyExc_OSError)(EINVAL, what);
        PyErr_SetObject(PyExc_OSError, error.ptr());
        throw nb::python_error();
    }
    // The PyErr_SetFromErrno calls below read the global errno, not an argument.
    errno = err;
    if (!filename.is_valid() || filename.is_none())
        PyErr_SetFromErrno(PyExc_OSError);
    else
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename.ptr());
    throw nb::python_error();
}

void raise_arg_type(const char *name, const char *expected, nb::handle value) {
    std::string msg =
        std::string(name) + " must be " + expected + ", not " + common::type_name(value);
    raise(PyExc_TypeError, msg);
}

void set_context(const nb::python_error &later, const nb::python_error &earlier) {
    nb::handle later_value = later.value(), earlier_value = earlier.value();
    // An exception that became its own context would form a cycle.
    if (later_value.is(earlier_value)) return;
    // PyException_SetContext steals a reference.
    PyException_SetContext(later_value.ptr(), earlier_value.inc_ref().ptr());
}

void raise_system_error(int err, const char *what) {
    raise_system_error(std::system_error(err, std::generic_category(), what));
}

void raise_system_error(const std::system_error &e) {
    // Calling OSError with (errno, text) lets it pick the subclass; if the call fails, its own
    // error is thrown instead.
    PyObject *exc = PyObject_CallFunction(PyExc_OSError, "is", e.code().value(), e.what());
    if (exc) PyErr_SetRaisedException(exc);
    throw nb::python_error();
}

}  // namespace common
