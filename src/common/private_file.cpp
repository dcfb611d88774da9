#include "common/private_file.hpp"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

namespace common {

nb::str write_private_temp(const std::string &text, const char *prefix, const char *suffix) {
    nb::object made = import_attr("tempfile", "mkstemp")(nb::arg("prefix") = prefix, nb::arg("suffix") = suffix);
    int fd = nb::cast<int>(made[0]);
    nb::str path = nb::borrow<nb::str>(made[1]);
    std::size_t off = 0;
    int err = 0;
    while (off < text.size()) {
        ssize_t n = ::write(fd, text.data() + off, text.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        off += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0 && !err && errno != EINTR) err = errno;
    if (err) {
        std::string p = fs_path(path);
        ::unlink(p.c_str());
        errno = err;
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, p.c_str());
        throw nb::python_error();
    }
    return path;
}

bool is_private_file(const std::string &path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return false;
    return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

void remove_file(const std::string &path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
        throw nb::python_error();
    }
}

}  // namespace common
