/*
 * Creates, fills, reads and removes session directories, and derives file names for component
 * sources. A session path is split into the repository root, which may be reached through links,
 * and three components below it, each opened relative to the one before without following links.
 * Creating, writing and reading share this walk; removal takes the same steps but keeps the upper
 * directories open to delete them afterwards. A session must be created first, because reads and
 * writes make no directories. Failures travel as an errno with its path, and an empty FileError
 * means success.
 */
#include "session_files.hpp"

#include "common/beneath.hpp"
#include "common/regular_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

namespace workspace {

namespace {

// Counts code points, underscores included. The separator, eight hash digits and extension are
// added on top, so a name has at most 180 + 1 + 8 + 4 = 193 characters.
constexpr size_t kMaxSanitizedChars = 180;

// Decodes well-formed UTF-8 (the binding hands over strict UTF-8).
char32_t next_code_point(std::string_view s, size_t &i) {
    unsigned char c = static_cast<unsigned char>(s[i++]);
    if (c < 0x80) return c;
    // The lead byte gives the number of continuation bytes and how many of its own bits count. E2
    // 82 AC has two, the mask is 0x0F, and the value grows 0x2, 0x82, 0x20AC.
    int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
    char32_t cp = c & (0x3F >> extra);
    while (extra-- > 0 && i < s.size())
        cp = (cp << 6) | (static_cast<unsigned char>(s[i++]) & 0x3F);
    return cp;
}

// Owns one descriptor, with -1 for none. It must not be copied, as both copies would close the
// same number.
struct FdCloser {
    int fd = -1;
    ~FdCloser() {
        if (fd >= 0) ::close(fd);
    }
};

// "/a/b" gives "/a", "/a" gives "/", and a bare "a" gives ".".
std::string parent_of(const std::string &path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

bool is_directory(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Empties a directory depth first and ignores failures: an entry that cannot be removed stays, and
// the later rmdir of its parent then fails as well. Each level of nesting keeps its descriptor
// open during the recursion.
void remove_entries(int dfd) {
    // Collect names first: removing while reading a directory may skip entries.
    int dup = ::fcntl(dfd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return;
    ::fcntl(dup, F_SETFD, FD_CLOEXEC);
    // The stream takes over the descriptor it is given and closedir closes it. The duplicate is
    // spent on that, while dfd remains the caller's and is still needed for the removals.
    DIR *dir = ::fdopendir(dup);
    if (!dir) {
        ::close(dup);
        return;
    }
    std::vector<std::string> names;
    while (dirent *e = ::readdir(dir)) {
        std::string_view n = e->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
    }
    ::closedir(dir);
    for (const std::string &name : names) {
        struct stat st;
        // A link to a directory is seen as a link and unlinked itself, so nothing outside the tree
        // is emptied. O_NOFOLLOW below covers an entry swapped for a link after this check.
        if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            FdCloser sub{
                ::openat(dfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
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
    if (!EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha1(), nullptr))
        throw std::bad_alloc();
    static const char *digits = "0123456789abcdef";
    std::string out;
    // SHA-1 yields 20 bytes, hence 40 digits; the buffer has room for the largest digest the
    // library knows.
    for (unsigned int k = 0; k < len; ++k) {
        out.push_back(digits[digest[k] >> 4]);
        out.push_back(digits[digest[k] & 15]);
    }
    return out;
}

// "a/b" becomes "a__b_", eight hash digits and ".src". The hash covers the whole original id, so
// ids that sanitise alike or differ only beyond the cut still get different names unless those
// digits coincide.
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
            // With 179 characters kept, the first underscore fills the limit and the second is
            // dropped.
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

// Dots inside a longer name are fine. A NUL is refused because the system calls would end the path
// there.
bool valid_session_id(std::string_view id) {
    return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
           id.find('\0') == std::string_view::npos;
}

namespace {

FileError make_directory(const std::string &path) {
    if (::mkdir(path.c_str(), 0777) == 0) return {};
    // Saved at once, since the stat in is_directory may overwrite errno. Trying mkdir first and
    // looking afterwards also accepts a directory that another process made in the meantime.
    int err = errno;
    if (is_directory(path)) return {};
    return {err, path};
}

// mkdir -p, following links: the repository root is the caller's to place.
FileError make_directories(const std::string &path) {
    if (::mkdir(path.c_str(), 0777) == 0) return {};
    int err = errno;
    // Only a missing parent leads upwards. For /a/b/c with just /a present, the first mkdir fails,
    // the recursion makes /a/b, and c is then tried again.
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

// An open directory and the path it was reached by (for error messages).
struct Walk {
    FdCloser dir;
    std::string path;
    FileError error;
};

// Avoids a double slash when the directory is the root.
std::string joined(const std::string &dir, const std::string &name) {
    return dir == "/" ? "/" + name : dir + "/" + name;
}

// Opens `name` in the walk's directory and moves into it. With `create` it
// is made first when missing. A symbolic link fails with ELOOP.
bool step(Walk &w, const std::string &name, bool create) {
    std::string path = joined(w.path, name);
    int fd = common::open_subdir(w.dir.fd, name.c_str(), create);
    if (fd < 0) {
        w.error = {errno, path};
        return false;
    }
    ::close(w.dir.fd);
    // The old descriptor has just been closed by hand, as FdCloser closes only what it holds at
    // the end. On the failure path above, the walk keeps its previous directory.
    w.dir.fd = fd;
    w.path = std::move(path);
    return true;
}

// root = repo/.tarnwell/sessions/<id>: the repository root and the three
// components below it.
std::string repo_of(const std::string &root, std::vector<std::string> &below) {
    std::string rest = root;
    below.assign(3, std::string());
    // Peels names off the end, so below is filled backwards: /srv/app/.tarnwell/sessions/s1 gives
    // /srv/app with ".tarnwell", "sessions", "s1". A relative path with just those three
    // components gives ".".
    for (int k = 2; k >= 0; --k) {
        auto slash = rest.find_last_of('/');
        below[k] = slash == std::string::npos ? rest : rest.substr(slash + 1);
        rest = slash == std::string::npos ? "." : slash == 0 ? "/" : rest.substr(0, slash);
    }
    return rest;
}

// Opens the repository root, then walks the session components and `dirs`.
bool walk(Walk &w, const std::string &root, const std::vector<std::string> &dirs, bool create) {
    std::vector<std::string> below;
    w.path = repo_of(root, below);
    // Opened without O_NOFOLLOW, because the repository itself may be a link; from here on step
    // refuses links.
    w.dir.fd = ::open(w.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (w.dir.fd < 0) {
        w.error = {errno, w.path};
        return false;
    }
    for (const auto &name : below)
        if (!step(w, name, create)) return false;
    for (const auto &name : dirs)
        if (!step(w, name, create)) return false;
    return true;
}

}  // namespace

FileError create_session(const std::string &root) {
    std::vector<std::string> below;
    // Only the repository root is made by path. The session's own directories are left to the
    // walk, since making them here would follow links.
    if (FileError e = make_directories(repo_of(root, below))) return e;
    Walk w;
    // The result can be ignored: error stays empty unless the walk failed.
    walk(w, root, {"sources"}, true);
    return w.error;
}

FileError write_file_whole(const std::string &root, const std::vector<std::string> &dirs,
                           const std::string &file, std::string_view content, bool durable) {
    Walk w;
    // With create off, writing after the session was removed fails instead of bringing part of it
    // back.
    if (!walk(w, root, dirs, false)) return w.error;
    if (int err = common::replace_at(w.dir.fd, file.c_str(), content, durable))
        return {err, joined(w.path, file)};
    return {};
}

FileError read_file(const std::string &root, const std::vector<std::string> &dirs,
                    const std::string &file, std::string &out, bool &missing) {
    missing = false;
    Walk w;
    if (!walk(w, root, dirs, false)) {
        // A file in the place of a directory also means that the name cannot exist. A link in the
        // way remains an error.
        missing = w.error.code == ENOENT || w.error.code == ENOTDIR;
        return missing ? FileError{} : w.error;
    }
    // Built before the open so that no allocation comes between a failure and the reading of
    // errno.
    std::string path = joined(w.path, file);
    // A FIFO planted at the name cannot hang the read: it is refused.
    FdCloser f{common::open_regular(w.dir.fd, file.c_str(), O_NOFOLLOW)};
    if (f.fd < 0) {
        missing = errno == ENOENT;
        return missing ? FileError{} : FileError{errno, path};
    }
    out.clear();
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(f.fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return {errno, path};
        }
        if (n == 0) break;
        // Appended by length, so NUL bytes in the file are kept. After a read error out may hold
        // the part read so far.
        out.append(buf, static_cast<size_t>(n));
    }
    return {};
}

void remove_session(const std::string &root) {
    std::vector<std::string> below;
    Walk w;
    w.path = repo_of(root, below);
    FdCloser repo{::open(w.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (repo.fd < 0) return;
    // A duplicate, because step closes the descriptor it leaves and repo is needed again at the
    // end.
    w.dir.fd = ::fcntl(repo.fd, F_DUPFD_CLOEXEC, 0);
    if (w.dir.fd < 0 || !step(w, below[0], false)) return;
    // Holds the first component open while the walk moves into the second. At the end the sessions
    // directory is removed through it, then the first component through repo; if other sessions
    // remain, the first rmdir fails and both stay.
    FdCloser product{::fcntl(w.dir.fd, F_DUPFD_CLOEXEC, 0)};
    if (product.fd < 0 || !step(w, below[1], false)) return;
    const std::string &id = below[2];
    struct stat st;
    // Something other than a real directory under the session's name, such as a link, is left in
    // place.
    if (::fstatat(w.dir.fd, id.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
        FdCloser session{
            ::openat(w.dir.fd, id.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
        if (session.fd >= 0) remove_entries(session.fd);
        ::unlinkat(w.dir.fd, id.c_str(), AT_REMOVEDIR);
    }
    // rmdir removes a directory only when it has no entries at all.
    if (::unlinkat(product.fd, below[1].c_str(), AT_REMOVEDIR) == 0)
        ::unlinkat(repo.fd, below[0].c_str(), AT_REMOVEDIR);
}

}  // namespace workspace
