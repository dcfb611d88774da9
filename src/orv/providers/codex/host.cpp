/*
 * Checks and conversions shared by the event handler and the binding layer: JSON values are
 * checked on the way in, text crosses into C++ as UTF-8, and finished blocks go out to the display
 * and the logger.
 */
#include "orv/providers/codex/host.hpp"

#include "orv/providers/codex/usage_limit.hpp"
#include "common/errors.hpp"

#include <cstdio>

namespace orv::codex::host {

common::HostBindings bound;

nb::dict require_dict(nb::handle value, const char *what) {
    if (!PyDict_Check(value.ptr()))
        common::raise(PyExc_TypeError, std::string(what) + " must be a JSON object, not " +
                                           common::type_name(value));
    return nb::borrow<nb::dict>(value);
}

void show_block(nb::handle display, nb::handle display_method, nb::handle log_function,
                nb::handle logger, nb::handle block) {
    if (common::truthy(display)) display.attr(display_method)(block);
    // Runs with or without a display, and `logger` may be None here, since a session starts
    // without one.
    bound(log_function)(logger, block);
}

nb::str text_of(nb::handle value) {
    if (PyUnicode_Check(value.ptr())) return nb::borrow<nb::str>(value);
    return nb::str(value);
}

std::string utf8_pass(nb::handle str) {
    PyObject *b = PyUnicode_AsEncodedString(str.ptr(), "utf-8", "surrogatepass");
    if (!b) throw nb::python_error();
    // Built from pointer and length, so NUL characters inside the text are kept.
    std::string out(PyBytes_AS_STRING(b), static_cast<std::size_t>(PyBytes_GET_SIZE(b)));
    Py_DECREF(b);
    return out;
}

}  // namespace orv::codex::host

namespace orv::codex {

std::optional<int> detect_limit_py(nb::handle text) {
    if (!PyUnicode_Check(text.ptr())) common::raise_arg_type("text", "str", text);
    return detect_usage_limit(host::utf8_pass(text), local_now());
}

}  // namespace orv::codex
