#pragma once

#include "common/process.hpp"
#include "common/py.hpp"

#include <string>

namespace orv::codex {

namespace nb = nanobind;

// CodexSession.send.
nb::object send(nb::object self, nb::object message);

// A resume key that begins with '-' would be read by codex as an option.
void check_resume_key(const std::string& key);

// Keeps a running child in the module's process registry (so the exit hook
// can kill it) until the turn is over.
class RegisteredChild {
public:
    explicit RegisteredChild(common::ChildProcess& child);
    ~RegisteredChild();
    RegisteredChild(const RegisteredChild&) = delete;
    RegisteredChild& operator=(const RegisteredChild&) = delete;

    // Normal end: the child has been waited for; unregister it.
    void release();
    // Error path: kill, reap and unregister.
    void kill_and_reap();

private:
    common::ChildProcess& child_;
    nb::object handle_;
    bool done_ = false;
};

// Adds the registry names (_active_processes, _process_lock,
// _register_process, _unregister_process, _cleanup_processes) to the module
// and registers the exit hook.
void install_registry(nb::module_& m);

}  // namespace orv::codex
