/*
 * Wraps nanobind functions in objects that forward calls unchanged but give inspect a real
 * signature, name and docstring. introspectable makes the wrapper from the function's
 * __nb_signature__ entry, and set_member_names later corrects its qualified name and module. The
 * signature itself is parsed from nanobind's rendered text only when __signature__ is first read.
 * finish_module applies the wrapping to a whole module, so it has to run after the module's
 * functions and classes are defined.
 */
#include "common/signatures.hpp"

#include <string>
#include <string_view>
#include <vector>

#include "common/pycompat.hpp"

namespace common {

namespace {

// A callable that forwards every call, arguments untouched, to a nanobind
// function and answers inspect for it.
struct SignedFunction {
    // The interpreter calls through this pointer, found at __vectorcalloffset__, so every instance
    // must have it set before it is called.
    PyObject_HEAD vectorcallfunc vectorcall;
    PyObject *impl;       // the nanobind function
    PyObject *name;       // str
    PyObject *qualname;   // str
    PyObject *module;     // str or None
    PyObject *doc;        // str or None
    PyObject *rendered;   // nanobind's "def f(a: T = \0, ...) -> R"
    PyObject *defaults;   // tuple of the \N default values, or None
    // Null until sf_get_signature fills it.
    PyObject *signature;  // inspect.Signature, made on first use
};

// Both types are made together by the first introspectable call that wraps something. While they
// are null, set_member_names matches no object.
PyTypeObject *free_type = nullptr;
PyTypeObject *method_type = nullptr;

PyObject *sf_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    // nargsf is passed on whole, including its flag bit that lets the callee borrow the slot
    // before args.
    return PyObject_Vectorcall(((SignedFunction *)self)->impl, args, nargsf, kwnames);
}

// The text fields are left out because strings cannot be part of a reference cycle.
int sf_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *f = (SignedFunction *)self;
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->impl);
    Py_VISIT(f->defaults);
    Py_VISIT(f->signature);
    return 0;
}

int sf_clear(PyObject *self) {
    auto *f = (SignedFunction *)self;
    Py_CLEAR(f->impl);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->rendered);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->signature);
    return 0;
}

void sf_dealloc(PyObject *self) {
    PyObject_GC_UnTrack(self);
    // Also handles an object that introspectable had only partly filled when an attribute read
    // threw, as Py_CLEAR accepts null.
    sf_clear(self);
    PyTypeObject *tp = Py_TYPE(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyObject *sf_call(PyObject *self, PyObject *args, PyObject *kwargs) {
    return PyObject_Call(((SignedFunction *)self)->impl, args, kwargs);
}

// Methods bind the instance (or, under classmethod, the class) like Python
// functions do; module functions stay unbound wherever they are stored, as
// built-in functions do.
PyObject *sf_get(PyObject *self, PyObject *obj, PyObject *) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject *sf_get_unbound(PyObject *self, PyObject *, PyObject *) {
    return Py_NewRef(self);
}

PyObject *sf_repr(PyObject *self) {
    return PyUnicode_FromFormat("<built-in function %U>", ((SignedFunction *)self)->qualname);
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

// Splits nanobind's "def name(p1: T = \0, *, p2: U) -> R" into the texts of
// its parameters. Brackets and quotes in annotations are skipped over.
bool split_parameters(std::string_view sig, std::vector<std::string_view> &out) {
    size_t open = sig.find('(');
    if (open == std::string_view::npos) return false;
    int depth = 0;
    char quote = 0;
    size_t start = open + 1;
    // For "def f(a: dict[str, int], b: str = ',') -> R" this yields "a: dict[str, int]" and "b:
    // str = ','": the first inner comma sits at depth 1 and the second inside quotes.
    for (size_t i = open + 1; i < sig.size(); ++i) {
        char c = sig[i];
        if (quote) {
            // An escaped character is skipped, so an escaped quote does not end the string.
            if (c == '\\')
                ++i;
            else if (c == quote)
                quote = 0;
            continue;
        }
        if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '[' || c == '(' || c == '{') {
            // A ')' lowers the depth only while a bracket is open; at depth 0 it closes the
            // parameter list, and the return annotation is never read.
            ++depth;
        } else if (c == ']' || c == '}' || (c == ')' && depth > 0)) {
            --depth;
        } else if (c == ')' || (c == ',' && depth == 0)) {
            std::string_view p = trim(sig.substr(start, i - start));
            // An empty list "()" leaves an empty piece here, which is not a parameter.
            if (!p.empty()) out.push_back(p);
            if (c == ')') return true;
            start = i + 1;
        }
    }
    return false;
}

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// inspect.Signature of the rendered parameters: names, kinds and the real
// default objects (a default nanobind rendered as text reads as `...`).
nb::object make_signature(SignedFunction *f) {
    // The views in texts point into this string, so it must outlive them.
    std::string rendered = py_str(f->rendered);
    std::vector<std::string_view> texts;
    if (!split_parameters(rendered, texts)) return nb::none();
    nb::object inspect = import("inspect");
    nb::object Parameter = inspect.attr("Parameter");
    nb::object empty = Parameter.attr("empty");
    // Parameters before "/" are positional-only; after "*" or "*args",
    // keyword-only.
    bool has_slash = false;
    // Looked for in advance, because "/" changes the kind of the parameters that stand before it.
    for (std::string_view t : texts) has_slash |= t == "/";
    const char *kind = has_slash ? "POSITIONAL_ONLY" : "POSITIONAL_OR_KEYWORD";
    nb::list params;
    // With "a, /, b, *, c", a is positional-only, b takes either form and c is keyword-only.
    for (std::string_view t : texts) {
        if (t == "/") {
            kind = "POSITIONAL_OR_KEYWORD";
            continue;
        }
        if (t == "*") {
            kind = "KEYWORD_ONLY";
            continue;
        }
        size_t stars = 0;
        while (stars < t.size() && t[stars] == '*') ++stars;
        size_t end = stars;
        while (end < t.size() && is_name_char(t[end])) ++end;
        nb::str name(t.data() + stars, end - stars);
        // One star is "*args" and two are "**kwargs"; neither can have a default.
        const char *this_kind = stars == 1 ? "VAR_POSITIONAL" : stars == 2 ? "VAR_KEYWORD" : kind;
        if (stars == 1) kind = "KEYWORD_ONLY";
        nb::object dflt = empty;
        // The default comes after the annotation, so the last " = " is the one that separates
        // them.
        size_t eq = t.rfind(" = ");
        if (stars == 0 && eq != std::string_view::npos) {
            std::string_view value = t.substr(eq + 3);
            dflt = nb::borrow(Py_Ellipsis);
            if (value.size() >= 2 && value[0] == '\\' && value[1] >= '0' && value[1] <= '9' &&
                PyTuple_Check(f->defaults)) {
                // In "ratio: float = \1" the value is "\1", so index 1 picks the second entry of
                // defaults. An index past the end leaves the Ellipsis in place.
                size_t index = std::stoul(std::string(value.substr(1)));
                if (index < (size_t)PyTuple_GET_SIZE(f->defaults))
                    dflt = nb::borrow(PyTuple_GET_ITEM(f->defaults, index));
            }
        }
        params.append(Parameter(name, Parameter.attr(this_kind), nb::arg("default") = dflt));
    }
    return inspect.attr("Signature")(params);
}

PyObject *sf_get_signature(PyObject *self, void *) {
    auto *f = (SignedFunction *)self;
    // Unparsable text gives None, which is cached like a real signature. After an exception the
    // field stays null, and the next read tries again.
    if (!f->signature) {
        try {
            f->signature = make_signature(f).release().ptr();
        } catch (nb::python_error &e) {
            // This getter is called from C, so the exception is handed back as Python's current
            // error together with a null result.
            e.restore();
            return nullptr;
        }
    }
    return Py_NewRef(f->signature);
}

#define SF_FIELD(field)                                                                            \
    [](PyObject *self, void *) -> PyObject * {                                                     \
        PyObject *v = ((SignedFunction *)self)->field;                                             \
        return Py_NewRef(v ? v : Py_None);                                                         \
    }

PyGetSetDef sf_getset[] = {
    {"__signature__", sf_get_signature, nullptr, nullptr, nullptr},
    {"__name__", SF_FIELD(name), nullptr, nullptr, nullptr},
    {"__qualname__", SF_FIELD(qualname), nullptr, nullptr, nullptr},
    {"__module__", SF_FIELD(module), nullptr, nullptr, nullptr},
    {"__doc__", SF_FIELD(doc), nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// PyType_FromSpec learns the position of the vectorcall pointer from this specially named member.
PyMemberDef sf_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(SignedFunction, vectorcall), Py_READONLY,
     nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyTypeObject *make_type(const char *name, bool method) {
    // The array can be local because it is only read while the type is being made, whereas
    // sf_getset must be static: the type keeps pointing at it.
    PyType_Slot slots[] = {
        {Py_tp_dealloc, (void *)sf_dealloc},
        {Py_tp_traverse, (void *)sf_traverse},
        {Py_tp_clear, (void *)sf_clear},
        {Py_tp_call, (void *)sf_call},
        {Py_tp_repr, (void *)sf_repr},
        {Py_tp_getset, (void *)sf_getset},
        {Py_tp_members, (void *)sf_members},
        {Py_tp_descr_get, method ? (void *)sf_get : (void *)sf_get_unbound},
        {0, nullptr},
    };
    unsigned flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL;
    // Lets the interpreter call obj.name(x) with obj as first argument, without creating a bound
    // method. That matches sf_get only; on the free type it would pass an unwanted self.
    if (method) flags |= Py_TPFLAGS_METHOD_DESCRIPTOR;
    PyType_Spec spec{name, sizeof(SignedFunction), 0, flags, slots};
    PyObject *t = PyType_FromSpec(&spec);
    if (!t) throw nb::python_error();
    return (PyTypeObject *)t;
}

}  // namespace

nb::object introspectable(nb::object fn, Binding binding) {
    nb::object overloads = nb::getattr(fn, "__nb_signature__", nb::none());
    // A function without exactly one overload has no single signature to show, so it is returned
    // unwrapped.
    if (!PyTuple_Check(overloads.ptr()) || PyTuple_GET_SIZE(overloads.ptr()) != 1) return fn;
    nb::handle entry = PyTuple_GET_ITEM(overloads.ptr(), 0);
    if (!free_type) {
        free_type = make_type("orv_common.builtin_function", false);
        method_type = make_type("orv_common.builtin_method", true);
    }
    PyTypeObject *tp = binding == Binding::Method ? method_type : free_type;
    auto *f = (SignedFunction *)PyType_GenericAlloc(tp, 0);
    if (!f) throw nb::python_error();
    // Owned from here on, so if an attribute read below throws, the partly filled object is
    // released.
    nb::object result = nb::steal((PyObject *)f);
    f->vectorcall = sf_vectorcall;
    f->impl = fn.inc_ref().ptr();
    f->name = nb::object(fn.attr("__name__")).release().ptr();
    // The plain name stands in until set_member_names supplies one such as "Class.method".
    f->qualname = Py_NewRef(f->name);
    f->module = nb::getattr(fn, "__module__", nb::none()).release().ptr();
    // The entry holds the rendered signature, the docstring and the defaults, in that order.
    f->doc = nb::borrow(entry[1]).release().ptr();
    f->rendered = nb::borrow(entry[0]).release().ptr();
    f->defaults = nb::borrow(entry[2]).release().ptr();
    return result;
}

void set_member_names(nb::handle fn, const std::string &qualname, nb::handle module) {
    // Exact type match, so callers may pass any value; everything but these wrappers is ignored.
    if (Py_TYPE(fn.ptr()) != free_type && Py_TYPE(fn.ptr()) != method_type) return;
    auto *f = (SignedFunction *)fn.ptr();
    Py_SETREF(f->qualname, nb::str(qualname.data(), qualname.size()).release().ptr());
    Py_SETREF(f->module, Py_NewRef(module.ptr()));
}

namespace {

bool is_nanobind_function(nb::handle value) {
    // Types are excluded because attribute lookup on a type also finds descriptors meant for its
    // instances. The wrappers lack __nb_signature__, so they are not wrapped twice.
    return !PyType_Check(value.ptr()) && nb::hasattr(value, "__nb_signature__");
}

// The methods of a class made with nb::class_, except special methods
// (nanobind dispatches some of them itself).
void make_methods_introspectable(nb::handle cls) {
    std::string prefix = py_str(cls.attr("__qualname__")) + ".";
    // A copy, since the setattr below changes the class dict during the loop.
    nb::object members = nb::borrow((PyObject *)&PyDict_Type)(cls.attr("__dict__"));
    for (auto [key, value] : nb::borrow<nb::dict>(members)) {
        std::string name = py_str(key);
        if (name.rfind("__", 0) == 0 || !is_nanobind_function(value)) continue;
        nb::object fn = introspectable(nb::borrow(value), Binding::Method);
        // The same object came back, meaning it was not wrapped, so the class keeps it.
        if (fn.is(value)) continue;
        set_member_names(fn, prefix + name, cls.attr("__module__"));
        nb::setattr(cls, key, fn);
    }
}

}  // namespace

void finish_module(nb::module_ &m, const char *doc) {
    m.doc() = doc;
    nb::object name = m.attr("__name__");
    nb::dict ns = nb::borrow<nb::dict>(PyModule_GetDict(m.ptr()));
    // Iterates over a copy because entries of the live dict are replaced on the way.
    nb::dict snapshot = nb::steal<nb::dict>(PyDict_Copy(ns.ptr()));
    for (auto [key, value] : snapshot) {
        // Names imported from elsewhere carry another __module__ and are left alone.
        if (!nb::getattr(value, "__module__", nb::none()).equal(name)) continue;
        if (nb::type_check(value))
            make_methods_introspectable(value);
        else if (is_nanobind_function(value))
            ns[key] = introspectable(nb::borrow(value), Binding::Free);
    }
}

}  // namespace common
