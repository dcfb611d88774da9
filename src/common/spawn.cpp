#include "common/spawn.hpp"

#include "common/close_descriptors.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>

namespace common {

namespace {

struct ChildArgs {
    const SpawnPlan *plan;
    SpawnFailure *failure;
};

// dup2 onto `target`; a descriptor already there only loses close-on-exec.
ORV_VFORK_CHILD bool put_at(int fd, int target) {
    if (fd < 0) return true;
    if (fd == target) return ::fcntl(fd, F_SETFD, 0) == 0;
    return ::dup2(fd, target) >= 0;
}

ORV_VFORK_CHILD int child_main(void *p) {
    const ChildArgs &args = *static_cast<const ChildArgs *>(p);
    const SpawnPlan &plan = *args.plan;
    SpawnFailure &failure = *args.failure;
    // Signals arrive blocked. A handler of the parent's must never run here,
    // in its memory: every caught signal goes back to its default action
    // before any is let through. Ignored ones stay ignored, as with fork.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        struct sigaction now;
        if (::sigaction(sig, nullptr, &now) != 0) continue;  // used inside the C library
        const bool info = (now.sa_flags & SA_SIGINFO) != 0;
        if ((!info && (now.sa_handler == SIG_DFL || now.sa_handler == SIG_IGN)) ||
            (info && now.sa_sigaction == nullptr))
            continue;
        ::sigaction(sig, &dfl, nullptr);
    }
    if (plan.new_session && ::setsid() < 0) {
        failure = {2, errno};
        ::_exit(127);
    }
    if (plan.die_with_parent) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The parent may have died before the signal was asked for.
        if (::getppid() != plan.parent) ::_exit(127);
    }
    // dup2 clears close-on-exec on the target, which is what we want.
    if (!put_at(plan.in, 0) || !put_at(plan.out, 1) || !put_at(plan.err, 2)) {
        failure = {2, errno};
        ::_exit(127);
    }
    if (plan.cwd && ::chdir(plan.cwd) != 0) {
        failure = {0, errno};
        ::_exit(127);
    }
    // Python ignores SIGPIPE; programs expect the default.
    ::signal(SIGPIPE, SIG_DFL);
    for (std::size_t i = 0; i < plan.ignore_count; ++i) ::signal(plan.ignore[i], SIG_IGN);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    close_descriptors_from(3);
    // As execvpe: a candidate that is missing lets the search go on; the
    // first other error is the one reported.
    int saved = 0, last = ENOENT;
    for (std::size_t i = 0; i < plan.path_count; ++i) {
        ::execve(plan.paths[i], plan.argv, plan.envp);
        last = errno;
        if (last != ENOENT && last != ENOTDIR && saved == 0) saved = last;
    }
    failure = {1, saved ? saved : last};
    ::_exit(127);
}

// The child's stack: what the C library's calls and a directory listing
// need, with room to spare (mapped, so untouched pages cost nothing).
constexpr std::size_t kStackSize = 256 * 1024;

}  // namespace

pid_t spawn_program(const SpawnPlan &plan, SpawnFailure &failure) noexcept {
    failure = {};
    void *stack = ::mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) return -1;
    ChildArgs args{&plan, &failure};
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    // The stack grows down on every target we build for.
    const pid_t pid = ::clone(child_main, static_cast<char *>(stack) + kStackSize,
                              CLONE_VM | CLONE_VFORK | SIGCHLD, &args);
    const int error = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::munmap(stack, kStackSize);
    errno = error;
    return pid;
}

}  // namespace common
