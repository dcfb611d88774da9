// Reading and writing page files. Paths are file-system bytes.
#pragma once

#include <string>
#include <string_view>

namespace pagebinder {

struct FileError {
    int err;
};

// The whole of the regular file at `path`; throws FileError (a file that is
// not a regular file: EISDIR or common::kNotRegularFile, the open never
// waiting on it).
std::string read_file(const std::string &path);

// Replaces the file's content through a temporary file in the same directory
// that is renamed over it, so a failure never leaves the page cut short. The
// page keeps its permission bits. Throws FileError; no temporary file is
// left behind.
void replace_file(const std::string &path, std::string_view content);

}  // namespace pagebinder
