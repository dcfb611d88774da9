// The auth directory on disk: where it is, and how a new one replaces the old
// one without ever deleting a directory that is not an auth directory.
#pragma once

#include <optional>
#include <string>

namespace orv::auth {

// os.path.expanduser for a leading "~" or "~user".
std::string expand_user(const std::string &path);

// The current user's home directory ($HOME, else the password database).
std::string home_directory();

// Why an existing path may not be replaced by a new auth directory, or none
// when it may (nothing there, an empty directory, or an auth directory that
// holds manifest.json, and never home, the working directory or "/").
std::optional<std::string> replace_refusal(const std::string &auth_dir);

// A new auth directory being built beside its final place. Files are written
// into it with their final modes; commit() swaps it in with one rename, and
// if it is dropped before that, everything it wrote is removed.
class StagingDir {
public:
    explicit StagingDir(const std::string &auth_dir);  // throws std::system_error
    ~StagingDir();
    StagingDir(const StagingDir &) = delete;
    StagingDir &operator=(const StagingDir &) = delete;

    const std::string &path() const { return path_; }

    // Writes `content` at `relative` below the directory, making parents
    // (mode 0755); the file is created with `mode` before any byte is written.
    void write_file(const std::string &relative, const std::string &content, unsigned mode);

    // Sets every directory below the staging directory to 0755.
    void set_directory_modes();

    // Puts the staging directory at the auth directory's place; the old
    // directory, if any, is removed after the swap.
    void commit();

private:
    std::string target_, path_;
    bool committed_ = false;
};

// int(text, 8) for a file mode text ("600", "0o600"); none when invalid.
std::optional<unsigned> parse_mode(const std::string &text);

}  // namespace orv::auth
