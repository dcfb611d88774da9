/* Preloaded by the tests: close_range fails with the errno named by
 * REFUSE_CLOSE_RANGE (ENOSYS as before Linux 5.9, EPERM as under a seccomp
 * profile), whether called through libc's syscall() or its wrapper; with
 * REFUSE_PROC_FD=1, opening /proc/self/fd fails too (ENOENT, as without
 * /proc). All else is passed on. Nothing but compares after load: fit for a
 * child between vfork and exec. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef SYS_close_range
#define SYS_close_range 436
#endif

typedef long (*syscall_fn)(long, ...);
typedef int (*open_fn)(const char *, int, ...);
static syscall_fn real_syscall;
static open_fn real_open, real_open64;
static int refusal = ENOSYS, no_proc_fd;

__attribute__((constructor)) static void load(void) {
    if (!real_syscall) real_syscall = (syscall_fn)dlsym(RTLD_NEXT, "syscall");
    const char *e = getenv("REFUSE_CLOSE_RANGE");
    if (e && strcmp(e, "EPERM") == 0) refusal = EPERM;
    const char *p = getenv("REFUSE_PROC_FD");
    no_proc_fd = p && strcmp(p, "1") == 0;
    if (!real_open) real_open = (open_fn)dlsym(RTLD_NEXT, "open");
    if (!real_open64) real_open64 = (open_fn)dlsym(RTLD_NEXT, "open64");
}

static int opened(open_fn *real, const char *name, const char *path, int flags, va_list ap) {
    mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(ap, mode_t) : 0;
    if (no_proc_fd && strcmp(path, "/proc/self/fd") == 0) {
        errno = ENOENT;
        return -1;
    }
    if (!*real) *real = (open_fn)dlsym(RTLD_NEXT, name); /* before load() */
    return (*real)(path, flags, mode);
}

int open(const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    int fd = opened(&real_open, "open", path, flags, ap);
    va_end(ap);
    return fd;
}

int open64(const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    int fd = opened(&real_open64, "open64", path, flags, ap);
    va_end(ap);
    return fd;
}

long syscall(long number, ...) {
    va_list ap;
    va_start(ap, number);
    long a[6];
    for (int i = 0; i < 6; ++i) a[i] = va_arg(ap, long);
    va_end(ap);
    if (number == SYS_close_range) {
        errno = refusal;
        return -1;
    }
    if (!real_syscall) real_syscall = (syscall_fn)dlsym(RTLD_NEXT, "syscall");  /* before load() */
    return real_syscall(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

int close_range(unsigned first, unsigned last, int flags) {
    (void)first, (void)last, (void)flags;
    errno = refusal;
    return -1;
}
