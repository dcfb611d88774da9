/*
 * Builds the argument lists for the codex program, one for a turn run through exec and one for a
 * full-screen launch, and prepares the prompt and failure texts that go with them. Both builders
 * share the sandbox test and the model arguments, and put the caller's own arguments after these,
 * just ahead of the prompt position. No state is kept between calls.
 */
#include "orv/providers/codex/command_line.hpp"

#include "orv/providers/codex/toml_overrides.hpp"
#include "common/text.hpp"

namespace orv::codex {

namespace {

void append(std::vector<std::string> &out, const std::vector<std::string> &more) {
    out.insert(out.end(), more.begin(), more.end());
}

// A sandbox that was not given counts as full access.
bool bypasses(const std::optional<std::string> &sandbox) {
    return !sandbox || *sandbox == "danger-full-access";
}

// The model and its reasoning effort, which a turn and a full-screen launch
// both pass the same way.
void append_model(std::vector<std::string> &argv, const std::string &model,
                  const std::string &reasoning) {
    if (!model.empty()) {
        argv.emplace_back("-m");
        argv.push_back(model);
    }
    // An override is a key=value pair whose value is TOML, hence the quoting through toml_string.
    if (!reasoning.empty()) {
        argv.emplace_back("-c");
        argv.push_back("model_reasoning_effort=" +
                       toml_string(reasoning, "model_reasoning_effort"));
    }
}

}  // namespace

std::vector<std::string> build_turn_argv(const TurnCommand &cmd) {
    std::vector<std::string> argv{"codex", "exec"};
    if (cmd.resume) {
        argv.emplace_back("resume");
        argv.push_back(cmd.thread_id);
    }
    if (bypasses(cmd.sandbox)) {
        argv.emplace_back(kBypassFlag);
    } else if (!cmd.resume) {
        argv.emplace_back("--sandbox");
        argv.push_back(*cmd.sandbox);
    } else {
        // `exec resume` has no --sandbox flag; the mode travels as an override.
        argv.emplace_back("-c");
        argv.push_back("sandbox_mode=" + toml_string(*cmd.sandbox, "sandbox_mode"));
    }
    argv.emplace_back("--skip-git-repo-check");
    argv.emplace_back("--json");
    append_model(argv, cmd.model, cmd.reasoning);
    append(argv, cmd.mcp_args);
    append(argv, cmd.extra_args);
    // A lone "-" makes codex read the prompt from standard input, so it does not appear among the
    // arguments.
    argv.emplace_back("-");
    return argv;
}

std::vector<std::string> build_interactive_argv(const InteractiveCommand &cmd) {
    std::vector<std::string> argv{"codex"};
    append_model(argv, cmd.model, cmd.reasoning);
    if (bypasses(cmd.sandbox)) {
        argv.emplace_back(kBypassFlag);
    } else {
        argv.emplace_back("--sandbox");
        argv.push_back(*cmd.sandbox);
    }
    append(argv, cmd.mcp_args);
    append(argv, cmd.extra_args);
    // The prompt is free text; "--" keeps one that starts with '-' from
    // being read as an option.
    argv.emplace_back("--");
    argv.push_back(cmd.prompt);
    return argv;
}

// Without a system prompt the message passes unchanged, with no leading blank line.
std::string compose_prompt(const std::string &system_prompt, const std::string &message) {
    if (system_prompt.empty()) return message;
    return system_prompt + "\n\n" + message;
}

// Joins stderr and the plain output lines: "boom\n" with the lines {"a":1} and " bad " gives
// "boom; bad".
std::string failure_detail(const std::string &stderr_text,
                           const std::vector<std::string> &raw_lines) {
    std::vector<std::string> items;
    items.emplace_back(common::strip_py_whitespace(stderr_text));
    for (const auto &line : raw_lines) {
        std::string stripped(common::strip_py_whitespace(line));
        // Lines opening with a brace are taken for JSON events, not messages.
        if (stripped.empty() || stripped[0] == '{') continue;
        items.push_back(stripped);
    }
    std::string out;
    for (const auto &item : items) {
        if (item.empty()) continue;
        if (!out.empty()) out += "; ";
        out += item;
    }
    return out;
}

}  // namespace orv::codex
