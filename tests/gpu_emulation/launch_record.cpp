// Exports the emulated runtime's launch record and switches to the tests
// (called with ctypes).
#include <stdint.h>

#include <vector>

#include "cuda_runtime.h"

#define SORVAT_EXPORT extern "C" __attribute__((visibility("default")))

using cuda_emulation::record;

SORVAT_EXPORT uint64_t sorvat_emulation_launches() { return record().launches; }
SORVAT_EXPORT uint64_t sorvat_emulation_last_blocks() { return record().last_blocks; }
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

