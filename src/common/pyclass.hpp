// Defining Python classes whose members are C++ functions.
//
// The classes are ordinary Python classes, made by calling their metaclass
// (type or abc.ABCMeta) with a namespace of C++ callables. Instance state
// lives in the instance __dict__ and is read and written by name, so host
// code and other extension modules can subclass them, override any member,
// and set state the way the host expects. Calls between members go through
// attribute lookup on self (self.attr("start_session")(...)) so overrides
// count.
#pragma once

#include "common/signatures.hpp"
#include "common/py.hpp"

#include <utility>

namespace common {

// Wraps a callable in a descriptor that binds like a method and carries
// __isabstractmethod__ = True, so abc.ABCMeta refuses to instantiate a class
// that leaves it unimplemented. Built-in function objects cannot carry that
// attribute themselves.
nb::object abstract(nb::object callable);

// A named parameter that also accepts None. nanobind refuses None for a
// parameter declared with nb::arg unless it is marked .none(); parameters
// taken as nb::object should almost always use this and check the value
// themselves (common/args.hpp).
inline auto arg(const char *name) {
    return nb::arg(name).none();
}

// Publishes `impl` (usually an nb::cpp_function) as module.<name> behind a
// built-in function whose __doc__ is exactly `doc` and whose signature, for
// inspect, is `parameters` (e.g. "messages, budget" or "window, ratio=1.0").
// nanobind's own functions prefix their __doc__ with a rendered signature;
// use this where the docstring is part of the interface.
nb::object def_documented(nb::handle module, const char *name, const char *parameters,
                          const char *doc, nb::object impl);

// Calls `callable(*args, **kwargs)`.
nb::object call(nb::handle callable, nb::handle args, nb::handle kwargs);

class ClassBuilder {
public:
    // A class named `name` in `module`, derived from `bases` (a tuple; empty
    // for object) and made by `metaclass` (type when none).
    ClassBuilder(nb::handle module, const char *name, nb::object bases = nb::object(),
                 nb::object metaclass = nb::object());

    // An abstract base: derives from abc.ABC, made by abc.ABCMeta.
    static ClassBuilder abstract_base(nb::handle module, const char *name);

    // A method; `f` takes self (nb::object) first. `extra` are nanobind
    // annotations such as nb::arg("message"), nb::kw_only().
    template <typename F, typename... Extra>
    ClassBuilder &method(const char *name, F &&f, const Extra &...extra) {
        return attr(name, function(name, std::forward<F>(f), extra...));
    }

    // An abstract method whose body (usually raising) runs if called directly.
    template <typename F, typename... Extra>
    ClassBuilder &abstract_method(const char *name, F &&f, const Extra &...extra) {
        return attr(name, abstract(function(name, std::forward<F>(f), extra...)));
    }

    // A read-only property; `getter` takes self.
    template <typename F>
    ClassBuilder &property(const char *name, F &&getter) {
        return attr(name, make_property(function(name, std::forward<F>(getter))));
    }

    template <typename F>
    ClassBuilder &abstract_property(const char *name, F &&getter) {
        return attr(name, make_property(abstract(function(name, std::forward<F>(getter)))));
    }

    // A class-level operation; `f` takes the class first.
    template <typename F, typename... Extra>
    ClassBuilder &classmethod(const char *name, F &&f, const Extra &...extra) {
        return attr(name, wrap("classmethod", function(name, std::forward<F>(f), extra...)));
    }

    template <typename F, typename... Extra>
    ClassBuilder &staticmethod(const char *name, F &&f, const Extra &...extra) {
        nb::object fn = nb::cpp_function(std::forward<F>(f), nb::name(name), extra...);
        return attr(name, wrap("staticmethod", introspectable(fn, Binding::Free)));
    }

    // Any other class attribute (constants, docstring, ...).
    ClassBuilder &attr(const char *name, nb::handle value);

    // Creates the class, stores it as an attribute of the module and returns it.
    nb::object finish();

    // A callable that binds like a Python function and that inspect can
    // read (common/signatures.hpp).
    template <typename F, typename... Extra>
    static nb::object function(const char *name, F &&f, const Extra &...extra) {
        return introspectable(
            nb::cpp_function(std::forward<F>(f), nb::name(name), nb::is_method(), extra...),
            Binding::Method);
    }

private:
    static nb::object make_property(nb::object getter);
    static nb::object wrap(const char *builtin, nb::object fn);

    nb::handle module_;
    std::string name_;
    nb::object bases_, metaclass_;
    nb::dict ns_;
};

}  // namespace common
