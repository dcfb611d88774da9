// Session-option bookkeeping shared by every provider.
#pragma once

#include <string>
#include <vector>

namespace orv::provider {

// Names of `given` that are not in `known`, in ascending code-point order
// (UTF-8 byte order agrees with code-point order).
std::vector<std::string> unknown_options(const std::vector<std::string> &given,
                                         const std::vector<std::string> &known);

std::string join(const std::vector<std::string> &items, const std::string &sep);

// Whether `path` names an existing directory (symbolic links followed; a
// relative path counts from the current directory).
bool is_directory(const std::string &path);

}  // namespace orv::provider
