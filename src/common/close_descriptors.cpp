#include "common/close_descriptors.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef SYS_close_range
#define SYS_close_range 436
#endif

namespace common {

namespace {

struct Dirent64 {
    unsigned long long ino;
    long long off;
    unsigned short reclen;
    unsigned char type;
    char name[1];
};

ORV_VFORK_CHILD bool kept(int fd, const int *keep, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        if (keep[i] == fd) return true;
    return false;
}

// close_range over [lowest, ∞) around the kept descriptors; false when the
// kernel (or seccomp) refuses it, before anything was closed.
ORV_VFORK_CHILD bool close_by_range(int lowest, const int *keep, std::size_t count) {
    unsigned from = (unsigned)lowest;
    for (;;) {
        // The smallest kept descriptor at or above `from`.
        long next = -1;
        for (std::size_t i = 0; i < count; ++i)
            if (keep[i] >= 0 && (unsigned)keep[i] >= from && (next < 0 || keep[i] < next))
                next = keep[i];
        const unsigned to = next < 0 ? ~0U : (unsigned)next - 1;
        if ((next < 0 || (unsigned)next > from) &&
            ::syscall(SYS_close_range, from, to, 0U) != 0)
            return false;  // ENOSYS before 5.9, EPERM under seccomp: nothing closed by this call
        if (next < 0) return true;
        from = (unsigned)next + 1;
    }
}

// Every descriptor /proc/self/fd lists; false when it cannot be read.
ORV_VFORK_CHILD bool close_listed(int lowest, const int *keep, std::size_t count) {
    const int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return false;
    alignas(8) char buf[4096];
    for (;;) {
        const long n = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
        if (n <= 0) break;
        for (long off = 0; off < n;) {
            const auto *d = reinterpret_cast<const Dirent64 *>(buf + off);
            off += d->reclen;
            const char *s = d->name;
            if (*s < '0' || *s > '9') continue;
            long fd = 0;
            for (; *s >= '0' && *s <= '9'; ++s) fd = fd * 10 + (*s - '0');
            if (*s || fd < lowest || fd == dir || kept((int)fd, keep, count)) continue;
            ::close((int)fd);
        }
    }
    ::close(dir);
    return true;
}

}  // namespace

ORV_VFORK_CHILD void close_descriptors_from(int lowest, const int *keep,
                                           std::size_t keep_count) noexcept {
    if (lowest < 0) lowest = 0;
    if (close_by_range(lowest, keep, keep_count) || close_listed(lowest, keep, keep_count)) return;
    // No /proc: every number below the limit (a descriptor above a limit
    // lowered since it was opened stays out of reach).
    struct rlimit limit;
    long top = 1L << 20;  // the kernel's default ceiling (fs.nr_open)
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        top = (long)limit.rlim_cur;
    for (long fd = lowest; fd < top; ++fd)
        if (!kept((int)fd, keep, keep_count)) ::close((int)fd);
}

}  // namespace common
