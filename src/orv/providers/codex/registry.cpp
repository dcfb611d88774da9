// The module's own registry of running codex children, killed at exit.
#include "orv/providers/codex/host.hpp"
#include "orv/providers/codex/session.hpp"

#include "common/errors.hpp"

#include <csignal>
#include <cerrno>
#include <functional>
#include <optional>

namespace orv::codex {

namespace {

// What the registry holds for one child: enough to kill it from the exit
// hook, and nothing once it has been reaped (its pid may be reused).
struct ChildHandle {
    pid_t pid = -1;
    std::optional<int> returncode;

    void kill() {
        if (returncode) return;
        if (::kill(pid, SIGKILL) != 0) {
            PyErr_SetFromErrno(PyExc_OSError);
            throw nb::python_error();
        }
    }
};

nb::object with_lock(nb::handle lock, const std::function<nb::object()>& body) {
    lock.attr("acquire")();
    return common::with_finally(body, [&] { lock.attr("release")(); });
}

}  // namespace

void install_registry(nb::module_& m) {
    nb::class_<ChildHandle>(m, "_CodexChild")
        .def_ro("pid", &ChildHandle::pid)
        .def_prop_ro("returncode", [](const ChildHandle& h) { return h.returncode; })
        .def("kill", &ChildHandle::kill)
        .def("__repr__", [](const ChildHandle& h) { return "<codex child pid=" + std::to_string(h.pid) + ">"; });

    m.attr("_active_processes") = nb::steal(PySet_New(nullptr));
    m.attr("_process_lock") = common::import_attr("threading", "Lock")();

    m.def("_register_process", [](nb::object proc) {
        nb::handle mod = host::module();
        with_lock(mod.attr("_process_lock"), [&] {
            mod.attr("_active_processes").attr("add")(proc);
            return nb::object(nb::none());
        });
    }, nb::arg("proc"));
    m.def("_unregister_process", [](nb::object proc) {
        nb::handle mod = host::module();
        with_lock(mod.attr("_process_lock"), [&] {
            mod.attr("_active_processes").attr("discard")(proc);
            return nb::object(nb::none());
        });
    }, nb::arg("proc"));
    m.def("_cleanup_processes", []() {
        nb::handle mod = host::module();
        nb::object snapshot = with_lock(mod.attr("_process_lock"), [&] {
            PyObject* copy = PySequence_List(mod.attr("_active_processes").ptr());
            if (!copy) throw nb::python_error();
            return nb::steal(copy);
        });
        for (nb::handle proc : snapshot) {
            try {
                proc.attr("kill")();
            } catch (nb::python_error& e) {
                if (!e.matches(PyExc_OSError)) throw;
            }
        }
    });
    common::import_attr("atexit", "register")(m.attr("_cleanup_processes"));
}

RegisteredChild::RegisteredChild(common::ChildProcess& child) : child_(child) {
    handle_ = nb::cast(ChildHandle{child.pid(), std::nullopt});
    try {
        host::bound("_register_process")(handle_);
    } catch (...) {
        child_.kill();
        throw;
    }
}

RegisteredChild::~RegisteredChild() {
    // Only reached without release() when the turn unwound past the catch
    // block of send(), which does not happen; the child's own destructor
    // still kills and reaps it.
}

void RegisteredChild::release() {
    if (done_) return;
    done_ = true;
    nb::cast<ChildHandle&>(handle_).returncode = child_.returncode();
    host::bound("_unregister_process")(handle_);
}

void RegisteredChild::kill_and_reap() {
    if (done_) return;
    done_ = true;
    if (!child_.returncode()) {
        child_.kill();
        try {
            child_.wait();
        } catch (nb::python_error&) {
            // A second Ctrl-C while reaping a killed child: the child's
            // destructor reaps it; the first error is the one to report.
        }
    }
    nb::cast<ChildHandle&>(handle_).returncode = child_.returncode();
    host::bound("_unregister_process")(handle_);
}

}  // namespace orv::codex
