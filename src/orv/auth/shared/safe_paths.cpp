#include "safe_paths.hpp"

#include <filesystem>

namespace orv::auth {

namespace fs = std::filesystem;

std::optional<std::string> relative_path_problem(const std::string &relative) {
    if (relative.empty()) return "it is empty";
    if (relative.find('\0') != std::string::npos) return "it holds a NUL character";
    if (relative.front() == '/') return "it is absolute";
    size_t start = 0;
    while (start <= relative.size()) {
        size_t slash = relative.find('/', start);
        if (slash == std::string::npos) slash = relative.size();
        if (relative.compare(start, slash - start, "..") == 0 && slash - start == 2)
            return "it holds a '..' component";
        start = slash + 1;
    }
    return std::nullopt;
}

bool stays_inside(const std::string &base, const std::string &relative) {
    std::error_code ec;
    fs::path root = fs::weakly_canonical(fs::path(base), ec);
    if (ec) return false;
    fs::path full = fs::weakly_canonical(fs::path(base) / relative, ec);
    if (ec) return false;
    auto r = root.begin(), f = full.begin();
    for (; r != root.end(); ++r, ++f) {
        if (r->empty()) continue;  // a trailing separator
        if (f == full.end() || *r != *f) return false;
    }
    return true;
}

std::string join_path(const std::string &base, const std::string &relative) {
    if (base.empty()) return relative;
    if (base.back() == '/') return base + relative;
    return base + "/" + relative;
}

}  // namespace orv::auth
