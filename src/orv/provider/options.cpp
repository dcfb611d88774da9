/*
 * Compares option names, joins strings for messages and tests for directories, working on plain
 * C++ strings without Python objects.
 */
#include "options.hpp"

#include <sys/stat.h>

#include <algorithm>

namespace orv::provider {

std::vector<std::string> unknown_options(const std::vector<std::string> &given,
                                         const std::vector<std::string> &known) {
    // A name given twice is also listed twice.
    std::vector<std::string> unknown;
    for (const auto &name : given)
        if (std::find(known.begin(), known.end(), name) == known.end()) unknown.push_back(name);
    std::sort(unknown.begin(), unknown.end());
    return unknown;
}

std::string join(const std::vector<std::string> &items, const std::string &sep) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += sep;
        out += items[i];
    }
    return out;
}

bool is_directory(const std::string &path) {
    // A null byte would end the C string early, and stat would then check a different, shorter
    // path.
    if (path.empty() || path.find('\0') != std::string::npos) return false;
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace orv::provider
