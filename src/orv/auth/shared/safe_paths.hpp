// Checks for paths that come from an auth manifest. The manifest lives in a
// directory a container can see, so its paths are outside input: they must
// stay below the directory they are joined to.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orv::auth {

// Why `relative` may not be joined to a base directory (absolute, empty,
// holding a ".." component or a NUL), or none when it may.
std::optional<std::string> relative_path_problem(const std::string &relative);

// Whether base/relative, with symbolic links resolved as far as the path
// exists, still lies inside base (also resolved).
bool stays_inside(const std::string &base, const std::string &relative);

// Why `text` may not stand in a container mount flag: it holds a control
// character (a line break or a tab included), which would break or hide the
// printed flags, or whitespace other than a plain space (what Python's
// str.isspace() counts), which would pass for one; none when it may. A plain
// space is fine: the flags are quoted for the shell. Malformed UTF-8 counts as
// a problem too.
std::optional<std::string> flag_text_problem(std::string_view text);

// `path` made absolute, with every symbolic link resolved, dangling ones
// included; past the first missing component the rest is taken as written,
// "." and ".." applied lexically. None when the links loop.
std::optional<std::string> resolve_links(const std::string &path);

// Why `home` cannot be the host home whose files are mounted into a
// container: it must be absolute, an existing directory once its links are
// resolved, not "/", and owned by `user`. On success `real` is the resolved
// directory.
std::optional<std::string> mount_home_problem(const std::string &home, unsigned user,
                                              std::string &real);

// Why real_base/relative may not be mounted: once its links are resolved it
// must lie strictly below `real_base` (a resolved directory, never the
// directory itself) and, if it exists, be a regular file.
std::optional<std::string> mount_source_problem(const std::string &real_base,
                                                const std::string &relative);

// Why `name`, a src or container_target of a manifest entry, cannot be
// installed by the container's setup script: a NUL or a line break, which no
// shell word, or no line of its list of the files it keeps in step, carries.
// None when it can.
std::optional<std::string> container_name_problem(std::string_view name);

// Joins like pathlib: base + "/" + relative (no doubled separator).
std::string join_path(const std::string &base, const std::string &relative);

// `path` with its empty and "." components dropped, an absolute path keeping
// its leading "/" ("/" for no component, "" for a relative path without one).
// ".." is kept as written: refuse it first.
std::string normal_path(const std::string &path);

// Whether the resolved path `path` is `dir` or lies below it.
bool inside_dir(const std::string &path, const std::string &dir);

// Why a container may not have the auth directory mounted at `mount`: it must
// be absolute and without ".."; it may lie neither in nor below a directory of
// the container's programs and settings (/etc, /usr, ...), nor be another
// system directory itself (/, /home, /tmp, /run, /var, /var/lib, ...): below
// those it may. None when it may.
std::optional<std::string> mount_point_problem(const std::string &mount);

}  // namespace orv::auth
