#include "common/py.hpp"

namespace common {

nb::object import(const char *dotted) {
    return nb::module_::import_(dotted);
}

nb::object import_attr(const char *dotted, const char *name) {
    return import(dotted).attr(name);
}

std::string type_name(nb::handle value) {
    return nb::cast<std::string>(nb::handle((PyObject *) Py_TYPE(value.ptr())).attr("__name__"));
}

std::string py_str(nb::handle value) {
    return utf8(nb::str(value));
}

std::string py_repr(nb::handle value) {
    return utf8(nb::repr(value));
}

nb::str decode_utf8_replace(std::string_view bytes) {
    PyObject *s = PyUnicode_DecodeUTF8(bytes.data(), (Py_ssize_t) bytes.size(), "replace");
    if (!s) throw nb::python_error();
    return nb::steal<nb::str>(s);
}

nb::str to_py(std::string_view text) {
    return decode_utf8_replace(text);
}

std::string utf8(nb::handle str) {
    Py_ssize_t size = 0;
    const char *data = PyUnicode_AsUTF8AndSize(str.ptr(), &size);
    if (!data) throw nb::python_error();
    return std::string(data, (size_t) size);
}

std::string fs_path(nb::handle path) {
    PyObject *bytes = nullptr;
    if (!PyUnicode_FSConverter(path.ptr(), &bytes)) throw nb::python_error();
    nb::bytes b = nb::steal<nb::bytes>(bytes);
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

}  // namespace common
