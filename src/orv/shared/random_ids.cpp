/*
 * Turns bytes from the kernel's random source into identifiers: version-4 UUIDs, plain hex text,
 * and short ids and paths built from them. The UUIDs and the plain hex both draw through one
 * filling loop and are spelled out by one hex routine. A failed draw throws, so no identifier is
 * ever built from a partly filled buffer.
 */
#include "orv/shared/random_ids.hpp"

#include <cerrno>
#include <stdexcept>
#include <sys/random.h>
#include <vector>

namespace orv::mcp {

namespace {

void fill_random(std::uint8_t *out, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        ssize_t n = getrandom(out + got, size - got, 0);
        // An interrupted call delivered nothing and is retried with got unchanged; a short count
        // merely advances got.
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("getrandom failed");
        }
        got += static_cast<std::size_t>(n);
    }
}

std::string hex_of(const std::uint8_t *bytes, std::size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(2 * size);
    for (std::size_t i = 0; i < size; ++i) {
        s.push_back(digits[bytes[i] >> 4]);
        s.push_back(digits[bytes[i] & 0x0f]);
    }
    return s;
}

}  // namespace

Uuid uuid4() {
    Uuid u{};
    fill_random(u.data(), u.size());
    // Byte 6 gets 4 as its high nibble and byte 8 gets 10 as its top two bits: 0xff becomes 0x4f
    // and 0xbf.
    u[6] = static_cast<std::uint8_t>((u[6] & 0x0f) | 0x40);
    u[8] = static_cast<std::uint8_t>((u[8] & 0x3f) | 0x80);
    return u;
}

std::string uuid_hex(const Uuid &u) {
    return hex_of(u.data(), u.size());
}

std::string random_hex(std::size_t bytes) {
    std::vector<std::uint8_t> buf(bytes);
    fill_random(buf.data(), buf.size());
    return hex_of(buf.data(), buf.size());
}

std::string uuid_text(const Uuid &u) {
    std::string hex = uuid_hex(u);
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
           hex.substr(16, 4) + "-" + hex.substr(20);
}

std::string endpoint_path(const std::string &server_id) {
    return "/mcp/" + server_id + "/" + random_hex(16);
}

std::string short_hex(std::size_t n) {
    return uuid_hex(uuid4()).substr(0, n);
}

}  // namespace orv::mcp
