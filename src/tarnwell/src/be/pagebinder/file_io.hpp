// Reading and writing the wiki's page files. A page is reached from the
// descriptor of the wiki's root by its path relative to the root (file-system
// bytes), never through a symbolic link: pages and directories may be
// swapped for links by anyone who writes the wiki while the pass runs, and
// nothing outside the wiki is ever read or written (common/beneath.hpp).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pagebinder {

// The largest page the pass reads. Real pages are kilobytes, the largest a
// few megabytes; a page beyond this is no wiki page (a log or a sparse file
// dropped in the wiki), and the pass holds a few times each page it reads.
inline constexpr size_t kMaxPageBytes = size_t{64} << 20;

struct FileError {
    int err;  // an errno, common::kNotRegularFile or common::kLeavesDirectory
};

// The wiki root `path`, as the system resolves it (links included: where
// the wiki lies is the caller's choice), open read-only and close-on-exec;
// closed with the object.
class WikiRoot {
public:
    explicit WikiRoot(const std::string &path);  // throws FileError
    ~WikiRoot();
    WikiRoot(const WikiRoot &) = delete;
    WikiRoot &operator=(const WikiRoot &) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// The whole of the page at `rel` below `root`. Throws FileError: ELOOP for a
// link on the way or as the page, EISDIR for a directory,
// common::kNotRegularFile for anything else that is not a regular file
// (the open never waits on it), common::kLeavesDirectory for an absolute
// path or one with "..", and EFBIG for a page over kMaxPageBytes, which is
// refused before it is read (and when it grows past the limit as it is
// read).
std::string read_page(int root, std::string_view rel);

// Replaces the page at `rel` below `root` through a temporary file in its
// directory renamed over it (common::replace_at), so a failure never leaves
// the page cut short; the page keeps its permission bits. The page, when it
// exists, must be a regular file: a link is refused (ELOOP) and left alone,
// as is anything else. Throws FileError.
void write_page(int root, std::string_view rel, std::string_view content);

}  // namespace pagebinder
