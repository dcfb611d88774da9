// Python binding of the pseudo-terminal bridge.
#include <nanobind/nanobind.h>

#include <cstring>

#include "bridge.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// Runs pending signal handlers (Ctrl-C) from the GIL-free bridge loop and
// keeps the exception one of them raised, to be re-raised after clean-up.
struct SignalCheck {
    nb::object exc;
    bool operator()() {
        nb::gil_scoped_acquire gil;
        if (PyErr_CheckSignals() == 0) return false;
        exc = nb::steal(PyErr_GetRaisedException());
        return true;
    }
};

[[noreturn]] void value_error(const std::string& msg) {
    PyErr_SetString(PyExc_ValueError, msg.c_str());
    throw nb::python_error();
}

std::string utf8(nb::handle s, const char* what) {
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
    if (!p) throw nb::python_error();
    std::string out(p, static_cast<std::size_t>(n));
    if (out.find('\0') != std::string::npos)
        value_error(std::string(what) + " must not contain a NUL character");
    return out;
}

nb::object raised_now() { return nb::steal(PyErr_GetRaisedException()); }

nb::object os_error(const std::system_error& e) {
    PyObject* exc = PyObject_CallFunction(PyExc_OSError, "is", e.code().value(), e.what());
    if (!exc) return raised_now();
    return nb::steal(exc);
}

[[noreturn]] void raise(nb::object exc) {
    PyErr_SetRaisedException(exc.release().ptr());
    throw nb::python_error();
}

bool is_mapping(nb::handle h) {
    static nb::object mapping_abc = nb::module_::import_("collections.abc").attr("Mapping");
    return PyObject_IsInstance(h.ptr(), mapping_abc.ptr()) == 1;
}

nb::object drive_interactive_pty(nb::object cmd, nb::object env, nb::object cwd,
                                 nb::object capture_bytes, nb::object on_exit) {
    if (!PyList_Check(cmd.ptr())) throw nb::type_error("cmd must be a list of strings");
    for (nb::handle item : nb::borrow<nb::list>(cmd))
        if (!PyUnicode_Check(item.ptr())) throw nb::type_error("cmd must be a list of strings");
    if (!env.is_none()) {
        if (!is_mapping(env)) throw nb::type_error("env must be a mapping of strings to strings or None");
        for (nb::handle key : env) {
            nb::object value = env[key];
            if (!PyUnicode_Check(key.ptr()) || !PyUnicode_Check(value.ptr()))
                throw nb::type_error("env must be a mapping of strings to strings or None");
        }
    }
    if (!cwd.is_none() && !PyUnicode_Check(cwd.ptr())) throw nb::type_error("cwd must be a string or None");
    if (!PyLong_Check(capture_bytes.ptr())) throw nb::type_error("capture_bytes must be an integer");
    if (!on_exit.is_none() && !PyCallable_Check(on_exit.ptr()))
        throw nb::type_error("on_exit must be callable or None");

    nb::object models = nb::module_::import_("orv.models");

    // From here the arguments are accepted: on_exit runs on every way out.
    nb::object error;
    orv::pty::Outcome outcome;
    try {
        orv::pty::Command c;
        for (nb::handle item : nb::borrow<nb::list>(cmd)) c.argv.push_back(utf8(item, "cmd"));
        if (!env.is_none()) {
            for (nb::handle key : env) {
                std::string name = utf8(key, "env");
                if (name.empty() || name.find('=') != std::string::npos)
                    value_error("illegal environment variable name: " + name);
                c.env.emplace_back(std::move(name), utf8(env[key], "env"));
            }
        }
        if (!cwd.is_none()) c.cwd = utf8(cwd, "cwd");
        int overflow = 0;
        long long limit = PyLong_AsLongLongAndOverflow(capture_bytes.ptr(), &overflow);
        if (overflow != 0) limit = 0;  // larger than any output: keep it all

        SignalCheck check;
        try {
            nb::gil_scoped_release nogil;
            outcome = orv::pty::run(c, limit, [&check] { return check(); });
        } catch (const orv::pty::Interrupted&) {
            error = check.exc;
        } catch (const orv::pty::Busy& e) {
            error = nb::steal(PyObject_CallFunction(PyExc_RuntimeError, "s", e.what()));
        } catch (const std::system_error& e) {
            error = os_error(e);
        }
    } catch (nb::python_error& e) {
        e.restore();
        error = raised_now();
    }

    if (!on_exit.is_none()) {
        PyObject* r = PyObject_CallNoArgs(on_exit.ptr());
        if (!r) {
            nb::object exit_error = raised_now();
            if (error.is_valid()) PyException_SetContext(exit_error.ptr(), error.release().ptr());
            raise(exit_error);
        }
        Py_DECREF(r);
    }
    if (error.is_valid()) raise(error);

    nb::object output = nb::steal(PyUnicode_DecodeUTF8(outcome.output.data(),
                                                       static_cast<Py_ssize_t>(outcome.output.size()),
                                                       "replace"));
    if (!output.is_valid()) throw nb::python_error();
    return models.attr("InteractiveResult")("exit_code"_a = outcome.exit_code, "output"_a = output);
}

}  // namespace

NB_MODULE(_pty, m) {
    m.doc() = "Runs a program on a pseudo-terminal bridged to the user's terminal.";
    m.def("drive_interactive_pty", &drive_interactive_pty, "cmd"_a, nb::kw_only(), "env"_a = nb::none(),
          "cwd"_a = nb::none(), "capture_bytes"_a = nb::int_(0), "on_exit"_a = nb::none(),
          "Run cmd on a new pseudo-terminal mirrored to this process's terminal until it ends;\n"
          "return an InteractiveResult with its exit code and (the tail of) its output.");
}
