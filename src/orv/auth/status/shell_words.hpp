// Words that survive being pasted into a POSIX shell.
#pragma once

#include <string>
#include <string_view>

namespace orv::auth {

// Python's shlex.quote: the word unchanged when it holds only ASCII letters,
// digits and "_@%+=:,./-", else wrapped in single quotes (each single quote
// inside written as '"'"'); the empty word gives ''.
std::string shell_quote(std::string_view word);

}  // namespace orv::auth
