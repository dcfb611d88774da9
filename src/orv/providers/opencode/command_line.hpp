// The opencode command lines: one headless turn and the full-screen launch.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orv::opencode {

struct TurnCommand {
    std::string program;
    std::string session;  // opencode's session id to continue; empty: a new one
    std::string model;    // empty: opencode's default
    std::string variant;  // the reasoning level; empty: none
    std::string prompt;
};

// program run --format json --dangerously-skip-permissions [--session S]
// [--model M] [--variant V] --thinking -- prompt
std::vector<std::string> turn_argv(const TurnCommand &cmd);

struct InteractiveCommand {
    std::string program;
    std::string model;
    bool skip_permissions = true;
    std::string prompt;
};

// The full-screen interface: program [--model M]
// [--dangerously-skip-permissions] --prompt=prompt. It has no reasoning flag;
// the launch carries that in the configuration file.
std::vector<std::string> interactive_argv(const InteractiveCommand &cmd);

// A session id that begins with '-' would be read as an option.
bool usable_session_key(std::string_view key);

}  // namespace orv::opencode
