// Small helpers for host values shared by the update-planning bindings.
#pragma once

#include "common/py.hpp"

#include <cstdint>
#include <limits>
#include <string>

namespace tarnwell::updater {

namespace nb = nanobind;

// isinstance(v, collections.abc.Mapping), or a type error naming the argument.
inline void require_mapping(nb::handle v, const char *name) {
    // Kept for the life of the process (no destructor after the interpreter ends).
    static nb::handle mapping_abc =
        nb::object(nb::module_::import_("collections.abc").attr("Mapping")).release();
    // Plain dicts and their subclasses pass here without the slower abstract-class check.
    if (PyDict_Check(v.ptr())) return;
    int r = PyObject_IsInstance(v.ptr(), mapping_abc.ptr());
    if (r < 0) throw nb::python_error();
    if (!r)
        throw nb::type_error(
            (std::string(name) + " must be a mapping, not " + common::type_name(v)).c_str());
}

inline bool is_number(nb::handle v) {
    return PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr());  // bool is an int
}

inline double number_arg(nb::handle v, const char *name) {
    if (!is_number(v))
        throw nb::type_error(
            (std::string(name) + " must be a number, not " + common::type_name(v)).c_str());
    double d = PyFloat_AsDouble(v.ptr());
    // PyFloat_AsDouble returns -1.0 both for a real -1.0 and on failure, so the error flag
    // decides. An int too large for a double ends up here as OverflowError.
    if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return d;
}

// Like Python's attribute access: a missing attribute raises instead of giving a null object.
inline nb::object getattr_checked(nb::handle obj, const char *name) {
    PyObject *r = PyObject_GetAttrString(obj.ptr(), name);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

inline nb::object getitem(nb::handle mapping, nb::handle key) {
    PyObject *r = PyObject_GetItem(mapping.ptr(), key.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// For a mapping this tests keys. A failed lookup, such as one with an unhashable key, raises and
// is not read as "absent".
inline bool contains(nb::handle container, nb::handle key) {
    int r = PySequence_Contains(container.ptr(), key.ptr());
    if (r < 0) throw nb::python_error();
    return r != 0;
}

inline nb::list sorted_list(nb::handle iterable) {
    PyObject *l = PySequence_List(iterable.ptr());
    if (!l) throw nb::python_error();
    if (PyList_Sort(l) < 0) {
        // The list is still a raw reference here, so it has to be released by hand when the items
        // cannot be ordered.
        Py_DECREF(l);
        throw nb::python_error();
    }
    return nb::steal<nb::list>(l);
}

// Python's equality of two host values.
inline bool equal(nb::handle a, nb::handle b) {
    // Identical objects count as equal without calling their __eq__, so a NaN equals itself here.
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw nb::python_error();
    return r != 0;
}

// Copies dicts, lists, tuples and sets recursively; other values are kept.
inline nb::object deep_copy(nb::handle v) {
    PyObject *o = v.ptr();
    // Subclasses also match these checks and come out as plain dict, list, tuple or set.
    if (PyDict_Check(o)) {
        nb::dict d;
        PyObject *k, *val;
        Py_ssize_t pos = 0;
        while (PyDict_Next(o, &pos, &k, &val)) d[nb::handle(k)] = deep_copy(val);
        return d;
    }
    if (PyList_Check(o)) {
        nb::list l;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o); ++i)
            l.append(deep_copy(PyList_GET_ITEM(o, i)));
        return l;
    }
    if (PyTuple_Check(o)) {
        nb::list l;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(o); ++i)
            l.append(deep_copy(PyTuple_GET_ITEM(o, i)));
        return nb::tuple(l);
    }
    if (PySet_Check(o)) {
        // Only the set itself is new; its elements are shared with the original. A frozenset does
        // not match the check above and is returned as it is.
        PyObject *s = PySet_New(o);
        if (!s) throw nb::python_error();
        return nb::steal(s);
    }
    return nb::borrow(v);
}

}  // namespace tarnwell::updater
