/*
 * Turns an options struct into the argument vector of one `claude` launch, with one builder for
 * headless turns and one for the interactive screen. Each argument is its own vector element, so
 * values with spaces need no quoting, while tool names are joined by commas into a single element.
 * An optional value that is empty drops its flag too, so no flag is left to swallow the argument
 * after it.
 */
#include "command_line.hpp"

namespace orv::claude_code {

std::string join_tool_names(const std::vector<std::string> &names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ',';
        out += names[i];
    }
    return out;
}

std::vector<std::string> headless_argv(const HeadlessOptions &o) {
    std::vector<std::string> argv{"claude",      "-p",
                                  "--verbose",   "--output-format",
                                  "stream-json", "--dangerously-skip-permissions"};
    if (!o.disallowed_tools.empty()) {
        argv.push_back("--disallowedTools");
        argv.push_back(join_tool_names(o.disallowed_tools));
    }
    if (!o.model.empty()) {
        argv.push_back("--model");
        argv.push_back(o.model);
    }
    if (!o.reasoning.empty()) {
        argv.push_back("--effort");
        argv.push_back(o.reasoning);
    }
    // The first turn opens the conversation under its id and may carry the system prompt. A
    // resumed turn passes the id to --resume and leaves the system prompt out even when one is
    // set.
    if (!o.resume) {
        argv.push_back("--session-id");
        argv.push_back(o.session_id);
        if (!o.system_prompt.empty()) {
            argv.push_back("--system-prompt");
            argv.push_back(o.system_prompt);
        }
    } else {
        argv.push_back("--resume");
        argv.push_back(o.session_id);
    }
    if (!o.mcp_config.empty()) {
        argv.push_back("--mcp-config");
        argv.push_back(o.mcp_config);
    }
    return argv;
}

std::vector<std::string> interactive_argv(const InteractiveOptions &o) {
    std::vector<std::string> argv{"claude"};
    auto add = [&](const char *flag, const std::string &value) {
        if (!value.empty()) {
            argv.push_back(flag);
            argv.push_back(value);
        }
    };
    add("--model", o.model);
    add("--system-prompt", o.system_prompt);
    add("--effort", o.reasoning);
    if (!o.disallowed_tools.empty()) add("--disallowedTools", join_tool_names(o.disallowed_tools));
    add("--mcp-config", o.mcp_config);
    argv.push_back("--");
    // Pushed without the emptiness test in add, so "--" is followed by exactly one argument even
    // for an empty prompt.
    argv.push_back(o.initial_prompt);
    return argv;
}

}  // namespace orv::claude_code
