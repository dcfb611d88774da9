// File-system side of a session workspace: names, whole-file writes, reads
// and removal. Paths are byte strings in the file-system encoding.
#pragma once

#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace workspace {

// Component ids (strict UTF-8) to file names. is_word tells the host's word
// characters.
std::string safe_filename(std::string_view component_id_utf8, bool (*is_word)(char32_t));

// SHA-1 of bytes as 40 lowercase hexadecimal digits.
std::string sha1_hex(std::string_view bytes);

// A session id must be one non-empty path component.
bool valid_session_id(std::string_view id);

// Errors carry errno and the path they concern.
struct FileError {
    int code = 0;
    std::string path;
    explicit operator bool() const { return code != 0; }
};

// Every operation below takes the session directory `root`, which is
// repo/.tarnwell/sessions/<id>. The repository root is opened as the system
// resolves it; from there every directory is opened component by component
// with O_NOFOLLOW, so a symbolic link anywhere below the repository root
// fails the walk with ELOOP (and the link's path) instead of leading outside.

// Creates the repository root (mkdir -p) and .tarnwell/sessions/<id>/sources
// below it; existing directories are accepted.
FileError create_session(const std::string &root);

// Writes the whole content or nothing into root/dirs.../file: a temporary
// file created in that directory, renamed over the target within it. The
// temporary never outlives a failure; a file that is replaced keeps its
// permissions. With `durable` the data reaches the disk before the rename,
// so even a system crash leaves the old or the new file; that costs
// milliseconds per file, worth it for the few JSON artifacts, not for
// thousands of sources copied from the repository.
FileError write_file_whole(const std::string &root, const std::vector<std::string> &dirs,
                           const std::string &file, std::string_view content, bool durable);

// Reads root/dirs.../file whole. Nothing there (a missing file or directory
// on the way) sets missing and returns no error; a symbolic link, on the way
// or as the file itself, is an error.
FileError read_file(const std::string &root, const std::vector<std::string> &dirs,
                    const std::string &file, std::string &out, bool &missing);

// Removes the session directory's tree, never following symbolic links and
// going on past every error (a session directory that is a link is left
// alone), then removes .tarnwell/sessions and then .tarnwell when they are
// empty. Reports nothing.
void remove_session(const std::string &root);

}  // namespace workspace
