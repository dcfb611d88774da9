/*
 * Writes a string to a file through plain POSIX calls, creating the directory first and reporting
 * file-system errors as false.
 */
#include "orv/mcp/trajectory_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <system_error>
#include <unistd.h>

namespace orv::mcp {

bool store_text_file(const std::string &dir, const std::string &name, const std::string &content) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return false;
    std::filesystem::path path = std::filesystem::path(dir) / name;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    const char *p = content.data();
    std::size_t left = content.size();
    bool ok = true;
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        // write may take fewer bytes than asked, so the loop goes on from the first unwritten one.
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    // Some file systems report a delayed write error only at close, so its result counts too.
    if (::close(fd) != 0) ok = false;
    return ok;
}

}  // namespace orv::mcp
