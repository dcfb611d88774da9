// Temporary files that hold secrets (agent configuration files name tool
// servers with their environment): made exclusively, owner-only, and removed
// again on failure.
#pragma once

#include "common/py.hpp"

#include <string>

namespace common {

// Writes `text` into a new file made by tempfile.mkstemp (exclusive, unique
// name, mode 0600, the platform's temporary directory) with the given name
// prefix and suffix; returns its absolute path. The file is removed again if
// writing or closing fails.
nb::str write_private_temp(const std::string &text, const char *prefix, const char *suffix);

// True while `path` is still a file we wrote that way: a regular file (not a
// link) owned by us, with no permissions for anyone else. A name in a shared
// temporary directory that no longer passes this is never used again.
bool is_private_file(const std::string &path);

// unlink(2); a missing file is no error, any other failure is an OSError.
void remove_file(const std::string &path);

}  // namespace common
