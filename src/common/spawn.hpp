// Starting a program without copying the host: the child shares the
// parent's memory (clone with CLONE_VM | CLONE_VFORK, on a stack of its own,
// as CPython's subprocess and posix_spawn start theirs), so what it costs
// does not grow with the host's size, and the calling thread waits until the
// child has run the program or failed to.
//
// The child runs only async-signal-safe steps on data prepared beforehand.
// Every signal is blocked in the parent around the clone; the child first
// sets every caught signal back to its default action (a handler of the
// host must never run in it), then, in order: setsid (new_session), the
// parent-death signal SIGKILL and a check that the parent still lives
// (die_with_parent), the dup2s onto 0, 1 and 2, chdir, SIGPIPE to its
// default and the `ignore` signals to SIG_IGN, an empty signal mask, every
// descriptor from 3 up closed (common/close_descriptors.hpp), and execve of
// each candidate path in turn. A failure is written into the caller's
// SpawnFailure (the memory is shared) before the child exits with 127.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace common {

struct SpawnPlan {
    const char *const *paths = nullptr;  // the candidates, tried in order (execvpe's rules)
    std::size_t path_count = 0;
    char *const *argv = nullptr;
    char *const *envp = nullptr;
    const char *cwd = nullptr;  // none: the caller's
    int in = -1, out = -1, err = -1;  // put at 0, 1 and 2; -1 leaves that one as inherited
    bool new_session = false;
    bool die_with_parent = false;  // SIGKILL when the calling thread ends
    pid_t parent = 0;              // getpid() of the caller, for die_with_parent
    const int *ignore = nullptr;   // signals the program starts with ignored
    std::size_t ignore_count = 0;
};

// What the child reports when it cannot run the program.
struct SpawnFailure {
    int stage = 0;  // 0: chdir, 1: exec, 2: other set-up
    int error = 0;  // 0: none (the program runs, or the parent had died)
};

// Starts the program; returns its pid, or -1 with errno when no child could
// be made. With `failure.error` set the child has exited already and must be
// reaped.
pid_t spawn_program(const SpawnPlan &plan, SpawnFailure &failure) noexcept;

}  // namespace common
