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

// The private files a module's sessions hold, so that none outlives its
// session or the process when a session is never ended: adds to `m` the set
// `_config_files` (paths not yet removed) and `_remove_config_files()`,
// registered with atexit, which removes every file still listed (a file that
// is no longer our private file is only forgotten). No signal handler is
// involved: an uncaught Ctrl-C ends the interpreter through its exit hooks.
void install_private_file_registry(nb::module_ &m);

// Lists `path` (just written by write_private_temp) as held by `owner`: it is
// removed when `owner` is finalised (weakref.finalize) or at interpreter
// exit, unless the owner gave it up with release_private_file first.
void hold_private_file(nb::handle module, nb::handle owner, nb::handle path);

// Takes `path` off the module's list: its owner removed it, or will not use
// it again.
void release_private_file(nb::handle module, nb::handle path);

}  // namespace common
