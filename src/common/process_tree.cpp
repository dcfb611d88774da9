#include "common/process_tree.hpp"

#include "common/spawn.hpp"

#include <dlfcn.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif
#ifndef SYS_pidfd_send_signal
#define SYS_pidfd_send_signal 424
#endif

namespace common {

namespace {

constexpr unsigned kPidfdSignalProcessGroup = 1u << 2;

// The reading of /proc below allocates nothing: a sweep needs no memory,
// whatever state the host is in when it puts a tree down.

struct ProcStat {
    pid_t pid, ppid, pgid, sid;
    unsigned long long start;
    bool zombie;
};

// Writes `text` then `v` in decimal at `p`; returns the end.
char *put_text_number(char *p, const char *text, unsigned long long v) {
    while (*text) *p++ = *text++;
    char digits[24];
    int n = 0;
    do {
        digits[n++] = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    while (n) *p++ = digits[--n];
    return p;
}

// "/proc/<pid>/<rest>" into `out` (at least 48 bytes).
void proc_path(char *out, pid_t pid, const char *rest) {
    char *p = put_text_number(out, "/proc/", (unsigned)pid);
    *p++ = '/';
    while (*rest) *p++ = *rest++;
    *p = 0;
}

bool read_stat(pid_t pid, ProcStat &out) {
    char path[48];
    proc_path(path, pid, "stat");
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[1024];
    ssize_t n;
    do {
        n = ::read(fd, buf, sizeof buf - 1);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n <= 0) return false;
    // The command name may hold anything up to the last ')'.
    const char *p = buf + n;
    while (p > buf && p[-1] != ')') --p;
    if (p == buf) return false;
    const char *end = buf + n;
    // Fields after the name, from 0: state ppid pgrp session ... (19) starttime.
    unsigned long long field[20] = {};
    char state = 0;
    int index = -1;
    while (p < end && index < 19) {
        while (p < end && *p == ' ') ++p;
        if (p >= end) break;
        ++index;
        if (index == 0) {
            state = *p;
        } else {
            unsigned long long v = 0;
            bool digits = *p >= '0' && *p <= '9';
            for (; p < end && *p >= '0' && *p <= '9'; ++p) v = v * 10 + (unsigned)(*p - '0');
            if (digits) field[index] = v;
        }
        while (p < end && *p != ' ') ++p;
    }
    if (index < 19) return false;
    out = {pid,          (pid_t)field[1], (pid_t)field[2], (pid_t)field[3],
           field[19], state == 'Z' || state == 'X'};
    return true;
}

struct Dirent64 {
    unsigned long long ino;
    long long off;
    unsigned short reclen;
    unsigned char type;
    char name[1];
};

// Calls f(number) for every entry of the open directory `dfd` whose name is a number.
template <typename F>
void each_number(int dfd, F &&f) {
    alignas(8) char buf[4096];
    for (;;) {
        long n = ::syscall(SYS_getdents64, dfd, buf, sizeof buf);
        if (n <= 0) break;
        for (long off = 0; off < n;) {
            auto *d = reinterpret_cast<Dirent64 *>(buf + off);
            off += d->reclen;
            const char *s = d->name;
            if (*s < '0' || *s > '9') continue;
            long v = 0;
            for (; *s >= '0' && *s <= '9'; ++s) v = v * 10 + (*s - '0');
            if (!*s) f(v, d->name);
        }
    }
}

template <typename F>
void each_pid(F &&f) {
    int dfd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return;
    each_number(dfd, [&](long pid, const char *) { f((pid_t)pid); });
    ::close(dfd);
}

// "pipe:[<inode>]".
std::size_t pipe_link(char *out, unsigned long long inode) {
    char *p = put_text_number(out, "pipe:[", inode);
    *p++ = ']';
    return (std::size_t)(p - out);
}

// Whether the descriptor `name` of process `pid` can write: the access mode
// in the "flags:" line (octal) of its fdinfo.
bool fd_writes(pid_t pid, const char *name) {
    char path[80];
    proc_path(path, pid, "fdinfo/");
    char *p = path;
    while (*p) ++p;
    for (const char *n = name; *n && p < path + sizeof path - 1; ++n) *p++ = *n;
    *p = 0;
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[512];
    ssize_t n;
    do {
        n = ::read(fd, buf, sizeof buf - 1);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n <= 0) return false;
    buf[n] = 0;
    for (const char *line = buf; *line;) {
        if (std::strncmp(line, "flags:", 6) == 0) {
            const char *v = line + 6;
            while (*v == ' ' || *v == '\t') ++v;
            unsigned long long flags = 0;
            for (; *v >= '0' && *v <= '7'; ++v) flags = flags * 8 + (unsigned)(*v - '0');
            return (flags & O_ACCMODE) != O_RDONLY;
        }
        while (*line && *line != '\n') ++line;
        if (*line) ++line;
    }
    return false;
}

// Whether `pid` holds one of the pipes open for writing. Their read ends are
// the host's: every process the host forks holds copies of them, and none of
// those is the program's.
bool holds_pipe(pid_t pid, const ProcMarks &marks) {
    char links[2][40];
    std::size_t lengths[2];
    for (std::size_t i = 0; i < marks.inode_count; ++i)
        lengths[i] = pipe_link(links[i], marks.inodes[i]);
    char path[48];
    proc_path(path, pid, "fd");
    int dfd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return false;
    bool found = false;
    each_number(dfd, [&](long, const char *name) {
        if (found) return;
        char target[64];
        ssize_t n = ::readlinkat(dfd, name, target, sizeof target);
        for (std::size_t i = 0; n > 0 && i < marks.inode_count; ++i)
            if ((std::size_t)n == lengths[i] && std::memcmp(target, links[i], lengths[i]) == 0)
                found = fd_writes(pid, name);
    });
    ::close(dfd);
    return found;
}

// Whether the environment `pid` started with holds marks.env_mark.
bool carries_mark(pid_t pid, const ProcMarks &marks) {
    char path[48];
    proc_path(path, pid, "environ");
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // Entries end with NUL: "\0<mark>\0", with a NUL put before the first.
    char pattern[sizeof marks.env_mark + 2];
    pattern[0] = 0;
    std::memcpy(pattern + 1, marks.env_mark, marks.env_mark_len);
    const std::size_t plen = marks.env_mark_len + 2;
    pattern[plen - 1] = 0;
    char buf[4096 + sizeof pattern];
    std::size_t keep = 1;
    buf[0] = 0;
    bool found = false;
    while (!found) {
        ssize_t n = ::read(fd, buf + keep, 4096);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        const std::size_t total = keep + (std::size_t)n;
        for (std::size_t i = 0; !found && i + plen <= total; ++i)
            found = buf[i] == 0 && std::memcmp(buf + i, pattern, plen) == 0;
        keep = std::min(plen - 1, total);
        std::memmove(buf, buf + total - keep, keep);
    }
    ::close(fd);
    return found;
}

// Signals `pid` if it is still the process that started at `start`: its
// pidfd is opened first, so the id cannot change hands between the check and
// the signal. True when it was that process and alive.
bool signal_if_same(pid_t pid, unsigned long long start, int sig) {
    int fd = open_pidfd(pid);
    if (fd < 0 && errno == ESRCH) return false;
    ProcStat now;
    bool same = read_stat(pid, now) && now.start == start && !now.zombie;
    if (same && sig) {
        if (fd >= 0)
            pidfd_signal(fd, sig);
        else
            ::kill(pid, sig);  // a kernel without pidfds: checked just before
    }
    if (fd >= 0) ::close(fd);
    return same;
}

// Whether `st` belongs to the session or group that mark `i` leads.
bool member_of(const ProcMarks &marks, std::size_t i, const ProcStat &st) {
    const ProcMark &m = marks.marks[i];
    if (!marks.valid[i] || st.start < m.start || st.pid == m.pid) return false;
    return ((m.leads & kLeadsSession) && st.sid == m.pid) ||
           ((m.leads & kLeadsGroup) && st.pgid == m.pid);
}

// Which marks still own the id of the session or group they lead: the mark
// itself lives (its start time matches), or no process has its pid, and the
// kernel gives no new process an id that a session or group still holds.
void check_leaders(ProcMarks &marks) {
    for (std::size_t i = 0; i < marks.count(); ++i) {
        const ProcMark &m = marks.marks[i];
        ProcStat st;
        marks.valid[i] = m.leads && (!read_stat(m.pid, st) || st.start == m.start);
    }
}

}  // namespace

const std::string &tree_watcher_path() {
    // Beside the module this code was linked into.
    static const std::string path = [] {
        Dl_info info{};
        std::string dir = ".";
        if (::dladdr(reinterpret_cast<void *>(&tree_watcher_path), &info) && info.dli_fname) {
            std::string file = info.dli_fname;
            // A module loaded by a relative path: made absolute now, while
            // the working directory is likely still the one it was loaded from.
            if (char *real = ::realpath(file.c_str(), nullptr)) {
                file = real;
                std::free(real);
            }
            const auto slash = file.rfind('/');
            if (slash != std::string::npos) dir = file.substr(0, slash);
        }
        return dir + "/" + kTreeWatcherName;
    }();
    return path;
}

int open_pidfd(pid_t pid) noexcept {
    return (int)::syscall(SYS_pidfd_open, pid, 0);
}

bool pidfd_signal(int pidfd, int sig, bool group) noexcept {
    return ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr,
                     group ? kPidfdSignalProcessGroup : 0U) == 0;
}

bool ProcMarks::knows(pid_t pid, unsigned long long start) const {
    for (const ProcMark &m : marks)
        if (m.pid == pid && m.start == start) return true;
    return false;
}

bool ProcMarks::add(const ProcMark &m) {
    if (knows(m.pid, m.start)) return false;
    valid.reserve(marks.size() + 1);
    marks.push_back(m);
    valid.push_back(0);
    return true;
}

namespace {

// forget_ended over a listing of /proc (`all`, `at`: where each pid is in it).
void forget_ended(ProcMarks &marks, const std::vector<ProcStat> &all,
                  const std::unordered_map<pid_t, std::size_t> &at) {
    std::unordered_set<pid_t> held;  // session and group ids that living processes hold
    for (const ProcStat &st : all) {
        if (st.zombie) continue;
        held.insert(st.sid);
        held.insert(st.pgid);
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < marks.marks.size(); ++i) {
        const ProcMark &m = marks.marks[i];
        auto it = at.find(m.pid);
        const bool lives =
            it != at.end() && all[it->second].start == m.start && !all[it->second].zombie;
        // Ended: its session or group may still hold members (their id is
        // not given to another process meanwhile); once none does, the mark
        // tells nothing any more.
        if (!lives && (!m.leads || !held.contains(m.pid))) continue;
        marks.marks[kept] = m;
        marks.valid[kept] = marks.valid[i];
        ++kept;
    }
    marks.marks.resize(kept);
    marks.valid.resize(kept);
}

// Every process /proc lists but the host, with where each is in the list.
void list_processes(pid_t host, std::vector<ProcStat> &all,
                    std::unordered_map<pid_t, std::size_t> &at) {
    each_pid([&](pid_t pid) {
        ProcStat st;
        if (pid != host && read_stat(pid, st)) {
            at.emplace(pid, all.size());
            all.push_back(st);
        }
    });
}

}  // namespace

void forget_ended(ProcMarks &marks) {
    std::vector<ProcStat> all;
    std::unordered_map<pid_t, std::size_t> at;
    list_processes(marks.host, all, at);
    forget_ended(marks, all, at);
}

int sweep(ProcMarks &marks, int sig, bool holders) noexcept {
    check_leaders(marks);
    const pid_t self = ::getpid();
    // A process that left the program's tree is handed to init, or to the
    // host only when the host adopts orphans (a subreaper). Otherwise a
    // child of the host that holds a write end is the host's own: forked by
    // another of its threads while the program was being started.
    int adopts = 0;
    const bool host_adopts =
        self == marks.host && ::prctl(PR_GET_CHILD_SUBREAPER, &adopts) == 0 && adopts;
    int found = 0;
    each_pid([&](pid_t pid) {
        if (pid == self || pid == marks.host) return;
        ProcStat st;
        if (!read_stat(pid, st) || st.zombie) return;
        bool ours = marks.knows(pid, st.start);
        for (std::size_t i = 0; !ours && i < marks.count(); ++i) ours = member_of(marks, i, st);
        if (!ours && marks.env_mark_len && st.start >= marks.since) ours = carries_mark(pid, marks);
        // A holder left the program's tree, so it started after the program.
        if (!ours && holders && marks.inode_count && st.start >= marks.since &&
            (st.ppid != marks.host || host_adopts))
            ours = holds_pipe(pid, marks);
        if (ours && signal_if_same(pid, st.start, sig)) ++found;
    });
    return found;
}

std::string new_tree_mark() {
    unsigned char bytes[12];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::system_error(errno, std::generic_category(), "getrandom");
        got += (std::size_t)n;
    }
    std::string mark = std::string(kTreeMarkVariable) + "=";
    for (unsigned char b : bytes) {
        mark += "0123456789abcdef"[b >> 4];
        mark += "0123456789abcdef"[b & 15];
    }
    return mark;
}

ProcessTree::ProcessTree(pid_t root, const std::string &env_mark, const std::vector<int> &pipes,
                         bool watch)
    : marks_(std::make_unique<ProcMarks>()) {
    ProcMarks &m = *marks_;
    m.host = ::getpid();
    if (env_mark.size() < sizeof m.env_mark) {
        std::memcpy(m.env_mark, env_mark.data(), env_mark.size());
        m.env_mark_len = env_mark.size();
    }
    for (int fd : pipes) {
        struct stat st;
        if (fd >= 0 && m.inode_count < 2 && ::fstat(fd, &st) == 0)
            m.inodes[m.inode_count++] = st.st_ino;
    }
    ProcStat st;
    // The child may not have left our session yet: it leads its own by the
    // time it runs the program.
    if (read_stat(root, st)) {
        m.add({root, st.start, kLeadsSession | kLeadsGroup});
        m.since = st.start;
    } else {
        m.env_mark_len = 0;  // no start time to tell later processes by
    }
    if (!watch) return;
    WatcherStart start;
    start.host = m.host;
    start.since = m.since;
    start.inode_count = (unsigned)m.inode_count;
    for (std::size_t i = 0; i < m.inode_count; ++i) start.inodes[i] = m.inodes[i];
    start.env_mark_len = (unsigned)m.env_mark_len;
    std::memcpy(start.env_mark, m.env_mark, sizeof start.env_mark);
    if (!m.marks.empty()) start.root = m.marks[0];
    const std::string &path = tree_watcher_path();
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), path);
    const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    // The pipe is empty: the start fits (it is far below PIPE_BUF).
    ssize_t wrote = ::write(fds[1], &start, sizeof start);
    (void)wrote;
    // The host's terminal and job control are not the watcher's to answer:
    // ignored from its first instruction on.
    static constexpr int kIgnored[] = {SIGINT,  SIGHUP,  SIGTERM, SIGQUIT, SIGTSTP,
                                       SIGTTIN, SIGTTOU, SIGPIPE, SIGUSR1, SIGALRM};
    const char *paths[] = {path.c_str()};
    char *argv[] = {const_cast<char *>(kTreeWatcherName), nullptr};
    char *envp[] = {nullptr};
    SpawnPlan plan;
    plan.paths = paths;
    plan.path_count = 1;
    plan.argv = argv;
    plan.envp = envp;
    plan.cwd = "/";
    plan.in = fds[0];
    plan.out = plan.err = devnull;
    plan.ignore = kIgnored;
    plan.ignore_count = sizeof kIgnored / sizeof kIgnored[0];
    SpawnFailure failure;
    const pid_t pid = devnull < 0 ? -1 : spawn_program(plan, failure);
    const int error = pid < 0 ? errno : failure.error;
    ::close(fds[0]);
    if (devnull >= 0) ::close(devnull);
    if (pid < 0 || failure.error) {
        ::close(fds[1]);
        if (pid > 0) {
            int status;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
        throw std::system_error(error, std::generic_category(), path);
    }
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    // Room for a build's burst of marks while the watcher catches up (the
    // default is 64 KiB; a refusal keeps it).
    ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
    watch_fd_ = fds[1];
    watcher_ = pid;
}

ProcessTree::~ProcessTree() {
    stop_watcher();
}

void ProcessTree::flush_watcher() noexcept {
    while (unsent_from_ < unsent_.size()) {
        const std::size_t left = unsent_.size() - unsent_from_;
        // Whole records only: a pipe takes up to PIPE_BUF bytes at once or none.
        const std::size_t take = std::min<std::size_t>(left, PIPE_BUF / sizeof(ProcMark));
        ssize_t n = ::write(watch_fd_, unsent_.data() + unsent_from_, take * sizeof(ProcMark));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // full (sent at the next look), or the watcher is gone
        unsent_from_ += (std::size_t)n / sizeof(ProcMark);
    }
    if (unsent_from_ == unsent_.size()) {
        unsent_.clear();
        unsent_from_ = 0;
    }
}

void ProcessTree::tell_watcher(const ProcMark &m) noexcept {
    if (watch_fd_ < 0) return;
    try {
        unsent_.push_back(m);
    } catch (const std::bad_alloc &) {
        return;  // out of memory: this mark reaches the watcher only if the host lives
    }
    flush_watcher();
}

void ProcessTree::stop_watcher() noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    if (watch_fd_ < 0) return;
    ProcMark farewell{0, 0, 0};
    for (int i = 0; i < 100; ++i) {
        ssize_t n = ::write(watch_fd_, &farewell, sizeof farewell);
        if (n == (ssize_t)sizeof farewell || (n < 0 && errno != EINTR && errno != EAGAIN)) break;
        pollfd pfd{watch_fd_, POLLOUT, 0};
        ::poll(&pfd, 1, 10);
    }
    ::close(watch_fd_);
    watch_fd_ = -1;
    unsent_.clear();
    unsent_from_ = 0;
    int status;
    // It leaves at once; ECHILD when the host reaps all children or ignores SIGCHLD.
    while (::waitpid(watcher_, &status, 0) < 0 && errno == EINTR) {
    }
    watcher_ = -1;
}

int ProcessTree::sweep(int sig, bool holders) noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    return common::sweep(*marks_, sig, holders);
}

void ProcessTree::look() noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    ProcMarks &marks = *marks_;
    if (watch_fd_ >= 0) flush_watcher();
    try {
        std::vector<ProcStat> all;
        std::unordered_map<pid_t, std::size_t> at;
        list_processes(marks.host, all, at);
        forget_ended(marks, all, at);
        for (std::size_t i = 0; i < marks.count(); ++i) {
            const ProcMark &m = marks.marks[i];
            auto it = at.find(m.pid);
            marks.valid[i] = m.leads && (it == at.end() || all[it->second].start == m.start);
        }
        auto marked_alive = [&](pid_t pid) {
            auto it = at.find(pid);
            return it != at.end() && !all[it->second].zombie &&
                   marks.knows(pid, all[it->second].start);
        };
        // A child of a marked process, or a member of a session or group
        // one leads; repeated until nothing new, so that grandchildren
        // listed before their parents are found too.
        for (bool grew = true; grew;) {
            grew = false;
            for (const ProcStat &st : all) {
                if (st.zombie || marks.knows(st.pid, st.start)) continue;
                bool ours = marked_alive(st.ppid);
                for (std::size_t i = 0; !ours && i < marks.count(); ++i)
                    ours = member_of(marks, i, st);
                if (!ours) continue;
                ProcMark m{st.pid, st.start,
                           (st.sid == st.pid ? kLeadsSession : 0u) |
                               (st.pgid == st.pid ? kLeadsGroup : 0u)};
                if (!marks.add(m)) continue;
                marks.valid[marks.count() - 1] = m.leads != 0;
                tell_watcher(m);
                grew = true;
            }
        }
    } catch (...) {
        // Out of memory: this look is skipped; the next may do.
    }
}

}  // namespace common
