#include "orv/shared/random_ids.hpp"

#include <cerrno>
#include <stdexcept>
#include <sys/random.h>

namespace orv::mcp {

Uuid uuid4() {
    Uuid u{};
    std::size_t got = 0;
    while (got < u.size()) {
        ssize_t n = getrandom(u.data() + got, u.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("getrandom failed");
        }
        got += static_cast<std::size_t>(n);
    }
    u[6] = static_cast<std::uint8_t>((u[6] & 0x0f) | 0x40);
    u[8] = static_cast<std::uint8_t>((u[8] & 0x3f) | 0x80);
    return u;
}

std::string uuid_hex(const Uuid &u) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(32);
    for (std::uint8_t b : u) {
        s.push_back(digits[b >> 4]);
        s.push_back(digits[b & 0x0f]);
    }
    return s;
}

std::string uuid_text(const Uuid &u) {
    std::string hex = uuid_hex(u);
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20);
}

std::string endpoint_path(const std::string &server_id) {
    return "/mcp/" + server_id + "/" + uuid_hex(uuid4());
}

std::string short_hex(std::size_t n) { return uuid_hex(uuid4()).substr(0, n); }

}  // namespace orv::mcp
