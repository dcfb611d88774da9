#include "common/host_objects.hpp"

namespace common {

std::optional<nb::object> dict_lookup(nb::handle d, nb::handle key) {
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
    static PyObject *mapping = import_attr("collections.abc", "Mapping").release().ptr();
    int is = PyObject_IsInstance(value.ptr(), mapping);
    if (is < 0) throw nb::python_error();
    return is == 1;
}

bool is_own(nb::handle owner, nb::handle name, nb::handle own) {
    nb::handle where = owner;
    if (!PyType_Check(owner.ptr()) && !PyModule_Check(owner.ptr())) {
        PyObject **dict = _PyObject_GetDictPtr(owner.ptr());
        if (dict && *dict) {
            int has = PyDict_Contains(*dict, name.ptr());
            if (has < 0) throw nb::python_error();
            if (has) return false;
        }
        where = (PyObject *)Py_TYPE(owner.ptr());
    }
    nb::object value = nb::getattr(where, name);
    PyObject *func = PyMethod_Check(value.ptr()) ? PyMethod_GET_FUNCTION(value.ptr()) : value.ptr();
    return func == own.ptr();
}

bool is_own(nb::handle owner, const char *name, nb::handle own) {
    nb::str key(name);
    return is_own(owner, key, own);
}

}  // namespace common
