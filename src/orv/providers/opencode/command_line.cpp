#include "orv/providers/opencode/command_line.hpp"

namespace orv::opencode {

namespace {

void add_pair(std::vector<std::string> &argv, const char *flag, const std::string &value) {
    if (value.empty()) return;
    argv.emplace_back(flag);
    argv.push_back(value);
}

// "--" ends the options: a prompt such as "- fix the build" stays a prompt.
void add_prompt(std::vector<std::string> &argv, const std::string &prompt) {
    argv.emplace_back("--");
    argv.push_back(prompt);
}

}  // namespace

std::vector<std::string> turn_argv(const TurnCommand &cmd) {
    std::vector<std::string> argv{cmd.program, "run", "--format", "json",
                                  "--dangerously-skip-permissions"};
    add_pair(argv, "--session", cmd.session);
    add_pair(argv, "--model", cmd.model);
    add_pair(argv, "--variant", cmd.variant);
    argv.emplace_back("--thinking");
    add_prompt(argv, cmd.prompt);
    return argv;
}

std::vector<std::string> interactive_argv(const InteractiveCommand &cmd) {
    std::vector<std::string> argv{cmd.program};
    add_pair(argv, "--model", cmd.model);
    if (cmd.skip_permissions) argv.emplace_back("--dangerously-skip-permissions");
    // Joined to its flag, the prompt is the flag's value even when it
    // begins with '-'; the interface takes no "--" before a prompt.
    argv.push_back("--prompt=" + cmd.prompt);
    return argv;
}

bool usable_session_key(std::string_view key) {
    return key.empty() || key.front() != '-';
}

}  // namespace orv::opencode
