#pragma once
// Scanning bytes a block at a time: whether a block is all ASCII, and where
// the first byte a JSON string cannot hold raw ('"', '\\', below 0x20) is.
//
// Two implementations with the same answers: SSE2 (16 bytes a step) where the
// target has it, and a portable one on 64-bit words (8 bytes a step) for every
// other target (aarch64 included). Building with ORV_PORTABLE_SCAN defined
// (CMake: -DORV_PORTABLE_SCAN=ON) takes the portable one on x86 too, so the
// tests can run it there.

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__) && !defined(ORV_PORTABLE_SCAN)
#include <emmintrin.h>
#define ORV_SCAN_SSE2 1
#endif

namespace common::byte_scan {

// The bytes of one block that matter: `special` and `high` hold one marker per
// byte at the same place, the first byte's marker lowest (bit i for SSE2,
// bit 8i+7 for words), for '"', '\\' or a control byte, and for a byte of 0x80
// or more.
struct Marks {
    std::uint64_t special, high;
};

#ifdef ORV_SCAN_SSE2
struct Block {
    static constexpr std::size_t size = 16;
    static constexpr unsigned bits_per_byte = 1;

    static bool ascii(const void *p) {
        return !_mm_movemask_epi8(_mm_loadu_si128((const __m128i *)p));
    }

    static Marks marks(const void *p) {
        const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'),
                      space = _mm_set1_epi8(0x20), bias = _mm_set1_epi8((char)0x80);
        __m128i v = _mm_loadu_si128((const __m128i *)p);
        // Unsigned c < 0x20 as a signed compare after flipping the top bit.
        __m128i ctl = _mm_cmplt_epi8(_mm_xor_si128(v, bias), _mm_xor_si128(space, bias));
        unsigned special = (unsigned)_mm_movemask_epi8(_mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), ctl));
        return {special, (unsigned)_mm_movemask_epi8(v)};
    }
};
#else
struct Block {
    static constexpr std::size_t size = 8;
    static constexpr unsigned bits_per_byte = 8;

    static bool ascii(const void *p) { return !(load(p) & kHigh); }

    static Marks marks(const void *p) {
        std::uint64_t x = load(p);
        std::uint64_t special = zero_bytes(x ^ (kOnes * '"')) | zero_bytes(x ^ (kOnes * '\\')) |
                                zero_bytes(x & (kOnes * 0xe0));  // below 0x20
        return {special, x & kHigh};
    }

private:
    static constexpr std::uint64_t kOnes = 0x0101010101010101u, kHigh = 0x8080808080808080u,
                                   kLow7 = 0x7f7f7f7f7f7f7f7fu;

    // The first byte in memory as the lowest byte, whatever the byte order.
    static std::uint64_t load(const void *p) {
        std::uint64_t x;
        std::memcpy(&x, p, sizeof x);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
        x = __builtin_bswap64(x);
#endif
        return x;
    }

    // 0x80 in each byte of x that is zero, exactly (no carries between bytes:
    // (b & 0x7f) + 0x7f has its top bit set when b & 0x7f is not zero).
    static std::uint64_t zero_bytes(std::uint64_t x) {
        return ~(((x & kLow7) + kLow7) | x) & kHigh;
    }
};
#endif

// Offset in a block of the byte whose marker is the lowest bit of `marks` (not zero).
inline std::size_t first(std::uint64_t marks) {
    return (std::size_t)__builtin_ctzll(marks) / Block::bits_per_byte;
}

}  // namespace common::byte_scan
