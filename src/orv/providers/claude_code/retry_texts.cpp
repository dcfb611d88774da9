/*
 * Builds the messages for failed turns as plain strings; logging and raising are left to the
 * caller.
 */
#include "retry_texts.hpp"

namespace orv::claude_code {

std::string partial_turn_warning(const std::string &reason, long tool_calls) {
    return "claude reported a failed turn (" + reason + ") after " + std::to_string(tool_calls) +
           " tool call(s); keeping the partial turn";
}

std::string retry_warning(const std::string &reason, int remaining) {
    // Zero marks the last attempt, whose warning must not announce another.
    std::string tail = remaining != 0 ? "retrying (" + std::to_string(remaining) + " left)"
                                      : std::string("no retries left");
    return "claude reported a failed turn with no work done (" + reason + "); " + tail;
}

std::string retries_exhausted_error(const std::string &reason, const std::string &session_id) {
    // The limit counts only repeats, so the first attempt is added: 2 retries read as "3 times".
    return "claude reported a failed turn " + std::to_string(kFailedTurnRetries + 1) +
           " times with no work done (" + reason + ", session " + session_id +
           "); the turn did not run";
}

}  // namespace orv::claude_code
