// CUDA unified-memory implementation of the allocation seam (see memory.h),
// used by builds that define SORVAT_MANAGED_MEMORY.
#pragma once

#include <stddef.h>
#include <stdlib.h>

#include <cuda_runtime.h>

namespace sorvat::memory {

inline constexpr bool kManaged = true;

// bytes of uninitialised unified memory, reachable from host and device, or null.
inline void* allocate(size_t bytes) {
    void* p = nullptr;
    if (cudaMallocManaged(&p, bytes == 0 ? 1 : bytes, cudaMemAttachGlobal) != cudaSuccess) return nullptr;
    return p;
}

inline void release(void* p, bool managed) {
    if (managed)
        cudaFree(p);
    else
        free(p);
}

inline void copy(void* dst, const void* src, size_t bytes) {
    if (bytes) cudaMemcpy(dst, src, bytes, cudaMemcpyDefault);
}

}  // namespace sorvat::memory
