// Runs fn(i) for i in [0, n) on up to `threads` threads, the calling thread
// being one of them (fewer when the system refuses a thread). The first
// exception thrown stops the handing out of further indices and is rethrown
// here once every thread is done. fn must not call into the interpreter
// unless it holds the GIL (workers do not).
#pragma once

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace common {

inline unsigned worker_count() {
    unsigned hw = std::thread::hardware_concurrency();
    return std::clamp(hw, 1u, 8u);
}

template <typename Fn>
void parallel_for(std::size_t n, Fn &&fn, unsigned threads = worker_count()) {
    if (n == 0) return;
    threads = static_cast<unsigned>(std::min<std::size_t>(threads, n));
    if (threads <= 1) {
        for (std::size_t i = 0; i < n; ++i) fn(i);
        return;
    }
    std::atomic<std::size_t> next{0};
    std::exception_ptr failure;
    std::mutex failure_lock;
    auto work = [&] {
        try {
            for (std::size_t i; (i = next.fetch_add(1)) < n;) fn(i);
        } catch (...) {
            std::lock_guard<std::mutex> g(failure_lock);
            if (!failure) failure = std::current_exception();
            next.store(n);
        }
    };
    std::vector<std::thread> pool;
    pool.reserve(threads - 1);
    // A thread the system refuses (a process limit) leaves the work to the
    // threads there are, this one at least.
    try {
        for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
    } catch (const std::system_error &) {
    }
    work();
    for (auto &t : pool) t.join();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace common
