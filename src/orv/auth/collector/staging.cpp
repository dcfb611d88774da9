/*
 * Builds a directory beside its destination and puts it in place in one step, so that readers see
 * either the old contents or the new. The caller first asks replace_refusal() whether the
 * destination may be replaced, then creates a StagingDir, writes files into it, sets directory
 * modes and commits. A StagingDir destroyed without a commit removes what it built. The remaining
 * helpers resolve home directories and parse octal modes. Failed system calls are thrown as
 * std::system_error carrying errno.
 */
#include "staging.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

namespace orv::auth {

namespace fs = std::filesystem;

namespace {

// Reads errno, so it must be called before anything else can change it.
[[noreturn]] void fail(const std::string &what, const std::string &path) {
    throw std::system_error(errno, std::generic_category(), what + " " + path);
}

// Resolves links in the part of the path that exists. On an error the text comes back unresolved,
// so a comparison then falls back to spelling.
std::string real(const std::string &path) {
    std::error_code ec;
    fs::path p = fs::weakly_canonical(fs::absolute(path, ec), ec);
    return ec ? path : p.string();
}

// "/a/auth/" has no filename after its last slash, so that slash is dropped first; otherwise the
// parent would come out as "/a/auth" and not "/a".
std::string parent_of(const std::string &path) {
    fs::path p = fs::absolute(fs::path(path)).lexically_normal();
    if (!p.has_filename()) p = p.parent_path();
    return p.parent_path().string();
}

std::string name_of(const std::string &path) {
    fs::path p = fs::path(path).lexically_normal();
    if (!p.has_filename()) p = p.parent_path();
    return p.filename().string();
}

}  // namespace

std::string home_directory() {
    if (const char *home = ::getenv("HOME"); home && *home) return home;
    if (struct passwd *pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/";
}

// Expands "~" and "~user" as a shell does: in "~www/x" the slash is at 4, so the user is the 3
// characters from 1. A path without a leading tilde or with an unknown user is returned unchanged.
std::string expand_user(const std::string &path) {
    if (path.empty() || path[0] != '~') return path;
    size_t slash = path.find('/');
    std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    std::string home;
    if (user.empty()) {
        home = home_directory();
    } else {
        struct passwd *pw = ::getpwnam(user.c_str());
        if (!pw) return path;
        home = pw->pw_dir;
    }
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    return slash == std::string::npos ? home : home + path.substr(slash);
}

// Returns the reason not to replace the path, or nothing when it may be replaced. A path that
// lstat cannot find has nothing to lose and passes.
std::optional<std::string> replace_refusal(const std::string &auth_dir) {
    struct stat st;
    if (::lstat(auth_dir.c_str(), &st) != 0) return std::nullopt;
    if (S_ISLNK(st.st_mode)) return "it is a symbolic link";
    if (!S_ISDIR(st.st_mode)) return "it is not a directory";
    // Compared in resolved form, so that a spelling with ".." or through a linked parent is still
    // recognised.
    std::string where = real(auth_dir);
    if (where == "/") return "it is the root directory";
    if (where == real(home_directory())) return "it is the home directory";
    if (where == real(fs::current_path().string())) return "it is the working directory";
    std::error_code ec;
    bool empty = fs::is_empty(auth_dir, ec);
    if (ec) return "it cannot be read";
    if (empty) return std::nullopt;
    struct stat manifest;
    std::string manifest_path = auth_dir + "/manifest.json";
    // A regular manifest.json marks the directory as an auth directory; a link of that name does
    // not count.
    if (::lstat(manifest_path.c_str(), &manifest) == 0 && S_ISREG(manifest.st_mode))
        return std::nullopt;
    return "it is not empty and holds no manifest.json, so it is not an auth directory";
}

StagingDir::StagingDir(const std::string &auth_dir) : target_(auth_dir) {
    std::string parent = parent_of(auth_dir);
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) throw std::system_error(ec, "create " + parent);
    // A sibling of the target, because rename cannot cross filesystems: "/a/auth" is staged as
    // "/a/.auth.new-" plus six generated characters.
    std::string pattern = parent + "/." + name_of(auth_dir) + ".new-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) fail("create", pattern);  // mode 0700
    path_ = buf.data();
}

StagingDir::~StagingDir() {
    if (!committed_ && !path_.empty()) {
        // Errors are swallowed because this may run while another exception is unwinding.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
}

void StagingDir::write_file(const std::string &relative, const std::string &content,
                            unsigned mode) {
    std::string full = path_ + "/" + relative;
    fs::path dir = fs::path(full).parent_path();
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw std::system_error(ec, "create " + dir.string());
    int fd =
        ::open(full.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode & 07777);
    if (fd < 0) fail("open", full);
    // The creation mask may have narrowed the mode; set it before any byte lands.
    if (::fchmod(fd, mode & 07777) != 0) {
        // close() may change errno, and fail() needs the value from the call that failed.
        int e = errno;
        ::close(fd);
        errno = e;
        fail("chmod", full);
    }
    size_t done = 0;
    while (done < content.size()) {
        // write() may take fewer bytes than asked, so the loop continues from where it stopped; an
        // interrupted call is simply repeated.
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            errno = e;
            fail("write", full);
        }
        done += (size_t)n;
    }
    // Some filesystems report a failed write only at close, so its result counts too.
    if (::close(fd) != 0) fail("close", full);
}

void StagingDir::set_directory_modes() {
    // The iterator visits what lies below path_ but not path_ itself, which keeps the 0700 given
    // by mkdtemp.
    for (auto it = fs::recursive_directory_iterator(path_);
         it != fs::recursive_directory_iterator(); ++it) {
        if (it->is_directory() && !it->is_symlink())
            if (::chmod(it->path().c_str(), 0755) != 0) fail("chmod", it->path().string());
    }
}

void StagingDir::commit() {
    struct stat st;
    if (::lstat(target_.c_str(), &st) != 0) {
        if (::rename(path_.c_str(), target_.c_str()) != 0) fail("rename", target_);
    } else {
        // Atomic exchange: the old directory ends up at the staging path and
        // is removed from there.
        if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target_.c_str(), RENAME_EXCHANGE) != 0)
            fail("replace", target_);
        // The new directory is already in place, so failing to remove the old one does not fail
        // the commit.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    // Set only after the rename or exchange has worked, so that a failed commit still leaves
    // cleanup to the destructor.
    committed_ = true;
}

// Accepts surrounding blanks and a "0o" prefix: " 0o600 " becomes "600", then 6, 48, 384. Anything
// else that is not an octal digit, a sign included, gives nothing.
std::optional<unsigned> parse_mode(const std::string &text) {
    size_t b = 0, e = text.size();
    while (b < e && isspace((unsigned char)text[b])) ++b;
    while (e > b && isspace((unsigned char)text[e - 1])) --e;
    std::string s = text.substr(b, e - b);
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O')) s = s.substr(2);
    // Eight octal digits reach at most 16777215, so v cannot overflow.
    if (s.empty() || s.size() > 8) return std::nullopt;
    unsigned v = 0;
    for (char c : s) {
        if (c < '0' || c > '7') return std::nullopt;
        v = v * 8 + (unsigned)(c - '0');
    }
    return v;
}

}  // namespace orv::auth
