#include "orv/quicktally/trajectory_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "orv/quicktally/utf8_text.hpp"

namespace orv::quicktally {
namespace {

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Reads up to `want` bytes at `offset` into `buf`, stopping early only at
// end of file. Gives the number of bytes read, or -1 on an error.
ssize_t read_at(int fd, char *buf, std::size_t want, off_t offset) {
    std::size_t got = 0;
    while (got < want) {
        const ssize_t r = ::pread(fd, buf + got, want - got, offset + static_cast<off_t>(got));
        if (r < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    return static_cast<ssize_t>(got);
}

bool read_to_end(int fd, std::string &out, off_t offset) {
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

// The text of `bytes`: a view of them when they are well-formed UTF-8,
// else their decoded copy kept in `store`.
std::string_view text_of(std::string_view bytes, std::string &store) {
    if (valid_utf8_prefix(bytes) == bytes.size()) return bytes;
    store = decode_utf8_replace(bytes);
    return store;
}

}  // namespace

bool read_head_tail(const std::string &path, HeadTail &out) {
    // open + fstat: one path lookup instead of two. A directory opens but
    // fails to read, as it fails to open in Python; both give nothing.
    Fd f;
    f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (f.fd < 0) return false;
    struct stat st {};
    if (::fstat(f.fd, &st) != 0 || st.st_size <= 0) return false;
    const auto size = static_cast<std::size_t>(st.st_size);

    if (size <= kHeadBytes + kTailBytes) {
        // One read of the whole file, as large as it was when its size was
        // taken. The head and the rest are decoded separately, so each is
        // checked on its own.
        const ssize_t got = read_at(f.fd, out.raw, size, 0);
        if (got < 0) return false;
        const auto n = static_cast<std::size_t>(got);
        const std::size_t head_len = n < kHeadBytes ? n : kHeadBytes;
        out.head = text_of(std::string_view(out.raw, head_len), out.decoded_head);
        const std::string_view rest(out.raw + head_len, n - head_len);
        if (rest.empty()) {
            out.tail = out.head;
        } else if (out.head.data() == out.raw && valid_utf8_prefix(rest) == rest.size()) {
            out.tail = std::string_view(out.raw, n);
        } else {
            out.decoded_tail.assign(out.head);
            out.decoded_tail += decode_utf8_replace(rest);
            out.tail = out.decoded_tail;
        }
        return true;
    }
    const ssize_t got_head = read_at(f.fd, out.raw, kHeadBytes, 0);
    if (got_head < 0) return false;
    out.head =
        text_of(std::string_view(out.raw, static_cast<std::size_t>(got_head)), out.decoded_head);
    const ssize_t got_tail =
        read_at(f.fd, out.raw + kHeadBytes, kTailBytes, static_cast<off_t>(size - kTailBytes));
    if (got_tail < 0) return false;
    out.tail = text_of(std::string_view(out.raw + kHeadBytes, static_cast<std::size_t>(got_tail)),
                       out.decoded_tail);
    return true;
}

std::optional<std::string> read_whole_file(const std::string &path) {
    Fd f;
    f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (f.fd < 0) return std::nullopt;
    std::string out;
    struct stat st {};
    if (::fstat(f.fd, &st) == 0 && st.st_size > 0)
        out.reserve(static_cast<std::size_t>(st.st_size));
    if (!read_to_end(f.fd, out, 0)) return std::nullopt;
    return out;
}

}  // namespace orv::quicktally
