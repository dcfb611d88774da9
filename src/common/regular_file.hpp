// Opening for reading a file at a path that someone else chose, or could
// change after it was listed: the open itself never waits (a FIFO without a
// writer, a device), and only a regular file is taken.
#pragma once

namespace common {

// The code (outside errno's range) open_regular leaves in errno for a file
// that is neither a regular file nor a directory; raise_os_error raises it as
// OSError(EINVAL, "Not a regular file", path).
inline constexpr int kNotRegularFile = 0x10000;

// A read-only, close-on-exec descriptor, in blocking mode, of the regular
// file at `path` (relative to the directory `dir`, AT_FDCWD: the working
// directory), opened with `flags` added (O_NOFOLLOW, ...). Otherwise -1 with
// errno set: the open's own error, EISDIR for a directory (as reading one
// gives), kNotRegularFile for anything else.
int open_regular(int dir, const char *path, int flags = 0);

}  // namespace common
