#include "file_io.hpp"

#include "common/regular_file.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pagebinder {

std::string read_file(const std::string &path) {
    int fd = common::open_regular(AT_FDCWD, path.c_str());
    if (fd < 0) throw FileError{errno};
    std::string out;
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_size > 0) out.reserve((size_t)st.st_size);
    char buf[1 << 16];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            throw FileError{e};
        }
        if (n == 0) break;
        out.append(buf, (size_t)n);
    }
    ::close(fd);
    return out;
}

void replace_file(const std::string &path, std::string_view content) {
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string tmpl = dir + "." + base + ".XXXXXX";
    mode_t mode;
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
        mode = st.st_mode & 07777;
    } else {
        mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) throw FileError{errno};
    auto fail = [&](int e) {
        ::close(fd);
        ::unlink(tmpl.c_str());
        throw FileError{e};
    };
    if (::fchmod(fd, mode) != 0) fail(errno);
    size_t done = 0;
    while (done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(errno);
        }
        done += (size_t)n;
    }
    if (::close(fd) != 0) {
        int e = errno;
        ::unlink(tmpl.c_str());
        throw FileError{e};
    }
    if (::rename(tmpl.c_str(), path.c_str()) != 0) {
        int e = errno;
        ::unlink(tmpl.c_str());
        throw FileError{e};
    }
}

}  // namespace pagebinder
