// The CPU extension module: batch operations run on the host, shared by the
// calling thread and the worker threads of sorvat/batch/thread_pool.h.
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <sorvat/batch/host.h>
#include <sorvat/simd.h>
#include <sorvat/map/distance.h>

#include "env_task.h"

namespace sorvat::bindings {

struct Backend {
    // Arrays in CPU memory; nanobind's overload resolution refuses the rest.
    template <class S, int D>
    using Array = nanobind::ndarray<S, nanobind::ndim<D>, nanobind::c_contig, nanobind::device::cpu>;
    static constexpr const char* device_name = "CPU";
    // Sampling from a collection: each worker's share of the simulators
    // draws from one seed variable in turn (which map each one gets depends
    // on the thread count).
    static constexpr bool draws_per_simulator = false;
    static constexpr const char* array_device = ", device='cpu'";  ///< in the signatures' array types
    static constexpr const char* module_doc = "Python bindings for sorvat (CPU backend)";
    static constexpr const char* collided_doc = "Fill a 1-D tensor with per-simulator collision flags";
    static constexpr const char* get_map_single_doc =
        "Get the map_t pointer for a single simulator at index idx.";

    template <class A>
    static bool on_device(const A&) { return true; }
    template <class A>
    static void check_device(const A&, const char*, int) {}
    // One device: the host.
    static int current_device() { return 0; }
    struct OnDevice {
        explicit OnDevice(int) {}
    };
    // Host calls return when their work is done: there are no streams, and
    // a stream argument other than None is refused.
    struct Stream {
        bool given = false;
    };
    static Stream stream_arg(nanobind::handle value, int) {
        if (!value.is_none())
            throw nanobind::value_error("stream: the CPU backend has no CUDA streams; pass stream=None (its calls "
                                        "return when their work is done)");
        return {};
    }
    struct PoolSync {};
    static void keep_alive(PoolSync&, std::initializer_list<nanobind::handle>) {}
    struct Ordered {
        Ordered(const Stream&, PoolSync*) {}
    };
    // An array from value; with convert, also numbers of another type or
    // byte order, converted (nanobind does not convert the byte order).
    template <class A>
    static bool take(nanobind::handle value, const Stream&, A& out, bool convert) {
        if (nanobind::try_cast(value, out, convert)) return true;
        if (!convert || !nanobind::hasattr(value, "dtype")) return false;
        const nanobind::object dtype = value.attr("dtype");
        if (!nanobind::hasattr(dtype, "isnative") || !nanobind::hasattr(dtype, "newbyteorder") ||
            nanobind::cast<bool>(dtype.attr("isnative")))
            return false;
        return nanobind::try_cast(value.attr("astype")(dtype.attr("newbyteorder")("=")), out, convert);
    }

    // Whether count values in host memory are all finite.
    static bool all_finite(const float* values, size_t count) { return bindings::all_finite(values, count); }

    // At least one byte, so that a pool of zero simulators still has a
    // block; null when the memory cannot be had.
    static void* allocate_pool(size_t bytes, const char*) { return std::malloc(bytes == 0 ? 1 : bytes); }
    static void release_pool(void* p) { std::free(p); }
    // The thread count follows OMP_NUM_THREADS when it changes between calls;
    // read here, before the interpreter lock is released.
    static void before_call() { batch::threads::read_environment(); }
    // Host memory: nothing to wait for, and records are read directly.
    static void wait_before_free(int) {}
    static void read_strided(void* out, size_t size, const void* first, size_t stride, size_t count) {
        for (size_t k = 0; k < count; ++k)
            std::memcpy(static_cast<char*>(out) + k * size, static_cast<const char*>(first) + k * stride, size);
    }
    // Host operations have finished and cannot fail once they have started.
    static void check(const char*) {}
    // Whether the last operation on this thread was stopped by Ctrl-C.
    static bool interrupted() { return batch::threads::take_interrupted(); }

    template <class T>
    static void update_dist(map::Map<T>& m, T max_d) { map::update_dist(m, max_d); }
};

}  // namespace sorvat::bindings

#include "centre_line.h"
#include "navigation_task.h"
#include "race_task.h"
#include "module.h"

// Python runs signal handlers on its main thread only: there, long batch
// calls take the interpreter lock between chunks now and then to run them,
// and stop when one raises (KeyboardInterrupt for Ctrl-C). Not while a fork
// is being prepared: the forking thread holds the interpreter lock then.
static unsigned long main_thread = 0;

static bool python_interrupt() {
    namespace calls = sorvat::bindings::calls;
    if (PyThread_get_thread_ident() != main_thread || !calls::begin_poll()) return false;
    bool raised;
    {
        nanobind::gil_scoped_acquire hold;
        raised = PyErr_CheckSignals() != 0;
    }
    calls::end_poll();
    return raised;
}

// The vector instruction sets scans and steps may use here: "scalar" and those of
// this build that the processor runs, best last.
static std::vector<std::string> simd_targets() {
    std::vector<std::string> names{"scalar"};
#ifdef SORVAT_SIMD
    for (int t = int(std::size(sorvat::simd::NAMED)) - 1; t >= 0; --t)
        if (sorvat::simd::available(sorvat::simd::NAMED[t].name)) names.push_back(sorvat::simd::NAMED[t].name);
#endif
    return names;
}

// SORVAT_SIMD_TARGET=scalar|sse4|avx2|avx512 makes scans and steps use that target (for
// tests and bug reports); one this build or processor lacks is an error.
static void choose_simd_target() {
    const char* forced = std::getenv("SORVAT_SIMD_TARGET");
    if (forced == nullptr || *forced == '\0') return;
#ifdef SORVAT_SIMD
    if (sorvat::simd::choose(forced)) return;
#else
    if (std::strcmp(forced, "scalar") == 0) return;
#endif
    std::string offered;
    for (const std::string& name : simd_targets()) offered += (offered.empty() ? "" : ", ") + name;
    // the setting as printable ASCII: the message must be text whatever bytes it holds
    std::string given;
    for (const char* c = forced; *c; ++c) {
        const unsigned char b = static_cast<unsigned char>(*c);
        if (b >= 0x20 && b < 0x7f && b != '\\') {
            given += char(b);
        } else {
            static const char hex[] = "0123456789abcdef";
            given += std::string("\\x") + hex[b >> 4] + hex[b & 15];
        }
    }
    throw nanobind::value_error(("SORVAT_SIMD_TARGET=" + given +
                                 " is not available here: this build and processor offer " + offered)
                                    .c_str());
}

NB_MODULE(_native_host, m) {
    namespace nb = nanobind;
    namespace threads = sorvat::batch::threads;
    choose_simd_target();
    sorvat::bindings::define_module(m);
    sorvat::bindings::bind_centre_line(m);
    sorvat::bindings::bind_navigation_task(m);
    sorvat::bindings::bind_race(m);
    main_thread = nb::cast<unsigned long>(nb::module_::import_("threading").attr("main_thread")().attr("ident"));
    threads::interrupt_check().store(&python_interrupt);
    m.def(
        "_set_num_threads",
        [](int64_t n) {
            if (n < 1 || n > threads::MAX_THREADS)
                throw nb::value_error(("set_num_threads: n must be a whole number from 1 to " +
                                       std::to_string(threads::MAX_THREADS) + ", got " + std::to_string(n))
                                          .c_str());
            threads::set_num_threads(static_cast<int>(n));
        },
        nb::arg("n"),
        "Use n threads (the calling one and n - 1 helpers) for the batch calls made after this one, "
        "from any thread.");
    m.def(
        "_simd_target",
        [] {
#ifdef SORVAT_SIMD
            return std::string(sorvat::simd::chosen());
#else
            return std::string("scalar");
#endif
        },
        "The vector instruction set range scans and steps use: 'avx512', 'avx2' or 'sse4' (x86-64), 'scalar' for "
        "the portable code. Chosen when the module loads: the best this build has and the processor "
        "runs, or the one the environment variable SORVAT_SIMD_TARGET names.");
    m.def(
        "_simd_targets",
        [] {
            nb::list names;
            for (const std::string& name : simd_targets()) names.append(name);
            return names;
        },
        "The instruction sets SORVAT_SIMD_TARGET may name here (a list, best last): 'scalar' always, and "
        "those of 'sse4', 'avx2', 'avx512' that this build has and the processor runs.");
    m.def("_get_num_threads", [] {
              threads::read_environment();
              return threads::num_threads();
          },
          "The number of threads batch calls use: the last set_num_threads, else OMP_NUM_THREADS as it "
          "is at the call (when set to a positive number), else the CPUs this process may run on.");
}
