// The CUDA extension module: simulators, maps and collections in unified
// memory, one kernel launch per batch operation, then one synchronisation.
// Built by the host compiler; the kernels come from kernels_cuda.cu. The
// module name is given by the build (_native_gpu, or the emulated test build).
#include <cctype>
#include <cstdint>
#include <string>

#include <cuda_runtime.h>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <sorvat/batch/cuda.h>
#include <sorvat/map/distance.h>

namespace sorvat::bindings {

struct Backend {
    // The device is checked by check_device rather than in the type, so that
    // managed arrays (device type cuda_managed) are accepted next to cuda ones.
    template <class S, int D>
    using Array = nanobind::ndarray<S, nanobind::ndim<D>, nanobind::c_contig>;
    static constexpr const char* device_name = "CUDA";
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

    // Waits for all work queued on the current device, on every stream (the
    // caller's included), before an operation starts: its kernels then read
    // what the caller wrote, and the host may touch managed memory (systems
    // without concurrent managed access, WSL2 and Jetson among them, fault
    // on any host access to managed memory while a kernel runs).
    static void wait_for_device() {
        const cudaError_t err = cudaDeviceSynchronize();
        if (err != cudaSuccess)
            throw std::runtime_error(std::string("the CUDA device reported an error from earlier work: ") +
                                     memory::error_text(err));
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
    static void wait_before_free() {
        if (cudaDeviceSynchronize() != cudaSuccess) cudaGetLastError();
    }

    // count values of `size` bytes, `stride` bytes apart from `first` in
    // unified memory, into out: one copy by the driver, so the host never
    // loads from unified memory (which may be off limits while kernels run).
    static void read_strided(void* out, size_t size, const void* first, size_t stride, size_t count) {
        if (count == 0) return;
        const cudaError_t err = cudaMemcpy2D(out, size, first, stride, size, count, cudaMemcpyDefault);
        if (err != cudaSuccess) {
            cudaGetLastError();
            throw std::runtime_error(std::string("reading the simulators' maps: ") + memory::error_text(err));
        }
    }

    // One kernel launch cannot be stopped half-way.
    static bool interrupted() { return false; }

    // Reads the launches' status (a kernel the device has no machine code
    // for, a configuration it refuses), then waits for the kernels; a
    // failure raises context + ": " + the runtime's text.
    static void check(const char* context) {
        cudaError_t err = cudaGetLastError();
        const cudaError_t done = cudaDeviceSynchronize();
        if (err == cudaSuccess) err = done;
        if (err != cudaSuccess) throw std::runtime_error(std::string(context) + ": " + memory::error_text(err));
    }

    // Seeds the cells on the host, then width + height relaxation passes.
    template <class T>
    static void update_dist(map::Map<T>& m, T max_d) {
        map::seed_dist(m, max_d);
        batch::jacobi_kernel<T>(m.cells, m.width, m.height, m.scale);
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
