// The floor for the directory-scan benchmark: the least work a scan with the
// same result can do. For each pattern it walks the tree once (raw
// getdents64, symbolic links to directories not descended), and for each
// matching regular file opens it, takes its size, reads the same head and
// tail bytes QuickTally reads and closes it.
//
//   head_tail_floor ROUNDS ROOT PATTERN...
//
// A pattern is "**/NAME" (a file named NAME) or "**/*SUFFIX" (a name ending
// in SUFFIX), the two shapes of the default patterns. Prints the number of
// files read per round, the best time in seconds and a checksum of the
// bytes read.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Pattern {
    std::string text;
    bool suffix;  // "*SUFFIX" rather than an exact name
    bool matches(std::string_view name) const {
        if (!suffix) return name == text;
        return name.size() >= text.size() && name.substr(name.size() - text.size()) == text;
    }
};

char buf[8192];
std::size_t checksum = 0;

void read_head_tail(const std::string &path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
        if (st.st_size <= 8192) {
            checksum += static_cast<std::size_t>(::pread(fd, buf, sizeof buf, 0));
        } else {
            checksum += static_cast<std::size_t>(::pread(fd, buf, 4096, 0));
            checksum += static_cast<std::size_t>(::pread(fd, buf, 4096, st.st_size - 4096));
        }
    }
    ::close(fd);
}

std::size_t walk(const std::string &root, const Pattern &pattern) {
    alignas(8) static char dents[32768];
    std::size_t files = 0;
    std::vector<std::string> stack{root};
    while (!stack.empty()) {
        std::string dir = std::move(stack.back());
        stack.pop_back();
        int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) continue;
        while (true) {
            const ssize_t n = ::getdents64(fd, dents, sizeof dents);
            if (n <= 0) break;
            for (ssize_t off = 0; off < n;) {
                const auto *d = reinterpret_cast<const dirent64 *>(dents + off);
                off += d->d_reclen;
                std::string_view name = d->d_name;
                if (name == "." || name == "..") continue;
                unsigned char type = d->d_type;
                std::string path = dir + '/' + d->d_name;
                if (type == DT_UNKNOWN) {
                    struct stat st {};
                    if (::lstat(path.c_str(), &st) != 0) continue;
                    type = S_ISDIR(st.st_mode)   ? DT_DIR
                           : S_ISLNK(st.st_mode) ? DT_LNK
                           : S_ISREG(st.st_mode) ? DT_REG
                                                 : 0;
                }
                if (type == DT_DIR) {
                    stack.push_back(path);
                    continue;
                }
                if (!pattern.matches(name)) continue;
                if (type == DT_LNK) {
                    struct stat st {};
                    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
                } else if (type != DT_REG) {
                    continue;
                }
                read_head_tail(path);
                ++files;
            }
        }
        ::close(fd);
    }
    return files;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s ROUNDS ROOT PATTERN...\n", argv[0]);
        return 2;
    }
    const int rounds = std::atoi(argv[1]);
    const std::string root = argv[2];
    std::vector<Pattern> patterns;
    for (int i = 3; i < argc; ++i) {
        std::string_view p = argv[i];
        if (p.substr(0, 3) != "**/") {
            std::fprintf(stderr, "unsupported pattern: %s\n", argv[i]);
            return 2;
        }
        p.remove_prefix(3);
        const bool suffix = !p.empty() && p[0] == '*';
        if (suffix) p.remove_prefix(1);
        patterns.push_back({std::string(p), suffix});
    }
    double best = 1e9;
    std::size_t files = 0;
    for (int r = 0; r < rounds; ++r) {
        auto t0 = std::chrono::steady_clock::now();
        files = 0;
        for (const auto &p : patterns) files += walk(root, p);
        auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
    }
    std::printf("%zu %.6f %zu\n", files, best, checksum);
}
