#include "common/process.hpp"
#include "common/blocking.hpp"
#include "common/errors.hpp"
#include "common/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

extern char **environ;

namespace common {

namespace {

void close_fd(int &fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

void make_pipe(int fds[2]) {
    if (::pipe2(fds, O_CLOEXEC) != 0) throw SpawnError(errno, "", "pipe");
}

int status_to_returncode(int status) {
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return status;
}

}  // namespace

void raise_spawn_error(const SpawnError &e) {
    errno = e.error;
    if (e.filename.empty()) {
        PyErr_SetFromErrno(PyExc_OSError);
    } else {
        nb::str name = decode_utf8_replace(e.filename);
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.ptr());
    }
    throw nb::python_error();
}

std::vector<std::string>
environ_with(const std::vector<std::pair<std::string, std::string>> &overrides) {
    std::vector<std::string> env;
    for (char **e = environ; e && *e; ++e) env.emplace_back(*e);
    for (const auto &[name, value] : overrides) {
        std::string prefix = name + "=";
        bool replaced = false;
        for (auto &entry : env) {
            if (entry.compare(0, prefix.size(), prefix) == 0) {
                entry = prefix + value;
                replaced = true;
                break;
            }
        }
        if (!replaced) env.push_back(prefix + value);
    }
    return env;
}

std::optional<std::string> find_executable(const std::string &name,
                                           const std::optional<std::string> &path) {
    auto usable = [](const std::string &p) {
        struct stat st;
        return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
    };
    if (name.empty()) return std::nullopt;
    if (name.find('/') != std::string::npos)
        return usable(name) ? std::optional(name) : std::nullopt;
    std::string dirs;
    if (path) {
        dirs = *path;
    } else if (const char *p = ::getenv("PATH")) {
        dirs = p;
    } else {
        dirs = "/bin:/usr/bin";
    }
    size_t start = 0;
    for (;;) {
        size_t colon = dirs.find(':', start);
        std::string dir =
            dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        if (dir.empty()) dir = ".";
        std::string candidate = dir + "/" + name;
        if (usable(candidate)) return candidate;
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    return std::nullopt;
}

ChildProcess ChildProcess::spawn(const SpawnSpec &spec) {
    if (spec.argv.empty()) throw SpawnError(EINVAL, "", "empty argument vector");

    // Everything the child needs is prepared before fork: after it, only
    // async-signal-safe calls are allowed.
    const std::string &name = spec.argv[0];
    if (name.empty()) throw SpawnError(ENOENT, name, "executable not found");
    std::vector<std::string> candidates;
    if (name.find('/') != std::string::npos) {
        candidates.push_back(name);
    } else {
        std::optional<std::string> search_path;
        if (spec.env) {
            for (const auto &e : *spec.env)
                if (e.rfind("PATH=", 0) == 0) search_path = e.substr(5);
        } else if (const char *p = ::getenv("PATH")) {
            search_path = p;
        }
        const std::string dirs = search_path ? *search_path : std::string("/bin:/usr/bin");
        size_t start = 0;
        for (;;) {
            size_t colon = dirs.find(':', start);
            std::string dir =
                dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
            candidates.push_back(dir.empty() ? name : dir + "/" + name);
            if (colon == std::string::npos) break;
            start = colon + 1;
        }
    }
    std::vector<const char *> exec_paths;
    for (const auto &c : candidates) exec_paths.push_back(c.c_str());

    std::vector<char *> argv, envp;
    for (const auto &a : spec.argv) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    // A tracked child's environment carries the mark that its tree inherits.
    std::string mark;
    std::optional<std::vector<std::string>> marked_env;
    if (spec.track_tree) {
        mark = new_tree_mark();
        const std::string prefix = std::string(kTreeMarkVariable) + "=";
        marked_env = spec.env ? *spec.env : environ_with({});
        std::erase_if(*marked_env, [&](const std::string &e) { return e.starts_with(prefix); });
        marked_env->push_back(mark);
    }
    const auto &env = marked_env ? marked_env : spec.env;
    if (env) {
        for (const auto &e : *env) envp.push_back(const_cast<char *>(e.c_str()));
        envp.push_back(nullptr);
    }

    ChildProcess child;
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    int devnull = -1;
    auto close_all = [&] {
        for (int *p : {in, out, err}) {
            close_fd(p[0]);
            close_fd(p[1]);
        }
        close_fd(devnull);
    };
    try {
        if (spec.in == Stdio::Pipe) make_pipe(in);
        if (spec.out == Stdio::Pipe) make_pipe(out);
        if (spec.err == Stdio::Pipe) make_pipe(err);
        if (spec.in == Stdio::DevNull || spec.out == Stdio::DevNull || spec.err == Stdio::DevNull) {
            devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
            if (devnull < 0) throw SpawnError(errno, "/dev/null", "open /dev/null");
        }
    } catch (...) {
        close_all();
        throw;
    }
    SpawnPlan plan;
    plan.paths = exec_paths.data();
    plan.path_count = exec_paths.size();
    plan.argv = argv.data();
    plan.envp = env ? envp.data() : environ;
    plan.cwd = spec.cwd ? spec.cwd->c_str() : nullptr;
    plan.in = spec.in == Stdio::Pipe ? in[0] : spec.in == Stdio::DevNull ? devnull : -1;
    plan.out = spec.out == Stdio::Pipe ? out[1] : spec.out == Stdio::DevNull ? devnull : -1;
    plan.err = spec.err == Stdio::Pipe ? err[1] : spec.err == Stdio::DevNull ? devnull : -1;
    plan.new_session = spec.new_session;
    plan.die_with_parent = spec.die_with_parent;
    plan.parent = ::getpid();

    SpawnFailure failure;
    const pid_t pid = spawn_program(plan, failure);
    if (pid < 0) {
        int e = errno;
        close_all();
        throw SpawnError(e, "", "clone");
    }

    // Parent: the child has run the program or failed to (it shared our
    // memory until then). The pidfd is taken at once; a program that has
    // already ended and been reaped by the host (SIGCHLD ignored, a
    // waitpid(-1) loop) has none and is seen as exited, its pid never
    // signalled (exited() tells so without a pidfd too).
    child.pid_ = pid;
    child.pidfd_ = open_pidfd(pid);
    close_fd(in[0]);
    close_fd(out[1]);
    close_fd(err[1]);
    close_fd(devnull);
    child.in_ = in[1];
    child.out_ = out[0];
    child.err_ = err[0];

    if (failure.error) {
        child.close_fds();
        int status;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        child.pid_ = -1;
        close_fd(child.pidfd_);
        if (failure.stage == 0) throw SpawnError(failure.error, *spec.cwd, "chdir", true);
        throw SpawnError(failure.error, failure.stage == 1 ? name : std::string(), "exec");
    }
    child.group_ = spec.new_session;
    if (spec.track_tree) {
        try {
            child.tree_ = std::make_unique<ProcessTree>(
                pid, mark, std::vector<int>{child.out_, child.err_}, spec.die_with_parent);
        } catch (const std::bad_alloc &) {
            child.kill();
            throw SpawnError(ENOMEM, "", "track child");
        } catch (const std::system_error &e) {
            // The watcher could not be started: the program must not run unwatched.
            child.kill();
            throw std::runtime_error("cannot start " + tree_watcher_path() + ": " +
                                     std::strerror(e.code().value()));
        }
    }
    return child;
}

ChildProcess::ChildProcess(ChildProcess &&o) noexcept {
    *this = std::move(o);
}

ChildProcess &ChildProcess::operator=(ChildProcess &&o) noexcept {
    if (this != &o) {
        std::swap(pid_, o.pid_);
        std::swap(in_, o.in_);
        std::swap(out_, o.out_);
        std::swap(err_, o.err_);
        std::swap(out_buf_, o.out_buf_);
        std::swap(err_buf_, o.err_buf_);
        std::swap(returncode_, o.returncode_);
        std::swap(status_known_, o.status_known_);
        std::swap(out_pos_, o.out_pos_);
        std::swap(out_scan_, o.out_scan_);
        std::swap(skip_lf_, o.skip_lf_);
        std::swap(tail_unterminated_, o.tail_unterminated_);
        std::swap(group_, o.group_);
        std::swap(pidfd_, o.pidfd_);
        std::swap(tree_, o.tree_);
        std::swap(owner_, o.owner_);
    }
    return *this;
}

ChildProcess::~ChildProcess() {
    close_fds();
    if (!owner_.here()) {
        // A copy a fork left us: the child, its tree and the watcher are the
        // starter's. The tree's lock may have been held by a thread the fork
        // did not copy, so the tree is left as it is (this process's copy of
        // its memory and pipe goes with the process).
        close_fd(pidfd_);
        (void)tree_.release();
        return;
    }
    if (pid_ > 0 && !returncode_) {
        if (tree_) {
            put_down(0);
        } else {
            send_signal(SIGKILL);
            int status;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }
    if (tree_) tree_->stop_watcher();
    close_fd(pidfd_);
}

void ChildProcess::close_fds() {
    close_fd(in_);
    close_fd(out_);
    close_fd(err_);
}

void ChildProcess::write_stdin(std::string_view data) {
    if (in_ < 0) throw SpawnError(EPIPE, "", "write to child");
    // Non-blocking, so a full pipe never holds us inside write() with the GIL.
    int flags = ::fcntl(in_, F_GETFL);
    if (flags >= 0 && !(flags & O_NONBLOCK)) ::fcntl(in_, F_SETFL, flags | O_NONBLOCK);
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(in_, data.data() + done, data.size() - done);
        if (n >= 0) {
            done += (size_t)n;
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) throw SpawnError(errno, "", "write to child");
        // The pipe is full: wait until it takes more, keeping the child's
        // output flowing meanwhile.
        pollfd fds[3];
        size_t count = 0;
        fds[count++] = {in_, POLLOUT, 0};
        int out_slot = -1, err_slot = -1;
        if (out_ >= 0) {
            out_slot = (int)count;
            fds[count++] = {out_, POLLIN, 0};
        }
        if (err_ >= 0) {
            err_slot = (int)count;
            fds[count++] = {err_, POLLIN, 0};
        }
        if (poll_fds(fds, count, -1) == 0) continue;
        if (out_slot >= 0 && (fds[out_slot].revents & (POLLIN | POLLHUP | POLLERR)))
            drain_into(out_, true);
        if (err_slot >= 0 && (fds[err_slot].revents & (POLLIN | POLLHUP | POLLERR)))
            drain_into(err_, false);
    }
}

void ChildProcess::close_stdin() {
    close_fd(in_);
}

void ChildProcess::drain_into(int &fd, bool is_stdout) {
    char buf[65536];
    ssize_t got;
    do {
        got = ::read(fd, buf, sizeof buf);
    } while (got < 0 && errno == EINTR);
    if (got > 0) {
        if (is_stdout) {
            // Drop what was handed out before growing, so a long stream of
            // short lines does not keep every byte it ever read.
            if (out_pos_ > 0 && (out_pos_ >= out_buf_.size() / 2 || out_pos_ > (1u << 20))) {
                out_buf_.erase(0, out_pos_);
                out_scan_ -= out_pos_;
                out_pos_ = 0;
            }
            out_buf_.append(buf, (size_t)got);
        } else {
            err_buf_.append(buf, (size_t)got);
        }
    } else if (!(got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) {
        close_fd(fd);  // end of output (or a read error: treat as end)
    }
}

bool ChildProcess::pump(int timeout_ms, bool want_stdout) {
    pollfd fds[2];
    size_t n = 0;
    int out_slot = -1, err_slot = -1;
    if (want_stdout && out_ >= 0) {
        out_slot = (int)n;
        fds[n++] = {out_, POLLIN, 0};
    }
    if (err_ >= 0) {
        err_slot = (int)n;
        fds[n++] = {err_, POLLIN, 0};
    }
    if (n == 0) return true;
    if (poll_fds(fds, n, timeout_ms) == 0) return false;
    if (out_slot >= 0 && (fds[out_slot].revents & (POLLIN | POLLHUP | POLLERR)))
        drain_into(out_, true);
    if (err_slot >= 0 && (fds[err_slot].revents & (POLLIN | POLLHUP | POLLERR)))
        drain_into(err_, false);
    return true;
}

ChildProcess::LineRead ChildProcess::read_text_line_until(std::string_view &line,
                                                          long long deadline_ms) {
    for (;;) {
        if (skip_lf_ && out_pos_ < out_buf_.size()) {
            if (out_buf_[out_pos_] == '\n') ++out_pos_;
            skip_lf_ = false;
        }
        if (out_scan_ < out_pos_) out_scan_ = out_pos_;
        const char *base = out_buf_.data();
        const size_t size = out_buf_.size();
        // memchr for "\n" is fast; "\r" is rare, so it is looked for only
        // before the next "\n".
        const void *lf = std::memchr(base + out_scan_, '\n', size - out_scan_);
        size_t lf_pos = lf ? (size_t)((const char *)lf - base) : size;
        const void *cr = std::memchr(base + out_scan_, '\r', lf_pos - out_scan_);
        if (cr) {
            tail_unterminated_ = false;
            size_t cr_pos = (size_t)((const char *)cr - base);
            line = std::string_view(base + out_pos_, cr_pos - out_pos_);
            out_pos_ = cr_pos + 1;
            if (out_pos_ < size) {
                if (out_buf_[out_pos_] == '\n') ++out_pos_;
            } else {
                skip_lf_ = true;
            }
            out_scan_ = out_pos_;
            return LineRead::Line;
        }
        if (lf) {
            tail_unterminated_ = false;
            line = std::string_view(base + out_pos_, lf_pos - out_pos_);
            out_pos_ = out_scan_ = lf_pos + 1;
            return LineRead::Line;
        }
        out_scan_ = size;
        if (out_ < 0) {
            skip_lf_ = false;
            if (out_pos_ < size) {
                // The unterminated tail: handed out as a view, so the buffer
                // is cleared by the next call.
                line = std::string_view(base + out_pos_, size - out_pos_);
                tail_unterminated_ = true;
                out_pos_ = out_scan_ = size;
                return LineRead::Line;
            }
            out_buf_.clear();
            out_pos_ = out_scan_ = 0;
            return LineRead::End;
        }
        if (deadline_ms < 0) {
            pump(-1, true);
            continue;
        }
        long long left = deadline_ms - monotonic_ms();
        if (left <= 0 || !pump((int)std::min<long long>(left, 1 << 30), true))
            return LineRead::Timeout;
    }
}

bool ChildProcess::read_stderr_until(long long deadline_ms) {
    while (err_ >= 0) {
        if (deadline_ms < 0) {
            pump(-1, false);
            continue;
        }
        long long left = deadline_ms - monotonic_ms();
        if (left <= 0 || !pump((int)std::min<long long>(left, 1 << 30), false)) return false;
    }
    return true;
}

std::optional<int> ChildProcess::poll() {
    if (returncode_ || pid_ <= 0) return returncode_;
    int status;
    pid_t r;
    do {
        r = ::waitpid(pid_, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid_) returncode_ = status_to_returncode(status);
    // Reaped by someone else (SIGCHLD ignored, a waitpid(-1) loop): exited,
    // status unknown, which Python's subprocess reports as 0.
    if (r < 0 && errno == ECHILD) {
        returncode_ = 0;
        status_known_ = false;
    }
    return returncode_;
}

std::optional<int> ChildProcess::wait_for(double seconds) {
    const long long deadline = monotonic_ms() + (long long)(seconds * 1000.0);
    // Exits are noticed by polling: a SIGCHLD handler would clash with the host's.
    int delay = 1;
    for (;;) {
        if (poll()) return returncode_;
        long long left = deadline - monotonic_ms();
        if (seconds >= 0 && left <= 0) return std::nullopt;
        int step = delay;
        if (seconds >= 0 && step > left) step = (int)left;
        pollfd exit_fd{pidfd_, POLLIN, 0};
        poll_fds(pidfd_ >= 0 ? &exit_fd : nullptr, pidfd_ >= 0 ? 1 : 0, step);
        if (delay < 50) delay *= 2;
    }
}

int ChildProcess::wait() {
    if (pid_ <= 0) return returncode_.value_or(0);
    while (!returncode_) wait_for(-1);
    return *returncode_;
}

void ChildProcess::send_signal(int sig) {
    if (!owner_.here()) return;
    if (pid_ > 0 && !returncode_ && !exited()) {
        if (pidfd_ >= 0) {
            // A group signal through the pidfd reaches the group the child
            // leads even once it is reaped; older kernels refuse it.
            if (!(group_ && pidfd_signal(pidfd_, sig, true))) pidfd_signal(pidfd_, sig);
        } else {
            // No pidfd: the child had not exited just now, so its id is its own.
            ::kill(group_ ? -pid_ : pid_, sig);
        }
    }
    if (tree_) tree_->sweep(sig, false);
}

bool ChildProcess::exited() noexcept {
    if (pid_ <= 0 || returncode_) return true;
    if (pidfd_ >= 0) {
        pollfd fd{pidfd_, POLLIN, 0};
        return ::poll(&fd, 1, 0) > 0;
    }
    siginfo_t info;
    info.si_pid = 0;
    int r;
    do {
        r = ::waitid(P_PID, (id_t)pid_, &info, WEXITED | WNOHANG | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    return r < 0 || info.si_pid == pid_;
}

void ChildProcess::look() noexcept {
    if (tree_ && owner_.here() && !exited()) {
        GilReleased release;
        tree_->look();
    }
}

void ChildProcess::put_down(double term_seconds) noexcept {
    if (pid_ <= 0 || !owner_.here()) return;
    GilReleased release;
    // Holders of the output are looked for only while it is open.
    auto holders = [&] { return out_ >= 0 || err_ >= 0; };
    auto left = [&] { return !exited() || (tree_ && tree_->sweep(0, holders()) > 0); };
    auto signal_child = [&](int sig) {
        if (exited()) return;
        if (pidfd_ < 0) {
            ::kill(group_ ? -pid_ : pid_, sig);  // not exited just now: the id is its own
        } else if (!(group_ && pidfd_signal(pidfd_, sig, true))) {
            pidfd_signal(pidfd_, sig);
        }
    };
    auto drain = [&](int timeout_ms) {
        pollfd fds[2];
        nfds_t n = 0;
        int *owners[2];
        for (int *fd : {&out_, &err_}) {
            if (*fd < 0) continue;
            owners[n] = fd;
            fds[n++] = {*fd, POLLIN, 0};
        }
        if (::poll(n ? fds : nullptr, n, timeout_ms) > 0) {
            for (nfds_t i = 0; i < n; ++i)
                if (fds[i].revents & (POLLIN | POLLHUP | POLLERR))
                    drain_into(*owners[i], owners[i] == &out_);
        }
    };
    if (tree_ && !exited()) tree_->look();
    // A program that has exited and left nothing found needs no SIGKILL pass.
    const bool anything_left = term_seconds <= 0 || left();
    if (term_seconds > 0 && anything_left) {
        signal_child(SIGTERM);
        if (tree_) tree_->sweep(SIGTERM, holders());
        // The end of all of it, and of the output (which what it started may
        // hold), are what SIGTERM should bring.
        const long long deadline = monotonic_ms() + (long long)(term_seconds * 1000.0);
        long long next_check = 0;
        for (;;) {
            const long long now = monotonic_ms();
            if (now >= next_check) {
                if (tree_ && !exited()) tree_->look();  // what it starts meanwhile
                if (!holders() && !left()) break;
                next_check = now + 50;
            }
            if (now >= deadline) break;
            drain((int)std::min<long long>(deadline - now, next_check - now));
        }
    }
    signal_child(SIGKILL);
    // What is killed may take a moment to go, and a process may have forked
    // meanwhile: again until a pass finds none.
    for (int round = 0; anything_left && tree_ && round < 200 && tree_->sweep(SIGKILL, holders()) > 0;
         ++round)
        ::poll(nullptr, 0, 5);
    if (!returncode_) {
        int status = 0;
        pid_t r;
        do {
            r = ::waitpid(pid_, &status, 0);
        } while (r < 0 && errno == EINTR);
        returncode_ = r == pid_ ? status_to_returncode(status) : 0;
        status_known_ = r == pid_;
    }
    if (tree_) tree_->stop_watcher();
}

void ChildProcess::kill() {
    send_signal(SIGKILL);
}

}  // namespace common
