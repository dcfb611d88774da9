// Faulting in fresh memory before a large copy into it.
#pragma once

#include <cstddef>

namespace common {

// Asks the kernel to map the whole pages of [data, data + size) for writing
// in one call, before a copy of that size fills them. A fresh page otherwise
// costs one fault per 4 KiB as the copy reaches it, which for a large copy
// costs more than the copy itself. Small ranges are left alone; a kernel
// without the request (before Linux 5.14) changes nothing.
void prefault_for_write(void *data, std::size_t size);

}  // namespace common
