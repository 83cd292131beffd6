// The CPU extension module: batch operations run as OpenMP loops on the host.
#include <cstdlib>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <sorvat/batch/host.h>
#include <sorvat/map/distance.h>

namespace sorvat::bindings {

struct Backend {
    // Arrays in CPU memory; nanobind's overload resolution refuses the rest.
    template <class S, int D>
    using Array = nanobind::ndarray<S, nanobind::ndim<D>, nanobind::c_contig, nanobind::device::cpu>;
    static constexpr const char* device_name = "CPU";
    static constexpr const char* module_doc = "Python bindings for sorvat (CPU backend)";
    static constexpr const char* collided_doc = "Fill a 1-D tensor with per-simulator collision flags";
    static constexpr const char* get_map_single_doc =
        "Get the map_t pointer for a single simulator at index idx.";

    template <class A>
    static bool on_device(const A&) { return true; }
    template <class A>
    static void check_device(const A&, const char*) {}

    // At least one byte, so that a pool of zero simulators still has a block.
    static void* allocate_pool(size_t bytes, const char*) {
        void* p = std::malloc(bytes == 0 ? 1 : bytes);
        if (!p) throw std::runtime_error("Failed to allocate memory for SimPool");
        return p;
    }
    static void release_pool(void* p) { std::free(p); }
    // Host operations have finished and cannot fail once they have started.
    static void check(const char*) {}

    template <class T>
    static void update_dist(map::Map<T>& m, T max_d) { map::update_dist(m, max_d); }
};

}  // namespace sorvat::bindings

#include "module.h"

NB_MODULE(_native_host, m) { sorvat::bindings::define_module(m); }
