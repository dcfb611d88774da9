// Command lines of the `claude` program: the headless stream-JSON turn and
// the full-screen interactive launch.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace orv::claude_code {

struct HeadlessOptions {
    std::vector<std::string> disallowed_tools;
    std::string model;      // empty: the program's default
    std::string reasoning;  // empty: no effort flag
    std::string session_id;
    std::string system_prompt;  // only on a conversation's first turn
    bool resume = false;        // continue the conversation instead of opening it
    std::string mcp_config;     // empty: no tool servers
};

std::vector<std::string> headless_argv(const HeadlessOptions &o);

struct InteractiveOptions {
    std::string model, system_prompt, reasoning;
    std::vector<std::string> disallowed_tools;
    std::string mcp_config;
    std::string initial_prompt;
};

// The prompt comes last, after "--", so a prompt beginning with "-" is never
// read as an option.
std::vector<std::string> interactive_argv(const InteractiveOptions &o);

std::string join_tool_names(const std::vector<std::string> &names);

}  // namespace orv::claude_code
