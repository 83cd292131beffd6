// Exports the emulated runtime's launch record and switches to the tests
// (called with ctypes).
#include <stdint.h>

#include <vector>

#include "cuda_runtime.h"

#define SORVAT_EXPORT extern "C" __attribute__((visibility("default")))

using cuda_emulation::record;

SORVAT_EXPORT uint64_t sorvat_emulation_launches() { return record().launches; }
SORVAT_EXPORT uint64_t sorvat_emulation_last_blocks() { return record().last_blocks; }
SORVAT_EXPORT uint64_t sorvat_emulation_memsets() {
    std::lock_guard<std::mutex> hold(record().lock);
    return record().memsets;
}
SORVAT_EXPORT uint64_t sorvat_emulation_strided_copies() {
    std::lock_guard<std::mutex> hold(record().lock);
    return record().strided_copies;
}
SORVAT_EXPORT unsigned sorvat_emulation_last_threads() { return record().last_threads; }

// Every launch fails as on a device the module has no machine code for.
SORVAT_EXPORT void sorvat_emulation_refuse_launches(int on) { record().refuse = on != 0; }

// The number of devices, and the calling thread's current one.
SORVAT_EXPORT void sorvat_emulation_set_device_count(int n) { record().device_count = n; }
SORVAT_EXPORT void sorvat_emulation_set_compute_capability(int major, int minor) {
    record().cc_major = major;
    record().cc_minor = minor;
}
SORVAT_EXPORT uint64_t sorvat_emulation_contexts() { return record().contexts; }
SORVAT_EXPORT int sorvat_emulation_current_device() { return cuda_emulation::current_device(); }
// How many times the device was waited for with cudaDeviceSynchronize.
SORVAT_EXPORT uint64_t sorvat_emulation_device_waits(int d) {
    std::lock_guard<std::mutex> hold(record().lock);
    return d >= 0 && d < 16 ? record().device_waits[d] : 0;
}
SORVAT_EXPORT void sorvat_emulation_set_current_device(int d) { cuda_emulation::current_device() = d; }

// The events since the last call ("L<device>" per launch, "S" per
// synchronisation), and clears them. The text lives until the next call.
SORVAT_EXPORT const char* sorvat_emulation_take_events() {
    static std::string taken;
    std::lock_guard<std::mutex> hold(record().lock);
    taken.swap(record().events);
    record().events.clear();
    return taken.c_str();
}

// Strict managed memory: off limits to the host while the device works.
SORVAT_EXPORT void sorvat_emulation_strict_managed(int on) {
    if (!on) cuda_emulation::protect_all(false);
    record().strict = on != 0;
}
// Managed memory off limits to the host at every moment, as if other
// threads' kernels never stopped: only kernels and copies reach it.
SORVAT_EXPORT void sorvat_emulation_always_busy(int on) {
    record().always_busy = on != 0;
    cuda_emulation::protect_all(on != 0);
}
// Another library queued work that still runs.
SORVAT_EXPORT void sorvat_emulation_foreign_work() { cuda_emulation::foreign_work(); }

// Reads a byte of every managed allocation, as host code that does not wait
// for the device would (a crash in strict mode while the device works).
SORVAT_EXPORT int sorvat_emulation_touch_managed() {
    int sum = 0;
    std::vector<void*> starts;
    {
        std::lock_guard<std::mutex> hold(record().lock);
        for (const auto& a : record().allocations) starts.push_back(a.first);
    }
    for (void* p : starts) sum += *static_cast<volatile unsigned char*>(p);
    return sum;
}


// Streams and events for the tests, as handles (integers in Python). A
// stream of the calling thread's current device; non-blocking streams are
// not waited for by the legacy default stream.
SORVAT_EXPORT uintptr_t sorvat_emulation_stream_create(int nonblocking) {
    cudaStream_t s = nullptr;
    cudaStreamCreateWithFlags(&s, nonblocking ? cudaStreamNonBlocking : cudaStreamDefault);
    return reinterpret_cast<uintptr_t>(s);
}
SORVAT_EXPORT int sorvat_emulation_stream_destroy(uintptr_t s) {
    return cudaStreamDestroy(reinterpret_cast<cudaStream_t>(s));
}
SORVAT_EXPORT int sorvat_emulation_stream_synchronize(uintptr_t s) {
    return cudaStreamSynchronize(reinterpret_cast<cudaStream_t>(s));
}
// Work items queued on the stream and not run yet.
SORVAT_EXPORT uint64_t sorvat_emulation_stream_pending(uintptr_t s) {
    std::lock_guard<std::recursive_mutex> hold(record().queues);
    auto* stream = reinterpret_cast<cudaStream_t>(s);
    return record().streams.count(stream) ? stream->queue.size() : 0;
}
// A producer's write queued on a stream: bytes from src to dst when it runs.
SORVAT_EXPORT int sorvat_emulation_stream_copy(uintptr_t s, void* dst, const void* src, size_t bytes) {
    return cudaMemcpy2DAsync(dst, bytes, src, bytes, bytes, 1, cudaMemcpyDefault, reinterpret_cast<cudaStream_t>(s));
}
// What a producer's __dlpack__(stream=consumer) does: the consumer's later
// work waits for the producer's work queued so far.
SORVAT_EXPORT int sorvat_emulation_stream_order(uintptr_t producer, uintptr_t consumer) {
    cudaEvent_t e = nullptr;
    cudaEventCreateWithFlags(&e, cudaEventDisableTiming);
    int err = cudaEventRecord(e, reinterpret_cast<cudaStream_t>(producer));
    if (err == 0) err = cudaStreamWaitEvent(reinterpret_cast<cudaStream_t>(consumer), e, 0);
    cudaEventDestroy(e);
    return err;
}
// Managed allocations alive.
SORVAT_EXPORT uint64_t sorvat_emulation_allocations() {
    std::lock_guard<std::mutex> hold(record().lock);
    return record().allocations.size();
}
