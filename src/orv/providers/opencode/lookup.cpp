#include "orv/providers/opencode/lookup.hpp"

#include "common/process.hpp"

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace orv::opencode {

std::optional<std::string> resolve_opencode(const std::vector<std::string> &fallbacks) {
    const char *path = std::getenv("PATH");
    // An empty PATH names no directory at all (not the current one).
    if (!path || *path) {
        if (auto hit = common::find_executable("opencode")) return hit;
    }
    for (const auto &candidate : fallbacks) {
        struct stat st;
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::nullopt;
}

}  // namespace orv::opencode
