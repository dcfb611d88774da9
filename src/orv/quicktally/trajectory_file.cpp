#include "trajectory_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "utf8_text.h"

namespace orv::quicktally {
namespace {

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Reads up to `want` bytes at `offset` (or from the current position when
// offset is negative), stopping early only at end of file.
bool read_exact(int fd, std::string& out, std::size_t want, off_t offset) {
    out.resize(want);
    std::size_t got = 0;
    while (got < want) {
        ssize_t r = offset >= 0 ? ::pread(fd, out.data() + got, want - got, offset + static_cast<off_t>(got))
                                : ::read(fd, out.data() + got, want - got);
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    out.resize(got);
    return true;
}

bool read_to_end(int fd, std::string& out, off_t offset) {
    char buf[65536];
    while (true) {
        ssize_t r = ::pread(fd, buf, sizeof buf, offset);
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (r == 0) return true;
        out.append(buf, static_cast<std::size_t>(r));
        offset += r;
    }
}

}  // namespace

std::optional<HeadTail> read_head_tail(const std::string& path) {
    // open + fstat: one path lookup instead of two. A directory opens but
    // fails to read, as it fails to open in Python; both give nothing.
    Fd f;
    f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (f.fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(f.fd, &st) != 0 || st.st_size <= 0) return std::nullopt;
    const auto size = static_cast<std::size_t>(st.st_size);

    std::string raw;
    const std::size_t head_len = size < kHeadBytes ? size : kHeadBytes;
    if (!read_exact(f.fd, raw, head_len, 0)) return std::nullopt;
    HeadTail ht;
    ht.head = decode_utf8_replace(raw);

    if (size <= kHeadBytes) {
        ht.tail = ht.head;
    } else if (size <= kHeadBytes + kTailBytes) {
        std::string rest;
        if (!read_to_end(f.fd, rest, static_cast<off_t>(raw.size()))) return std::nullopt;
        ht.tail = ht.head + decode_utf8_replace(rest);
    } else {
        if (!read_exact(f.fd, raw, kTailBytes, static_cast<off_t>(size - kTailBytes))) return std::nullopt;
        ht.tail = decode_utf8_replace(raw);
    }
    return ht;
}

std::optional<std::string> read_whole_file(const std::string& path) {
    Fd f;
    f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (f.fd < 0) return std::nullopt;
    std::string out;
    struct stat st {};
    if (::fstat(f.fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    if (!read_to_end(f.fd, out, 0)) return std::nullopt;
    return out;
}

}  // namespace orv::quicktally
