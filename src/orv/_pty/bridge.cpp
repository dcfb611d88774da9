#include "bridge.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

extern char **environ;

namespace orv::pty {

void CaptureBuffer::append(const char *data, std::size_t n) {
    buf_.append(data, n);
    if (limit_ == 0 || buf_.size() - start_ <= limit_) return;
    start_ = buf_.size() - limit_;
    // Compact only once the dead prefix outweighs the kept tail, so each byte
    // is moved a bounded number of times.
    if (start_ >= limit_ && start_ >= 65536) {
        buf_.erase(0, start_);
        start_ = 0;
    }
}

namespace {

std::atomic<bool> g_busy{false};
// Set by the SIGWINCH handler, consumed by the bridge loop. The loop does the
// resize work, so the handler never touches descriptors or process ids.
std::atomic<int> g_winch_pending{0};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void on_winch(int) {
    g_winch_pending.store(1, std::memory_order_relaxed);
}

[[noreturn]] void throw_errno(const std::string &what, int err) {
    throw std::system_error(err, std::generic_category(), what);
}
[[noreturn]] void throw_errno(const std::string &what) {
    throw_errno(what, errno);
}

long long now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void close_fd(int &fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

void copy_winsize(int from_fd, int to_fd) {
    winsize ws{};
    if (ioctl(from_fd, TIOCGWINSZ, &ws) < 0) throw_errno("cannot read the terminal window size");
    if (ioctl(to_fd, TIOCSWINSZ, &ws) < 0) throw_errno("cannot set the terminal window size");
}

int exit_code_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return status;
}

// Everything the child needs, prepared before fork so that the child only
// makes async-signal-safe calls.
struct ChildPlan {
    std::vector<std::string> env_storage;
    std::vector<char *> envp;
    std::vector<char *> argv;
    std::vector<std::string> candidates;  // paths to try, in execvp order
    std::vector<char *> sh_argv;          // for scripts without an interpreter line
    std::string exec_msg;
    std::string cwd_msg;
    const char *cwd = nullptr;
};

std::string_view env_name(const char *entry) {
    const char *eq = std::strchr(entry, '=');
    return eq ? std::string_view(entry, eq - entry) : std::string_view(entry);
}

ChildPlan make_plan(const Command &cmd) {
    ChildPlan p;
    for (char **e = environ; e && *e; ++e) {
        std::string_view name = env_name(*e);
        bool replaced = false;
        for (const auto &kv : cmd.env)
            if (kv.first == name) replaced = true;
        if (!replaced) p.env_storage.emplace_back(*e);
    }
    for (const auto &kv : cmd.env) p.env_storage.push_back(kv.first + "=" + kv.second);
    for (auto &s : p.env_storage) p.envp.push_back(s.data());
    p.envp.push_back(nullptr);

    for (const auto &a : cmd.argv) p.argv.push_back(const_cast<char *>(a.c_str()));
    p.argv.push_back(nullptr);

    if (!cmd.argv.empty()) {
        const std::string &file = cmd.argv[0];
        if (file.find('/') != std::string::npos) {
            p.candidates.push_back(file);
        } else if (!file.empty()) {
            // The search path is the child's own, after `env` was applied.
            std::string path = "/bin:/usr/bin";
            for (auto it = p.env_storage.rbegin(); it != p.env_storage.rend(); ++it)
                if (env_name(it->c_str()) == "PATH") {
                    path = it->substr(5);
                    break;
                }
            std::size_t start = 0;
            for (;;) {
                std::size_t colon = path.find(':', start);
                std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos
                                                                                : colon - start);
                p.candidates.push_back(dir.empty() ? file : dir + "/" + file);
                if (colon == std::string::npos) break;
                start = colon + 1;
            }
        }
        p.sh_argv.push_back(const_cast<char *>("/bin/sh"));
        p.sh_argv.push_back(nullptr);  // the script's path, filled in by the child
        for (std::size_t i = 1; i < cmd.argv.size(); ++i)
            p.sh_argv.push_back(const_cast<char *>(cmd.argv[i].c_str()));
        p.sh_argv.push_back(nullptr);
        p.exec_msg = "cannot run " + file + ": ";
    } else {
        p.exec_msg = "cannot run an empty command: ";
    }
    if (!cmd.cwd.empty()) {
        p.cwd = cmd.cwd.c_str();
        p.cwd_msg = "cannot change directory to " + cmd.cwd + ": ";
    }
    return p;
}

// --- child side: async-signal-safe calls only -------------------------------

void child_write(int fd, const char *s, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, s, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return;
        }
        s += w;
        n -= static_cast<std::size_t>(w);
    }
}

[[noreturn]] void child_fail(int fd, const std::string &prefix, int err, int status) {
    child_write(fd, prefix.data(), prefix.size());
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 32))
    const char *desc = strerrordesc_np(err);
#else
    const char *desc = nullptr;
#endif
    if (!desc) desc = "error";
    child_write(fd, desc, std::strlen(desc));
    child_write(fd, "\n", 1);
    _exit(status);
}

[[noreturn]] void run_child(int master, int slave, ChildPlan &plan) {
    ::close(master);
    setsid();
    ioctl(slave, TIOCSCTTY, 0);
    int out = slave;
    for (int target = 0; target <= 2; ++target) {
        if (slave == target) {
            // dup2 onto itself would keep close-on-exec set.
            if (fcntl(slave, F_SETFD, 0) < 0)
                child_fail(out, "cannot set up the terminal: ", errno, 1);
        } else if (dup2(slave, target) < 0) {
            child_fail(out, "cannot set up the terminal: ", errno, 1);
        }
    }
    out = 2;
    if (slave > 2) ::close(slave);

    // The host ignores SIGPIPE and may block signals in this thread; the
    // program must start with the usual dispositions and an empty mask.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(SIGPIPE, &dfl, nullptr);
    sigaction(SIGXFSZ, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);

    if (plan.cwd && chdir(plan.cwd) < 0) child_fail(out, plan.cwd_msg, errno, 1);

    if (plan.candidates.empty()) child_fail(out, plan.exec_msg, ENOENT, 127);
    int err = ENOENT;
    bool denied = false;
    for (auto &path : plan.candidates) {
        execve(path.c_str(), plan.argv.data(), plan.envp.data());
        int e = errno;
        if (e == ENOEXEC) {
            plan.sh_argv[1] = path.data();
            execve("/bin/sh", plan.sh_argv.data(), plan.envp.data());
            e = errno;
        }
        if (e == EACCES) {
            denied = true;
        } else if (e != ENOENT && e != ENOTDIR && e != ESTALE && e != ENODEV && e != ETIMEDOUT) {
            err = e;
            break;
        }
        err = e;
    }
    if (denied && (err == ENOENT || err == ENOTDIR)) err = EACCES;
    child_fail(out, plan.exec_msg, err, err == ENOENT ? 127 : 126);
}

// --- caller side ------------------------------------------------------------

class Session {
public:
    Session(const Command &cmd, long long capture_bytes, const Waits &waits)
        : cmd_(cmd), cap_(capture_bytes > 0 ? static_cast<std::size_t>(capture_bytes) : 0),
          waits_(waits) {}

    ~Session() {
        // Safety net only: run() has already released everything.
        if (child_live_) terminate_child();
        restore();
    }

    Outcome run();

private:
    enum class End { Master, StdinEof, ChildGone };

    void open_pty();
    void enter_parent_setup();
    End bridge();
    bool relay_master(bool best_effort);
    void flush_pending();
    void forward_winch();
    void write_out(const char *data, std::size_t n, bool best_effort);
    bool child_has_exited();
    bool wait_child(int timeout_ms);
    void terminate_child();
    void restore();

    const Command &cmd_;
    CaptureBuffer cap_;
    const Waits &waits_;

    int master_ = -1;
    int slave_ = -1;
    pid_t pid_ = -1;
    bool child_live_ = false;  // forked and not yet reaped
    int status_ = 0;

    bool winch_installed_ = false;
    bool forward_winch_ = false;
    struct sigaction old_winch_ {};
    bool modes_changed_ = false;
    termios old_attrs_{};

    std::string pending_;  // keystrokes the master has not taken yet
    std::size_t pending_off_ = 0;
    long long last_exit_check_ = 0;
};

void Session::open_pty() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0) throw_errno("cannot open a pseudo-terminal");
    if (grantpt(master_) < 0 || unlockpt(master_) < 0) throw_errno("cannot open a pseudo-terminal");
#ifdef TIOCGPTPEER
    slave_ = ioctl(master_, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC);
#endif
    if (slave_ < 0) {
        char name[128];
        if (ptsname_r(master_, name, sizeof name) != 0)
            throw_errno("cannot open a pseudo-terminal");
        slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (slave_ < 0) throw_errno("cannot open a pseudo-terminal");
    }
    // Non-blocking, so a child that stops reading can never wedge the loop.
    int fl = fcntl(master_, F_GETFL);
    if (fl < 0 || fcntl(master_, F_SETFL, fl | O_NONBLOCK) < 0)
        throw_errno("cannot open a pseudo-terminal");
}

void Session::enter_parent_setup() {
    close_fd(slave_);

    g_winch_pending.store(0);
    struct sigaction sa {};
    sa.sa_handler = on_winch;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART | SA_ONSTACK;
    if (sigaction(SIGWINCH, &sa, &old_winch_) < 0)
        throw_errno("cannot install the SIGWINCH handler");
    winch_installed_ = true;
    forward_winch_ = true;

    if (tcgetattr(0, &old_attrs_) < 0)
        throw_errno("cannot read the terminal modes of standard input");
    termios raw = old_attrs_;
    cfmakeraw(&raw);
    modes_changed_ = true;  // TCSAFLUSH may have applied part of it before failing
    if (tcsetattr(0, TCSAFLUSH, &raw) < 0) throw_errno("cannot switch standard input to raw mode");
}

void Session::write_out(const char *data, std::size_t n, bool best_effort) {
    while (n > 0) {
        if (best_effort) {
            pollfd p{1, POLLOUT, 0};
            if (poll(&p, 1, 0) <= 0 || !(p.revents & POLLOUT)) return;
        }
        ssize_t w = ::write(1, data, n);
        if (w < 0) {
            if (best_effort) return;
            if (errno == EINTR) {
                waits_.wait(nullptr, 0, 0);  // lets a Ctrl-C through
                continue;
            }
            if (errno == EAGAIN) {
                pollfd p{1, POLLOUT, 0};
                waits_.wait(&p, 1, 100);
                continue;
            }
            throw_errno("cannot write to standard output");
        }
        data += w;
        n -= static_cast<std::size_t>(w);
    }
}

// Reads one chunk from the master and shows it. Returns false at the end of
// the session (read error or end of file).
bool Session::relay_master(bool best_effort) {
    char buf[4096];
    ssize_t n = ::read(master_, buf, sizeof buf);
    if (n > 0) {
        cap_.append(buf, static_cast<std::size_t>(n));
        write_out(buf, static_cast<std::size_t>(n), best_effort);
        return true;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    return false;  // EIO once the child side is closed: the normal end
}

void Session::flush_pending() {
    while (pending_off_ < pending_.size()) {
        ssize_t w =
            ::write(master_, pending_.data() + pending_off_, pending_.size() - pending_off_);
        if (w < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) return;  // the rest goes when the master is writable
            throw_errno("cannot write to the pseudo-terminal");
        }
        pending_off_ += static_cast<std::size_t>(w);
    }
    pending_.clear();
    pending_off_ = 0;
}

void Session::forward_winch() {
    if (!forward_winch_) return;
    copy_winsize(1, master_);
    kill(pid_, SIGWINCH);
}

// True once the child has ended, without reaping it, so that its process id
// cannot be reused before wait_child() collects it.
bool Session::child_has_exited() {
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) < 0)
        return false;
    return info.si_pid == pid_;
}

Session::End Session::bridge() {
    char buf[4096];
    last_exit_check_ = now_ms();
    for (;;) {
        bool have_pending = pending_off_ < pending_.size();
        pollfd fds[2] = {
            {master_, static_cast<short>(POLLIN | (have_pending ? POLLOUT : 0)), 0},
            {have_pending ? -1 : 0, POLLIN, 0},
        };
        int r = 0;
        try {
            r = waits_.wait(fds, 2, 100);
        } catch (const std::system_error &) {
            r = -1;  // a failed wait is no end: go round again
        }
        if (r <= 0) fds[0].revents = fds[1].revents = 0;

        if (g_winch_pending.exchange(0)) forward_winch();

        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            if (!relay_master(false)) return End::Master;
        }
        if ((fds[0].revents & POLLOUT) && pending_off_ < pending_.size()) flush_pending();

        if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = ::read(0, buf, sizeof buf);
            if (n == 0) return End::StdinEof;
            if (n < 0) {
                if (errno != EINTR && errno != EAGAIN) throw_errno("cannot read standard input");
            } else {
                pending_.assign(buf, static_cast<std::size_t>(n));
                pending_off_ = 0;
                flush_pending();
            }
        }

        if (r <= 0 || now_ms() - last_exit_check_ >= 100) {
            last_exit_check_ = now_ms();
            // A program that left a background process holding the terminal
            // would otherwise keep the bridge open after it ended.
            if (child_has_exited()) {
                for (int i = 0; i < 256; ++i) {
                    pollfd p{master_, POLLIN, 0};
                    if (poll(&p, 1, 0) <= 0 || !relay_master(false)) break;
                }
                return End::ChildGone;
            }
        }
    }
}

// Reaps the child, waiting at most timeout_ms (negative: no limit). Returns
// false if it is still running then.
bool Session::wait_child(int timeout_ms) {
    long long deadline = timeout_ms < 0 ? -1 : now_ms() + timeout_ms;
    int delay = 1;
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            child_live_ = false;
            status_ = status;
            return true;
        }
        if (r < 0 && errno != EINTR) {
            int err = errno;
            child_live_ = false;
            throw_errno("cannot wait for the child process", err);
        }
        if (deadline >= 0 && now_ms() >= deadline) return false;
        waits_.wait(nullptr, 0, delay);
        delay = delay < 20 ? delay * 2 : 20;
    }
}

// Failure path: SIGTERM, a bounded grace period, then SIGKILL, so that a
// program ignoring SIGTERM cannot keep the caller (and its terminal) hostage.
void Session::terminate_child() {
    forward_winch_ = false;
    if (!child_live_) return;
    kill(pid_, SIGTERM);
    long long deadline = now_ms() + kTermGraceMs;
    int delay = 1;
    bool relay = master_ >= 0;
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_ || (r < 0 && errno != EINTR)) {
            if (r == pid_) status_ = status;
            child_live_ = false;
            return;
        }
        if (now_ms() >= deadline) break;
        // Let the program's farewell output (screen restore) through, and keep
        // it from blocking on a full terminal buffer while it shuts down.
        if (relay) {
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
                relay = relay_master(true);
                continue;
            }
        }
        waits_.wait_in_cleanup(nullptr, 0, delay);
        delay = delay < 20 ? delay * 2 : 20;
    }
    kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0) {
        if (errno != EINTR) {
            status = 0;
            break;
        }
    }
    status_ = status;
    child_live_ = false;
}

void Session::restore() {
    forward_winch_ = false;
    if (modes_changed_) {
        while (tcsetattr(0, TCSAFLUSH, &old_attrs_) < 0 && errno == EINTR) {
        }
        modes_changed_ = false;
    }
    if (winch_installed_) {
        sigaction(SIGWINCH, &old_winch_, nullptr);
        winch_installed_ = false;
    }
    close_fd(slave_);
    close_fd(master_);
}

Outcome Session::run() {
    open_pty();
    copy_winsize(1, master_);
    ChildPlan plan = make_plan(cmd_);

    pid_ = fork();
    if (pid_ < 0) throw_errno("cannot start the child process");
    if (pid_ == 0) run_child(master_, slave_, plan);
    child_live_ = true;

    try {
        enter_parent_setup();
        End end = bridge();
        forward_winch_ = false;  // from here on the pid may be reaped
        if (end == End::StdinEof) {
            // The user's terminal is gone: hang up the child's, and do not
            // wait without bound for a program nobody can talk to any more.
            close_fd(master_);
            if (!wait_child(kTermGraceMs)) terminate_child();
        } else {
            wait_child(-1);
        }
    } catch (...) {
        terminate_child();
        restore();
        throw;
    }
    restore();
    return Outcome{exit_code_of(status_), cap_.take()};
}

}  // namespace

Outcome run(const Command &cmd, long long capture_bytes, const Waits &waits) {
    bool expected = false;
    if (!g_busy.compare_exchange_strong(expected, true)) throw Busy();
    struct Release {
        ~Release() { g_busy.store(false); }
    } release;
    Session s(cmd, capture_bytes, waits);
    return s.run();
}

}  // namespace orv::pty
