// Conversions between host text objects and code-point strings.
#pragma once

#include <nanobind/nanobind.h>

#include <string>

#include "unicode_classes.hpp"

namespace tarnwell::updater {

namespace nb = nanobind;

// Code points of a str (lone surrogates kept).
inline std::u32string to_u32(nb::handle s) {
    PyObject *o = s.ptr();
    const Py_ssize_t n = PyUnicode_GET_LENGTH(o);
    const int kind = PyUnicode_KIND(o);
    const void *data = PyUnicode_DATA(o);
    std::u32string out(static_cast<std::size_t>(n), U'\0');
    for (Py_ssize_t i = 0; i < n; ++i) out[i] = PyUnicode_READ(kind, data, i);
    return out;
}

inline nb::str from_u32(const std::u32string &s) {
    PyObject *o = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, s.data(),
                                            static_cast<Py_ssize_t>(s.size()));
    if (!o) throw nb::python_error();
    return nb::steal<nb::str>(o);
}

inline nb::str from_ascii(const std::string &s) {
    return nb::str(s.c_str(), s.size());
}

// Text argument or type error naming it; none allowed when `none_ok` (read as empty).
inline std::u32string text_arg(nb::handle v, const char *name, bool none_ok) {
    if (none_ok && v.is_none()) return {};
    if (!PyUnicode_Check(v.ptr())) {
        std::string msg = std::string(name) + " must be " + (none_ok ? "text or None" : "text") +
                          ", not " + Py_TYPE(v.ptr())->tp_name;
        throw nb::type_error(msg.c_str());
    }
    return to_u32(v);
}

// Word and printable tables from the host's own Unicode database, once per module.
inline void load_unicode_classes() {
    UnicodeClasses c;
    for (Py_UCS4 ch = 0x80; ch <= 0x10FFFF; ++ch) {
        if (Py_UNICODE_ISALNUM(ch)) c.alnum.add(ch);
        if (Py_UNICODE_ISPRINTABLE(ch)) c.printable.add(ch);
    }
    install_unicode_classes(std::move(c));
}

}  // namespace tarnwell::updater
