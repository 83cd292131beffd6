// A stand-in for the CUDA runtime that lets a host compiler build the CUDA
// module's kernels and launchers unchanged, for tests on machines without a
// GPU. Kernels are plain functions; a launch runs every block and thread of
// the grid one after the other on the calling thread (in reverse order when
// SORVAT_EMULATION_REVERSE is set, to expose threads that depend on each
// other), and refuses the configurations the real runtime refuses. Managed
// memory is aligned host memory. It cannot show races or fast-math rounding.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#define __global__
#define __device__
#define __host__

struct dim3 {
    unsigned x, y, z;
    constexpr dim3(unsigned x_ = 1, unsigned y_ = 1, unsigned z_ = 1) : x(x_), y(y_), z(z_) {}
};

inline thread_local dim3 blockIdx, threadIdx, blockDim, gridDim;

enum cudaError_t {
    cudaSuccess = 0,
    cudaErrorInvalidValue = 1,
    cudaErrorMemoryAllocation = 2,
    cudaErrorInvalidConfiguration = 9,
};
enum cudaMemcpyKind { cudaMemcpyDefault = 4 };
constexpr unsigned cudaMemAttachGlobal = 1;

namespace cuda_emulation {

inline cudaError_t& last_error() {
    static thread_local cudaError_t e = cudaSuccess;
    return e;
}

// What the tests read back through launch_record.cpp: launches so far and the
// grid of the latest one.
struct LaunchRecord {
    uint64_t launches = 0;
    uint64_t last_blocks = 0;
    unsigned last_threads = 0;
};
inline LaunchRecord& record() {
    static LaunchRecord r;
    return r;
}

// Runs kernel(args...) for every thread of a one-dimensional grid.
template <class... Params, class... Args>
void launch(void (*kernel)(Params...), uint64_t blocks, unsigned threads, const Args&... args) {
    record().launches += 1;
    record().last_blocks = blocks;
    record().last_threads = threads;
    if (blocks == 0 || blocks > 0x7FFFFFFFu || threads == 0 || threads > 1024) {
        last_error() = cudaErrorInvalidConfiguration;
        return;
    }
    const bool reverse = getenv("SORVAT_EMULATION_REVERSE") != nullptr;
    gridDim = dim3(static_cast<unsigned>(blocks));
    blockDim = dim3(threads);
    const uint64_t total = blocks * threads;
    for (uint64_t k = 0; k < total; ++k) {
        const uint64_t g = reverse ? total - 1 - k : k;
        blockIdx = dim3(static_cast<unsigned>(g / threads));
        threadIdx = dim3(static_cast<unsigned>(g % threads));
        kernel(args...);
    }
}

}  // namespace cuda_emulation

inline cudaError_t cudaMallocManaged(void** p, size_t bytes, unsigned /*flags*/ = cudaMemAttachGlobal) {
    const size_t rounded = (bytes + 255) / 256 * 256;
    *p = rounded >= bytes ? aligned_alloc(256, rounded == 0 ? 256 : rounded) : nullptr;
    return *p ? cudaSuccess : cudaErrorMemoryAllocation;
}
inline cudaError_t cudaFree(void* p) {
    free(p);
    return cudaSuccess;
}
inline cudaError_t cudaMemcpy(void* dst, const void* src, size_t bytes, cudaMemcpyKind) {
    memcpy(dst, src, bytes);
    return cudaSuccess;
}
// Launches have finished when they return; a refused launch is reported
// through cudaGetLastError only, as by the real runtime.
inline cudaError_t cudaDeviceSynchronize() { return cudaSuccess; }
inline cudaError_t cudaGetLastError() {
    const cudaError_t e = cuda_emulation::last_error();
    cuda_emulation::last_error() = cudaSuccess;
    return e;
}
inline cudaError_t cudaGetDeviceCount(int* count) {
    *count = 1;
    return cudaSuccess;
}
inline const char* cudaGetErrorString(cudaError_t e) {
    switch (e) {
        case cudaSuccess: return "no error";
        case cudaErrorInvalidValue: return "invalid argument";
        case cudaErrorMemoryAllocation: return "out of memory";
        case cudaErrorInvalidConfiguration: return "invalid configuration argument";
    }
    return "unknown error";
}
