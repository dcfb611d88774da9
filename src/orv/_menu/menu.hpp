// Up/down selection menu drawn with terminal escape sequences. Knows nothing
// of Python: the binding draws through the host's standard output and
// supplies the wait.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <poll.h>

namespace orv::menu {

// The whole menu as written to the terminal. The first drawing starts where
// the cursor is; later ones first move up over the previous drawing.
std::string render(const std::string &title, const std::vector<std::string> &options,
                   std::size_t idx, bool first);

// `default` brought into 0..n-1.
std::size_t start_index(long long requested, std::size_t n);

enum class Action { Choose, Cancel, Interrupt, Up, Down, Ignore };

// Behaves like poll(); may throw to abandon the menu (Ctrl-C from outside).
using WaitFn = std::function<int(pollfd *, std::size_t, int)>;

// Reads one key (or an arrow key's escape sequence) from `fd` and says what
// it means; Interrupt is the Ctrl-C byte, end of input is Cancel. Read errors
// are thrown as std::system_error.
Action read_action(int fd, const WaitFn &wait);

}  // namespace orv::menu
