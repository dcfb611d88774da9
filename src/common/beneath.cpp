/*
 * Paths are split into components first, then walked one descriptor at a time, so each lookup is
 * relative to a directory already held open. Functions report failure through errno or a returned
 * code, which is why errno is saved around clean-up calls that could overwrite it. replace_at
 * works within a single directory, writing a temporary file and renaming it into place.
 */
#include "common/beneath.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace common {

bool split_relative(std::string_view path, std::vector<std::string> &dirs, std::string &file) {
    dirs.clear();
    file.clear();
    if (!path.empty() && path.front() == '/') return false;
    std::vector<std::string> parts;
    size_t start = 0;
    // The <= lets a trailing slash give a last empty part ("sub/" gives "sub", "") and an empty
    // path give one, so parts.back() exists. "a//./b" ends as dirs {"a"} and file "b".
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view part = path.substr(start, end - start);
        if (part == "..") return false;
        parts.emplace_back(part);
        start = end + 1;
    }
    file = parts.back();
    parts.pop_back();
    if (file.empty() || file == ".") return false;
    for (auto &part : parts)
        if (!part.empty() && part != ".") dirs.push_back(std::move(part));
    return true;
}

int open_subdir(int dir, const char *name, bool create) {
    // EEXIST passes, whoever made the entry; the open below still refuses anything that is not a
    // directory.
    if (create && ::mkdirat(dir, name, 0777) != 0 && errno != EEXIST) return -1;
    int fd = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return fd;
    int err = errno;
    // O_DIRECTORY may win over O_NOFOLLOW: name the link for what it is.
    struct stat st;
    if (err == ENOTDIR && ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode))
        err = ELOOP;
    errno = err;
    return -1;
}

int open_below(int dir, const std::vector<std::string> &dirs) {
    // A duplicate, so the loop can close every descriptor it steps from while the caller's `dir`
    // stays open.
    int fd = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
    for (size_t k = 0; fd >= 0 && k < dirs.size(); ++k) {
        int next = open_subdir(fd, dirs[k].c_str());
        // Saved because close may change errno, which must still describe a failed open_subdir.
        int err = errno;
        ::close(fd);
        fd = next;
        errno = err;
    }
    return fd;
}

namespace {

// Six bytes become twelve hex digits, high half first: 0x3f gives "3f".
std::string temp_name() {
    unsigned char buf[6];
    size_t got = 0;
    while (got < sizeof buf) {
        ssize_t n = ::getrandom(buf + got, sizeof buf - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Unique enough with the pid and a counter; O_EXCL still guards.
            static unsigned counter = 0;
            std::snprintf(reinterpret_cast<char *>(buf), sizeof buf, "%05x",
                          (unsigned)::getpid() ^ ++counter);
            break;
        }
        got += (size_t)n;
    }
    static const char *digits = "0123456789abcdef";
    std::string out = ".";
    for (unsigned char b : buf) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out + ".tmp";
}

}  // namespace

int replace_at(int dir, const char *name, std::string_view content, bool durable) {
    std::string tmp;
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 8; ++attempt) {
        tmp = temp_name();
        fd = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        // Only a name collision is worth another try; other errors would repeat.
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) return errno;
    // `err` is taken by value, so errno is read before the calls here can change it. Only for use
    // while `fd` is open.
    auto fail = [&](int err) {
        ::close(fd);
        ::unlinkat(dir, tmp.c_str(), 0);
        return err;
    };
    // Replacing a file keeps its permissions, as writing it in place would.
    struct stat st;
    // fchmod is not subject to the umask, unlike the mode given at creation; 07777 drops the file
    // type bits.
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        ::fchmod(fd, st.st_mode & 07777) != 0)
        return fail(errno);
    size_t done = 0;
    while (done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        // write may take only part of the data, so the next round continues after it.
        done += (size_t)n;
    }
    if (durable && ::fsync(fd) != 0) return fail(errno);
    // close can report a delayed write error, so it is checked before the rename makes the content
    // visible.
    if (::close(fd) != 0) {
        int err = errno;
        ::unlinkat(dir, tmp.c_str(), 0);
        return err;
    }
    if (::renameat(dir, tmp.c_str(), dir, name) != 0) {
        int err = errno;
        ::unlinkat(dir, tmp.c_str(), 0);
        return err;
    }
    return 0;
}

}  // namespace common
