/*
 * Opens first and checks the file type on the descriptor, so replacing the path in between cannot
 * change which file was checked.
 */
#include "common/regular_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace common {

int open_regular(int dir, const char *path, int flags) {
    int fd = ::openat(dir, path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | flags);
    if (fd < 0) return -1;
    struct stat st;
    int err = 0;
    if (::fstat(fd, &st) != 0)
        err = errno;
    else if (S_ISDIR(st.st_mode))
        err = EISDIR;
    else if (!S_ISREG(st.st_mode))
        err = kNotRegularFile;
    else if (int fl = ::fcntl(fd, F_GETFL); fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0)
        err = errno;
    if (err) {
        ::close(fd);
        // close may overwrite errno, so the saved code is put back after it.
        errno = err;
        return -1;
    }
    return fd;
}

}  // namespace common
