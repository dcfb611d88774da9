// The walk behind QuickTally.iter_directory: glob patterns in order, each
// regular file taken once, files under skipped names left out.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "orv/quicktally/glob_walk.hpp"

namespace orv::quicktally {

class DirectoryScan {
public:
    // `root` is the directory as a normalised path text; patterns and skip
    // names are file-system bytes.
    DirectoryScan(std::string root, std::vector<std::string> patterns,
                  std::vector<std::string> skip_names);

    enum class Step { kFound, kPending, kDone, kEmptyPattern, kAbsolutePattern };

    // Advances the walk by at most `budget` directory entries. On kFound,
    // `path` holds the next file to read; on kPending call again; a pattern
    // error names the pattern by its index in `pattern_index`.
    Step next(std::size_t budget, std::string &path, std::size_t &pattern_index);

private:
    std::string root_;
    std::vector<std::string> patterns_;
    std::unordered_set<std::string> skip_;
    std::unordered_set<std::string> seen_;
    std::size_t current_ = 0;
    std::unique_ptr<GlobWalker> walker_;
    bool started_ = false;

    bool skipped(const std::string &path) const;
};

// True when the directory exists (links followed).
bool is_directory(const std::string &path);

}  // namespace orv::quicktally
