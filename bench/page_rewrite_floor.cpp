// The floors of the cross-linking benchmark. Paths come one per line on
// standard input.
//   page_rewrite_floor read    reads every page
//   page_rewrite_floor safe    reads every page and writes it back the safe
//                              way: a temporary file in the same directory,
//                              given the page's mode, renamed over the page
// Prints the seconds taken and the bytes read.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

namespace {

bool read_all(const std::string &path, std::string &out) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    out.clear();
    if (::fstat(fd, &st) == 0) out.reserve(static_cast<size_t>(st.st_size));
    char buf[1 << 16];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return true;
}

bool write_safely(const std::string &path, const std::string &content) {
    std::string tmpl = path + ".XXXXXX";
    size_t slash = path.rfind('/');
    tmpl.insert(slash == std::string::npos ? 0 : slash + 1, ".");
    struct stat st {};
    mode_t mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::fchmod(fd, mode) == 0 &&
              ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(tmpl.c_str(), path.c_str()) == 0;
    if (!ok) ::unlink(tmpl.c_str());
    return ok;
}

}  // namespace

int main(int argc, char **argv) {
    const bool safe = argc > 1 && std::strcmp(argv[1], "safe") == 0;
    std::vector<std::string> paths;
    for (std::string line; std::getline(std::cin, line);) paths.push_back(line);
    std::string text;
    size_t total = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (const std::string &p : paths) {
        if (!read_all(p, text)) return 1;
        total += text.size();
        if (safe && !write_safely(p, text)) return 1;
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%.6f %zu\n", s, total);
    return 0;
}
