#include "session_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

namespace workspace {

namespace {

constexpr size_t kMaxSanitizedChars = 180;

// Decodes well-formed UTF-8 (the binding hands over strict UTF-8).
char32_t next_code_point(std::string_view s, size_t& i) {
    unsigned char c = static_cast<unsigned char>(s[i++]);
    if (c < 0x80) return c;
    int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
    char32_t cp = c & (0x3F >> extra);
    while (extra-- > 0 && i < s.size()) cp = (cp << 6) | (static_cast<unsigned char>(s[i++]) & 0x3F);
    return cp;
}

struct FdCloser {
    int fd = -1;
    ~FdCloser() {
        if (fd >= 0) ::close(fd);
    }
};

std::string parent_of(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string base_of(const std::string& path) {
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool is_directory(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string random_hex(size_t bytes) {
    unsigned char buf[16];
    size_t got = 0;
    while (got < bytes) {
        ssize_t n = ::getrandom(buf + got, bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Fall back to something unique enough; O_EXCL still guards us.
            std::snprintf(reinterpret_cast<char*>(buf), sizeof buf, "%d", static_cast<int>(::getpid()));
            break;
        }
        got += static_cast<size_t>(n);
    }
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (size_t k = 0; k < bytes; ++k) {
        out.push_back(digits[buf[k] >> 4]);
        out.push_back(digits[buf[k] & 15]);
    }
    return out;
}

void remove_entries(int dfd) {
    // Collect names first: removing while reading a directory may skip entries.
    int dup = ::dup(dfd);
    if (dup < 0) return;
    ::fcntl(dup, F_SETFD, FD_CLOEXEC);
    DIR* dir = ::fdopendir(dup);
    if (!dir) {
        ::close(dup);
        return;
    }
    std::vector<std::string> names;
    while (dirent* e = ::readdir(dir)) {
        std::string_view n = e->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
    }
    ::closedir(dir);
    for (const std::string& name : names) {
        struct stat st;
        if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            FdCloser sub{::openat(dfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
            if (sub.fd >= 0) remove_entries(sub.fd);
            ::unlinkat(dfd, name.c_str(), AT_REMOVEDIR);
        } else {
            ::unlinkat(dfd, name.c_str(), 0);
        }
    }
}

}  // namespace

std::string sha1_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha1(), nullptr)) throw std::bad_alloc();
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned int k = 0; k < len; ++k) {
        out.push_back(digits[digest[k] >> 4]);
        out.push_back(digits[digest[k] & 15]);
    }
    return out;
}

std::string safe_filename(std::string_view id, bool (*is_word)(char32_t)) {
    std::string out;
    size_t kept = 0;
    for (size_t i = 0; i < id.size() && kept < kMaxSanitizedChars;) {
        size_t start = i;
        char32_t c = next_code_point(id, i);
        if (c == U'-' || c == U'.' || is_word(c)) {
            out.append(id.substr(start, i - start));
            ++kept;
        } else {
            // Two underscores per replaced character; the cut may fall between them.
            out.push_back('_');
            if (++kept < kMaxSanitizedChars) {
                out.push_back('_');
                ++kept;
            }
        }
    }
    out.push_back('_');
    out.append(sha1_hex(id).substr(0, 8));
    out.append(".src");
    return out;
}

bool valid_session_id(std::string_view id) {
    return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
           id.find('\0') == std::string_view::npos;
}

bool name_stays_inside(std::string_view name) {
    if (!name.empty() && name.front() == '/') return false;
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string_view::npos) end = name.size();
        if (name.substr(start, end - start) == "..") return false;
        start = end + 1;
    }
    return true;
}

FileError make_directory(const std::string& path) {
    if (::mkdir(path.c_str(), 0777) == 0) return {};
    int err = errno;
    if (is_directory(path)) return {};
    return {err, path};
}

FileError make_directories(const std::string& path) {
    if (::mkdir(path.c_str(), 0777) == 0) return {};
    int err = errno;
    if (err == ENOENT) {
        std::string parent = parent_of(path);
        if (parent != path && parent != "." && parent != "/") {
            if (FileError e = make_directories(parent)) return e;
            return make_directory(path);
        }
    }
    if (is_directory(path)) return {};
    return {err, path};
}

FileError write_file_whole(const std::string& path, std::string_view content, bool durable) {
    std::string tmp = parent_of(path) + "/." + base_of(path) + "." + random_hex(6) + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return {errno, path};
    auto fail = [&](int err) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return FileError{err, path};
    };
    // Replacing a file keeps its permissions, as writing it in place would.
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::fchmod(fd, st.st_mode & 07777);
    size_t done = 0;
    while (done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        done += static_cast<size_t>(n);
    }
    if (durable && ::fsync(fd) != 0) return fail(errno);
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return {err, path};
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return {err, path};
    }
    return {};
}

FileError read_file(const std::string& path, std::string& out, bool& missing) {
    struct stat st;
    missing = ::stat(path.c_str(), &st) != 0;
    if (missing) return {};
    FdCloser f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) return {errno, path};
    if (::fstat(f.fd, &st) == 0 && S_ISDIR(st.st_mode)) return {EISDIR, path};
    out.clear();
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(f.fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return {errno, path};
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return {};
}

void remove_tree(const std::string& root) {
    struct stat st;
    if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    {
        FdCloser dir{::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
        if (dir.fd < 0) return;
        remove_entries(dir.fd);
    }
    ::rmdir(root.c_str());
}

bool remove_if_empty(const std::string& path) {
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return false;
    bool empty = true;
    while (dirent* e = ::readdir(dir)) {
        std::string_view n = e->d_name;
        if (n != "." && n != "..") {
            empty = false;
            break;
        }
    }
    ::closedir(dir);
    return empty && ::rmdir(path.c_str()) == 0;
}

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace workspace
