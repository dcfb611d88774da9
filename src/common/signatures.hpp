// Functions that inspect.signature() can read.
//
// nanobind's function objects carry neither __signature__ nor
// __text_signature__, so inspect cannot describe them, and they take no
// attributes. `introspectable` puts a nanobind function behind a small
// callable (calls are forwarded by vectorcall, arguments untouched) whose
// __signature__ is made, on first use, from nanobind's own rendering of the
// parameters: names, kinds (positional-only, keyword-only, *args, **kwargs)
// and the default objects. Types are left to the .pyi stubs.
#pragma once

#include "common/py.hpp"

#include <string>

namespace common {

enum class Binding {
    Free,    // a module function
    Method,  // binds the instance (or the class, under classmethod) as first argument
};

// `fn` as an introspectable callable; anything but a single-signature
// nanobind function is returned unchanged. A Method result binds like a
// Python function.
nb::object introspectable(nb::object fn, Binding binding);

// Names a callable made by `introspectable` as a member of a class:
// __qualname__ ("Class.name") and __module__ (the class's module name).
void set_member_names(nb::handle fn, const std::string &qualname, nb::handle module);

// Ends a module's initialisation: sets its one-line docstring and makes the
// nanobind functions defined at its top level introspectable.
void finish_module(nb::module_ &m, const char *doc);

}  // namespace common
