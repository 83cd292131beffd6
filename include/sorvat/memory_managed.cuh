// CUDA unified-memory implementation of the allocation seam (see memory.h),
// used by builds that define SORVAT_MANAGED_MEMORY.
#pragma once

#include <dlfcn.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include <cuda_runtime.h>

namespace sorvat::memory {

inline constexpr bool kManaged = true;

// Status of the latest allocate(): without a usable device every allocation
// fails, and the runtime's reason is worth more than "out of memory".
inline cudaError_t& last_status() {
    static cudaError_t status = cudaSuccess;
    return status;
}

// The runtime's text for a status, except where it misleads: without any
// NVIDIA driver the runtime says the driver is "insufficient".
inline const char* error_text(cudaError_t err) {
    if (err != cudaErrorInsufficientDriver) return cudaGetErrorString(err);
    void* driver = dlopen("libcuda.so.1", RTLD_LAZY | RTLD_NOLOAD);
    if (!driver) driver = dlopen("libcuda.so.1", RTLD_LAZY);
    if (!driver)
        return "no NVIDIA driver found (libcuda.so.1 cannot be loaded): install the NVIDIA driver, "
               "version 580 or newer (this build uses CUDA 13)";
    dlclose(driver);
    return "the NVIDIA driver is older than this build needs: CUDA 13 needs driver 580 or newer";
}

// The text for the latest failed allocate() or copy().
inline const char* last_error() { return error_text(last_status()); }

// bytes of uninitialised unified memory, reachable from host and device, or
// null. The host fills what it allocates next; on systems without concurrent
// managed access (WSL2, Jetson) no managed memory may be touched by the host
// while any kernel runs, so this waits for the device first.
inline void* allocate(size_t bytes) {
    void* p = nullptr;
    last_status() = cudaMallocManaged(&p, bytes == 0 ? 1 : bytes, cudaMemAttachGlobal);
    if (last_status() == cudaSuccess) last_status() = cudaDeviceSynchronize();
    if (last_status() != cudaSuccess) {
        if (p) cudaFree(p);
        cudaGetLastError();  // reported by the caller, not left for the next launch check
        return nullptr;
    }
    return p;
}

// allocate(), zeroed by the host.
inline void* allocate_zeroed(size_t bytes) {
    void* p = allocate(bytes);
    if (p) memset(p, 0, bytes == 0 ? 1 : bytes);
    return p;
}

inline void release(void* p, bool managed) {
    if (managed)
        cudaFree(p);
    else
        free(p);
}

// Byte copy between two blocks from allocate(); false (with the reason in
// last_error()) when the runtime refused it.
inline bool copy(void* dst, const void* src, size_t bytes) {
    if (!bytes) return true;
    last_status() = cudaMemcpy(dst, src, bytes, cudaMemcpyDefault);
    if (last_status() != cudaSuccess) cudaGetLastError();  // reported by the caller
    return last_status() == cudaSuccess;
}

}  // namespace sorvat::memory
