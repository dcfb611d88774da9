// Checks for paths that come from an auth manifest. The manifest lives in a
// directory a container can see, so its paths are outside input: they must
// stay below the directory they are joined to.
#pragma once

#include <optional>
#include <string>

namespace orv::auth {

// Why `relative` may not be joined to a base directory (absolute, empty,
// holding a ".." component or a NUL), or none when it may.
std::optional<std::string> relative_path_problem(const std::string &relative);

// Whether base/relative, with symbolic links resolved as far as the path
// exists, still lies inside base (also resolved).
bool stays_inside(const std::string &base, const std::string &relative);

// Joins like pathlib: base + "/" + relative (no doubled separator).
std::string join_path(const std::string &base, const std::string &relative);

}  // namespace orv::auth
