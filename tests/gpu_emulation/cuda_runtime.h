// A stand-in for the CUDA runtime that lets a host compiler build the CUDA
// module's kernels and launchers unchanged, for tests on machines without a
// GPU. Kernels are plain functions; a launch runs every block and thread of
// the grid one after the other on the host (in reverse order when
// SORVAT_EMULATION_REVERSE is set, to expose threads that depend on each
// other), and refuses the configurations the real runtime refuses. Managed
// memory is page-aligned host memory. It cannot show races. The device code
// is built without fast math and computes sine and cosine with the project's
// own routine, so its arithmetic is the host's: nothing to model there.
//
// Streams: work on the legacy default stream (0, cudaStreamLegacy,
// cudaStreamPerThread) runs at once, after the blocking streams' queued
// work, as the legacy stream waits for them. Work on a created stream is
// queued and runs only when something waits for it: a synchronisation of the
// stream, of an event recorded on it or of the device, a legacy-stream
// operation (blocking streams only), or work queued after a
// cudaStreamWaitEvent on another stream when that runs. So results read
// before the right wait are stale, and work on two streams runs in whatever
// order the waits give, as on a device where the streams do not overlap.
//
// What only a real device would show is modelled, switched on by the tests
// through launch_record.cpp:
// - a device without a kernel image for this module: every launch (and
//   cudaFuncGetAttributes) fails with cudaErrorNoKernelImageForDevice;
// - the devices' compute capability, and how many calls needed a device
//   context (the real runtime creates one on the current device at the
//   first: launches, allocations, synchronisations, kernel attributes);
// - several devices: a current device per host thread, arrays and streams
//   labelled with device ids, and the device each launch ran on;
// - the order of launches and synchronisations (an event log);
// - a system without concurrent managed access (WSL2, Jetson): in strict
//   mode, all managed memory is inaccessible to the host (PROT_NONE) while
//   work is outstanding (a legacy-stream launch not yet synchronised, queued
//   stream work, or work another library queued), so a host access that
//   does not wait first crashes; and as if another thread's kernels ran at
//   every moment (always busy): then only kernels and the driver's copies
//   reach managed memory.
#pragma once

#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#define __global__
#define __device__
#define __host__

struct dim3 {
    unsigned x, y, z;
    constexpr dim3(unsigned x_ = 1, unsigned y_ = 1, unsigned z_ = 1) : x(x_), y(y_), z(z_) {}
};

inline thread_local dim3 blockIdx, threadIdx, blockDim, gridDim;

#define CUDART_VERSION 13000

enum cudaError_t {
    cudaSuccess = 0,
    cudaErrorInvalidValue = 1,
    cudaErrorMemoryAllocation = 2,
    cudaErrorInvalidConfiguration = 9,
    cudaErrorInsufficientDriver = 35,
    cudaErrorInvalidDeviceFunction = 98,
    cudaErrorInvalidDevice = 101,
    cudaErrorNoKernelImageForDevice = 209,
    cudaErrorInvalidResourceHandle = 400,
    cudaErrorNotReady = 600,
};

struct CUstream_st;
struct CUevent_st;
typedef CUstream_st* cudaStream_t;
typedef CUevent_st* cudaEvent_t;
#define cudaStreamLegacy ((cudaStream_t)0x1)
#define cudaStreamPerThread ((cudaStream_t)0x2)
constexpr unsigned cudaStreamDefault = 0, cudaStreamNonBlocking = 1;
constexpr unsigned cudaEventDefault = 0, cudaEventDisableTiming = 2;

// A created stream: its queued work, run in order when waited for.
struct CUstream_st {
    int device = 0;
    bool blocking = true;  // waited for by the legacy default stream
    std::deque<std::function<void()>> queue;
    uint64_t queued = 0;  // work items queued so far
    uint64_t done = 0;    // of which run
};
// An event: the point of its stream's queue it was recorded at (none: done).
struct CUevent_st {
    CUstream_st* stream = nullptr;
    uint64_t at = 0;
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
    uint64_t memsets = 0;     // cudaMemsetAsync calls: device work that is not a launch
    uint64_t strided_copies = 0;  // cudaMemcpy2D(Async) calls: reads of a field of every record
    uint64_t last_blocks = 0;
    unsigned last_threads = 0;
    bool refuse = false;      // no kernel image for "this device"
    int device_count = 1;
    int cc_major = 8, cc_minor = 9;  // the devices' compute capability
    uint64_t contexts = 0;    // calls that need a device context (the real runtime creates one at the first)
    bool strict = false;      // managed memory is off limits to the host while the device works
    bool busy = false;        // the device works (strict mode): managed memory is protected
    bool always_busy = false; // strict mode as if other threads' kernels ran at every moment
    bool legacy_pending = false;   // legacy-stream work not synchronised yet
    bool foreign_pending = false;  // another library's work not synchronised yet
    std::string events;       // "L<device>" per launch, "S" per device-wide wait, "W" per stream or event wait
    uint64_t device_waits[16] = {};  // cudaDeviceSynchronize calls per current device
    std::mutex lock;          // guards the allocations and the event log
    std::unordered_map<void*, size_t> allocations;  // managed memory: start -> length
    std::recursive_mutex queues;               // guards the streams, their queues and the pending flags
    std::unordered_set<CUstream_st*> streams;  // the live created streams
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

inline bool is_legacy(cudaStream_t s) { return s == nullptr || s == cudaStreamLegacy || s == cudaStreamPerThread; }

// Whether any work is outstanding; the caller holds the queues' lock.
inline bool outstanding_locked() {
    LaunchRecord& r = record();
    if (r.legacy_pending || r.foreign_pending) return true;
    for (CUstream_st* s : r.streams)
        if (!s->queue.empty()) return true;
    return false;
}

// Managed memory off limits to the host (strict mode) exactly while work is
// outstanding; the caller holds the queues' lock.
inline void settle_locked() {
    LaunchRecord& r = record();
    if (!r.strict) return;
    const bool off = r.always_busy || outstanding_locked();
    if (off != r.busy) protect_all(off);
}

// Runs stream s's queue until `upto` items have run.
inline void run_queue(CUstream_st* s, uint64_t upto) {
    std::lock_guard<std::recursive_mutex> hold(record().queues);
    while (s->done < upto && !s->queue.empty()) {
        std::function<void()> work = std::move(s->queue.front());
        s->queue.pop_front();
        work();
        s->done += 1;
    }
}

// What the legacy default stream waits for before its own work: every
// blocking stream's queued work.
inline void run_blocking_streams() {
    LaunchRecord& r = record();
    std::lock_guard<std::recursive_mutex> hold(r.queues);
    for (bool again = true; again;) {  // work run may queue nothing, but a wait may run other streams
        again = false;
        for (CUstream_st* s : r.streams)
            if (s->blocking && !s->queue.empty()) {
                run_queue(s, s->queued);
                again = true;
            }
    }
}

// Queues work on created stream s; false for a stream that does not exist.
inline bool enqueue(cudaStream_t s, std::function<void()> work) {
    LaunchRecord& r = record();
    std::lock_guard<std::recursive_mutex> hold(r.queues);
    if (!r.streams.count(s)) return false;
    s->queue.push_back(std::move(work));
    s->queued += 1;
    settle_locked();
    return true;
}

// The host waited for the legacy default stream (a synchronous copy, a
// legacy-stream synchronisation): the blocking streams' work and the legacy
// stream's own have finished.
inline void finish_legacy() {
    LaunchRecord& r = record();
    std::lock_guard<std::recursive_mutex> hold(r.queues);
    run_blocking_streams();
    r.legacy_pending = false;
    r.foreign_pending = false;
    settle_locked();
}

// The device has finished everything queued: memory is the host's again.
inline void finish_work() {
    LaunchRecord& r = record();
    log_event("S");
    std::lock_guard<std::recursive_mutex> hold(r.queues);
    for (bool again = true; again;) {
        again = false;
        for (CUstream_st* s : r.streams)
            if (!s->queue.empty()) {
                run_queue(s, s->queued);
                again = true;
            }
    }
    r.legacy_pending = false;
    r.foreign_pending = false;
    if (r.busy && !r.always_busy) protect_all(false);
}

// Work queued by someone else (another library's kernels) that still runs.
inline void foreign_work() {
    LaunchRecord& r = record();
    std::lock_guard<std::recursive_mutex> hold(r.queues);
    r.foreign_pending = true;
    settle_locked();
}

// Counts a call that needs the current device's context.
inline void uses_context() {
    std::lock_guard<std::mutex> hold(record().lock);
    record().contexts += 1;
}

// Runs kernel(args...) for every thread of a one-dimensional grid: at once
// on the legacy default stream, else when stream's queue is run.
template <class... Params, class... Args>
void launch(void (*kernel)(Params...), uint64_t blocks, unsigned threads, cudaStream_t stream, const Args&... args) {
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
    // The kernel runs with the memory it needs; afterwards the device is
    // "still working" until the host synchronises.
    const bool reverse = getenv("SORVAT_EMULATION_REVERSE") != nullptr;
    auto run = [=] {
        as_device(false, [&] {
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
    };
    if (!is_legacy(stream)) {
        if (!enqueue(stream, run)) last_error() = cudaErrorInvalidResourceHandle;
        return;
    }
    std::lock_guard<std::recursive_mutex> hold(r.queues);
    run_blocking_streams();
    run();
    r.legacy_pending = true;
    settle_locked();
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
// A copy waits for the legacy default stream (and so for the blocking
// streams), then the driver copies: never a fault, whatever other threads
// launch meanwhile. Work queued on non-blocking streams is not waited for.
inline cudaError_t cudaMemcpy(void* dst, const void* src, size_t bytes, cudaMemcpyKind) {
    cuda_emulation::log_event("S");
    cuda_emulation::finish_legacy();
    cuda_emulation::as_device(false, [&] { memcpy(dst, src, bytes); });
    return cudaSuccess;
}
// A strided copy, likewise.
inline cudaError_t cudaMemcpy2D(void* dst, size_t dpitch, const void* src, size_t spitch, size_t width,
                                size_t height, cudaMemcpyKind) {
    {
        std::lock_guard<std::mutex> hold(cuda_emulation::record().lock);
        cuda_emulation::record().strided_copies += 1;
    }
    cuda_emulation::log_event("S");
    cuda_emulation::finish_legacy();
    cuda_emulation::as_device(false, [&] {
        for (size_t k = 0; k < height; ++k)
            memcpy(static_cast<char*>(dst) + k * dpitch, static_cast<const char*>(src) + k * spitch, width);
    });
    return cudaSuccess;
}
// The same copy queued on a stream: the host's buffer is written when the
// stream's queue runs (on the legacy stream: at once, as above).
inline cudaError_t cudaMemcpy2DAsync(void* dst, size_t dpitch, const void* src, size_t spitch, size_t width,
                                     size_t height, cudaMemcpyKind kind, cudaStream_t stream = nullptr) {
    if (cuda_emulation::is_legacy(stream)) return cudaMemcpy2D(dst, dpitch, src, spitch, width, height, kind);
    {
        std::lock_guard<std::mutex> hold(cuda_emulation::record().lock);
        cuda_emulation::record().strided_copies += 1;
    }
    const bool queued = cuda_emulation::enqueue(stream, [=] {
        cuda_emulation::as_device(false, [&] {
            for (size_t k = 0; k < height; ++k)
                memcpy(static_cast<char*>(dst) + k * dpitch, static_cast<const char*>(src) + k * spitch, width);
        });
    });
    return queued ? cudaSuccess : cudaErrorInvalidResourceHandle;
}
// A memset queued on a stream: device work.
inline cudaError_t cudaMemsetAsync(void* p, int value, size_t bytes, cudaStream_t stream = nullptr) {
    cuda_emulation::uses_context();
    {
        std::lock_guard<std::mutex> hold(cuda_emulation::record().lock);
        cuda_emulation::record().memsets += 1;
    }
    auto run = [=] { cuda_emulation::as_device(false, [&] { memset(p, value, bytes); }); };
    if (!cuda_emulation::is_legacy(stream))
        return cuda_emulation::enqueue(stream, run) ? cudaSuccess : cudaErrorInvalidResourceHandle;
    cuda_emulation::LaunchRecord& r = cuda_emulation::record();
    std::lock_guard<std::recursive_mutex> hold(r.queues);
    cuda_emulation::run_blocking_streams();
    run();
    r.legacy_pending = true;
    cuda_emulation::settle_locked();
    return cudaSuccess;
}
// Launches have finished when they return; a refused launch is reported
// through cudaGetLastError only, as by the real runtime.
inline cudaError_t cudaDeviceSynchronize() {
    cuda_emulation::uses_context();
    {
        const int d = cuda_emulation::current_device();
        std::lock_guard<std::mutex> hold(cuda_emulation::record().lock);
        if (d >= 0 && d < 16) cuda_emulation::record().device_waits[d] += 1;
    }
    cuda_emulation::finish_work();
    return cudaSuccess;
}

inline cudaError_t cudaStreamCreateWithFlags(cudaStream_t* stream, unsigned flags) {
    cuda_emulation::uses_context();
    cuda_emulation::LaunchRecord& r = cuda_emulation::record();
    std::lock_guard<std::recursive_mutex> hold(r.queues);
    CUstream_st* s = new CUstream_st;
    s->device = cuda_emulation::current_device();
    s->blocking = (flags & cudaStreamNonBlocking) == 0;
    r.streams.insert(s);
    *stream = s;
    return cudaSuccess;
}
// Its queued work still runs, as on a device.
inline cudaError_t cudaStreamDestroy(cudaStream_t stream) {
    cuda_emulation::LaunchRecord& r = cuda_emulation::record();
    std::lock_guard<std::recursive_mutex> hold(r.queues);
    if (!r.streams.count(stream)) return cudaErrorInvalidResourceHandle;
    cuda_emulation::run_queue(stream, stream->queued);
    r.streams.erase(stream);
    delete stream;
    cuda_emulation::settle_locked();
    return cudaSuccess;
}
inline cudaError_t cudaStreamGetDevice(cudaStream_t stream, int* device) {
    cuda_emulation::LaunchRecord& r = cuda_emulation::record();
    std::lock_guard<std::recursive_mutex> hold(r.queues);
    if (cuda_emulation::is_legacy(stream)) {
        *device = cuda_emulation::current_device();
        return cudaSuccess;
    }
    if (!r.streams.count(stream)) return cudaErrorInvalidResourceHandle;
    *device = stream->device;
    return cudaSuccess;
}
inline cudaError_t cudaStreamSynchronize(cudaStream_t stream) {
    cuda_emulation::uses_context();
    cuda_emulation::log_event("W");
    if (cuda_emulation::is_legacy(stream)) {
        cuda_emulation::finish_legacy();
        return cudaSuccess;
    }
    cuda_emulation::LaunchRecord& r = cuda_emulation::record();
    std::lock_guard<std::recursive_mutex> hold(r.queues);
    if (!r.streams.count(stream)) return cudaErrorInvalidResourceHandle;
    cuda_emulation::run_queue(stream, stream->queued);
    cuda_emulation::settle_locked();
    return cudaSuccess;
}
inline cudaError_t cudaEventCreateWithFlags(cudaEvent_t* event, unsigned /*flags*/) {
    cuda_emulation::uses_context();
    *event = new CUevent_st;
    return cudaSuccess;
}
inline cudaError_t cudaEventDestroy(cudaEvent_t event) {
    delete event;
    return cudaSuccess;
}
// The event marks the work queued on stream so far (on the legacy stream:
// all of it has run).
inline cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream = nullptr) {
    cuda_emulation::LaunchRecord& r = cuda_emulation::record();
    std::lock_guard<std::recursive_mutex> hold(r.queues);
    if (cuda_emulation::is_legacy(stream)) {
        cuda_emulation::run_blocking_streams();
        event->stream = nullptr;
        return cudaSuccess;
    }
    if (!r.streams.count(stream)) return cudaErrorInvalidResourceHandle;
    event->stream = stream;
    event->at = stream->queued;
    return cudaSuccess;
}
// cudaErrorNotReady while work before the event is queued; not an error
// for cudaGetLastError.
inline cudaError_t cudaEventQuery(cudaEvent_t event) {
    cuda_emulation::LaunchRecord& r = cuda_emulation::record();
    std::lock_guard<std::recursive_mutex> hold(r.queues);
    if (event->stream && r.streams.count(event->stream) && event->stream->done < event->at) return cudaErrorNotReady;
    return cudaSuccess;
}
inline cudaError_t cudaEventSynchronize(cudaEvent_t event) {
    cuda_emulation::log_event("W");
    cuda_emulation::LaunchRecord& r = cuda_emulation::record();
    std::lock_guard<std::recursive_mutex> hold(r.queues);
    if (event->stream && r.streams.count(event->stream)) cuda_emulation::run_queue(event->stream, event->at);
    cuda_emulation::settle_locked();
    return cudaSuccess;
}
// Work queued on stream after this runs after the event's work.
inline cudaError_t cudaStreamWaitEvent(cudaStream_t stream, cudaEvent_t event, unsigned /*flags*/ = 0) {
    cuda_emulation::LaunchRecord& r = cuda_emulation::record();
    std::lock_guard<std::recursive_mutex> hold(r.queues);
    CUstream_st* source = event->stream;
    const uint64_t at = event->at;
    if (!source || !r.streams.count(source) || source == stream) return cudaSuccess;
    if (cuda_emulation::is_legacy(stream)) {
        cuda_emulation::run_queue(source, at);
        cuda_emulation::settle_locked();
        return cudaSuccess;
    }
    const bool queued = cuda_emulation::enqueue(stream, [=] {
        if (cuda_emulation::record().streams.count(source)) cuda_emulation::run_queue(source, at);
    });
    return queued ? cudaSuccess : cudaErrorInvalidResourceHandle;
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
        case cudaErrorInvalidResourceHandle: return "invalid resource handle";
        case cudaErrorNotReady: return "device not ready";
    }
    return "unknown error";
}
