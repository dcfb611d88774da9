#include "common/prefault.hpp"

#include <cstdint>

#include <sys/mman.h>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace common {

void prefault_for_write(void *data, std::size_t size) {
    constexpr std::size_t kMin = std::size_t(64) << 10;
    constexpr std::uintptr_t kPage = 4096;
    if (size < kMin) return;
    const std::uintptr_t begin =
        (reinterpret_cast<std::uintptr_t>(data) + kPage - 1) & ~(kPage - 1);
    const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kPage - 1);
    // Only a hint: on any refusal the copy faults the pages in as usual.
    if (end > begin)
        (void)::madvise(reinterpret_cast<void *>(begin), end - begin, MADV_POPULATE_WRITE);
}

}  // namespace common
