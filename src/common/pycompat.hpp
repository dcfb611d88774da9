// What the modules use of the C API and the standard library that the oldest
// interpreter we support (3.11) spells differently; everything version
// dependent lives here, so the rest of the code is written against 3.13.
// common/py.hpp includes it.
#pragma once

#include <nanobind/nanobind.h>

#if PY_VERSION_HEX < 0x030C0000
#include <structmember.h>

#define Py_T_OBJECT_EX T_OBJECT_EX
#define Py_T_PYSSIZET T_PYSSIZET
#define Py_READONLY READONLY

// The current exception as one object (normalised, with its traceback),
// clearing it.
inline PyObject *PyErr_GetRaisedException() {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb && value) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return value;
}

// Makes `exc` (a new reference, or null to clear) the current exception.
inline void PyErr_SetRaisedException(PyObject *exc) {
    PyObject *type = exc ? Py_NewRef((PyObject *)Py_TYPE(exc)) : nullptr;
    PyObject *tb = exc ? PyException_GetTraceback(exc) : nullptr;
    PyErr_Restore(type, exc, tb);
}
#endif

#if PY_VERSION_HEX < 0x030D0000
// getattr(obj, name) giving 1 and the value, 0 (no error) for a missing
// attribute, -1 for another error.
inline int PyObject_GetOptionalAttr(PyObject *obj, PyObject *name, PyObject **result) {
    *result = PyObject_GetAttr(obj, name);
    if (*result) return 1;
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    return 0;
}
#endif

namespace common {

// Makes inspect.iscoroutinefunction(f) true for a callable object with a
// __dict__ (inspect.markcoroutinefunction where the interpreter has it).
void mark_coroutine_function(nanobind::handle f);

}  // namespace common
