// Where the opencode program is: on PATH, else in the usual install places.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace orv::opencode {

// PATH as `which` searches it (a hit is returned as PATH writes it), then the
// first of `fallbacks` that is a regular file (links followed) we may execute.
std::optional<std::string> resolve_opencode(const std::vector<std::string> &fallbacks);

}  // namespace orv::opencode
