/*
 * Lets C++ coroutines, plain callables and enter/exit pairs be used from Python as awaitables,
 * functions and async context managers. to_python() moves an Async's frame into a CoroObject, and
 * send, throw, close and iteration on that object go through drive(), which resumes the C++ body.
 * When the body awaits something, await_transform() stores it as the promise's delegate; drive()
 * sends into the delegate and leaves its outcome in resume_value or resume_error, which
 * await_resume() hands back to the body. The three Python types are made by ensure_types(), which
 * has to run before an object of these types is allocated. C++ exceptions are turned into Python
 * errors by set_error_from() before control returns to the interpreter.
 */
#include "common/aio.hpp"

#include <new>
#include <stdexcept>
#include <string>

#include "common/pycompat.hpp"

namespace common::aio {

namespace {

// Per extension module (this file is linked into each one); made on first use.
PyTypeObject *coro_type = nullptr;
PyTypeObject *func_type = nullptr;
PyTypeObject *acm_type = nullptr;

// The current Python exception as an object (normalised), clearing it.
nb::object fetch_error() {
    // The call returns a new reference, which steal() takes over; with no exception set the object
    // is invalid.
    return nb::steal(PyErr_GetRaisedException());
}

// Makes `exc` (an exception instance) the current Python exception.
void restore_error(nb::handle exc) {
    // PyErr_SetRaisedException steals a reference, so one is added first and the caller's handle
    // keeps its own.
    PyErr_SetRaisedException(exc.inc_ref().ptr());
}

// Turns whatever C++ threw into the current Python error.
void set_error_from(std::exception_ptr error) {
    // Rethrowing is the way to sort an exception_ptr by type. The handlers run from specific to
    // general: python_error, builtin_exception and bad_alloc all derive from std::exception, so an
    // earlier std::exception handler would turn each of them into a plain RuntimeError.
    try {
        std::rethrow_exception(error);
    } catch (nb::python_error &e) {
        e.restore();
    } catch (nb::builtin_exception &e) {
        // Stays RuntimeError for the kinds that the switch does not list.
        PyObject *type = PyExc_RuntimeError;
        switch (e.type()) {
        case nb::exception_type::stop_iteration:
            type = PyExc_StopIteration;
            break;
        case nb::exception_type::index_error:
            type = PyExc_IndexError;
            break;
        case nb::exception_type::key_error:
            type = PyExc_KeyError;
            break;
        case nb::exception_type::value_error:
            type = PyExc_ValueError;
            break;
        case nb::exception_type::type_error:
            type = PyExc_TypeError;
            break;
        case nb::exception_type::buffer_error:
            type = PyExc_BufferError;
            break;
        case nb::exception_type::import_error:
            type = PyExc_ImportError;
            break;
        case nb::exception_type::attribute_error:
            type = PyExc_AttributeError;
            break;
        default:
            break;
        }
        PyErr_SetString(type, e.what());
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
    }
}

// StopIteration carrying `value`, as a generator's return does.
void set_stop_iteration(PyObject *value) {
    if (value == Py_None) {
        PyErr_SetNone(PyExc_StopIteration);
        return;
    }
    // The instance is built here because PyErr_SetObject unpacks a tuple value into constructor
    // arguments. For a result of (1, 2) that would make StopIteration(1, 2), whose value is 1;
    // this way the value is the whole tuple. If the construction fails, its own error stays set
    // instead.
    PyObject *exc = PyObject_CallOneArg(PyExc_StopIteration, value);
    if (exc) {
        PyErr_SetObject(PyExc_StopIteration, exc);
        Py_DECREF(exc);
    }
}

// ---------------------------------------------------------------- coroutine

struct CoroObject {
    // Owns the coroutine frame and is null once the frame has been destroyed, which is how the
    // other functions recognise a finished coroutine.
    PyObject_HEAD Async::handle_type h;
    // The promise lives inside the frame, so this pointer may be followed only while h is set.
    Async::promise_type *p;
    // Becomes true just before the first resume; until then the body has run no code and has no
    // handlers to unwind.
    bool started;
    // True while drive() is at work on this object, including while the delegate runs.
    bool running;
};

// One step of the coroutine: sends `value` (or throws `exc`) into whatever
// it awaits, resuming the C++ body whenever that awaitable is done, until
// something yields to the event loop (NEXT), the body returns (RETURN) or an
// error leaves it (ERROR, with the Python error set).
PySendResult drive(CoroObject *self, PyObject *value, PyObject *exc, PyObject **out) {
    *out = nullptr;
    // On a finished coroutine a throw raises the given exception unchanged, while a send gets the
    // RuntimeError about reuse.
    if (!self->h || self->h.done()) {
        if (exc) {
            restore_error(exc);
        } else {
            PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        }
        return PYGEN_ERROR;
    }
    // The body or its delegate can call Python code that reaches this same object again. Resuming
    // a C++ coroutine that is not suspended is undefined behaviour, so re-entry is refused here.
    if (self->running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return PYGEN_ERROR;
    }
    auto &p = *self->p;
    if (!self->started && exc) {
        // Thrown in before the first step: the body never runs.
        self->h.destroy();
        self->h = nullptr;
        restore_error(exc);
        return PYGEN_ERROR;
    }
    self->running = true;
    nb::object val = nb::borrow(value ? value : Py_None);
    nb::object err = exc ? nb::borrow(exc) : nb::object();
    PySendResult status = PYGEN_ERROR;
    for (;;) {
        // A delegate is whatever the body is awaiting now. Each pass gives it one value or error;
        // if it finishes without yielding, the body is resumed in the same call. A delegate that
        // returns 5 at once gives PYGEN_RETURN with r = 5, the body's co_await yields 5, and the
        // event loop sees nothing of it.
        if (p.delegate.is_valid()) {
            PyObject *r = nullptr;
            PySendResult s;
            if (err.is_valid()) {
                nb::object thrower = nb::steal(PyObject_GetAttrString(p.delegate.ptr(), "throw"));
                if (!thrower.is_valid()) {
                    // No throw(): the error lands at the await itself.
                    PyErr_Clear();
                    p.delegate.reset();
                    p.resume_error = std::move(err);
                    p.resume_value.reset();
                    goto resume;
                }
                r = PyObject_CallOneArg(thrower.ptr(), err.ptr());
                // throw() has no status code of its own: a returned object is something the
                // delegate yielded, a StopIteration means that it caught the error and returned,
                // and its value attribute is the result.
                if (r) {
                    s = PYGEN_NEXT;
                } else if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
                    nb::object stop = fetch_error();
                    r = PyObject_GetAttrString(stop.ptr(), "value");
                    s = r ? PYGEN_RETURN : PYGEN_ERROR;
                } else {
                    s = PYGEN_ERROR;
                }
                // The error is delivered once; later passes of the loop go on with plain sends.
                err.reset();
            } else {
                s = PyIter_Send(p.delegate.ptr(), val.ptr(), &r);
            }
            if (s == PYGEN_NEXT) {
                *out = r;
                status = PYGEN_NEXT;
                break;
            }
            // Dropped before the body resumes, because the body's next co_await stores a new
            // delegate in the same place.
            p.delegate.reset();
            if (s == PYGEN_RETURN) {
                p.resume_value = nb::steal(r);
                p.resume_error.reset();
            } else {
                // A failed delegate does not end this coroutine: its error is raised inside the
                // body at the co_await, where the body may catch it.
                p.resume_error = fetch_error();
                p.resume_value.reset();
            }
        } else if (err.is_valid()) {
            p.resume_error = std::move(err);
            p.resume_value.reset();
        }
    resume:
        self->started = true;
        self->h.resume();
        if (self->h.done()) {
            if (p.error) {
                // The error, like the result below, is taken out of the promise before the frame
                // is destroyed, since the promise goes with it.
                std::exception_ptr e = p.error;
                p.error = nullptr;
                set_error_from(e);
                status = PYGEN_ERROR;
            } else {
                *out = p.result.is_valid() ? p.result.release().ptr() : Py_NewRef(Py_None);
                status = PYGEN_RETURN;
            }
            // Free the frame (and the Python objects it holds) now.
            self->h.destroy();
            // From here on drive() reports reuse and close() has nothing to do.
            self->h = nullptr;
            break;
        }
        // The caller's value was meant for the await that was pending on entry. The body has now
        // awaited something new, and a fresh coroutine or generator accepts only None as its first
        // send.
        val = nb::none();
    }
    self->running = false;
    return status;
}

// With this slot PyIter_Send gets the return value as a status, so one native coroutine awaiting
// another needs no StopIteration to carry it.
PySendResult coro_am_send(PyObject *self, PyObject *value, PyObject **out) {
    return drive((CoroObject *)self, value, nullptr, out);
}

// Same as send(None), but in the iterator protocol: a yielded object is returned, and both a
// return and an error give null with an exception set.
PyObject *coro_iternext(PyObject *self) {
    PyObject *out = nullptr;
    PySendResult s = drive((CoroObject *)self, Py_None, nullptr, &out);
    if (s == PYGEN_NEXT) return out;
    if (s == PYGEN_RETURN) {
        set_stop_iteration(out);
        Py_DECREF(out);
    }
    return nullptr;
}

// set_stop_iteration() does not take over the result, so the reference that drive() gave is
// dropped here.
PyObject *finish_method(PySendResult s, PyObject *out) {
    if (s == PYGEN_NEXT) return out;
    if (s == PYGEN_RETURN) {
        set_stop_iteration(out);
        Py_DECREF(out);
    }
    return nullptr;
}

PyObject *coro_send(PyObject *self, PyObject *value) {
    PyObject *out = nullptr;
    PySendResult s = drive((CoroObject *)self, value, nullptr, &out);
    return finish_method(s, out);
}

// throw(exc) or the older throw(type[, value[, tb]]).
PyObject *coro_throw(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 3) {
        PyErr_SetString(PyExc_TypeError, "throw expected 1 to 3 arguments");
        return nullptr;
    }
    nb::object exc;
    PyObject *typ = args[0];
    if (PyExceptionInstance_Check(typ)) {
        exc = nb::borrow(typ);
    } else if (PyExceptionClass_Check(typ)) {
        PyObject *val = nargs > 1 ? args[1] : Py_None;
        // A value that is already an exception is thrown as it is, without a comparison with the
        // given type.
        if (PyExceptionInstance_Check(val)) {
            exc = nb::borrow(val);
        } else {
            // throw(ValueError) makes ValueError(), throw(ValueError, "x") makes ValueError("x"),
            // and a tuple is spread over the arguments, so throw(ValueError, ("a", "b")) makes
            // ValueError("a", "b").
            PyObject *made = val == Py_None       ? PyObject_CallNoArgs(typ)
                             : PyTuple_Check(val) ? PyObject_Call(typ, val, nullptr)
                                                  : PyObject_CallOneArg(typ, val);
            if (!made) return nullptr;
            exc = nb::steal(made);
        }
    } else {
        PyErr_SetString(PyExc_TypeError,
                        "exceptions must be classes or instances deriving from BaseException");
        return nullptr;
    }
    if (nargs > 2 && args[2] != Py_None) PyException_SetTraceback(exc.ptr(), args[2]);
    PyObject *out = nullptr;
    PySendResult s = drive((CoroObject *)self, nullptr, exc.ptr(), &out);
    return finish_method(s, out);
}

PyObject *coro_close(PyObject *self, PyObject *) {
    auto *c = (CoroObject *)self;
    if (!c->h) Py_RETURN_NONE;
    // A body that never began has nothing to clean up by running, so its frame is simply
    // destroyed.
    if (!c->started || c->h.done()) {
        c->h.destroy();
        c->h = nullptr;
        Py_RETURN_NONE;
    }
    // A started body is unwound by raising GeneratorExit at its pending await, which lets its
    // handlers and destructors run.
    nb::object exit = nb::steal(PyObject_CallNoArgs(PyExc_GeneratorExit));
    if (!exit.is_valid()) return nullptr;
    PyObject *out = nullptr;
    PySendResult s = drive(c, nullptr, exit.ptr(), &out);
    // The body caught the exit and awaited something that yielded. Nobody will resume it, so the
    // frame is destroyed and the caller gets an error, as with a Python coroutine.
    if (s == PYGEN_NEXT) {
        Py_DECREF(out);
        if (c->h) {
            c->h.destroy();
            c->h = nullptr;
        }
        PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
        return nullptr;
    }
    if (s == PYGEN_RETURN) {
        Py_DECREF(out);
        Py_RETURN_NONE;
    }
    // The exit leaving the body is the normal outcome of a close and is swallowed; a different
    // error goes on to the caller.
    if (PyErr_ExceptionMatches(PyExc_GeneratorExit) ||
        PyErr_ExceptionMatches(PyExc_StopIteration)) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    return nullptr;
}

// The object is its own iterator, so awaiting it from Python drives this same frame.
PyObject *coro_await(PyObject *self) {
    return Py_NewRef(self);
}

// Abandoned half way: let its error handlers run, as a generator's close()
// would. Runs once, before the collector clears a cycle or from dealloc.
void coro_finalize(PyObject *self) {
    auto *c = (CoroObject *)self;
    if (!c->h || !c->started || c->running || c->h.done()) return;
    // Finalization can happen while another exception is being handled. It is set aside, so that
    // closing the body neither sees nor replaces it, and put back at the end.
    PyObject *saved = PyErr_GetRaisedException();
    PyObject *r = coro_close(self, nullptr);
    if (r)
        Py_DECREF(r);
    else
        PyErr_WriteUnraisable(self);
    PyErr_SetRaisedException(saved);
}

int coro_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *c = (CoroObject *)self;
    // Instances of heap types own a reference to their type, which the collector has to be told
    // about.
    Py_VISIT(Py_TYPE(self));
    if (c->h) return c->p->traverse(visit, arg);
    return 0;
}

// Breaking a cycle frees the frame and the references it holds.
int coro_clear(PyObject *self) {
    auto *c = (CoroObject *)self;
    // A frame that is executing must not be destroyed under itself, so a running coroutine is left
    // alone.
    if (c->h && !c->running) {
        Async::handle_type h = c->h;
        // Cleared before the destroy, because releasing the frame's objects can run Python code
        // that comes back to this object and must find it finished.
        c->h = nullptr;
        h.destroy();
    }
    return 0;
}

void coro_dealloc(PyObject *self) {
    if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
    // Comes after the finalizer, which needs the object still tracked, and before the teardown, so
    // that the collector never visits a half-destroyed frame.
    PyObject_GC_UnTrack(self);
    auto *c = (CoroObject *)self;
    if (c->h) {
        Async::handle_type h = c->h;
        c->h = nullptr;
        h.destroy();
    }
    // The type is read before the memory is freed, and the instance's reference to it is given up
    // last.
    PyTypeObject *tp = Py_TYPE(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyMethodDef coro_methods[] = {
    {"send", (PyCFunction)coro_send, METH_O, nullptr},
    {"throw", (PyCFunction)(void (*)(void))coro_throw, METH_FASTCALL, nullptr},
    {"close", (PyCFunction)coro_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// ----------------------------------------------------------------- callable

struct FuncObject {
    // Holds the attributes set on the function, such as __name__ and __qualname__.
    PyObject_HEAD PyObject *dict;
    // Owned, and deleted in func_dealloc. As a pointer it is null in a freshly zeroed object,
    // which can therefore be freed before it has been filled in.
    Call *fn;
};

PyObject *func_call(PyObject *self, PyObject *args, PyObject *kwargs) {
    auto *f = (FuncObject *)self;
    try {
        // Python passes null when a call has no keyword arguments; the body gets an empty dict
        // instead.
        nb::object kw = kwargs ? nb::borrow(kwargs) : nb::steal(PyDict_New());
        nb::object result = (*f->fn)(nb::borrow<nb::args>(args), nb::borrow<nb::kwargs>(kw));
        return result.release().ptr();
    } catch (...) {
        // The caller is the C interpreter, which a C++ exception must not unwind through.
        set_error_from(std::current_exception());
        return nullptr;
    }
}

int func_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(((FuncObject *)self)->dict);
    Py_VISIT(Py_TYPE(self));
    return 0;
}

// The callable itself stays until dealloc, so the object can still be called after its dict has
// gone.
int func_clear(PyObject *self) {
    Py_CLEAR(((FuncObject *)self)->dict);
    return 0;
}

void func_dealloc(PyObject *self) {
    PyObject_GC_UnTrack(self);
    auto *f = (FuncObject *)self;
    Py_CLEAR(f->dict);
    delete f->fn;
    PyTypeObject *tp = Py_TYPE(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

// Uses the current __qualname__ when it is a str, so a later rename shows here too; otherwise the
// address stands in.
PyObject *func_repr(PyObject *self) {
    PyObject *name = ((FuncObject *)self)->dict
                         ? PyDict_GetItemString(((FuncObject *)self)->dict, "__qualname__")
                         : nullptr;
    if (name && PyUnicode_Check(name)) return PyUnicode_FromFormat("<function %U>", name);
    return PyUnicode_FromFormat("<function at %p>", self);
}

// __dictoffset__ tells type creation where the dict pointer lies in the object. Without it
// function() could not set __name__ on its result.
PyMemberDef func_members[] = {
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(FuncObject, dict), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// ---------------------------------------------------- async context manager

struct AcmObject {
    // Both callables are owned by the object and deleted in acm_dealloc.
    PyObject_HEAD std::function<Async()> *enter;
    std::function<Async(nb::object, nb::object, nb::object)> *exit;
};

// Returns a coroutine that has not started; the enter body's work is done when `async with` awaits
// it.
PyObject *acm_aenter(PyObject *self, PyObject *) {
    try {
        return to_python((*((AcmObject *)self)->enter)()).release().ptr();
    } catch (...) {
        set_error_from(std::current_exception());
        return nullptr;
    }
}

// The arguments are the exception's type, value and traceback, or three Nones when the block ended
// normally. By the protocol, a true result of the awaited coroutine suppresses the exception.
PyObject *acm_aexit(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs != 3) {
        PyErr_SetString(PyExc_TypeError, "__aexit__ expected 3 arguments");
        return nullptr;
    }
    try {
        return to_python((*((AcmObject *)self)->exit)(nb::borrow(args[0]), nb::borrow(args[1]),
                                                      nb::borrow(args[2])))
            .release()
            .ptr();
    } catch (...) {
        set_error_from(std::current_exception());
        return nullptr;
    }
}

// This type has no GC flag, so there is nothing to untrack.
void acm_dealloc(PyObject *self) {
    auto *a = (AcmObject *)self;
    delete a->enter;
    delete a->exit;
    PyTypeObject *tp = Py_TYPE(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyMethodDef acm_methods[] = {
    {"__aenter__", (PyCFunction)acm_aenter, METH_NOARGS, nullptr},
    {"__aexit__", (PyCFunction)(void (*)(void))acm_aexit, METH_FASTCALL, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject *make_type(const char *name, int basicsize, unsigned flags, PyType_Slot *slots) {
    PyType_Spec spec{name, basicsize, 0, flags, slots};
    PyObject *t = PyType_FromSpec(&spec);
    if (!t) throw nb::python_error();
    return (PyTypeObject *)t;
}

void ensure_types() {
    // acm_type is assigned last of the three, so when it is set the other two exist as well.
    if (acm_type) return;

    // The slot array may be local because it is read only while the type is made. The method
    // tables it points to are used by the type for as long as it lives, so they sit at namespace
    // scope.
    PyType_Slot coro_slots[] = {
        {Py_tp_dealloc, (void *)coro_dealloc},   {Py_tp_traverse, (void *)coro_traverse},
        {Py_tp_clear, (void *)coro_clear},       {Py_tp_finalize, (void *)coro_finalize},
        {Py_tp_iter, (void *)PyObject_SelfIter}, {Py_tp_iternext, (void *)coro_iternext},
        {Py_am_await, (void *)coro_await},       {Py_am_send, (void *)coro_am_send},
        {Py_tp_methods, (void *)coro_methods},   {0, nullptr},
    };
    coro_type = make_type("orv_common.NativeCoroutine", sizeof(CoroObject),
                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, coro_slots);

    PyType_Slot func_slots[] = {
        {Py_tp_dealloc, (void *)func_dealloc},
        {Py_tp_call, (void *)func_call},
        {Py_tp_traverse, (void *)func_traverse},
        {Py_tp_clear, (void *)func_clear},
        {Py_tp_repr, (void *)func_repr},
        {Py_tp_members, (void *)func_members},
        {0, nullptr},
    };
    func_type = make_type("orv_common.NativeFunction", sizeof(FuncObject),
                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, func_slots);

    PyType_Slot acm_slots[] = {
        {Py_tp_dealloc, (void *)acm_dealloc},
        {Py_tp_methods, (void *)acm_methods},
        {0, nullptr},
    };
    acm_type = make_type("orv_common.NativeAsyncContextManager", sizeof(AcmObject),
                         Py_TPFLAGS_DEFAULT, acm_slots);

    // asyncio accepts only coroutines for tasks; ours behave as one.
    nb::module_::import_("collections.abc")
        .attr("Coroutine")
        .attr("register")(nb::handle((PyObject *)coro_type));
}

}  // namespace

// Runs inside the body and gives the co_await its outcome. The value or error is moved out, so the
// promise does not keep it alive after the await.
nb::object Async::PyAwaiter::await_resume() const {
    if (promise->resume_error.is_valid()) {
        nb::object e = std::move(promise->resume_error);
        // python_error takes over the current Python error when it is constructed, so the error
        // has to be set first.
        restore_error(e);
        throw nb::python_error();
    }
    nb::object v = std::move(promise->resume_value);
    return v.is_valid() ? v : nb::none();
}

Async::PyAwaiter Async::promise_type::await_transform(nb::handle awaitable) {
    PyObject *obj = awaitable.ptr();
    PyTypeObject *tp = Py_TYPE(obj);
    // Python coroutines and this module's own can be sent into directly. coro_type is separate in
    // each extension module, so a native coroutine from another one takes the am_await branch,
    // which returns the same object.
    if (PyCoro_CheckExact(obj) || tp == coro_type) {
        delegate = nb::borrow(obj);
    } else if (tp->tp_as_async && tp->tp_as_async->am_await) {
        // Other awaitables, such as an asyncio Future, supply an iterator through __await__, and
        // that iterator becomes the delegate.
        PyObject *it = tp->tp_as_async->am_await(obj);
        if (!it) throw nb::python_error();
        delegate = nb::steal(it);
    } else {
        PyErr_Format(PyExc_TypeError, "object %s can't be used in 'await' expression", tp->tp_name);
        // Thrown while the body evaluates its co_await, so the body can catch it there and has not
        // been suspended.
        throw nb::python_error();
    }
    return PyAwaiter{this};
}

int Async::promise_type::traverse(visitproc visit, void *arg) const {
    // Py_VISIT skips null pointers, so members that are empty at this point in the await cycle
    // need no check.
    Py_VISIT(result.ptr());
    Py_VISIT(delegate.ptr());
    Py_VISIT(resume_value.ptr());
    Py_VISIT(resume_error.ptr());
    for (size_t i = 0; i < param_count; ++i)
        if (params[i]) Py_VISIT(params[i]->ptr());
    return 0;
}

Async::PyAwaiter Async::promise_type::await_transform(nb::object &&awaitable) {
    // Keeps the awaitable alive until the delegate holds a reference of its own.
    nb::object held = std::move(awaitable);
    return await_transform(nb::handle(held));
}

Async::PyAwaiter Async::promise_type::await_transform(Async &&inner) {
    // A nested Async becomes a Python coroutine too, so the outer drive() reaches it like any
    // other delegate, and a value yielded by the inner one passes out through both.
    nb::object awaitable = to_python(std::move(inner));
    return await_transform(nb::handle(awaitable));
}

// Raises this very instance, keeping its identity and attributes.
void raise_object(nb::handle exc) {
    restore_error(exc);
    throw nb::python_error();
}

Async::~Async() {
    // Applies to a coroutine that was never handed to Python; after to_python() the CoroObject
    // destroys the frame.
    if (h_) h_.destroy();
}

nb::object to_python(Async coro) {
    ensure_types();
    auto *obj = (CoroObject *)PyType_GenericAlloc(coro_type, 0);
    if (!obj) throw nb::python_error();
    // The frame is released only after the allocation has succeeded; on failure `coro` still owns
    // it and frees it.
    auto [h, p] = coro.release();
    obj->h = h;
    obj->p = p;
    obj->started = false;
    obj->running = false;
    return nb::steal((PyObject *)obj);
}

nb::object function(Call body, const std::string &name) {
    ensure_types();
    auto *obj = (FuncObject *)PyType_GenericAlloc(func_type, 0);
    if (!obj) throw nb::python_error();
    obj->fn = new Call(std::move(body));
    obj->dict = PyDict_New();
    // Taken into an owning object before the dict is checked, so that a throw from here on frees
    // the callable as well.
    nb::object result = nb::steal((PyObject *)obj);
    if (!obj->dict) throw nb::python_error();
    nb::str n(name.c_str(), name.size());
    result.attr("__name__") = n;
    result.attr("__qualname__") = n;
    return result;
}

nb::object coroutine_function(AsyncCall body, const std::string &name) {
    nb::object f = function(
        [body = std::move(body)](nb::args args, nb::kwargs kwargs) -> nb::object {
            // Each call makes a new coroutine, and errors raised in the body appear when it is
            // awaited, not here.
            return to_python(body(std::move(args), std::move(kwargs)));
        },
        name);
    mark_coroutine_function(f);
    return f;
}

nb::object async_context_manager(std::function<Async()> enter,
                                 std::function<Async(nb::object, nb::object, nb::object)> exit) {
    ensure_types();
    auto *obj = (AcmObject *)PyType_GenericAlloc(acm_type, 0);
    if (!obj) throw nb::python_error();
    // Kept for the object's lifetime and called once for each __aenter__.
    obj->enter = new std::function<Async()>(std::move(enter));
    obj->exit = new std::function<Async(nb::object, nb::object, nb::object)>(std::move(exit));
    return nb::steal((PyObject *)obj);
}

nb::object sleep(double seconds) {
    // Only creates the awaitable; the wait takes place when the caller awaits it.
    return nb::module_::import_("asyncio").attr("sleep")(seconds);
}

nb::object running_loop() {
    // Raises RuntimeError when no event loop is running in this thread.
    return nb::module_::import_("asyncio").attr("get_running_loop")();
}

bool is_cancelled_error(const nb::python_error &e) {
    // A C++ handler for python_error catches cancellation along with ordinary errors, whereas
    // Python's `except Exception` would let it pass. This check lets such a handler tell them
    // apart; subclasses match too.
    return e.matches(nb::module_::import_("asyncio").attr("CancelledError"));
}

}  // namespace common::aio
