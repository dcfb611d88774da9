// Fitting a message history to an input budget: sizes in, decisions out.
//
// The history itself stays with the caller. This core sees, per part, its
// kind and size, asks the host for the texts it truncates, and tells the host
// which parts to replace; sizes of new parts are measured by the host.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace promptfit {

inline constexpr int64_t kPartOverheadTokens = 8;
inline constexpr int64_t kMinElideTokens = 200;
inline constexpr int64_t kMinTruncatedTokens = 256;

extern const char *const kElidedToolResult;
extern const char *const kTruncatedNote;  // UTF-8

enum class PartKind { ToolReturn, ToolCall, UserPrompt, RetryPrompt, Other };

struct FitPart {
    PartKind kind = PartKind::Other;
    bool text_content = false;  // its content field holds a text
    int64_t size = 0;
};

struct FitMessage {
    bool request = false;
    std::vector<FitPart> parts;
};

class FitHost {
public:
    virtual ~FitHost() = default;
    // Size of a fresh tool result holding kElidedToolResult.
    virtual int64_t note_tokens() = 0;
    // Replace part (i, j), a tool result, by a copy holding kElidedToolResult.
    virtual void elide(size_t i, size_t j) = 0;
    // Current content text of part (i, j) as UTF-8; valid until the part changes.
    virtual std::string_view content(size_t i, size_t j) = 0;
    // Build a copy of part (i, j) with this content and return its size; the
    // copy replaces the part only when accept() follows.
    virtual int64_t propose(size_t i, size_t j, std::string content) = 0;
    virtual void accept(size_t i, size_t j) = 0;
};

// Number of code points in UTF-8 text (malformed bytes count one each).
size_t code_point_count(std::string_view utf8);

// Characters kept: max(0, trunc(length * keep_tokens / max(tokens, 1))) with
// an exact product and one rounding in the division.
int64_t keep_chars(int64_t length, int64_t tokens, int64_t keep_tokens);

// The first keep_chars(...) code points of text, then kTruncatedNote.
std::string truncate_text(std::string_view utf8, int64_t tokens, int64_t keep_tokens);

// Runs both phases over messages (sizes are updated in place). Returns, per
// message, whether it got a new part.
std::vector<bool> fit(std::vector<FitMessage> &messages, int64_t budget, FitHost &host);

int64_t total_size(const std::vector<FitMessage> &messages);

}  // namespace promptfit
