/*
 * Helpers over the C API for dict lookups, replaced members and quick construction of record
 * objects. Lookups turn borrowed results into owned ones and pending Python errors into
 * nb::python_error. new_record takes its short path only when the class passes a series of checks,
 * and otherwise calls the class normally.
 */
#include "common/host_objects.hpp"

#include <stdexcept>

namespace common {

std::optional<nb::object> dict_lookup(nb::handle d, nb::handle key) {
    // The result is borrowed, and null means either absent or failed; only PyErr_Occurred tells
    // them apart.
    PyObject *v = PyDict_GetItemWithError(d.ptr(), key.ptr());
    if (v) return nb::borrow(v);
    if (PyErr_Occurred()) throw nb::python_error();
    return std::nullopt;
}

std::optional<nb::object> dict_lookup(nb::handle d, const char *key) {
    PyObject *v = PyDict_GetItemString(d.ptr(), key);
    if (v) return nb::borrow(v);
    if (PyErr_Occurred()) throw nb::python_error();
    return std::nullopt;
}

nb::object dict_get(nb::handle d, nb::handle key, nb::handle fallback) {
    auto v = dict_lookup(d, key);
    return v ? *v : nb::borrow(fallback);
}

nb::object dict_get(nb::handle d, const char *key, nb::handle fallback) {
    auto v = dict_lookup(d, key);
    return v ? *v : nb::borrow(fallback);
}

bool is_mapping(nb::handle value) {
    if (PyDict_Check(value.ptr())) return true;
    // Imported on first use; the released reference keeps the class alive for later calls.
    static PyObject *mapping = import_attr("collections.abc", "Mapping").release().ptr();
    int is = PyObject_IsInstance(value.ptr(), mapping);
    if (is < 0) throw nb::python_error();
    return is == 1;
}

bool is_own(nb::handle owner, nb::handle name, nb::handle own) {
    nb::handle where = owner;
    if (!PyType_Check(owner.ptr()) && !PyModule_Check(owner.ptr())) {
        PyObject **dict = _PyObject_GetDictPtr(owner.ptr());
        // An instance may have no __dict__, or one not created yet.
        if (dict && *dict) {
            int has = PyDict_Contains(*dict, name.ptr());
            if (has < 0) throw nb::python_error();
            if (has) return false;
        }
        where = (PyObject *)Py_TYPE(owner.ptr());
    }
    nb::object value = nb::getattr(where, name);
    // A bound method is a new object at each lookup, so its function is compared.
    PyObject *func = PyMethod_Check(value.ptr()) ? PyMethod_GET_FUNCTION(value.ptr()) : value.ptr();
    return func == own.ptr();
}

nb::object new_record(nb::handle cls, nb::handle kwnames,
                      std::initializer_list<nb::handle> values) {
    static PyObject *init_name = PyUnicode_InternFromString("__init__");
    PyObject *c = cls.ptr();
    const size_t n = values.size();
    // args below holds the instance and at most eight values.
    if (n > 8 || (Py_ssize_t)n != PyTuple_GET_SIZE(kwnames.ptr()))
        throw std::logic_error("new_record: bad arguments");
    if (!PyType_Check(c) || Py_TYPE(c) != &PyType_Type) return call_kw(cls, kwnames, values);
    PyTypeObject *type = (PyTypeObject *)c;
    // A custom __new__, an abstract class or a static type needs the checks and steps of the full
    // call.
    if (type->tp_new != PyBaseObject_Type.tp_new || (type->tp_flags & Py_TPFLAGS_IS_ABSTRACT) ||
        !(type->tp_flags & Py_TPFLAGS_HEAPTYPE))
        return call_kw(cls, kwnames, values);
    // What slot_tp_init calls: __init__ as found on the type; a plain
    // function is called unbound with the instance first.
    PyObject *init = _PyType_Lookup(type, init_name);
    if (!init || !PyFunction_Check(init)) return call_kw(cls, kwnames, values);
    // Held because __init__ could replace itself on the class while it runs.
    nb::object keep_init = nb::borrow(init);
    PyObject *obj = type->tp_alloc(type, 0);
    if (!obj) throw nb::python_error();
    nb::object result = nb::steal(obj);
    PyObject *args[9];
    args[0] = obj;
    size_t i = 1;
    for (nb::handle v : values) args[i++] = v.ptr();
    // The 1 counts only the positional instance; the keyword values follow it in args, in the
    // order of kwnames.
    PyObject *r = PyObject_Vectorcall(init, args, 1, kwnames.ptr());
    if (!r) throw nb::python_error();
    if (r != Py_None) {
        PyErr_Format(PyExc_TypeError, "__init__() should return None, not '%.200s'",
                     Py_TYPE(r)->tp_name);
        Py_DECREF(r);
        throw nb::python_error();
    }
    Py_DECREF(r);
    return result;
}

bool is_own(nb::handle owner, const char *name, nb::handle own) {
    nb::str key(name);
    return is_own(owner, key, own);
}

}  // namespace common
