#include "file_io.hpp"

#include "common/beneath.hpp"
#include "common/regular_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <vector>

namespace pagebinder {

namespace {

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// The directory of the page at `rel` (its name in `file`); throws.
int open_page_dir(int root, std::string_view rel, std::string &file) {
    std::vector<std::string> dirs;
    if (!common::split_relative(rel, dirs, file)) throw FileError{common::kLeavesDirectory};
    int dir = common::open_below(root, dirs);
    if (dir < 0) throw FileError{errno};
    return dir;
}

}  // namespace

WikiRoot::WikiRoot(const std::string &path)
    : fd_(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ < 0) throw FileError{errno};
}

WikiRoot::~WikiRoot() {
    ::close(fd_);
}

std::string read_page(int root, std::string_view rel) {
    std::string file;
    Fd dir{open_page_dir(root, rel, file)};
    Fd f{common::open_regular(dir.fd, file.c_str(), O_NOFOLLOW)};
    if (f.fd < 0) throw FileError{errno};
    struct stat st;
    if (::fstat(f.fd, &st) != 0) throw FileError{errno};
    if ((unsigned long long)st.st_size > kMaxPageBytes) throw FileError{EFBIG};
    // Read straight into the result: room for the size seen and one byte
    // more, to see the file end there; a file that grows meanwhile is read
    // on to the limit and refused past it.
    std::string out;
    size_t room = (size_t)st.st_size + 1, got = 0;
    out.resize(room);
    for (;;) {
        if (got == room) {
            if (room > kMaxPageBytes) throw FileError{EFBIG};
            room = std::min(room * 2, kMaxPageBytes + 1);
            out.resize(room);
        }
        ssize_t n = ::read(f.fd, out.data() + got, room - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw FileError{errno};
        }
        if (n == 0) break;
        got += (size_t)n;
    }
    out.resize(got);
    if (out.capacity() > got + got / 8 + 4096) out.shrink_to_fit();
    return out;
}

void write_page(int root, std::string_view rel, std::string_view content) {
    std::string file;
    Fd dir{open_page_dir(root, rel, file)};
    struct stat st;
    if (::fstatat(dir.fd, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode))
        throw FileError{S_ISLNK(st.st_mode)  ? ELOOP
                        : S_ISDIR(st.st_mode) ? EISDIR
                                              : common::kNotRegularFile};
    if (int err = common::replace_at(dir.fd, file.c_str(), content, false)) throw FileError{err};
}

}  // namespace pagebinder
