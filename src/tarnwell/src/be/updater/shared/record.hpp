// Plain mutable records for the host: fields in a fixed order, set by
// position or keyword, container defaults fresh per record, value equality,
// unhashable, dataclass-style repr. Field values are host objects, kept as given.
#pragma once

#include <nanobind/nanobind.h>

#include <string>
#include <vector>

namespace tarnwell::updater {

namespace nb = nanobind;

enum class Default { Required, None, EmptyText, False, NewList, NewSet, NewDict };

struct FieldSpec {
    const char *name;
    Default dflt;
};

// Holds one value per FieldSpec, in the same order. The accessors, comparison and repr index it by
// position without bounds checks, so its length must stay equal to the spec's.
struct RecordBase {
    std::vector<nb::object> f;
};

inline nb::object make_default(Default d) {
    switch (d) {
    case Default::None:
        return nb::none();
    case Default::EmptyText:
        return nb::str("");
    case Default::False:
        return nb::bool_(false);
    case Default::NewList:
        return nb::steal(PyList_New(0));
    case Default::NewSet:
        return nb::steal(PySet_New(nullptr));
    case Default::NewDict:
        return nb::steal(PyDict_New());
    // init_record raises for a missing required field before it asks for a default, so this case
    // only completes the switch.
    case Default::Required:
        break;
    }
    return nb::none();
}

// Fills positional values first, then keywords, then defaults. Everything is gathered in a local
// vector, so an error on the way leaves self unconstructed.
template <typename T>
void init_record(T *self, const char *type_name, const std::vector<FieldSpec> &spec, nb::args args,
                 nb::kwargs kwargs) {
    const std::size_t n = spec.size();
    std::vector<nb::object> vals(n);
    std::vector<bool> set(n, false);
    const std::size_t npos = nb::len(args);
    // Both counts include self, as Python's own message does: three values for a two-field record
    // report "takes 3 positional arguments but 4 were given".
    if (npos > n)
        throw nb::type_error((std::string(type_name) + ".__init__() takes " +
                              std::to_string(n + 1) + " positional arguments but " +
                              std::to_string(npos + 1) + " were given")
                                 .c_str());
    for (std::size_t i = 0; i < npos; ++i) {
        vals[i] = nb::borrow(args[i]);
        set[i] = true;
    }
    for (auto [k, v] : kwargs) {
        std::string key = nb::borrow<nb::str>(k).c_str();
        std::size_t i = 0;
        while (i < n && key != spec[i].name) ++i;
        if (i == n)
            throw nb::type_error((std::string(type_name) +
                                  ".__init__() got an unexpected keyword argument '" + key + "'")
                                     .c_str());
        // Already set means the field also came by position, since a keyword cannot repeat within
        // one kwargs dict.
        if (set[i])
            throw nb::type_error((std::string(type_name) +
                                  ".__init__() got multiple values for argument '" + key + "'")
                                     .c_str());
        vals[i] = nb::borrow(v);
        set[i] = true;
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (set[i]) continue;
        if (spec[i].dflt == Default::Required)
            throw nb::type_error((std::string(type_name) +
                                  ".__init__() missing required argument: '" + spec[i].name + "'")
                                     .c_str());
        vals[i] = make_default(spec[i].dflt);
    }
    // nanobind passes raw storage to __init__, so the record is constructed here, once all
    // arguments have been accepted.
    new (self) T();
    self->f = std::move(vals);
}

// Records take part in cycle collection: a host may put a record inside its
// own fields (or a tree that refers back to it), which plain reference
// counting would never free.
template <typename T>
int record_traverse(PyObject *self, visitproc visit, void *arg) {
    // Instances of heap types own a reference to their type, which the collector has to see as
    // well.
    Py_VISIT(Py_TYPE(self));
    // The collector may reach an instance that is allocated but not yet constructed; its field
    // vector must not be touched then.
    if (!nb::inst_ready(self)) return 0;
    for (auto &v : nb::inst_ptr<T>(self)->f) Py_VISIT(v.ptr());
    return 0;
}

template <typename T>
int record_clear(PyObject *self) {
    if (!nb::inst_ready(self)) return 0;
    // Move out first: releasing a value may run code that reads the record.
    std::vector<nb::object> old;
    old.swap(nb::inst_ptr<T>(self)->f);
    // Refilled with None to the old length, so that code run while the old values are released can
    // still index every field.
    nb::inst_ptr<T>(self)->f.resize(old.size(), nb::none());
    return 0;
}

template <typename T>
nb::class_<T> bind_record(nb::module_ &m, const char *type_name, const std::vector<FieldSpec> &spec,
                          const char *doc = "") {
    static PyType_Slot slots[] = {{Py_tp_traverse, reinterpret_cast<void *>(&record_traverse<T>)},
                                  {Py_tp_clear, reinterpret_cast<void *>(&record_clear<T>)},
                                  {0, nullptr}};
    nb::class_<T> cls(m, type_name, doc, nb::type_slots(slots));
    cls.def("__init__", [type_name, spec](T *self, nb::args args, nb::kwargs kwargs) {
        init_record(self, type_name, spec, args, kwargs);
    });
    for (std::size_t i = 0; i < spec.size(); ++i) {
        // The index is captured by value, so each property keeps its own slot. The setter accepts
        // any object, with no type check.
        cls.def_prop_rw(
            spec[i].name, [i](T &r) { return r.f[i]; },
            [i](T &r, nb::object v) { r.f[i] = std::move(v); });
    }
    cls.def("__eq__", [](T &self, nb::handle other) -> nb::object {
        // NotImplemented lets Python try the other operand's comparison and then fall back to
        // identity, so comparing a record with an unrelated value such as 5 gives False, not an
        // error.
        if (!nb::isinstance<T>(other)) return nb::borrow(Py_NotImplemented);
        T &o = nb::cast<T &>(other);
        for (std::size_t i = 0; i < self.f.size(); ++i) {
            // Fields are compared in order, and the first difference ends the loop, so later
            // fields are not compared.
            int r = PyObject_RichCompareBool(self.f[i].ptr(), o.f[i].ptr(), Py_EQ);
            if (r < 0) throw nb::python_error();
            if (!r) return nb::bool_(false);
        }
        return nb::bool_(true);
    });
    // With __hash__ set to None, hash() raises TypeError; a hash based on mutable fields could
    // change while the record sat in a set or dict.
    cls.attr("__hash__") = nb::none();
    cls.def("__repr__", [type_name, spec](T &self) {
        std::string out = std::string(type_name) + "(";
        for (std::size_t i = 0; i < spec.size(); ++i) {
            if (i) out += ", ";
            out += spec[i].name;
            out += "=";
            out += nb::repr(self.f[i]).c_str();
        }
        out += ")";
        return nb::str(out.c_str(), out.size());
    });
    // Lets a match statement bind fields by position, in spec order.
    nb::list names;
    for (auto &s : spec) names.append(nb::str(s.name));
    cls.attr("__match_args__") = nb::tuple(names);
    return cls;
}

}  // namespace tarnwell::updater
