// Worker threads for work that splits into independent items, sized by the
// CPUs the process may use.
//
// parallel_for runs fn(i) for i in [0, n) on up to `threads` threads, the
// calling thread being one of them (fewer when the system refuses a thread).
// parallel_for_watched runs them on other threads while the calling thread
// only waits, answering `pulse` (Ctrl-C) whatever the workers are doing. The
// first exception thrown stops the handing out of further indices and is
// rethrown once every thread is done; no thread outlives the call. fn must
// not call into the interpreter unless it holds the GIL (workers do not).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace common {

// The CPUs this process may run on: those of its affinity mask, fewer when
// its cgroup (or one above it) has a CPU quota (cgroup v2 cpu.max, the quota
// over the period rounded up); at least 1. Read anew on every call: both may
// change while the process runs.
unsigned available_cpus();

// Makes available_cpus() answer `n` in this module from now on (0: the
// system's count again); for benchmarks that compare pool sizes.
void assume_cpus(unsigned n);

// Threads for parallel_for: one per CPU the process may use, at most 8.
inline unsigned worker_count() {
    return std::clamp(available_cpus(), 1u, 8u);
}

namespace detail {

// Indices handed out to the threads of one call, and the first failure.
class Tasks {
public:
    explicit Tasks(std::size_t n) : n_(n) {}
    template <typename Fn>
    void work(Fn &fn) {
        try {
            for (std::size_t i; (i = next_.fetch_add(1)) < n_;) fn(i);
        } catch (...) {
            fail(std::current_exception());
        }
    }
    void fail(std::exception_ptr e) {
        {
            std::lock_guard<std::mutex> g(lock_);
            if (!failure_) failure_ = std::move(e);
        }
        next_.store(n_);
    }
    void rethrow() {
        if (failure_) std::rethrow_exception(failure_);
    }

private:
    std::size_t n_;
    std::atomic<std::size_t> next_{0};
    std::mutex lock_;
    std::exception_ptr failure_;
};

// Starts up to `count` threads running `body`; a thread the system refuses
// (a process limit) leaves the work to the threads there are.
template <typename Body>
std::vector<std::thread> start_threads(unsigned count, Body &body) {
    std::vector<std::thread> pool;
    pool.reserve(count);
    try {
        for (unsigned t = 0; t < count; ++t) pool.emplace_back(body);
    } catch (const std::system_error &) {
    }
    return pool;
}

}  // namespace detail

template <typename Fn>
void parallel_for(std::size_t n, Fn &&fn, unsigned threads = worker_count()) {
    if (n == 0) return;
    threads = static_cast<unsigned>(std::min<std::size_t>(threads, n));
    if (threads <= 1) {
        for (std::size_t i = 0; i < n; ++i) fn(i);
        return;
    }
    detail::Tasks tasks(n);
    auto work = [&] { tasks.work(fn); };
    std::vector<std::thread> pool = detail::start_threads(threads - 1, work);
    work();
    for (auto &t : pool) t.join();
    tasks.rethrow();
}

// How often parallel_for_watched calls `pulse` while it waits.
inline constexpr std::chrono::milliseconds kPulseInterval{100};

// parallel_for on `threads` other threads while the calling thread waits,
// calling pulse() about every kPulseInterval; when pulse throws, no further
// index is handed out, the workers finish the one they have, and its
// exception is rethrown. With one thread (or none to be had) the indices run
// on the calling thread, pulse() between them once an interval has passed.
template <typename Fn, typename Pulse>
void parallel_for_watched(std::size_t n, Fn &&fn, Pulse &&pulse,
                          unsigned threads = worker_count()) {
    using clock = std::chrono::steady_clock;
    if (n == 0) return;
    threads = static_cast<unsigned>(std::min<std::size_t>(threads, n));
    auto inline_run = [&](std::size_t from) {
        auto last = clock::now();
        for (std::size_t i = from; i < n; ++i) {
            if (clock::now() - last >= kPulseInterval) {
                pulse();
                last = clock::now();
            }
            fn(i);
        }
    };
    if (threads <= 1) return inline_run(0);
    detail::Tasks tasks(n);
    std::mutex lock;
    std::condition_variable ended;
    unsigned running = threads;
    auto work = [&] {
        tasks.work(fn);
        std::lock_guard<std::mutex> g(lock);
        --running;
        ended.notify_one();
    };
    std::vector<std::thread> pool = detail::start_threads(threads, work);
    if (pool.empty()) return inline_run(0);
    {
        std::unique_lock<std::mutex> g(lock);
        running -= threads - static_cast<unsigned>(pool.size());
        bool stopped = false;
        while (running) {
            if (stopped) {
                ended.wait(g, [&] { return running == 0; });
                break;
            }
            if (ended.wait_for(g, kPulseInterval, [&] { return running == 0; })) break;
            g.unlock();
            try {
                pulse();
            } catch (...) {
                tasks.fail(std::current_exception());
                stopped = true;
            }
            g.lock();
        }
    }
    for (auto &t : pool) t.join();
    tasks.rethrow();
}

}  // namespace common
