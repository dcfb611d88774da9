/*
 * Thin wrappers around the CPython API that turn its error convention into C++ exceptions. Where a
 * wrapper calls the API directly, a null or negative result becomes nb::python_error, which
 * carries the pending Python exception, and a new reference goes straight into an owning nanobind
 * object. The text helpers meet in utf8 on the way out of Python and in decode_utf8_replace on the
 * way in.
 */
#include "common/py.hpp"
#include <stdexcept>

namespace common {

nb::object import(const char *dotted) {
    return nb::module_::import_(dotted);
}

nb::object import_attr(const char *dotted, const char *name) {
    return import(dotted).attr(name);
}

std::string type_name(nb::handle value) {
    return nb::cast<std::string>(nb::handle((PyObject *)Py_TYPE(value.ptr())).attr("__name__"));
}

std::string py_str(nb::handle value) {
    return utf8(nb::str(value));
}

std::string py_repr(nb::handle value) {
    return utf8(nb::repr(value));
}

nb::str decode_utf8_replace(std::string_view bytes) {
    PyObject *s = PyUnicode_DecodeUTF8(bytes.data(), (Py_ssize_t)bytes.size(), "replace");
    if (!s) throw nb::python_error();
    return nb::steal<nb::str>(s);
}

nb::str to_py(std::string_view text) {
    // Shares the replacing decoder, so a stray invalid byte gives U+FFFD here instead of an
    // exception.
    return decode_utf8_replace(text);
}

std::string utf8(nb::handle str) {
    Py_ssize_t size = 0;
    const char *data = PyUnicode_AsUTF8AndSize(str.ptr(), &size);
    if (!data) throw nb::python_error();
    return std::string(data, (size_t)size);
}

std::string fs_path(nb::handle path) {
    PyObject *bytes = nullptr;
    if (!PyUnicode_FSConverter(path.ptr(), &bytes)) throw nb::python_error();
    nb::bytes b = nb::steal<nb::bytes>(bytes);
    // The size is passed along with the pointer, so the copy does not depend on a terminator.
    return std::string(b.c_str(), b.size());
}

nb::list list_of(nb::handle iterable) {
    PyObject *l = PySequence_List(iterable.ptr());
    if (!l) throw nb::python_error();
    return nb::steal<nb::list>(l);
}

bool truthy(nb::handle value) {
    int r = PyObject_IsTrue(value.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

PyObject *make_kwnames(std::initializer_list<const char *> names) {
    PyObject *t = PyTuple_New((Py_ssize_t)names.size());
    if (!t) throw nb::python_error();
    Py_ssize_t i = 0;
    for (const char *name : names) {
        PyObject *s = PyUnicode_InternFromString(name);
        if (!s) {
            Py_DECREF(t);
            throw nb::python_error();
        }
        // Hands the reference in s over to the tuple, so s needs no decref.
        PyTuple_SET_ITEM(t, i++, s);
    }
    return t;  // kept for the life of the process
}

nb::object call_kw(nb::handle callable, nb::handle kwnames,
                   std::initializer_list<nb::handle> values) {
    PyObject *args[8];
    const size_t n = values.size();
    // Values pair with names by position, so the counts must match; 8 is the size of args.
    if (n > 8 || (Py_ssize_t)n != PyTuple_GET_SIZE(kwnames.ptr()))
        throw std::logic_error("call_kw: bad arguments");
    size_t i = 0;
    for (nb::handle v : values) args[i++] = v.ptr();
    // The positional count is 0: every value in args is matched to a name in kwnames.
    PyObject *r = PyObject_Vectorcall(callable.ptr(), args, 0, kwnames.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

}  // namespace common
