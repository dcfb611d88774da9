/* Preloaded by the tests: close_range fails with the errno named by
 * REFUSE_CLOSE_RANGE (ENOSYS as before Linux 5.9, EPERM as under a seccomp
 * profile), whether called through libc's syscall() or its wrapper. All
 * else is passed on. Nothing but a compare after load: fit for a child
 * between vfork and exec. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef SYS_close_range
#define SYS_close_range 436
#endif

typedef long (*syscall_fn)(long, ...);
static syscall_fn real_syscall;
static int refusal = ENOSYS;

__attribute__((constructor)) static void load(void) {
    if (!real_syscall) real_syscall = (syscall_fn)dlsym(RTLD_NEXT, "syscall");
    const char *e = getenv("REFUSE_CLOSE_RANGE");
    if (e && strcmp(e, "EPERM") == 0) refusal = EPERM;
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
