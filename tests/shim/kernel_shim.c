/* A preloaded library that answers some system calls as an older kernel, or a
 * seccomp profile that refuses them, would: the lifecycle tests run under it
 * to show that the fallbacks keep their guarantees (scripts/test.sh builds
 * and preloads it when ORV_KERNEL_SHIM is set).
 *
 * ORV_KERNEL_SHIM holds modes separated by commas, read once at load:
 *   close_range_enosys  close_range fails with ENOSYS (a kernel before 5.9)
 *   close_range_eperm   close_range fails with EPERM (a seccomp profile)
 *   no_pidfd            pidfd_open, pidfd_send_signal, pidfd_getfd fail with
 *                       ENOSYS (a kernel before 5.3)
 *   no_pidfd_group      pidfd_send_signal with any flag fails with EINVAL
 *                       (before 6.9: no PIDFD_SIGNAL_PROCESS_GROUP)
 *   linux_5_4           close_range, pidfd_getfd and openat2 fail with ENOSYS,
 *                       pidfd_send_signal refuses its flags
 *   seccomp_eperm       close_range, the pidfd calls and openat2 fail with
 *                       EPERM, clone3 with ENOSYS (a container's older
 *                       default profile)
 *   no_proc_fd          opening /proc/self/fd fails with ENOENT (no /proc
 *                       mounted), so closing descriptors cannot list them
 * An unknown mode ends the process at load, so a misspelt mode never runs
 * the tests on the real kernel unnoticed.
 *
 * Both libc's syscall() and its wrappers of these calls are replaced; calls
 * libc makes internally are not seen. What runs after load is a table lookup
 * and a compare: async-signal-safe, fit for a child between vfork and exec. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#ifndef SYS_pidfd_send_signal
#define SYS_pidfd_send_signal 424
#endif
#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif
#ifndef SYS_clone3
#define SYS_clone3 435
#endif
#ifndef SYS_close_range
#define SYS_close_range 436
#endif
#ifndef SYS_openat2
#define SYS_openat2 437
#endif
#ifndef SYS_pidfd_getfd
#define SYS_pidfd_getfd 438
#endif

typedef long (*syscall_fn)(long, ...);
static syscall_fn real_syscall;
typedef int (*open_fn)(const char *, int, ...);
static open_fn real_open, real_open64;

/* The modes read at load, for the tests to see the shim is there. */
static const char *modes_at_load = "";
const char *orv_kernel_shim_modes(void) { return modes_at_load; }

/* The errno each call fails with (0: passed on). */
static int refuse_close_range, refuse_pidfd_open, refuse_pidfd_send_signal, refuse_pidfd_getfd,
    refuse_openat2, refuse_clone3;
/* The errno pidfd_send_signal fails with when given flags (0: passed on). */
static int refuse_signal_flags;
/* Whether opening /proc/self/fd fails. */
static int hide_proc_fd;

static void unknown(const char *mode, size_t len) {
    static const char head[] = "kernel shim: unknown mode in ORV_KERNEL_SHIM: ";
    if (write(2, head, sizeof head - 1) < 0 || write(2, mode, len) < 0 || write(2, "\n", 1) < 0) {
    }
    _exit(111);
}

static int is(const char *mode, size_t len, const char *name) {
    return strlen(name) == len && memcmp(mode, name, len) == 0;
}

static void apply(const char *mode, size_t len) {
    if (len == 0) return;
    if (is(mode, len, "close_range_enosys")) {
        refuse_close_range = ENOSYS;
    } else if (is(mode, len, "close_range_eperm")) {
        refuse_close_range = EPERM;
    } else if (is(mode, len, "no_pidfd")) {
        refuse_pidfd_open = refuse_pidfd_send_signal = refuse_pidfd_getfd = ENOSYS;
    } else if (is(mode, len, "no_pidfd_group")) {
        refuse_signal_flags = EINVAL;
    } else if (is(mode, len, "linux_5_4")) {
        refuse_close_range = refuse_pidfd_getfd = refuse_openat2 = ENOSYS;
        refuse_signal_flags = EINVAL;
    } else if (is(mode, len, "seccomp_eperm")) {
        refuse_close_range = refuse_pidfd_open = refuse_pidfd_send_signal = refuse_pidfd_getfd =
            refuse_openat2 = EPERM;
        refuse_clone3 = ENOSYS;
    } else if (is(mode, len, "no_proc_fd")) {
        hide_proc_fd = 1;
    } else {
        unknown(mode, len);
    }
}

__attribute__((constructor)) static void load(void) {
    real_syscall = (syscall_fn)dlsym(RTLD_NEXT, "syscall");
    real_open = (open_fn)dlsym(RTLD_NEXT, "open");
    real_open64 = (open_fn)dlsym(RTLD_NEXT, "open64");
    const char *modes = getenv("ORV_KERNEL_SHIM");
    if (!modes) return;
    modes_at_load = modes;
    for (const char *p = modes;;) {
        const char *end = p;
        while (*end && *end != ',') ++end;
        apply(p, (size_t)(end - p));
        if (!*end) break;
        p = end + 1;
    }
}

/* The errno call `n` fails with here, 0 if it goes to the kernel. */
static int refusal(long n, long a4) {
    switch (n) {
    case SYS_close_range: return refuse_close_range;
    case SYS_pidfd_open: return refuse_pidfd_open;
    case SYS_pidfd_getfd: return refuse_pidfd_getfd;
    case SYS_openat2: return refuse_openat2;
    case SYS_clone3: return refuse_clone3;
    case SYS_pidfd_send_signal:
        if (refuse_pidfd_send_signal) return refuse_pidfd_send_signal;
        return (unsigned)a4 ? refuse_signal_flags : 0;
    default: return 0;
    }
}

/* Calls the kernel through libc's syscall(); found at load, or here for a
 * call made before the constructor ran. */
static long forward(long n, long a1, long a2, long a3, long a4, long a5, long a6) {
    if (!real_syscall) real_syscall = (syscall_fn)dlsym(RTLD_NEXT, "syscall");
    return real_syscall(n, a1, a2, a3, a4, a5, a6);
}

static long call(long n, long a1, long a2, long a3, long a4, long a5, long a6) {
    int e = refusal(n, a4);
    if (e) {
        errno = e;
        return -1;
    }
    return forward(n, a1, a2, a3, a4, a5, a6);
}

long syscall(long n, ...) {
    va_list ap;
    va_start(ap, n);
    /* As libc's own: six arguments taken whatever the call has. */
    long a1 = va_arg(ap, long), a2 = va_arg(ap, long), a3 = va_arg(ap, long);
    long a4 = va_arg(ap, long), a5 = va_arg(ap, long), a6 = va_arg(ap, long);
    va_end(ap);
    return call(n, a1, a2, a3, a4, a5, a6);
}

int close_range(unsigned int first, unsigned int last, int flags) {
    return (int)call(SYS_close_range, first, last, flags, 0, 0, 0);
}

int pidfd_open(pid_t pid, unsigned int flags) {
    return (int)call(SYS_pidfd_open, pid, flags, 0, 0, 0, 0);
}

int pidfd_send_signal(int pidfd, int sig, siginfo_t *info, unsigned int flags) {
    return (int)call(SYS_pidfd_send_signal, pidfd, sig, (long)info, flags, 0, 0);
}

int pidfd_getfd(int pidfd, int targetfd, unsigned int flags) {
    return (int)call(SYS_pidfd_getfd, pidfd, targetfd, flags, 0, 0, 0);
}

/* open() and open64(): /proc/self/fd is missing in mode no_proc_fd. */
static int open_as(const char *name, open_fn *real, const char *path, int flags, va_list ap) {
    mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(ap, mode_t) : 0;
    if (hide_proc_fd && strcmp(path, "/proc/self/fd") == 0) {
        errno = ENOENT;
        return -1;
    }
    if (!*real) *real = (open_fn)dlsym(RTLD_NEXT, name);
    return (*real)(path, flags, mode);
}

int open(const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    int fd = open_as("open", &real_open, path, flags, ap);
    va_end(ap);
    return fd;
}

int open64(const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    int fd = open_as("open64", &real_open64, path, flags, ap);
    va_end(ap);
    return fd;
}
