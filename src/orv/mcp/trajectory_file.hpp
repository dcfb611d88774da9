// Storing a sub-agent's trajectory file.
#pragma once

#include <string>

namespace orv::mcp {

// Creates `dir` (with missing parents), then creates or replaces the file
// `name` in it holding `content`. Returns false on any file-system error;
// the caller then gives its answer without a trajectory reference.
bool store_text_file(const std::string &dir, const std::string &name, const std::string &content);

}  // namespace orv::mcp
