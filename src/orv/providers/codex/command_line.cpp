#include "orv/providers/codex/command_line.hpp"

#include "orv/providers/codex/toml_overrides.hpp"

namespace orv::codex {

namespace {

void append(std::vector<std::string>& out, const std::vector<std::string>& more) {
    out.insert(out.end(), more.begin(), more.end());
}

bool bypasses(const std::optional<std::string>& sandbox) {
    return !sandbox || *sandbox == "danger-full-access";
}

// Length of the Python-whitespace character starting at byte i, or 0.
std::size_t space_len_at(const std::string& s, std::size_t i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if ((c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20)) return 1;
    if (c == 0xC2 && i + 1 < s.size()) {
        unsigned char d = static_cast<unsigned char>(s[i + 1]);
        return (d == 0x85 || d == 0xA0) ? 2 : 0;
    }
    if ((c == 0xE1 || c == 0xE2 || c == 0xE3) && i + 2 < s.size()) {
        unsigned char d = static_cast<unsigned char>(s[i + 1]), e = static_cast<unsigned char>(s[i + 2]);
        char32_t cp = ((c & 0x0F) << 12) | ((d & 0x3F) << 6) | (e & 0x3F);
        bool sp = cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
                  cp == 0x202F || cp == 0x205F || cp == 0x3000;
        return sp ? 3 : 0;
    }
    return 0;
}

std::size_t space_len_before(const std::string& s, std::size_t end) {
    for (std::size_t len = 1; len <= 3 && len <= end; ++len)
        if (space_len_at(s, end - len) == len) return len;
    return 0;
}

}  // namespace

std::string py_lstrip(const std::string& text) {
    std::size_t b = 0;
    while (b < text.size()) {
        std::size_t n = space_len_at(text, b);
        if (!n) break;
        b += n;
    }
    return text.substr(b);
}

std::string py_strip(const std::string& text) {
    std::string s = py_lstrip(text);
    std::size_t e = s.size();
    while (e > 0) {
        std::size_t n = space_len_before(s, e);
        if (!n) break;
        e -= n;
    }
    return s.substr(0, e);
}

std::vector<std::string> build_turn_argv(const TurnCommand& cmd) {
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
    if (!cmd.model.empty()) {
        argv.emplace_back("-m");
        argv.push_back(cmd.model);
    }
    if (!cmd.reasoning.empty()) {
        argv.emplace_back("-c");
        argv.push_back("model_reasoning_effort=" + toml_string(cmd.reasoning, "model_reasoning_effort"));
    }
    append(argv, cmd.mcp_args);
    append(argv, cmd.extra_args);
    argv.emplace_back("-");
    return argv;
}

std::vector<std::string> build_interactive_argv(const InteractiveCommand& cmd) {
    std::vector<std::string> argv{"codex"};
    if (!cmd.model.empty()) {
        argv.emplace_back("-m");
        argv.push_back(cmd.model);
    }
    if (!cmd.reasoning.empty()) {
        argv.emplace_back("-c");
        argv.push_back("model_reasoning_effort=" + toml_string(cmd.reasoning, "model_reasoning_effort"));
    }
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

std::string compose_prompt(const std::string& system_prompt, const std::string& message) {
    if (system_prompt.empty()) return message;
    return system_prompt + "\n\n" + message;
}

std::string failure_detail(const std::string& stderr_text, const std::vector<std::string>& raw_lines) {
    std::vector<std::string> items;
    items.push_back(py_strip(stderr_text));
    for (const auto& line : raw_lines) {
        std::string stripped = py_strip(line);
        if (stripped.empty() || stripped[0] == '{') continue;
        items.push_back(stripped);
    }
    std::string out;
    for (const auto& item : items) {
        if (item.empty()) continue;
        if (!out.empty()) out += "; ";
        out += item;
    }
    return out;
}

}  // namespace orv::codex
