// The CUDA extension module: simulators, maps and collections in unified
// memory, one kernel launch per batch operation, then one synchronisation,
// or, for a call given a stream, launches queued on it and no wait.
// Built by the host compiler; the kernels come from kernels_cuda.cu. The
// module name is given by the build (_native_gpu, or the emulated test build).
#include <cctype>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include <cuda_runtime.h>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <sorvat/batch/cuda.h>
#include <sorvat/batch/stream.h>
#include <sorvat/map/distance.h>

namespace sorvat::bindings {

struct Backend {
    // The device is checked by check_device rather than in the type, so that
    // managed arrays (device type cuda_managed) are accepted next to cuda ones.
    template <class S, int D>
    using Array = nanobind::ndarray<S, nanobind::ndim<D>, nanobind::c_contig>;
    static constexpr const char* device_name = "CUDA";
    // Sampling from a collection: simulator i draws once from seed + i, a
    // draw the host can repeat.
    static constexpr bool draws_per_simulator = true;
    static constexpr const char* array_device = "";  ///< in the signatures' array types (any CUDA device)
    static constexpr const char* module_doc = "Python bindings for sorvat (CUDA backend)";
    static constexpr const char* collided_doc = "Fill a 1-D CUDA tensor with per-simulator collision flags";
    static constexpr const char* get_map_single_doc =
        "Get the map_t pointer for a single simulator at index idx. This is useful for accessing the "
        "map directly in CUDA kernels.";

    template <class A>
    static bool on_device(const A& a) {
        const int32_t type = a.device_type();
        return type == nanobind::device::cuda::value || type == nanobind::device::cuda_managed::value;
    }

    // Arrays in CPU (or any other non-CUDA) memory are a type error, as a
    // device mismatch in the signature would be. An array on another GPU
    // than the pool's records is refused: a kernel would read it through an
    // address that is not valid on the pool's device.
    template <class A>
    static void check_device(const A& a, const char* name, int device) {
        if (!on_device(a))
            throw nanobind::type_error((std::string(name) +
                                        " must be a CUDA array (device 'cuda' or 'cuda_managed'), got "
                                        "one on DLPack device type " +
                                        std::to_string(a.device_type()))
                                           .c_str());
        // A kernel's load from a misaligned address is an error that ends the
        // process's CUDA context (every library's): refused here instead.
        const size_t align = sizeof(*a.data());
        if (reinterpret_cast<uintptr_t>(a.data()) % align != 0)
            throw nanobind::value_error((std::string(name) + " must be aligned to " + std::to_string(align) +
                                         " bytes (its element size) on the device; this one starts at a "
                                         "misaligned address (a view at an odd byte offset?): pass a copy")
                                            .c_str());
        if (a.device_id() != device)
            throw nanobind::value_error((std::string(name) + " is on CUDA device " +
                                         std::to_string(a.device_id()) + ", but this pool lives on device " +
                                         std::to_string(device) +
                                         ": pass arrays on the pool's device (or build the pool on theirs)")
                                            .c_str());
    }

    // The current device of the calling thread: pools, maps and collections
    // live on the one current when they are made.
    // Without a usable device this is 0: the allocation or launch that
    // follows reports the runtime's reason.
    static int current_device() {
        int device = 0;
        if (cudaGetDevice(&device) != cudaSuccess) {
            cudaGetLastError();  // not left behind for the next check
            return 0;
        }
        return device;
    }

    // Makes `device` current for a call made while another one is current
    // (torch.cuda.set_device, another thread's choice), and the previous one
    // current again afterwards.
    struct OnDevice {
        int previous = -1;
        explicit OnDevice(int device) {
            int now = 0;
            if (cudaGetDevice(&now) == cudaSuccess && now != device && cudaSetDevice(device) == cudaSuccess)
                previous = now;
        }
        ~OnDevice() {
            if (previous >= 0) cudaSetDevice(previous);
        }
        OnDevice(const OnDevice&) = delete;
        OnDevice& operator=(const OnDevice&) = delete;
    };

    // The stream a call was given: none (the call waits for the whole device
    // before it starts and after its work), or a CUDA stream its work is
    // queued on, after the pool's earlier work and the arrays' producers.
    struct Stream {
        bool given = false;
        cudaStream_t handle = nullptr;
        intptr_t dlpack = 0;  ///< the stream as DLPack's __dlpack__(stream=) takes it
    };

    // A stream argument: None, an integer handle (0 the legacy default
    // stream, 2 the per-thread one), an object with __cuda_stream__ (CuPy,
    // PyTorch, cuda.core; a method or a property giving (version, handle)) or
    // a `cuda_stream` attribute (PyTorch's streams before __cuda_stream__).
    // A handle the runtime does not know, or a stream of another device than
    // `device`, is refused.
    static Stream stream_arg(nanobind::handle value, int device) {
        namespace nb = nanobind;
        Stream st;
        if (value.is_none()) return st;
        nb::object h = nb::borrow(value);
        if (!nb::isinstance<nb::int_>(h)) {
            if (nb::hasattr(value, "__cuda_stream__")) {
                nb::object p = value.attr("__cuda_stream__");
                if (PyCallable_Check(p.ptr())) p = p();
                if (!nb::isinstance<nb::tuple>(p) || nb::len(p) != 2)
                    throw nb::type_error("stream: its __cuda_stream__ must give a (version, handle) pair");
                h = nb::borrow(nb::tuple(p)[1]);
            } else if (nb::hasattr(value, "cuda_stream")) {
                h = value.attr("cuda_stream");
            }
        }
        uint64_t v = 0;
        if (!nb::isinstance<nb::int_>(h) || nb::isinstance<nb::bool_>(h) || !nb::try_cast(h, v, false)) {
            PyErr_Clear();
            throw nb::type_error(("stream must be None, a CUDA stream handle (an int) or a stream object with "
                                  "__cuda_stream__ (CuPy, PyTorch), got " +
                                  nb::cast<std::string>(nb::type_name(value.type())))
                                     .c_str());
        }
        st.given = true;
        st.handle = reinterpret_cast<cudaStream_t>(uintptr_t(v));
        st.dlpack = v == 0 ? 1 : intptr_t(v);  // DLPack names the legacy default stream 1
        if (v > 2) {
#if CUDART_VERSION >= 12080
            int on = 0;
            const cudaError_t err = cudaStreamGetDevice(st.handle, &on);
            if (err != cudaSuccess) {
                cudaGetLastError();
                throw nb::value_error(("stream: " + std::to_string(v) + " is not a CUDA stream the runtime knows (" +
                                       memory::error_text(err) + ")")
                                          .c_str());
            }
            if (on != device)
                throw nb::value_error(("stream: it belongs to CUDA device " + std::to_string(on) +
                                       ", but this pool lives on device " + std::to_string(device))
                                          .c_str());
#else
            (void)device;
#endif
        }
        return st;
    }

    // What a pool keeps between calls on streams: an event after each call's
    // queued work, with the arrays the call was given, kept alive until the
    // event has happened (a caller may drop them as soon as the call returns,
    // and a caching allocator would hand their memory out again); and the
    // stream of the latest, which a call on another stream waits for.
    // Guarded by `lock`; the events and arrays of finished calls are let go
    // by the next call given a stream.
    struct PoolSync {
        struct Pending {
            cudaEvent_t done;
            std::vector<nanobind::object> arrays;
        };
        std::mutex lock;
        std::deque<Pending> pending;
        std::vector<cudaEvent_t> spare;  ///< events of finished calls, for reuse
        cudaStream_t stream = nullptr;   ///< where the latest pending event was recorded
        PoolSync() = default;
        PoolSync(const PoolSync&) = delete;
        PoolSync& operator=(const PoolSync&) = delete;
        ~PoolSync() {  // the pool's memory is freed first, which waits for the device
            for (const Pending& p : pending) cudaEventDestroy(p.done);
            for (cudaEvent_t e : spare) cudaEventDestroy(e);
        }
    };

    // With the interpreter lock held, after a call given a stream: keeps its
    // arrays with the pool's latest event, and lets go of those whose calls
    // have finished.
    static void keep_alive(PoolSync& pool, std::initializer_list<nanobind::handle> arrays) {
        std::vector<PoolSync::Pending> finished;  // released after the lock, as that may run Python code
        {
            std::lock_guard<std::mutex> hold(pool.lock);
            if (!pool.pending.empty())
                for (nanobind::handle a : arrays)
                    if (a.is_valid() && !a.is_none()) pool.pending.back().arrays.push_back(nanobind::borrow(a));
            while (!pool.pending.empty() && cudaEventQuery(pool.pending.front().done) == cudaSuccess) {
                finished.push_back(std::move(pool.pending.front()));
                pool.pending.pop_front();
                pool.spare.push_back(finished.back().done);
            }
        }
    }

    // The call in progress on this thread: whether it was given a stream,
    // and the pool it runs on (none for maps and collections).
    struct Call {
        bool queued = false;
        PoolSync* pool = nullptr;
    };
    static Call& call() {
        static thread_local Call c;
        return c;
    }

    // For the lifetime of one call, with its device current: without a
    // stream, waits for all work queued on the device, on every stream (the
    // caller's included), so that its kernels read what the caller wrote and
    // the host may touch managed memory (systems without concurrent managed
    // access, WSL2 and Jetson among them, fault on any host access to managed
    // memory while a kernel runs). With one, only orders the stream after
    // the pool's latest work when that went to another stream, and makes the
    // stream this thread's launch stream.
    class Ordered {
      public:
        Ordered(const Stream& st, PoolSync* pool)
            : saved_(call()), launching_(st.given ? st.handle : nullptr) {
            call() = Call{st.given, pool};
            cudaError_t err = cudaSuccess;
            const char* what = "the CUDA device reported an error from earlier work: ";
            if (!st.given) {
                err = cudaDeviceSynchronize();
            } else if (pool) {
                std::lock_guard<std::mutex> hold(pool->lock);
                if (!pool->pending.empty() && pool->stream != st.handle) {
                    err = cudaStreamWaitEvent(st.handle, pool->pending.back().done, 0);
                    what = "ordering the call after the pool's earlier work on another stream: ";
                }
            }
            if (err != cudaSuccess) {
                cudaGetLastError();
                call() = saved_;
                throw std::runtime_error(what + std::string(memory::error_text(err)));
            }
        }
        ~Ordered() { call() = saved_; }
        Ordered(const Ordered&) = delete;
        Ordered& operator=(const Ordered&) = delete;

      private:
        Call saved_;
        batch::OnStream launching_;
    };

    // The array `value` as A (nanobind's conversion, implicit ones allowed
    // with `convert`). Given a stream, a CUDA array is taken through
    // __dlpack__(stream=...), so that its producer orders its pending work on
    // the array before the stream's next work (DLPack's stream exchange).
    template <class A>
    static bool take(nanobind::handle value, const Stream& st, A& out, bool convert) {
        namespace nb = nanobind;
        if (st.given && nb::hasattr(value, "__dlpack__") && nb::hasattr(value, "__dlpack_device__")) {
            const nb::object where = value.attr("__dlpack_device__")();
            int type = 0;
            if (nb::isinstance<nb::tuple>(where) && nb::len(where) == 2 &&
                nb::try_cast(nb::tuple(where)[0], type, false) &&
                (type == nb::device::cuda::value || type == nb::device::cuda_managed::value)) {
                nb::object capsule;
                try {  // a versioned capsule carries the read-only flag
                    capsule = value.attr("__dlpack__")(nb::arg("stream") = st.dlpack,
                                                       nb::arg("max_version") = nb::make_tuple(1, 0));
                } catch (nb::python_error& e) {
                    if (!e.matches(PyExc_TypeError)) throw;
                    try {  // a producer older than DLPack 1.0
                        capsule = value.attr("__dlpack__")(nb::arg("stream") = st.dlpack);
                    } catch (nb::python_error& e2) {
                        if (!e2.matches(PyExc_TypeError)) throw;  // one without streams: taken as it is
                    }
                }
                if (capsule.is_valid()) return nb::try_cast(capsule, out, false);
            }
            PyErr_Clear();
        }
        return nb::try_cast(value, out, convert);
    }

    // A pool of zero simulators needs no memory; null when the device's
    // memory cannot be had, an exception for any other failure.
    static void* allocate_pool(size_t bytes, const char* context) {
        if (bytes == 0) return nullptr;
        void* p = nullptr;
        const cudaError_t err = cudaMallocManaged(&p, bytes, cudaMemAttachGlobal);
        if (err != cudaSuccess) cudaGetLastError();  // reported here, not left for the next launch check
        if (err == cudaErrorMemoryAllocation) return nullptr;
        if (err != cudaSuccess) throw std::runtime_error(std::string(context) + ": " + memory::error_text(err));
        return p;
    }
    static void release_pool(void* p) {
        if (p) cudaFree(p);
    }

    // No host threads to count.
    static void before_call() {}

    // Before the host frees a map or collection: the device's work that may
    // read it has finished (an error from it is left to the calls that wait).
    static void wait_before_free(int device) {
        const OnDevice on(device);  // the map's or collection's own device, whichever is current
        if (cudaDeviceSynchronize() != cudaSuccess) cudaGetLastError();
    }

    // count values of `size` bytes, `stride` bytes apart from `first` in
    // unified memory, into out: one copy by the driver, so the host never
    // loads from unified memory (which may be off limits while kernels run).
    // In a call given a stream, the copy follows the work queued on it, and
    // only that stream is waited for.
    static void read_strided(void* out, size_t size, const void* first, size_t stride, size_t count) {
        if (count == 0) return;
        cudaError_t err;
        if (call().queued) {
            const cudaStream_t stream = batch::launch_stream();
            err = cudaMemcpy2DAsync(out, size, first, stride, size, count, cudaMemcpyDefault, stream);
            if (err == cudaSuccess) err = cudaStreamSynchronize(stream);
        } else {
            err = cudaMemcpy2D(out, size, first, stride, size, count, cudaMemcpyDefault);
        }
        if (err != cudaSuccess) {
            cudaGetLastError();
            throw std::runtime_error(std::string("reading the simulators' maps: ") + memory::error_text(err));
        }
    }

    // One kernel launch cannot be stopped half-way.
    static bool interrupted() { return false; }

    // Values in device memory are not read before a call (that would wait for
    // the device and break the stream's order): taken as finite.
    static bool all_finite(const float*, size_t) { return true; }

    // Reads the launches' status (a kernel the device has no machine code
    // for, a configuration it refuses), then waits for the kernels; a
    // failure raises context + ": " + the runtime's text. In a call given a
    // stream there is no wait: the pool's event marks where its work ends,
    // and errors the kernels meet later are the stream's, reported by
    // whatever waits for it next.
    static void check(const char* context) {
        cudaError_t err = cudaGetLastError();
        const Call& c = call();
        if (c.queued) {
            if (err == cudaSuccess && c.pool) {
                PoolSync& pool = *c.pool;
                std::lock_guard<std::mutex> hold(pool.lock);
                cudaEvent_t e = nullptr;
                if (!pool.spare.empty()) {
                    e = pool.spare.back();
                    pool.spare.pop_back();
                } else {
                    err = cudaEventCreateWithFlags(&e, cudaEventDisableTiming);
                }
                if (err == cudaSuccess) err = cudaEventRecord(e, batch::launch_stream());
                if (err == cudaSuccess) {
                    pool.pending.push_back(PoolSync::Pending{e, {}});
                    pool.stream = batch::launch_stream();
                } else {
                    cudaGetLastError();
                    if (e) pool.spare.push_back(e);
                }
            }
        } else {
            const cudaError_t done = cudaDeviceSynchronize();
            if (err == cudaSuccess) err = done;
        }
        if (err != cudaSuccess) throw std::runtime_error(std::string(context) + ": " + memory::error_text(err));
    }

    // Seeds the cells on the host, then the relaxation passes (see jacobi_kernel).
    template <class T>
    static void update_dist(map::Map<T>& m, T max_d) {
        map::seed_dist(m, max_d);
        batch::jacobi_kernel<T>(m.cells, m.width, m.height, m.scale, max_d);
        check("update_dist");
    }
};

}  // namespace sorvat::bindings

#include "module.h"

#ifndef SORVAT_CUDA_ARCHS
#define SORVAT_CUDA_ARCHS ""
#endif

// Whether the module has code for a device of compute capability
// major.minor, from the architectures it was built for (SORVAT_CUDA_ARCHS,
// CMake's list with commas): machine code ("NN-real", or "NN") runs on
// devices of the same major version from its minor on; PTX ("NN-virtual", or
// "NN") is compiled by the driver for NN and every later device. 1 yes, 0 no,
// -1 when the list does not say (an entry such as "native" or "90a").
static int has_code_for(int major, int minor) {
    const std::string list = SORVAT_CUDA_ARCHS;
    bool known = false;
    size_t at = 0;
    while (at < list.size()) {
        size_t end = list.find(',', at);
        if (end == std::string::npos) end = list.size();
        const std::string item = list.substr(at, end - at);
        at = end + 1;
        size_t digits = 0;
        while (digits < item.size() && std::isdigit(static_cast<unsigned char>(item[digits]))) ++digits;
        const std::string suffix = item.substr(digits);
        if (digits < 2 || (suffix != "" && suffix != "-real" && suffix != "-virtual")) return -1;
        const int number = std::stoi(item.substr(0, digits));
        const int arch_major = number / 10, arch_minor = number % 10;
        if (suffix != "-virtual" && arch_major == major && arch_minor <= minor) return 1;
        if (suffix != "-real" && (arch_major < major || (arch_major == major && arch_minor <= minor))) return 1;
        known = true;
    }
    return known ? 0 : -1;
}

// Why the GPU backend cannot run here ("" when a device is usable): the
// runtime's text for a missing driver or device, or no code for the current
// device. The device's compute capability is compared with the module's
// architectures, which creates no context on it (under PyTorch DDP every
// rank would otherwise put one on GPU 0 before choosing its own); only where
// the list does not tell is a kernel's attributes asked for, which does.
static std::string device_error() {
    int count = 0;
    cudaError_t err = cudaGetDeviceCount(&count);
    if (err != cudaSuccess) return sorvat::memory::error_text(err);
    if (count == 0) return "no CUDA device";
    int device = 0, major = 0, minor = 0;
    int code = -1;
    if (cudaGetDevice(&device) == cudaSuccess &&
        cudaDeviceGetAttribute(&major, cudaDevAttrComputeCapabilityMajor, device) == cudaSuccess &&
        cudaDeviceGetAttribute(&minor, cudaDevAttrComputeCapabilityMinor, device) == cudaSuccess)
        code = has_code_for(major, minor);
    if (code == 1) return "";
    err = code == 0 ? cudaErrorNoKernelImageForDevice : sorvat::batch::probe_kernels();
    if (err != cudaSuccess) {
        const std::string what =
            code == 0 ? "this build of sorvat has code for compute capabilities " + std::string(SORVAT_CUDA_ARCHS) +
                            " but not for this GPU's " + std::to_string(major) + "." + std::to_string(minor) +
                            "; rebuild it with -Ccmake.define.CMAKE_CUDA_ARCHITECTURES=" +
                            std::to_string(major * 10 + minor)
                      : "this build of sorvat has no code for the current GPU; rebuild it with "
                        "-Ccmake.define.CMAKE_CUDA_ARCHITECTURES=<the GPU's compute capability, e.g. 89 for 8.9>";
        return std::string(sorvat::memory::error_text(err)) + " (" + what + ", or =native with CMake 3.24 or newer)";
    }
    return "";
}

NB_MODULE(SORVAT_MODULE_NAME, m) {
    sorvat::bindings::define_module(m);
    m.def("_device_error", &device_error);
}
