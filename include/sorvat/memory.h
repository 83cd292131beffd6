// The one seam through which maps and collections allocate long-lived memory.
// Host builds use malloc; a build that defines SORVAT_MANAGED_MEMORY (the CUDA
// module) gets CUDA unified memory from managed_memory.cuh instead.
#pragma once

#include <stddef.h>

#if defined(SORVAT_MANAGED_MEMORY)
#include "memory_managed.cuh"
#else
#include <stdlib.h>
#include <string.h>

namespace sorvat::memory {

// True when allocate() hands out unified memory.
inline constexpr bool kManaged = false;

// bytes of uninitialised memory, or null on failure.
inline void* allocate(size_t bytes) { return malloc(bytes == 0 ? 1 : bytes); }

// bytes of zeroed memory, or null on failure (the operating system zeroes
// large blocks as they are first touched, so this costs little more).
inline void* allocate_zeroed(size_t bytes) { return calloc(bytes == 0 ? 1 : bytes, 1); }

// Why the latest allocate() failed; the host allocator has no reason to give.
inline const char* last_error() { return "out of memory"; }

// Releases a block from allocate(); `managed` says which allocator made it.
inline void release(void* p, bool /*managed*/) { free(p); }

// Byte copy between two blocks from allocate(); false when it failed.
inline bool copy(void* dst, const void* src, size_t bytes) {
    if (bytes) memcpy(dst, src, bytes);
    return true;
}

}  // namespace sorvat::memory
#endif
