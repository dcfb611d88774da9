/*
 * Builds Python classes and functions at run time out of C++ callables. ClassBuilder gathers
 * members in a namespace dict through attr, and finish passes that dict to the metaclass, so
 * nothing exists in the module until finish runs. Abstract members are wrapped in a small
 * descriptor type that forwards calls and attribute reads to the function it holds. def_documented
 * instead puts a built-in function in front of an implementation, to control its docstring and
 * signature.
 */
#include "common/pyclass.hpp"

#include <cstring>
#include <string>

#include "common/pycompat.hpp"

namespace common {

namespace {

struct AbstractMethod {
    PyObject_HEAD PyObject *func;
};

void am_dealloc(PyObject *self) {
    PyObject_GC_UnTrack(self);
    Py_CLEAR(((AbstractMethod *)self)->func);
    // The type is read before the memory is freed, and released last: an instance of a heap type
    // owns a reference to its type.
    PyTypeObject *tp = Py_TYPE(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

int am_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(((AbstractMethod *)self)->func);
    Py_VISIT(Py_TYPE(self));
    return 0;
}

int am_clear(PyObject *self) {
    Py_CLEAR(((AbstractMethod *)self)->func);
    return 0;
}

PyObject *am_call(PyObject *self, PyObject *args, PyObject *kwargs) {
    return PyObject_Call(((AbstractMethod *)self)->func, args, kwargs);
}

PyObject *am_get(PyObject *self, PyObject *obj, PyObject *) {
    // Reached through the class, the descriptor returns itself, so __isabstractmethod__ stays
    // visible; reached through an instance, it binds like a method.
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject *am_isabstract(PyObject *, void *) {
    Py_RETURN_TRUE;
}

PyObject *am_getattro(PyObject *self, PyObject *name) {
    PyObject *r = PyObject_GenericGetAttr(self, name);
    // Only a missing attribute falls through to the wrapped function, as for __name__; other
    // errors go to the caller.
    if (r || !PyErr_ExceptionMatches(PyExc_AttributeError)) return r;
    PyErr_Clear();
    return PyObject_GetAttr(((AbstractMethod *)self)->func, name);
}

// ABCMeta reads this flag from each namespace value. A property reports its getter's flag, which
// is how abstract_property works.
PyGetSetDef am_getset[] = {
    {"__isabstractmethod__", am_isabstract, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef am_members[] = {
    {"__func__", Py_T_OBJECT_EX, offsetof(AbstractMethod, func), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot am_slots[] = {
    {Py_tp_dealloc, (void *)am_dealloc},
    {Py_tp_traverse, (void *)am_traverse},
    {Py_tp_clear, (void *)am_clear},
    {Py_tp_call, (void *)am_call},
    {Py_tp_descr_get, (void *)am_get},
    {Py_tp_getattro, (void *)am_getattro},
    {Py_tp_getset, (void *)am_getset},
    {Py_tp_members, (void *)am_members},
    {0, nullptr},
};

PyType_Spec am_spec = {
    "orv_common.abstractmethod",
    sizeof(AbstractMethod),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    am_slots,
};

// Made on first use and then kept; a failed attempt leaves the pointer null, so the next call
// tries again.
PyTypeObject *abstract_type() {
    static PyTypeObject *type = nullptr;
    if (!type) {
        type = (PyTypeObject *)PyType_FromSpec(&am_spec);
        if (!type) throw nb::python_error();
    }
    return type;
}

}  // namespace

nb::object abstract(nb::object callable) {
    PyTypeObject *tp = abstract_type();
    auto *self = (AbstractMethod *)tp->tp_alloc(tp, 0);
    if (!self) throw nb::python_error();
    // The object takes over the callable's reference, and am_dealloc or am_clear drops it.
    self->func = callable.release().ptr();
    return nb::steal((PyObject *)self);
}

namespace {
// The implementation arrives as the built-in function's self, because def_documented passes it to
// PyCFunction_NewEx in that place.
PyObject *forward_call(PyObject *impl, PyObject *args, PyObject *kwargs) {
    return PyObject_Call(impl, args, kwargs);
}
}  // namespace

nb::object def_documented(nb::handle module, const char *name, const char *parameters,
                          const char *doc, nb::object impl) {
    // The method table entry and its texts live as long as the process, as
    // CPython requires of a PyMethodDef.
    auto *text = new std::string(std::string(name) + "($self, " + parameters + ")\n--\n\n" + doc);
    // CPython splits the text at the "--" line: for parameters "messages, budget" the part before
    // it gives inspect (messages, budget), and the part after it is __doc__.
    auto *def = new PyMethodDef{
        strdup(name), reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(forward_call)),
        METH_VARARGS | METH_KEYWORDS, text->c_str()};
    nb::object module_name = module.attr("__name__");
    PyObject *fn = PyCFunction_NewEx(def, impl.ptr(), module_name.ptr());
    if (!fn) throw nb::python_error();
    nb::object result = nb::steal(fn);
    module.attr(name) = result;
    return result;
}

// args must be a tuple; an invalid kwargs handle means no keyword arguments.
nb::object call(nb::handle callable, nb::handle args, nb::handle kwargs) {
    PyObject *r =
        PyObject_Call(callable.ptr(), args.ptr(), kwargs.is_valid() ? kwargs.ptr() : nullptr);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

ClassBuilder::ClassBuilder(nb::handle module, const char *name, nb::object bases,
                           nb::object metaclass)
    : module_(module), name_(name), bases_(bases.is_valid() ? bases : nb::tuple()),
      metaclass_(metaclass.is_valid() ? metaclass : nb::borrow((PyObject *)&PyType_Type)) {
    // Set explicitly, since type would otherwise take __module__ from whichever Python frame
    // happens to be running.
    ns_["__module__"] = module.attr("__name__");
    ns_["__qualname__"] = name;
}

ClassBuilder ClassBuilder::abstract_base(nb::handle module, const char *name) {
    nb::object abc = import("abc");
    return ClassBuilder(module, name, nb::make_tuple(abc.attr("ABC")), abc.attr("ABCMeta"));
}

ClassBuilder &ClassBuilder::attr(const char *name, nb::handle value) {
    // Names the function before it is stored, for instance "Session.start". It acts only on the
    // wrappers introspectable makes; any other value is stored as it is.
    set_member_names(value, name_ + "." + name, ns_["__module__"]);
    ns_[name] = value;
    return *this;
}

nb::object ClassBuilder::finish() {
    // type copies the namespace, so members must be added before this call to become part of the
    // class.
    nb::object cls = metaclass_(name_, bases_, ns_);
    nb::setattr(module_, name_.c_str(), cls);
    return cls;
}

nb::object ClassBuilder::make_property(nb::object getter) {
    // Only a getter is passed, which makes the property read-only.
    return nb::borrow((PyObject *)&PyProperty_Type)(getter);
}

nb::object ClassBuilder::wrap(const char *builtin, nb::object fn) {
    return import_attr("builtins", builtin)(fn);
}

}  // namespace common
