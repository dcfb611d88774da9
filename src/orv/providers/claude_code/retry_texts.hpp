// Texts of the failed-turn retry loop.
#pragma once

#include <string>

namespace orv::claude_code {

// Sends a message at most this many more times after a failed first attempt.
inline constexpr int kFailedTurnRetries = 2;

std::string partial_turn_warning(const std::string &reason, long tool_calls);
std::string retry_warning(const std::string &reason, int remaining);
std::string retries_exhausted_error(const std::string &reason, const std::string &session_id);

}  // namespace orv::claude_code
