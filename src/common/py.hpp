// Shared includes and small helpers for talking to the interpreter.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/string_view.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/vector.h>

#include "common/pycompat.hpp"

#include <string>
#include <initializer_list>
#include <string_view>

namespace common {

namespace nb = nanobind;

// Imports a module by dotted name (a fresh lookup each call: host code may
// replace modules in sys.modules, e.g. tests patching a stand-in).
nb::object import(const char *dotted);

// Imports `dotted` and returns its attribute `name`.
nb::object import_attr(const char *dotted, const char *name);

// The type name Python shows for a value ("int", "NoneType", ...).
std::string type_name(nb::handle value);

// Python's str(value) as UTF-8.
std::string py_str(nb::handle value);

// Python's repr(value) as UTF-8.
std::string py_repr(nb::handle value);

// A Python str from UTF-8 text; invalid sequences become U+FFFD, as with
// bytes.decode("utf-8", "replace").
nb::str decode_utf8_replace(std::string_view bytes);

// A Python str from UTF-8 text known to be valid.
nb::str to_py(std::string_view text);

// The UTF-8 text of a Python str (raises UnicodeEncodeError for lone surrogates).
std::string utf8(nb::handle str);

// os.fsencode(path): the file-system bytes of a str or path-like object, as
// the interpreter's own file functions would use them.
std::string fs_path(nb::handle path);

// list(iterable): a new list (nb::list(x) of a list or an attribute accessor
// would share or reinterpret the object instead of copying it).
nb::list list_of(nb::handle iterable);

// Python truthiness (raises if __bool__ raises).
bool truthy(nb::handle value);

// A tuple of interned keyword names, for call_kw.
PyObject *make_kwnames(std::initializer_list<const char *> names);

// callable(name0=values[0], name1=values[1], ...) with `kwnames` from
// COMMON_KWNAMES: the keyword names are made once per call site.
nb::object call_kw(nb::handle callable, nb::handle kwnames,
                   std::initializer_list<nb::handle> values);

}  // namespace common

// An interned str for a string literal, made once per call site: a member or
// key name used for every event then costs no new str and keeps its hash.
#define COMMON_STR(lit)                                                                            \
    (::nanobind::handle([]() -> PyObject * {                                                       \
        static PyObject *s = PyUnicode_InternFromString(lit);                                      \
        return s;                                                                                  \
    }()))

// The keyword names of a call, made once per call site (see call_kw).
#define COMMON_KWNAMES(...)                                                                        \
    (::nanobind::handle([]() -> PyObject * {                                                       \
        static PyObject *t = ::common::make_kwnames({__VA_ARGS__});                                \
        return t;                                                                                  \
    }()))

namespace common {}  // namespace common
