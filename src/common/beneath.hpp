// Files below a directory held open, reached without following a symbolic
// link anywhere on the way: a path someone else may change while it is used
// (a wiki others write to, a session directory) never leads outside.
//
// Every component is opened with openat(O_NOFOLLOW) from the descriptor of
// the one before, and a path is refused before any call when it is absolute
// or holds "..": with neither, the walk cannot leave the directory it starts
// from. (openat2 with RESOLVE_BENEATH would do the same in one call on
// kernels from 5.6, but needs this walk as its fallback anyway.)
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace common {

// The code (outside errno's range) for a path that would leave the directory
// it is opened from; raise_os_error raises it as
// OSError(EINVAL, "Path leads outside its directory", path).
inline constexpr int kLeavesDirectory = 0x10001;

// Splits a relative path into the directories on the way and the final
// name; "" and "." components are dropped. Refused (false) when it is
// absolute, holds a ".." component or has no final name ("", "sub/", ".").
bool split_relative(std::string_view path, std::vector<std::string> &dirs, std::string &file);

// The directory `name` (one component) in `dir`, opened read-only and
// close-on-exec; with `create` it is made first when missing. A symbolic
// link fails with ELOOP (also where the system would say ENOTDIR). -1 with
// errno set otherwise.
int open_subdir(int dir, const char *name, bool create = false);

// Walks `dirs` below `dir` with open_subdir. Returns the last directory's
// descriptor (a new one, also for no `dirs`), or -1 with errno set.
int open_below(int dir, const std::vector<std::string> &dirs);

// Writes `content` whole, or nothing, as `name` in the directory `dir`: a
// temporary file created there (a fresh name, never through a link) is
// renamed over `name` within `dir`, so a failure never leaves the file cut
// short, and whatever stood at `name` (a link included) is replaced, never
// written through. A regular file that is replaced keeps its permission
// bits; a new one gets 0666 less the umask. With `durable` the data reaches
// the disk before the rename. Returns 0 or the errno of the failure; no
// temporary file outlives a failure.
int replace_at(int dir, const char *name, std::string_view content, bool durable);

}  // namespace common
