// CUDA unified-memory implementation of the allocation seam (see memory.h),
// used by builds that define SORVAT_MANAGED_MEMORY.
#pragma once

#include <stddef.h>
#include <stdlib.h>

#include <cuda_runtime.h>

namespace sorvat::memory {

inline constexpr bool kManaged = true;

// Status of the latest allocate(): without a usable device every allocation
// fails, and the runtime's reason is worth more than "out of memory".
inline cudaError_t& last_status() {
    static cudaError_t status = cudaSuccess;
    return status;
}

// The runtime's text for the latest failed allocate().
inline const char* last_error() { return cudaGetErrorString(last_status()); }

// bytes of uninitialised unified memory, reachable from host and device, or null.
inline void* allocate(size_t bytes) {
    void* p = nullptr;
    last_status() = cudaMallocManaged(&p, bytes == 0 ? 1 : bytes, cudaMemAttachGlobal);
    return last_status() == cudaSuccess ? p : nullptr;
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
