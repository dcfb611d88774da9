// What a child program started, found through /proc and put down with it.
//
// A program's tools may leave its process group and session (setsid, a
// double fork), and once a process's parent has died it is handed to init,
// so its ancestry is lost. The tree therefore keeps marks: every process seen
// as a descendant of a marked process that was alive at the time (pid and
// start time, which tell it from a later process that got the same pid),
// starting with the child itself. Every process of a session or process
// group that a marked process leads belongs to it too (its id cannot be
// given to a new process while a member holds it), every process started
// since the child that holds one of the child's output pipes open for
// writing (the read ends are the host's, and every process the host forks
// holds copies of them: holding those makes no process the child's; nor is
// a child of the host's, unless the host adopts orphans as a subreaper), and
// every process started since the child whose environment carries the
// child's mark (kTreeMarkVariable, a random value the child gets in its
// environment and its tools inherit; a daemon that double-forks away between
// two looks keeps it). Nothing is signalled
// without its identity checked first (a pidfd is opened, then the start time
// compared, then the signal sent through the pidfd), and the caller's own
// process never is.
//
// Host death: a watcher, a small program of ours shipped beside the modules
// (kTreeWatcherName), started with the tree as any program is (sharing our
// memory until it runs, so at no cost that grows with the host; it inherits
// only the read end of a pipe, as its stdin), gets the marks through that
// pipe and every later mark after them, and, when the host dies (the pipe's
// end, a parent-death signal, or its parent pid changing), SIGKILLs whatever
// of the tree is left and exits.
//
// The marks have no fixed limit: a mark of a process that has ended and
// leads nothing, or whose session and group no process holds any more, is
// dropped, so they follow what lives of the tree, however many processes it
// has started.
//
// Out of reach: a process that leaves the tree (new session, parent died)
// between two looks without holding an output pipe open for writing and with an
// environment of its own making, and anything a program has another service
// start for it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace common {

// A process as the tree remembers it.
struct ProcMark {
    pid_t pid;
    unsigned long long start;  // in clock ticks since boot, from /proc/<pid>/stat
    unsigned leads;            // kLeadsSession | kLeadsGroup
};
inline constexpr unsigned kLeadsSession = 1, kLeadsGroup = 2;

// The environment variable that marks what one tracked child started.
inline constexpr const char *kTreeMarkVariable = "ORV_AGENT_TURN";
// "ORV_AGENT_TURN=<random hex>", a new mark.
std::string new_tree_mark();

// The marks, as the host and the watcher keep them.
struct ProcMarks {
    std::vector<ProcMark> marks;
    // Scratch for sweep, one per mark: the mark's session/group id is still its own.
    std::vector<unsigned char> valid;
    unsigned long long inodes[2] = {0, 0};  // pipes whose holders belong to the tree
    std::size_t inode_count = 0;
    pid_t host = 0;  // never signalled
    // "NAME=value" of the mark in the environment, and the child's start time.
    char env_mark[64] = {};
    std::size_t env_mark_len = 0;
    unsigned long long since = 0;

    std::size_t count() const { return marks.size(); }
    bool knows(pid_t pid, unsigned long long start) const;
    // Adds a mark unless known; false when known. Throws std::bad_alloc.
    bool add(const ProcMark &m);
};

// Drops the marks of processes that have ended and lead nothing, or whose
// session and group no living process holds (one pass over /proc).
void forget_ended(ProcMarks &marks);

// What the host writes to the watcher first; ProcMark records follow (a
// record with pid 0: the tree was put down, leave).
struct WatcherStart {
    static constexpr unsigned kMagic = 0x6f727477u ^ (unsigned)sizeof(ProcMark);
    unsigned magic = kMagic;
    pid_t host = 0;
    unsigned long long since = 0;
    unsigned long long inodes[2] = {0, 0};
    unsigned inode_count = 0;
    unsigned env_mark_len = 0;
    char env_mark[64] = {};
    ProcMark root{};
};

// The watcher program's file name, and where this build looks for it: in
// the directory of the module that holds this code.
inline constexpr const char *kTreeWatcherName = "orv-tree-watcher";
const std::string &tree_watcher_path();

// One pass over /proc: signals `sig` (0: none, only counts) to every living
// process of the tree (see above); with `holders`, also to every process
// started since the child that holds one of the pipes for writing. Returns
// how many were found. Async-signal-safe.
int sweep(ProcMarks &marks, int sig, bool holders) noexcept;

class ProcessTree {
public:
    // Starts tracking `root` (the program just started with `env_mark` in its
    // environment; `pipes` its output pipes, as descriptors of ours), with a
    // watcher when `watch`. Throws std::system_error when the watcher cannot
    // be started.
    ProcessTree(pid_t root, const std::string &env_mark, const std::vector<int> &pipes, bool watch);
    ~ProcessTree();
    ProcessTree(const ProcessTree &) = delete;
    ProcessTree &operator=(const ProcessTree &) = delete;

    // Marks every living descendant of the marked processes that still live,
    // and every member of a session or group a mark leads. Call it while the
    // root lives, as often as new tools may appear.
    void look() noexcept;
    // sweep() under the tree's lock.
    int sweep(int sig, bool holders) noexcept;
    // The tree is put down: the watcher leaves.
    void stop_watcher() noexcept;

private:
    void tell_watcher(const ProcMark &m) noexcept;
    // Writes what the pipe takes of the marks not yet sent.
    void flush_watcher() noexcept;

    std::mutex mutex_;
    std::unique_ptr<ProcMarks> marks_;
    int watch_fd_ = -1;
    pid_t watcher_ = -1;
    // Marks the watcher's pipe had no room for yet (a burst while it was
    // behind): sent at the next look, never lost.
    std::vector<ProcMark> unsent_;
    std::size_t unsent_from_ = 0;
};

// The pidfd of `pid` (-1 when the kernel has none or the process is gone).
int open_pidfd(pid_t pid) noexcept;
// Sends `sig` through `pidfd`; with `group`, to the process group it leads
// (older kernels cannot: false then, and errno is EINVAL).
bool pidfd_signal(int pidfd, int sig, bool group = false) noexcept;

}  // namespace common
