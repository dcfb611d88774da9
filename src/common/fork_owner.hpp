// State a forked child inherits belongs to its parent.
//
// A child the host forks without exec (os.fork, a multiprocessing worker)
// gets a copy of every module's state: the agent programs the parent's turns
// run, the private files of its live sessions, its tool servers' threads. All
// of that is the parent's. Whatever the child does with its copy (an exit
// hook, a finaliser or a destructor its garbage collection runs, a session it
// inherited and ends) must never signal, wait for or remove what the parent
// started or made. So whatever we make records the process that made it in a
// ProcessOwner, and whatever would act on it first asks `here()`. A turn the
// child starts after the fork is the child's own, and works as anywhere.
#pragma once

#include "common/py.hpp"

#include <sys/types.h>
#include <unistd.h>

namespace common {

class ProcessOwner {
public:
    ProcessOwner() noexcept : pid_(::getpid()) {}

    // True in the process that made the state, false in a child forked since.
    bool here() const noexcept { return ::getpid() == pid_; }

    // For state a process keeps once for all its work (a registry, a cache):
    // true when it was inherited through a fork. It is this process's own
    // from then on; the caller forgets what it held, without acting on it.
    bool adopt() noexcept {
        if (here()) return false;
        pid_ = ::getpid();
        return true;
    }

private:
    pid_t pid_;
};

// Calls `reset` (with the GIL, no arguments) in the child of every fork the
// interpreter makes (os.fork, multiprocessing), before the child's own code
// goes on: for Python objects a thread of the parent may have held at the
// fork (a lock), which would otherwise stay held in the child for ever.
void at_fork_in_child(nb::handle reset);

}  // namespace common
