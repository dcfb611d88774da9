// The floor for the directory-scan benchmark: open each listed file, read
// the same head and tail bytes QuickTally reads, close it. Paths come one
// per line on standard input; prints the seconds taken for all of them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::stoi(argv[1]) : 1;
    std::vector<std::pair<std::string, off_t>> files;
    std::string line;
    while (std::getline(std::cin, line)) {
        struct stat st {};
        if (::stat(line.c_str(), &st) == 0) files.emplace_back(line, st.st_size);
    }
    static char buf[8192];
    double best = 1e9;
    std::size_t total = 0;
    for (int r = 0; r < rounds; ++r) {
        auto t0 = std::chrono::steady_clock::now();
        for (const auto& [path, size] : files) {
            int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;
            if (size <= 8192) {
                total += static_cast<std::size_t>(::pread(fd, buf, sizeof buf, 0));
            } else {
                total += static_cast<std::size_t>(::pread(fd, buf, 4096, 0));
                total += static_cast<std::size_t>(::pread(fd, buf, 4096, size - 4096));
            }
            ::close(fd);
        }
        auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
    }
    std::printf("%zu %.6f %zu\n", files.size(), best, total);
}
