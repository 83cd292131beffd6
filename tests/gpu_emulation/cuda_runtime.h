// A stand-in for the CUDA runtime that lets a host compiler build the CUDA
// module's kernels and launchers unchanged, for tests on machines without a
// GPU. Kernels are plain functions; a launch runs every block and thread of
// the grid one after the other on the calling thread (in reverse order when
// SORVAT_EMULATION_REVERSE is set, to expose threads that depend on each
// other), and refuses the configurations the real runtime refuses. Managed
// memory is page-aligned host memory. It cannot show races. The device code
// is built without fast math and computes sine and cosine with the project's
// own routine, so its arithmetic is the host's: nothing to model there.
//
// What only a real device would show is modelled, switched on by the tests
// through launch_record.cpp:
// - a device without a kernel image for this module: every launch (and
//   cudaFuncGetAttributes) fails with cudaErrorNoKernelImageForDevice;
// - the devices' compute capability, and how many calls needed a device
//   context (the real runtime creates one on the current device at the
//   first: launches, allocations, synchronisations, kernel attributes);
// - several devices: a current device per host thread, arrays labelled with
//   device ids, and the device each launch ran on;
// - the order of launches and synchronisations (an event log);
// - a system without concurrent managed access (WSL2, Jetson): in strict
//   mode, all managed memory is inaccessible to the host (PROT_NONE) from a
//   launch, or from work another library queued, until the next
//   synchronisation, so a host access that does not wait first crashes; and
//   as if another thread's kernels ran at every moment (always busy): then
//   only kernels and the driver's copies reach managed memory.
#pragma once

#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <mutex>
#include <string>
#include <unordered_map>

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
    cudaErrorInsufficientDriver = 35,
    cudaErrorInvalidDeviceFunction = 98,
    cudaErrorInvalidDevice = 101,
    cudaErrorNoKernelImageForDevice = 209,
};
enum cudaMemcpyKind { cudaMemcpyDefault = 4 };
constexpr unsigned cudaMemAttachGlobal = 1;

struct cudaFuncAttributes {
    int numRegs = 0;
    int maxThreadsPerBlock = 1024;
    size_t localSizeBytes = 0;
};

namespace cuda_emulation {

inline cudaError_t& last_error() {
    static thread_local cudaError_t e = cudaSuccess;
    return e;
}

// What the tests set and read back through launch_record.cpp.
struct LaunchRecord {
    uint64_t launches = 0;
    uint64_t last_blocks = 0;
    unsigned last_threads = 0;
    bool refuse = false;      // no kernel image for "this device"
    int device_count = 1;
    int cc_major = 8, cc_minor = 9;  // the devices' compute capability
    uint64_t contexts = 0;    // calls that need a device context (the real runtime creates one at the first)
    bool strict = false;      // managed memory is off limits to the host while the device works
    bool busy = false;        // the device works (strict mode): managed memory is protected
    bool always_busy = false; // strict mode as if other threads' kernels ran at every moment
    std::string events;       // "L<device>" per launch, "S" per synchronisation
    std::mutex lock;          // guards the allocations and the event log
    std::unordered_map<void*, size_t> allocations;  // managed memory: start -> length
};
inline LaunchRecord& record() {
    static LaunchRecord r;
    return r;
}

inline int& current_device() {
    static thread_local int device = 0;
    return device;
}

inline void log_event(const std::string& e) {
    LaunchRecord& r = record();
    std::lock_guard<std::mutex> hold(r.lock);
    if (r.events.size() < (1u << 20)) r.events += e;
}

// Makes every managed allocation (in)accessible to the host; the caller
// holds the record's lock.
inline void protect_all_locked(bool off_limits) {
    LaunchRecord& r = record();
    for (const auto& a : r.allocations) mprotect(a.first, a.second, off_limits ? PROT_NONE : PROT_READ | PROT_WRITE);
    r.busy = off_limits;
}
inline void protect_all(bool off_limits) {
    std::lock_guard<std::mutex> hold(record().lock);
    protect_all_locked(off_limits);
}

// Runs fn() as the device would: with managed memory accessible to it
// whatever other host threads do meanwhile (they cannot protect it until
// fn() is done), and off limits to the host again afterwards in strict mode
// if it was before. Models kernels and the driver's copies.
template <class Fn>
void as_device(bool leave_busy, Fn&& fn) {
    LaunchRecord& r = record();
    std::lock_guard<std::mutex> hold(r.lock);
    const bool was = r.busy;
    if (was) protect_all_locked(false);
    fn();
    if (r.strict && (was || leave_busy)) protect_all_locked(true);
}

// The device has finished everything queued: memory is the host's again.
inline void finish_work() {
    log_event("S");
    if (record().busy && !record().always_busy) protect_all(false);
}

// Work queued by someone else (another library's kernels) that still runs.
inline void foreign_work() {
    if (record().strict) protect_all(true);
}

// Counts a call that needs the current device's context.
inline void uses_context() {
    std::lock_guard<std::mutex> hold(record().lock);
    record().contexts += 1;
}

// Runs kernel(args...) for every thread of a one-dimensional grid.
template <class... Params, class... Args>
void launch(void (*kernel)(Params...), uint64_t blocks, unsigned threads, const Args&... args) {
    uses_context();
    LaunchRecord& r = record();
    r.launches += 1;
    r.last_blocks = blocks;
    r.last_threads = threads;
    log_event("L" + std::to_string(current_device()));
    if (r.refuse) {
        last_error() = cudaErrorNoKernelImageForDevice;
        return;
    }
    if (blocks == 0 || blocks > 0x7FFFFFFFu || threads == 0 || threads > 1024) {
        last_error() = cudaErrorInvalidConfiguration;
        return;
    }
    // The kernel runs now, with the memory it needs; afterwards the device is
    // "still working" until the host synchronises.
    const bool reverse = getenv("SORVAT_EMULATION_REVERSE") != nullptr;
    as_device(true, [&] {
        gridDim = dim3(static_cast<unsigned>(blocks));
        blockDim = dim3(threads);
        const uint64_t total = blocks * threads;
        for (uint64_t k = 0; k < total; ++k) {
            const uint64_t g = reverse ? total - 1 - k : k;
            blockIdx = dim3(static_cast<unsigned>(g / threads));
            threadIdx = dim3(static_cast<unsigned>(g % threads));
            kernel(args...);
        }
    });
}

}  // namespace cuda_emulation

inline cudaError_t cudaMallocManaged(void** p, size_t bytes, unsigned /*flags*/ = cudaMemAttachGlobal) {
    cuda_emulation::uses_context();
    const size_t page = 4096;
    if (bytes > SIZE_MAX - page) return cuda_emulation::last_error() = cudaErrorMemoryAllocation;
    const size_t length = bytes == 0 ? page : (bytes + page - 1) / page * page;
    void* m = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) {
        *p = nullptr;
        return cuda_emulation::last_error() = cudaErrorMemoryAllocation;  // failed calls set the last error too
    }
    cuda_emulation::LaunchRecord& r = cuda_emulation::record();
    std::lock_guard<std::mutex> hold(r.lock);
    r.allocations[m] = length;
    if (r.busy) mprotect(m, length, PROT_NONE);  // managed memory is all off limits while the device works
    *p = m;
    return cudaSuccess;
}
// Frees synchronise, as the real cudaFree does.
inline cudaError_t cudaFree(void* p) {
    if (!p) return cudaSuccess;
    cuda_emulation::finish_work();
    cuda_emulation::LaunchRecord& r = cuda_emulation::record();
    std::lock_guard<std::mutex> hold(r.lock);
    auto it = r.allocations.find(p);
    if (it == r.allocations.end()) return cudaErrorInvalidValue;
    munmap(it->first, it->second);
    r.allocations.erase(it);
    return cudaSuccess;
}
// A copy waits for the device first (the legacy default stream), then the
// driver copies: never a fault, whatever other threads launch meanwhile.
inline cudaError_t cudaMemcpy(void* dst, const void* src, size_t bytes, cudaMemcpyKind) {
    cuda_emulation::finish_work();
    cuda_emulation::as_device(false, [&] { memcpy(dst, src, bytes); });
    return cudaSuccess;
}
// A strided copy, likewise.
inline cudaError_t cudaMemcpy2D(void* dst, size_t dpitch, const void* src, size_t spitch, size_t width,
                                size_t height, cudaMemcpyKind) {
    cuda_emulation::finish_work();
    cuda_emulation::as_device(false, [&] {
        for (size_t k = 0; k < height; ++k)
            memcpy(static_cast<char*>(dst) + k * dpitch, static_cast<const char*>(src) + k * spitch, width);
    });
    return cudaSuccess;
}
// A memset queued on a stream: device work, done at once here.
typedef struct CUstream_st* cudaStream_t;
inline cudaError_t cudaMemsetAsync(void* p, int value, size_t bytes, cudaStream_t = nullptr) {
    cuda_emulation::uses_context();
    cuda_emulation::as_device(true, [&] { memset(p, value, bytes); });
    return cudaSuccess;
}
// Launches have finished when they return; a refused launch is reported
// through cudaGetLastError only, as by the real runtime.
inline cudaError_t cudaDeviceSynchronize() {
    cuda_emulation::uses_context();
    cuda_emulation::finish_work();
    return cudaSuccess;
}
inline cudaError_t cudaGetLastError() {
    const cudaError_t e = cuda_emulation::last_error();
    cuda_emulation::last_error() = cudaSuccess;
    return e;
}
inline cudaError_t cudaPeekAtLastError() { return cuda_emulation::last_error(); }
inline cudaError_t cudaGetDeviceCount(int* count) {
    *count = cuda_emulation::record().device_count;
    return cudaSuccess;
}
inline cudaError_t cudaGetDevice(int* device) {
    *device = cuda_emulation::current_device();
    return cudaSuccess;
}
inline cudaError_t cudaSetDevice(int device) {
    if (device < 0 || device >= cuda_emulation::record().device_count) return cudaErrorInvalidDevice;
    cuda_emulation::current_device() = device;
    return cudaSuccess;
}
// Needs no context, as on the real runtime.
enum cudaDeviceAttr { cudaDevAttrComputeCapabilityMajor = 75, cudaDevAttrComputeCapabilityMinor = 76 };
inline cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attr, int device) {
    if (device < 0 || device >= cuda_emulation::record().device_count) return cudaErrorInvalidDevice;
    *value = attr == cudaDevAttrComputeCapabilityMajor ? cuda_emulation::record().cc_major
                                                        : cuda_emulation::record().cc_minor;
    return cudaSuccess;
}
template <class... Params>
cudaError_t cudaFuncGetAttributes(cudaFuncAttributes* attr, void (*)(Params...)) {
    cuda_emulation::uses_context();
    if (cuda_emulation::record().refuse) return cudaErrorNoKernelImageForDevice;
    *attr = cudaFuncAttributes{};
    return cudaSuccess;
}
inline const char* cudaGetErrorString(cudaError_t e) {
    switch (e) {
        case cudaSuccess: return "no error";
        case cudaErrorInvalidValue: return "invalid argument";
        case cudaErrorMemoryAllocation: return "out of memory";
        case cudaErrorInvalidConfiguration: return "invalid configuration argument";
        case cudaErrorInsufficientDriver: return "CUDA driver version is insufficient for CUDA runtime version";
        case cudaErrorInvalidDeviceFunction: return "invalid device function";
        case cudaErrorInvalidDevice: return "invalid device ordinal";
        case cudaErrorNoKernelImageForDevice: return "no kernel image is available for execution on the device";
    }
    return "unknown error";
}
