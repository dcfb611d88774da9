#include "common/agent_process.hpp"

#include "common/blocking.hpp"
#include "common/errors.hpp"
#include "common/fork_owner.hpp"
#include "common/pyclass.hpp"

#include <algorithm>
#include <cerrno>

#include <signal.h>

namespace common {

namespace {

const char *const kCapsule = "common.ChildProcess";

std::shared_ptr<ChildProcess> &child_of(nb::handle self) {
    nb::object cap = self.attr("_child");
    void *p = PyCapsule_GetPointer(cap.ptr(), kCapsule);
    if (!p) throw nb::python_error();
    return *static_cast<std::shared_ptr<ChildProcess> *>(p);
}

// Runs `f` with the registry lock held; the lock is released on every way out.
template <typename F>
void with_lock(nb::handle module, F &&f) {
    nb::object lock = module.attr("_process_lock");
    lock.attr("acquire")();
    with_finally(f, [&] { lock.attr("release")(); });
}

void cleanup_processes(nb::handle mod) {
    nb::list snapshot;
    with_lock(mod, [&] { snapshot = list_of(mod.attr("_active_processes")); });
    for (nb::handle proc : snapshot) {
        try {
            proc.attr("kill")();
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_OSError)) throw;
        }
    }
}

}  // namespace

void install_process_registry(nb::module_ &m) {
    m.attr("_active_processes") = nb::steal(PySet_New(nullptr));
    m.attr("_process_lock") = import_attr("threading", "Lock")();

    nb::handle mod = m;
    m.def(
        "_register_process",
        [mod](nb::object proc) {
            with_lock(mod, [&] { mod.attr("_active_processes").attr("add")(proc); });
        },
        arg("proc"));
    m.def(
        "_unregister_process",
        [mod](nb::object proc) {
            with_lock(mod, [&] { mod.attr("_active_processes").attr("discard")(proc); });
        },
        arg("proc"));
    // A built-in function of its own, so that its __doc__ is exactly the text
    // (nanobind would put its signature in front).
    static PyMethodDef cleanup_def = {"_cleanup_processes",
                                      [](PyObject *module, PyObject *) -> PyObject * {
                                          try {
                                              cleanup_processes(module);
                                          } catch (nb::python_error &e) {
                                              e.restore();
                                              return nullptr;
                                          }
                                          Py_RETURN_NONE;
                                      },
                                      METH_NOARGS,
                                      "Kill all tracked subprocesses at interpreter exit."};
    nb::object cleanup =
        nb::steal(PyCFunction_NewEx(&cleanup_def, m.ptr(), m.attr("__name__").ptr()));
    if (!cleanup.is_valid()) throw nb::python_error();
    m.attr("_cleanup_processes") = cleanup;
    nb::object atexit_register = import_attr("atexit", "register");
    atexit_register(m.attr("_cleanup_processes"));
    // Exit hooks run last-registered first: the mark is set before any child
    // is killed, so threads woken by those kills stay out of the finalizing
    // interpreter.
    atexit_register(nb::cpp_function([] { mark_interpreter_exiting(); }));
    // A forked child starts with a registry of its own: the parent's children
    // are not its to kill (their handles do nothing there either), and a lock
    // a thread of the parent held at the fork would never be released.
    at_fork_in_child(nb::cpp_function([mod] {
        mod.attr("_process_lock") = import_attr("threading", "Lock")();
        mod.attr("_active_processes").attr("clear")();
    }));

    ClassBuilder(m, "_ChildHandle")
        .attr("__doc__", nb::str("A running agent program, as the process registry holds it."))
        .property("pid",
                  [](nb::object self) -> nb::object { return nb::int_(child_of(self)->pid()); })
        .property("returncode",
                  [](nb::object self) -> nb::object {
                      auto rc = child_of(self)->returncode();
                      return rc ? nb::object(nb::int_(*rc)) : nb::none();
                  })
        .method("poll",
                [](nb::object self) -> nb::object {
                    auto rc = child_of(self)->poll();
                    return rc ? nb::object(nb::int_(*rc)) : nb::none();
                })
        .method("kill",
                [](nb::object self) {
                    // Through the child's pidfd, and to what it started with identities
                    // checked: never to a process that got a pid of theirs since.
                    child_of(self)->kill();
                })
        .finish();
}

nb::object child_handle(nb::handle module, std::shared_ptr<ChildProcess> child) {
    nb::object cls = module.attr("_ChildHandle");
    nb::object self = cls.attr("__new__")(cls);
    auto *holder = new std::shared_ptr<ChildProcess>(std::move(child));
    PyObject *cap = PyCapsule_New(holder, kCapsule, [](PyObject *c) {
        delete static_cast<std::shared_ptr<ChildProcess> *>(PyCapsule_GetPointer(c, kCapsule));
    });
    if (!cap) {
        delete holder;
        throw nb::python_error();
    }
    self.attr("_child") = nb::steal(cap);
    return self;
}

AgentRun run_agent(nb::handle module, SpawnSpec spec, const AgentRunOptions &options,
                   const std::function<bool(std::string_view line)> &on_line) {
    spec.in = options.input ? Stdio::Pipe : Stdio::DevNull;
    spec.out = spec.err = Stdio::Pipe;
    // Its own session and process group; it dies with the host, and what it
    // starts is tracked and goes down with it.
    spec.new_session = spec.die_with_parent = spec.track_tree = true;
    auto child = std::make_shared<ChildProcess>(ChildProcess::spawn(spec));
    nb::object handle = child_handle(module, child);
    module.attr("_register_process")(handle);

    AgentRun run;
    const long long grace_ms = (long long)(std::max(0.0, options.linger_seconds) * 1000.0);
    auto terminate = [&] {
        child->put_down(kKillSeconds);
        run.returncode = child->returncode().value_or(-SIGKILL);
        run.status_known = child->status_known();
        run.terminated = true;
        // The group is gone; take what stderr still holds.
        child->read_stderr_until(monotonic_ms() + 100);
        run.stderr_text = child->stderr_so_far();
    };
    auto body = [&] {
        try {
            if (options.input) {
                try {
                    child->write_stdin(*options.input);
                    child->close_stdin();
                } catch (SpawnError &e) {
                    if (!options.tolerate_closed_input || e.error != EPIPE) throw;
                }
            }
            // No limit while the program works; once it has written its final
            // event, or has exited while something it started still holds its
            // output open, the rest must come within the grace time. Once it
            // has exited after its final event, only what it left holds the
            // output: what is there is read, and the run ends.
            long long deadline = -1, next_look = monotonic_ms() + kExitCheckMs;
            bool final_event = false;
            std::string_view line;
            ChildProcess::LineRead got;
            for (;;) {
                // A line already read needs no reading of the clock.
                got = child->read_text_line_until(line, 0);
                if (got == ChildProcess::LineRead::Timeout) {
                    long long now = monotonic_ms();
                    if (now >= next_look) {
                        child->look();
                        if (final_event && child->exited()) deadline = std::min(deadline, now + 50);
                        next_look = now + kExitCheckMs;
                    }
                    got = child->read_text_line_until(
                        line, deadline >= 0 ? std::min(deadline, next_look) : next_look);
                }
                if (got == ChildProcess::LineRead::Line) {
                    if (on_line(line) && deadline < 0) {
                        final_event = true;
                        deadline = monotonic_ms() + grace_ms;
                    }
                    check_signals();  // a fast stream must still answer Ctrl-C
                    continue;
                }
                if (got == ChildProcess::LineRead::End) break;
                if (deadline >= 0 && monotonic_ms() >= deadline) return terminate();
                if (deadline < 0 && child->exited()) deadline = monotonic_ms() + grace_ms;
            }
            run.cut_off = child->last_line_unterminated();
            if (deadline < 0) deadline = monotonic_ms() + grace_ms;
            std::optional<int> rc;
            for (;;) {
                // Looks at what it starts while it finishes.
                long long step = std::min(deadline, monotonic_ms() + kExitCheckMs);
                if (child->read_stderr_until(step)) {
                    rc = child->wait_for(std::max(0.0, (double)(step - monotonic_ms()) / 1000.0));
                    if (rc) break;
                }
                if (monotonic_ms() >= deadline) return terminate();
                child->look();
            }
            // What the turn's tools left (a background job, a daemon) goes too.
            child->put_down(kKillSeconds);
            run.stderr_text = child->stderr_so_far();
            run.returncode = *rc;
            run.status_known = child->status_known();
        } catch (...) {
            child->put_down(kKillSeconds);
            throw;
        }
    };
    try {
        with_finally(body, [&] { module.attr("_unregister_process")(handle); });
    } catch (SpawnError &e) {
        raise_spawn_error(e);  // a failed write: BrokenPipeError and the like
    }
    return run;
}

}  // namespace common
