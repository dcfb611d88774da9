#include "directory_scan.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <utility>

namespace orv::quicktally {

bool is_directory(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

namespace {

bool is_regular_file(const std::string &path, unsigned char type) {
    if (type == DT_REG) return true;  // the listing already says so
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

DirectoryScan::DirectoryScan(std::string root, std::vector<std::string> patterns,
                             std::vector<std::string> skip_names)
    : root_(std::move(root)), patterns_(std::move(patterns)),
      skip_(skip_names.begin(), skip_names.end()) {}

bool DirectoryScan::skipped(const std::string &path) const {
    if (skip_.empty()) return false;
    // Every match is spelled as the root followed by its relative part, so
    // the components below the directory are those of that suffix.
    std::size_t start = 0;
    if (root_ != ".") {
        start = root_.size();
    }
    std::size_t pos = start;
    while (pos <= path.size()) {
        std::size_t slash = path.find('/', pos);
        if (slash == std::string::npos) slash = path.size();
        const std::string part = path.substr(pos, slash - pos);
        if (!part.empty() && part != "." && skip_.count(part)) return true;
        pos = slash + 1;
    }
    return false;
}

DirectoryScan::Step DirectoryScan::next(std::size_t budget, std::string &path,
                                        std::size_t &pattern_index) {
    if (!started_) {
        started_ = true;
        if (!is_directory(root_)) current_ = patterns_.size();
    }
    while (current_ < patterns_.size()) {
        if (!walker_) {
            GlobPattern pattern;
            pattern_index = current_;
            switch (compile_glob(patterns_[current_], pattern)) {
            case PatternError::kEmpty:
                ++current_;
                return Step::kEmptyPattern;
            case PatternError::kAbsolute:
                ++current_;
                return Step::kAbsolutePattern;
            case PatternError::kNone:
                break;
            }
            walker_ = std::make_unique<GlobWalker>(root_, std::move(pattern));
        }
        bool exhausted = false;
        while (!exhausted) {
            if (budget == 0) return Step::kPending;
            unsigned char type = 0;
            std::optional<std::string> match = walker_->next(budget, exhausted, type);
            if (!match) {
                if (!exhausted) return Step::kPending;
                break;
            }
            if (budget > 0) --budget;
            std::string p = std::move(*match);
            // Paths are spelled as the standard glob gives them: relative to
            // "." without the leading "./".
            if (root_ == "." && p.size() >= 2 && p[0] == '.' && p[1] == '/') p.erase(0, 2);
            // A trailing slash only ever names a directory.
            if (p.empty() || p.back() == '/') continue;
            // A path that is not a regular file is never taken, so asking
            // that first leaves the seen set as the other order would.
            if (!is_regular_file(p, type) || !seen_.insert(p).second) continue;
            if (skipped(p)) continue;
            path = std::move(p);
            return Step::kFound;
        }
        walker_.reset();
        ++current_;
    }
    return Step::kDone;
}

}  // namespace orv::quicktally
