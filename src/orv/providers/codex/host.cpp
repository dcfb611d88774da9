#include "orv/providers/codex/host.hpp"

#include "orv/providers/codex/usage_limit.hpp"
#include "common/errors.hpp"

#include <sys/random.h>

#include <cstdio>
#include <stdexcept>

namespace orv::codex::host {

namespace {
PyObject* g_module = nullptr;
}

void set_module(nb::handle module) { g_module = module.ptr(); }

nb::handle module() { return nb::handle(g_module); }

nb::object bound(const char* name) { return module().attr(name); }

std::optional<nb::object> lookup(nb::handle dict, const char* key) {
    PyObject* v = PyDict_GetItemString(dict.ptr(), key);
    if (!v) {
        if (PyErr_Occurred()) throw nb::python_error();
        return std::nullopt;
    }
    return nb::borrow(v);
}

nb::dict require_dict(nb::handle value, const char* what) {
    if (!PyDict_Check(value.ptr()))
        common::raise(PyExc_TypeError, std::string(what) + " must be a JSON object, not " + common::type_name(value));
    return nb::borrow<nb::dict>(value);
}

std::string new_uuid4() {
    unsigned char b[16];
    std::size_t got = 0;
    while (got < sizeof b) {
        ssize_t n = getrandom(b + got, sizeof b - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("getrandom failed");
        }
        got += static_cast<std::size_t>(n);
    }
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    char out[37];
    std::snprintf(out, sizeof out,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                  b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    return out;
}

void show_block(nb::handle display, const char* display_method, const char* log_function, nb::handle logger,
                nb::handle block) {
    if (common::truthy(display)) display.attr(display_method)(block);
    bound(log_function)(logger, block);
}

nb::str text_of(nb::handle value) {
    if (PyUnicode_Check(value.ptr())) return nb::borrow<nb::str>(value);
    return nb::str(value);
}

std::string utf8_pass(nb::handle str) {
    PyObject* b = PyUnicode_AsEncodedString(str.ptr(), "utf-8", "surrogatepass");
    if (!b) throw nb::python_error();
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
