// Closing every inherited descriptor in a child before it runs a program (or
// in a program of ours that inherited more than it needs).
//
// close_range where the kernel has it (5.9 and later) and seccomp lets it
// through; otherwise each descriptor /proc/self/fd lists, read with
// getdents64 into a buffer on the stack; and where /proc cannot be read,
// every number up to the descriptor limit. Async-signal-safe: it allocates
// nothing and touches no memory but its own stack, so it may run in a child
// that shares the parent's memory (vfork) before exec. Every close_range goes
// through libc's syscall(), as every other call of ours the kernel may refuse.
#pragma once

#include <cstddef>

// For code that runs in a child sharing its parent's memory (vfork) before
// exec: sanitizer instrumentation there would write to the shared shadow
// memory and stack canaries read the parent's thread state.
#if defined(__GNUC__) || defined(__clang__)
#define ORV_VFORK_CHILD __attribute__((no_sanitize("address", "undefined"), no_stack_protector))
#else
#define ORV_VFORK_CHILD
#endif

namespace common {

// Closes every descriptor from `lowest` up except the `keep_count` of `keep`.
void close_descriptors_from(int lowest, const int *keep = nullptr,
                            std::size_t keep_count = 0) noexcept;

}  // namespace common
