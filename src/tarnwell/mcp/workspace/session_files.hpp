// File-system side of a session workspace: names, whole-file writes, reads
// and removal. Paths are byte strings in the file-system encoding.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

namespace workspace {

// Component ids (strict UTF-8) to file names. is_word tells the host's word
// characters.
std::string safe_filename(std::string_view component_id_utf8, bool (*is_word)(char32_t));

// SHA-1 of bytes as 40 lowercase hexadecimal digits.
std::string sha1_hex(std::string_view bytes);

// A session id must be one non-empty path component.
bool valid_session_id(std::string_view id);

// A name given to write_json/read_json must stay inside the session
// directory: not absolute and no ".." component.
bool name_stays_inside(std::string_view name);

// Errors carry errno and the path they concern.
struct FileError {
    int code = 0;
    std::string path;
    explicit operator bool() const { return code != 0; }
};

// mkdir -p; an existing directory is accepted.
FileError make_directories(const std::string& path);
// mkdir of one level; an existing directory is accepted.
FileError make_directory(const std::string& path);

// Writes the whole content or nothing: a temporary file beside the target,
// renamed over it. The temporary never outlives a failure. With `durable`
// the data reaches the disk before the rename, so even a system crash leaves
// the old or the new file; that costs milliseconds per file, worth it for the
// few JSON artifacts, not for thousands of sources copied from the repository.
FileError write_file_whole(const std::string& path, std::string_view content, bool durable);

// Reads the whole file. Missing (anything that stat cannot see) sets
// missing and returns no error.
FileError read_file(const std::string& path, std::string& out, bool& missing);

// Removes a directory tree, never following symbolic links and going on past
// every error. A root that is not a real directory is left alone.
void remove_tree(const std::string& root);

// Removes dir when it exists and has no entries. Returns true if removed.
bool remove_if_empty(const std::string& dir);

bool exists(const std::string& path);

}  // namespace workspace
