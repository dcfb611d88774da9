// Tool names the MCP clients accept.
#pragma once

#include <string>
#include <string_view>

namespace orv::mcp {

// Replaces every code point other than an ASCII letter, digit, '_', '-' or
// '.' by one '_'; the result has as many characters as the input.
std::string sanitize_tool_name(std::u32string_view name);

}  // namespace orv::mcp
