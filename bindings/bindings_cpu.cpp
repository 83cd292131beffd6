// The CPU extension module: batch operations run as OpenMP loops on the host.
#include <cstdlib>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <sorvat/batch/host.h>

namespace sorvat::bindings {

struct Backend {
    using device = nanobind::device::cpu;
    static constexpr const char* device_name = "CPU";
    static constexpr const char* module_doc = "Python bindings for sorvat (CPU backend)";
    static constexpr const char* collided_doc = "Fill a 1-D tensor with per-simulator collision flags";
    static constexpr const char* get_map_single_doc =
        "Get the map_t pointer for a single simulator at index idx.";

    // At least one byte, so that a pool of zero simulators still has a block.
    static void* allocate_pool(size_t bytes) { return std::malloc(bytes == 0 ? 1 : bytes); }
    static void release_pool(void* p) { std::free(p); }
    // Host operations have finished and cannot fail once they have started.
    static void check(const char*) {}
};

}  // namespace sorvat::bindings

#include "module.h"

NB_MODULE(_native_host, m) { sorvat::bindings::define_module(m); }
