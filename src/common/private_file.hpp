// Temporary files that hold secrets (agent configuration files name tool
// servers with their environment): made exclusively, owner-only, removed
// again on failure, and only ever removed while they are still the file made,
// by the process that made them (never by a child forked from it).
#pragma once

#include "common/py.hpp"

#include <functional>
#include <optional>
#include <string>

namespace common {

// Writes `text` into a new file made by tempfile.mkstemp (exclusive, unique
// name, mode 0600, the platform's temporary directory) with the given name
// prefix and suffix; returns its absolute path. The file is removed again if
// writing or closing fails. With `token` (an opaque object), the file gets a
// hard link in a directory of ours beside it (`orv_pins_*`, mode 0700, made
// on first need and removed once empty), which the token removes when it
// goes: while the link is there, no other file can get the file's device and
// inode, so they say for sure whether a name still holds the file made
// (is_same_private_file), and no descriptor is held for it. Where no link can
// be made, the token holds the file's descriptor open instead.
nb::str write_private_temp(const std::string &text, const char *prefix, const char *suffix,
                           nb::object *token = nullptr);

// True while `path` is still a file we wrote that way: a regular file (not a
// link) owned by us, with no permissions for anyone else.
bool is_private_file(const std::string &path);

// True while `path` is still the very file whose token is `token`: a
// private file (as is_private_file) with its device and inode, still pinned,
// not removed by us, and made by this process.
bool is_same_private_file(const std::string &path, nb::handle token);

// unlink(2); a missing file is no error, any other failure is an OSError.
void remove_file(const std::string &path);

// What remove_own_file found at the path.
enum class Removal {
    Removed,  // it was the file made, and it is gone now
    Missing,  // nothing there (or the path cannot be looked at)
    NotOurs,  // something else took the name: left as it is
    Failed,   // it was the file made, but unlink failed (errno says why)
};

// Removes `path` only while it is still the file made (is_same_private_file):
// a file of someone else's, a link, a FIFO or a directory put at the name is
// never touched. A name swapped between the look and the unlink is the one
// window left (unlink has no form that names an inode).
Removal remove_own_file(const std::string &path, nb::handle token);

// The private files a module's sessions hold, so that none outlives its
// session or the process when a session is never ended: adds to `m` the set
// `_config_files` (paths not yet removed), their tokens, and
// `_remove_config_files()`, registered with atexit, which removes every file
// still listed that is still the file made (anything else at a listed name
// is only forgotten). No signal handler is involved: an uncaught Ctrl-C ends
// the interpreter through its exit hooks.
void install_private_file_registry(nb::module_ &m);

// Lists `path` (just written by write_private_temp, with `token`) as held by
// `owner`: it is removed when `owner` is finalised (weakref.finalize) or at
// interpreter exit, unless the owner gave it up with release_private_file
// first. The owner keeps the token (for holds_own_file and
// remove_owned_file) in its `_private_files`.
void hold_private_file(nb::handle module, nb::handle owner, nb::handle path, nb::handle token);

// Takes `path` off the module's list and the owner's: its owner removed it,
// or will not use it again.
void release_private_file(nb::handle module, nb::handle owner, nb::handle path);

// True while `path`, held by `owner`, is still the file it made.
bool holds_own_file(nb::handle owner, nb::handle path);

// remove_own_file for a path `owner` holds (when it holds no token for it,
// it never made a file there: NotOurs, or Missing when nothing is there).
Removal remove_owned_file(nb::handle owner, nb::handle path);

// The private file a session keeps in its attribute `field` (a path, or
// none), as the agent sessions use one: the path while it is still the file
// the session made; otherwise (never made, removed, or replaced: the name was
// public, so it is never used again) a new file with `text()` written into it
// under the name prefix `prefix` and suffix ".json", held by the session.
// `text` runs before any file exists, so a value without a text form leaves
// nothing behind.
nb::object ensure_session_file(nb::handle module, nb::handle session, const char *field,
                               const char *prefix, const std::function<std::string()> &text);

// An interactive run of an agent program with a private file: `text` is
// written into a new file (prefix `prefix`, suffix ".json"; none when `text`
// is empty, and `path` is then none) before `launch(path, on_exit)` runs. The
// terminal bridge calls `on_exit` when the program has ended: it removes the
// file, only while it is still the file made (a failed removal raises only
// when `strict`). A launch that raises without having called it (a bridge
// that refused its arguments) removes the file here.
nb::object run_with_private_file(
    const std::string &text, const char *prefix, bool strict,
    const std::function<nb::object(nb::handle path, nb::handle on_exit)> &launch);

}  // namespace common
