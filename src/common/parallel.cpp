#include "common/parallel.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>

namespace common {

namespace {

std::atomic<unsigned> assumed{0};

unsigned affinity_cpus() {
    // The mask grows until it holds every CPU the system numbers.
    for (int size = 1024; size <= (1 << 20); size *= 2) {
        cpu_set_t *set = CPU_ALLOC(size);
        if (!set) break;
        size_t bytes = CPU_ALLOC_SIZE(size);
        if (sched_getaffinity(0, bytes, set) == 0) {
            int n = CPU_COUNT_S(bytes, set);
            CPU_FREE(set);
            return n > 0 ? (unsigned)n : 1u;
        }
        CPU_FREE(set);
        if (errno != EINVAL) break;
    }
    unsigned hw = std::thread::hardware_concurrency();
    return hw ? hw : 1u;
}

// The process's cgroup v2 path ("0::/path" in /proc/self/cgroup), or "".
std::string cgroup_path() {
    std::ifstream in("/proc/self/cgroup");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("0::", 0) == 0) return line.substr(3);
    return std::string();
}

// CPUs a cpu.max file allows ("max 100000": no limit, 0).
unsigned quota_cpus(const std::string &file) {
    std::ifstream in(file);
    std::string quota;
    double period = 0;
    if (!(in >> quota >> period) || quota == "max" || period <= 0) return 0;
    char *end = nullptr;
    double q = std::strtod(quota.c_str(), &end);
    if (end == quota.c_str() || *end || q <= 0) return 0;
    return (unsigned)std::max(1.0, std::ceil(q / period));
}

// The smallest CPU quota of the process's cgroup and those above it, as
// mounted under /sys/fs/cgroup (in a container: its own); 0: none.
unsigned cgroup_cpus() {
    std::string path = cgroup_path();
    if (path.empty() || path[0] != '/') return 0;
    unsigned least = 0;
    for (;;) {
        std::string dir = "/sys/fs/cgroup" + (path == "/" ? std::string() : path);
        unsigned n = quota_cpus(dir + "/cpu.max");
        if (n && (!least || n < least)) least = n;
        if (path == "/") break;
        size_t slash = path.rfind('/');
        path = slash == 0 ? std::string("/") : path.substr(0, slash);
    }
    return least;
}

}  // namespace

unsigned available_cpus() {
    if (unsigned n = assumed.load()) return n;
    unsigned n = affinity_cpus();
    unsigned quota = cgroup_cpus();
    return quota ? std::min(n, quota) : n;
}

void assume_cpus(unsigned n) {
    assumed.store(n);
}

}  // namespace common
