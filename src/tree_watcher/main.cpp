// orv-tree-watcher: puts down what an agent program started when the host
// that runs it dies (common/process_tree.hpp).
//
// The host starts it with the tree, sharing nothing but the read end of a
// pipe as stdin: WatcherStart first (the host, the program's mark, its
// output pipes, the program itself), then every process the host marks
// later. A record with pid 0 is the host's farewell: it put the tree down
// itself. The pipe's end without a farewell, a parent-death signal or a new
// parent pid means the host is gone: whatever of the tree is left gets
// SIGKILL, every process through a pidfd and its start time, and the
// watcher exits.
#include "common/close_descriptors.hpp"
#include "common/process_tree.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

namespace {

void wake(int) {}

// Reads exactly `size` bytes from `fd`; false at its end.
bool read_all(int fd, void *to, std::size_t size) {
    auto *p = static_cast<char *>(to);
    while (size) {
        ssize_t n = ::read(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= (std::size_t)n;
    }
    return true;
}

int watch(int fd) {
    common::ProcMarks marks;
    common::WatcherStart start;
    if (!read_all(fd, &start, sizeof start)) return 0;  // the host left before telling anything
    if (start.magic != common::WatcherStart::kMagic) return 2;  // another build's host
    marks.host = start.host;
    marks.since = start.since;
    marks.inode_count = start.inode_count < 2 ? start.inode_count : 2;
    for (std::size_t i = 0; i < marks.inode_count; ++i) marks.inodes[i] = start.inodes[i];
    if (start.env_mark_len < sizeof marks.env_mark) {
        std::memcpy(marks.env_mark, start.env_mark, start.env_mark_len);
        marks.env_mark_len = start.env_mark_len;
    }
    if (start.root.pid > 0) marks.add(start.root);  // (nothing to lose yet if this throws)
    // Wakes the poll when the host's thread that started us ends; the parent
    // pid tells whether that was the host's end.
    ::prctl(PR_SET_PDEATHSIG, SIGUSR2);
    bool host_gone = ::getppid() != marks.host;
    // Records may arrive split across reads: `held` bytes of one wait in `buf`.
    alignas(common::ProcMark) char buf[256 * sizeof(common::ProcMark)];
    std::size_t held = 0, forget_at = 1024;
    while (!host_gone) {
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, 500) > 0) {
            ssize_t n = ::read(fd, buf + held, sizeof buf - held);
            if (n == 0) host_gone = true;  // closed without a farewell
            if (n > 0) {
                held += (std::size_t)n;
                std::size_t used = 0;
                for (; held - used >= sizeof(common::ProcMark); used += sizeof(common::ProcMark)) {
                    common::ProcMark m;
                    std::memcpy(&m, buf + used, sizeof m);
                    if (m.pid == 0) return 0;  // the host put the tree down itself
                    try {
                        marks.add(m);
                    } catch (const std::bad_alloc &) {
                        // Out of memory: this mark is lost; the rest still count.
                    }
                }
                std::memmove(buf, buf + used, held - used);
                held -= used;
                // What has ended and leads nothing is dropped as the marks grow.
                if (marks.count() >= forget_at) {
                    try {
                        common::forget_ended(marks);
                    } catch (const std::bad_alloc &) {
                    }
                    forget_at = marks.count() * 2 > 1024 ? marks.count() * 2 : 1024;
                }
            }
        }
        if (::getppid() != marks.host) host_gone = true;
    }
    for (int round = 0; round < 200 && common::sweep(marks, SIGKILL, true) > 0; ++round) {
        struct timespec pause = {0, 10 * 1000 * 1000};
        ::nanosleep(&pause, nullptr);
    }
    return 0;
}

}  // namespace

int main() {
    // Started with only its pipe; anything else it may have been given goes.
    common::close_descriptors_from(3);
    // The host's terminal and job control are not ours to answer (the host
    // starts us with these ignored already).
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    for (int sig : {SIGINT, SIGHUP, SIGTERM, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGPIPE, SIGUSR1,
                    SIGALRM})
        ::sigaction(sig, &ignore, nullptr);
    struct sigaction waker {};
    waker.sa_handler = wake;
    ::sigaction(SIGUSR2, &waker, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    return watch(0);
}
