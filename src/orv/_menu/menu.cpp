/*
 * Builds the menu's escape-sequence text and turns key bytes into actions, keeping no state
 * between calls. The caller holds the selected index, writes out what render returns and moves the
 * index on Up or Down. Each read comes after the supplied wait has returned, so a throw from the
 * wait leaves the input unread.
 */
#include "menu.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <poll.h>
#include <unistd.h>

namespace orv::menu {

std::string render(const std::string &title, const std::vector<std::string> &options,
                   std::size_t idx, bool first) {
    std::string s;
    // A drawing leaves the cursor on the last option's row, so with 3 options moving up 3 rows
    // reaches the title.
    if (!first) s += "\x1b[" + std::to_string(options.size()) + "A";
    s += "\r\x1b[2K";
    s += title;
    for (std::size_t i = 0; i < options.size(); ++i) {
        s += "\n\r\x1b[2K";
        if (i == idx) {
            s += "\x1b[36m \xe2\x9d\xaf ";  // U+276F
            s += options[i];
            s += "\x1b[0m";
        } else {
            s += "   ";
            s += options[i];
        }
    }
    return s;
}

std::size_t start_index(long long requested, std::size_t n) {
    long long hi = static_cast<long long>(n) - 1;
    // The lower bound is applied last: with n = 3, 9 becomes 2 and -5 becomes 0; with n = 0, hi is
    // -1 and the result is still 0.
    return static_cast<std::size_t>(std::max(std::min(requested, hi), 0LL));
}

namespace {

ssize_t read_some(int fd, char *buf, std::size_t n) {
    for (;;) {
        ssize_t r = ::read(fd, buf, n);
        if (r >= 0) return r;
        if (errno != EINTR)
            throw std::system_error(errno, std::generic_category(), "cannot read standard input");
    }
}

}  // namespace

Action read_action(int fd, const WaitFn &wait) {
    pollfd p{fd, POLLIN, 0};
    wait(&p, 1, -1);
    char c;
    if (read_some(fd, &c, 1) == 0) return Action::Cancel;
    switch (c) {
    case '\r':
    case '\n':
        return Action::Choose;
    case 3:
        return Action::Interrupt;
    case 'q':
    case 'Q':
        return Action::Cancel;
    case 'k':
        return Action::Up;
    case 'j':
        return Action::Down;
    case 27: {
        // A lone Esc cancels; an arrow key follows its Esc at once.
        pollfd more{fd, POLLIN, 0};
        if (wait(&more, 1, 50) <= 0) return Action::Cancel;
        char seq[2];
        ssize_t n = read_some(fd, seq, 2);
        if (n == 2 && seq[0] == '[' && seq[1] == 'A') return Action::Up;
        if (n == 2 && seq[0] == '[' && seq[1] == 'B') return Action::Down;
        return Action::Ignore;
    }
    default:
        return Action::Ignore;
    }
}

}  // namespace orv::menu
