// The codex command lines: one headless `exec` turn and the full-screen
// launch. Pure data in, argument vector out.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace orv::codex {

inline constexpr const char *kBypassFlag = "--dangerously-bypass-approvals-and-sandbox";

struct TurnCommand {
    bool resume = false;                 // a later turn: `exec resume <thread>`
    std::string thread_id;               // checked by the caller before use
    std::optional<std::string> sandbox;  // none: no sandbox and no approvals
    std::string model;                   // empty: codex's default
    std::string reasoning;               // empty: not passed
    std::vector<std::string> mcp_args;   // prepared `-c` pairs
    std::vector<std::string> extra_args;
};

std::vector<std::string> build_turn_argv(const TurnCommand &cmd);

struct InteractiveCommand {
    std::optional<std::string> sandbox;
    std::string model;
    std::string reasoning;
    std::vector<std::string> mcp_args;
    std::vector<std::string> extra_args;
    std::string prompt;  // already joined with the system prompt
};

std::vector<std::string> build_interactive_argv(const InteractiveCommand &cmd);

// The first-turn prompt carries the system prompt; later turns never repeat it.
std::string compose_prompt(const std::string &system_prompt, const std::string &message);

// The detail of a failed exit: stripped stderr, then the plain (non-JSON)
// lines of stdout, joined with "; ".
std::string failure_detail(const std::string &stderr_text,
                           const std::vector<std::string> &raw_lines);

}  // namespace orv::codex
