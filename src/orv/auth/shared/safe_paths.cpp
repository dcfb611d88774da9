/*
 * Answers whether manifest texts and paths may be used, mostly as a reason text or none. Lexical
 * checks look at the characters alone; resolve_links walks the disk and returns a link-free path.
 * The mount checks chain the two: first the text, then the resolved path, then what lies there.
 * strictly_below and inside_dir compare plain text, so both of their arguments must already be in
 * resolved or normal form. No state is kept between calls.
 */
#include "safe_paths.hpp"

#include "common/text.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <deque>
#include <filesystem>
#include <vector>

namespace orv::auth {

namespace fs = std::filesystem;

// Walks the components between slashes and compares each one whole. In "a/../b" the second
// component is ".." and is refused, while a name such as "..a" passes because its length is 3.
std::optional<std::string> relative_path_problem(const std::string &relative) {
    if (relative.empty()) return "it is empty";
    if (relative.find('\0') != std::string::npos) return "it holds a NUL character";
    if (relative.front() == '/') return "it is absolute";
    size_t start = 0;
    // The bound is inclusive so that an empty text after a trailing slash is still a component;
    // start then becomes size + 1 and ends the loop.
    while (start <= relative.size()) {
        size_t slash = relative.find('/', start);
        if (slash == std::string::npos) slash = relative.size();
        if (relative.compare(start, slash - start, "..") == 0 && slash - start == 2)
            return "it holds a '..' component";
        start = slash + 1;
    }
    return std::nullopt;
}

// Compares component by component, so /a/bc is not inside /a/b, which a plain prefix test would
// accept. The base itself counts as inside, and an error while resolving either path gives false.
bool stays_inside(const std::string &base, const std::string &relative) {
    std::error_code ec;
    fs::path root = fs::weakly_canonical(fs::path(base), ec);
    if (ec) return false;
    fs::path full = fs::weakly_canonical(fs::path(base) / relative, ec);
    if (ec) return false;
    auto r = root.begin(), f = full.begin();
    for (; r != root.end(); ++r, ++f) {
        if (r->empty()) continue;  // a trailing separator
        if (f == full.end() || *r != *f) return false;
    }
    return true;
}

namespace {

// One code point of UTF-8 at `i`, advancing `i`; none when malformed.
std::optional<char32_t> next_code_point(std::string_view s, size_t &i) {
    // The caller guarantees i < s.size(). At least one byte is consumed even on failure.
    unsigned char c = (unsigned char)s[i++];
    if (c < 0x80) return c;
    // The number of continuation bytes follows from the lead byte. 0xC0 and 0xC1 could only start
    // overlong forms, and 0xF5 upward would lie past U+10FFFF, so they get -1 like a stray
    // continuation byte.
    int extra = c >= 0xF0 && c < 0xF5   ? 3
                : c >= 0xE0 && c < 0xF0 ? 2
                : c >= 0xC2 && c < 0xE0 ? 1
                                        : -1;
    if (extra < 0 || i + (size_t)extra > s.size()) return std::nullopt;
    // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for one, two or three
    // further bytes. For C3 A9 this gives 3, then (3 << 6) | 0x29 = 0xE9.
    char32_t cp = c & (0x3F >> extra);
    for (int k = 0; k < extra; ++k) {
        unsigned char d = (unsigned char)s[i++];
        if ((d & 0xC0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (d & 0x3F);
    }
    return cp;
}

// Empty components vanish, so "/a//b/" gives a and b, and "/" gives an empty list. Whether the
// path was absolute is lost; callers that care look at the first character themselves.
std::vector<std::string> components(const std::string &path) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        if (slash > start) out.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return out;
}

// The inverse for absolute paths: the result has a leading slash, and an empty list stands for the
// root.
std::string joined(const std::vector<std::string> &parts) {
    std::string out;
    for (const auto &p : parts) out += "/" + p;
    return out.empty() ? "/" : out;
}

// The separator test keeps /a/bc from counting as below /a/b, and the length test demands at least
// one character after it, so "/a/b/" is not below /a/b. The root needs its own branch because it
// already ends in the separator.
bool strictly_below(const std::string &path, const std::string &dir) {
    if (dir == "/") return path.size() > 1 && path.front() == '/';
    return path.size() > dir.size() + 1 && path.compare(0, dir.size(), dir) == 0 &&
           path[dir.size()] == '/';
}

}  // namespace

// Whitespace is tested before control characters, so a tab is reported as whitespace. An empty
// text passes.
std::optional<std::string> flag_text_problem(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        auto c = next_code_point(text, i);
        if (!c) return "it is not valid UTF-8";
        if (*c != U' ' && common::is_py_space(*c))
            return "it holds whitespace other than a plain space";
        if (*c < 0x20 || (*c >= 0x7F && *c <= 0x9F)) return "it holds a control character";
    }
    return std::nullopt;
}

// Keeps two lists: `done` is the resolved prefix, `pending` the components still to walk. With
// /a/l linking to /b/c, the path /a/l/../x becomes /b/x: the link is replaced first, and ".." then
// removes c, not l.
std::optional<std::string> resolve_links(const std::string &path) {
    std::string start = path;
    if (start.empty() || start.front() != '/') {
        std::error_code ec;
        start = fs::current_path(ec).string() + "/" + start;
    }
    std::deque<std::string> pending;
    for (auto &c : components(start)) pending.push_back(c);
    std::vector<std::string> done;
    int links = 0;
    bool missing = false;
    while (!pending.empty()) {
        std::string c = std::move(pending.front());
        pending.pop_front();
        if (c == ".") continue;
        // At the root ".." has no effect, as in the kernel.
        if (c == "..") {
            if (!done.empty()) done.pop_back();
            continue;
        }
        done.push_back(c);
        if (missing) continue;
        std::string here = joined(done);
        struct stat st;
        if (::lstat(here.c_str(), &st) != 0) {
            missing = true;
            continue;
        }
        if (!S_ISLNK(st.st_mode)) continue;
        // The count runs over the whole walk, not per component, so a loop ends at the 41st link.
        if (++links > 40) return std::nullopt;
        // readlink adds no terminator, so the text is built from the returned length.
        std::vector<char> target(PATH_MAX + 1);
        ssize_t n = ::readlink(here.c_str(), target.data(), target.size() - 1);
        if (n < 0) {
            missing = true;
            continue;
        }
        std::string link(target.data(), (size_t)n);
        // The link's own name gives way to its target. A relative target then continues from the
        // directory that holds the link, an absolute one from the root.
        done.pop_back();
        if (!link.empty() && link.front() == '/') done.clear();
        auto parts = components(link);
        // The target goes in front of what is left, so its components, which may be links too, are
        // walked before the rest of the path.
        pending.insert(pending.begin(), parts.begin(), parts.end());
    }
    return joined(done);
}

// `real` is written only on success; after a refusal it keeps its old value.
std::optional<std::string> mount_home_problem(const std::string &home, unsigned user,
                                              std::string &real) {
    if (home.empty() || home.front() != '/') return "it is not an absolute path";
    auto resolved = resolve_links(home);
    if (!resolved) return "its symbolic links loop";
    if (*resolved == "/") return "it is the root directory";
    struct stat st;
    if (::stat(resolved->c_str(), &st) != 0) return "it does not exist";
    if (!S_ISDIR(st.st_mode)) return "it is not a directory";
    if (st.st_uid != user) return "it is not owned by the user running this";
    real = *resolved;
    return std::nullopt;
}

// `real_base` must come from resolve_links, or the comparisons below would miss. A path at which
// stat finds nothing is accepted.
std::optional<std::string> mount_source_problem(const std::string &real_base,
                                                const std::string &relative) {
    if (auto problem = relative_path_problem(relative)) return problem;
    auto resolved = resolve_links(join_path(real_base, relative));
    if (!resolved) return "its symbolic links loop";
    // A relative path such as "." passes the lexical check and resolves to the base, so it is
    // caught here.
    if (*resolved == real_base) return "it names " + real_base + " itself";
    if (!strictly_below(*resolved, real_base)) return "it leads outside " + real_base;
    struct stat st;
    if (::stat(resolved->c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        return "it is not a regular file";
    return std::nullopt;
}

// "./a//b/" becomes "a/b", and "/./" becomes "/". The disk is not consulted, so links stay as they
// are.
std::string normal_path(const std::string &path) {
    std::vector<std::string> parts;
    for (auto &c : components(path))
        if (c != ".") parts.push_back(std::move(c));
    if (!path.empty() && path.front() == '/') return joined(parts);
    std::string out;
    for (const auto &p : parts) out += (out.empty() ? "" : "/") + p;
    return out;
}

bool inside_dir(const std::string &path, const std::string &dir) {
    return path == dir || strictly_below(path, dir);
}

std::optional<std::string> mount_point_problem(const std::string &mount) {
    if (mount.empty() || mount.front() != '/') return "it is not an absolute path";
    // For "/" the text after the slash is empty; "." is checked in its place so that the root gets
    // its own reason below. "//data" leaves "/data" and is refused as absolute.
    if (auto problem = relative_path_problem(mount.substr(1).empty() ? "." : mount.substr(1)))
        return problem;
    std::string normal = normal_path(mount);
    if (normal == "/") return "it would cover the container's root directory";
    auto parts = components(normal);
    // Nothing is mounted in or below the directories that hold the
    // container's programs, settings and kernel interfaces.
    static const char *const kSystem[] = {"bin",    "boot", "dev",  "etc",  "lib", "lib32", "lib64",
                                          "libx32", "proc", "root", "sbin", "sys", "usr"};
    // Only the first component is compared, which covers the directory and everything below it:
    // /etc and /etc/x are refused, /etcetera is not.
    for (const char *dir : kSystem)
        if (parts.front() == dir)
            return "it would cover the container's system directory /" + parts.front() +
                   ", in or below which nothing may be mounted";
    // The other system directories, and those where the system keeps its
    // state below /var and /run, take mounts below them, never over them:
    // a mount over /home or /tmp hides all the container keeps there.
    static const char *const kOnlyBelow[] = {
        "home",      "media",      "mnt",       "opt",      "run",       "srv",        "tmp",
        "var",       "run/lock",   "run/user",  "var/backups", "var/cache", "var/lib", "var/local",
        "var/lock",  "var/log",    "var/mail",  "var/opt",  "var/run",   "var/spool",  "var/tmp"};
    // Without its leading slash the whole path can be compared with entries of one or two
    // components. /var/lib is refused, /var/lib/app goes on.
    std::string relative = normal.substr(1);
    for (const char *dir : kOnlyBelow)
        if (relative == dir)
            return "it would hide the container's system directory /" + relative +
                   "; a mount point may lie below a system directory such as /tmp, /run or /var, "
                   "never at one";
    // The setup script keeps its own state there, root's alone.
    static const std::string kState = "/var/lib/orv-auth";
    // This directory lies below /var/lib, which the equality test above lets through, so it is
    // refused separately, together with all below it.
    if (inside_dir(normal, kState))
        return "it would cover " + kState + ", where the container's setup script keeps its state";
    return std::nullopt;
}

// An empty name or one with ".." passes here; relative_path_problem refuses those.
std::optional<std::string> container_name_problem(std::string_view name) {
    if (name.find('\0') != std::string_view::npos) return "it holds a NUL character";
    if (name.find('\n') != std::string_view::npos)
        return "it holds a line break, which the container's setup script cannot keep in step";
    return std::nullopt;
}

// An empty base gives `relative` alone, not a path from the root. An absolute `relative` does not
// replace the base as it would in pathlib: "/a" and "/b" give "/a//b".
std::string join_path(const std::string &base, const std::string &relative) {
    if (base.empty()) return relative;
    if (base.back() == '/') return base + relative;
    return base + "/" + relative;
}

}  // namespace orv::auth
