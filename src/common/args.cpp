/*
 * Type checks run on the handle before any conversion and leave through raise_arg_type on a
 * mismatch. The integer conversions pass on an error Python has already set as nb::python_error;
 * to_int alone has no type check and lets Python convert.
 */
#include "common/args.hpp"
#include "common/errors.hpp"

namespace common {

std::string arg_str(nb::handle value, const char *name) {
    if (!PyUnicode_Check(value.ptr())) raise_arg_type(name, "str", value);
    return utf8(value);
}

std::optional<std::string> arg_opt_str(nb::handle value, const char *name) {
    if (value.is_none()) return std::nullopt;
    if (!PyUnicode_Check(value.ptr())) raise_arg_type(name, "str or None", value);
    return utf8(value);
}

void check_str(nb::handle value, const char *name, bool allow_none) {
    if (allow_none && value.is_none()) return;
    if (!PyUnicode_Check(value.ptr()))
        raise_arg_type(name, allow_none ? "str or None" : "str", value);
}

nb::list arg_list(nb::handle value, const char *name) {
    if (!PyList_Check(value.ptr())) raise_arg_type(name, "list", value);
    // A new reference to the same list, not a copy: changes through the result show in the
    // caller's object.
    return nb::borrow<nb::list>(value);
}

nb::dict arg_dict(nb::handle value, const char *name) {
    if (!PyDict_Check(value.ptr())) raise_arg_type(name, "dict", value);
    return nb::borrow<nb::dict>(value);
}

long long arg_int(nb::handle value, const char *name) {
    if (!PyLong_Check(value.ptr())) raise_arg_type(name, "int", value);
    long long v = PyLong_AsLongLong(value.ptr());
    // -1 is also a valid value, so the error flag decides: 2**63 overflows and throws, a plain -1
    // is returned.
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    return v;
}

long long to_int(nb::handle value) {
    PyObject *i = PyNumber_Long(value.ptr());
    if (!i) throw nb::python_error();
    long long v = PyLong_AsLongLong(i);
    Py_DECREF(i);
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    return v;
}

}  // namespace common
