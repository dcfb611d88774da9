// Up/down selection menu drawn with terminal escape sequences. Knows nothing
// of Python: the binding draws through the host's standard output and
// supplies the interrupt check.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace orv::menu {

// The whole menu as written to the terminal. The first drawing starts where
// the cursor is; later ones first move up over the previous drawing.
std::string render(const std::string& title, const std::vector<std::string>& options,
                   std::size_t idx, bool first);

// `default` brought into 0..n-1.
std::size_t start_index(long long requested, std::size_t n);

// Interrupt is the Ctrl-C key; Stopped means `interrupted` answered true.
enum class Action { Choose, Cancel, Interrupt, Stopped, Up, Down, Ignore };

// Reads one key (possibly an escape sequence) from `fd` and says what it
// means. Blocks until a byte arrives; `interrupted` is called at least every
// 100 ms while waiting and a true answer makes read_action return Stopped.
// End of input is Cancel. Read errors are thrown as std::system_error.
Action read_action(int fd, const std::function<bool()>& interrupted);

}  // namespace orv::menu
