// Random identifiers from the kernel's CSPRNG: version-4 UUIDs and plain
// random hexadecimal text.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace orv::mcp {

using Uuid = std::array<std::uint8_t, 16>;

// A fresh random (version 4, RFC 9562 variant) UUID.
Uuid uuid4();

// Its 32 lowercase hexadecimal digits.
std::string uuid_hex(const Uuid &u);

// Its canonical 36-character text (8-4-4-4-12, lowercase).
std::string uuid_text(const Uuid &u);

// 2 * `bytes` lowercase hexadecimal digits of `bytes` fresh random bytes,
// every bit of them random.
std::string random_hex(std::size_t bytes);

// The URL path of a tool server: "/mcp/" + server id + "/" + 32 hex digits.
// Knowing the path is all it takes to call the server's tools, so the
// random part carries 128 bits (16 bytes of the OS random source), not a
// guessable handful and not a UUID with its fixed version and variant bits.
std::string endpoint_path(const std::string &server_id);

// `n` (at most 32) leading hex digits of a fresh UUID: short ids that only
// need to tell servers apart in logs.
std::string short_hex(std::size_t n);

}  // namespace orv::mcp
