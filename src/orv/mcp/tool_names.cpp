/*
 * Maps a tool name onto a small ASCII set one code point at a time, so "a b/é" becomes "a_b__" and
 * different names can give the same result.
 */
#include "orv/mcp/tool_names.hpp"

namespace orv::mcp {

std::string sanitize_tool_name(std::u32string_view name) {
    std::string out;
    out.reserve(name.size());
    for (char32_t c : name) {
        bool ok = (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') ||
                  (c >= U'0' && c <= U'9') || c == U'_' || c == U'-' || c == U'.';
        out.push_back(ok ? static_cast<char>(c) : '_');
    }
    return out;
}

}  // namespace orv::mcp
