// Kernel launch seam: the CUDA launch syntax under nvcc, on this thread's
// launch stream. A host compiler reaches this file only in the emulated build
// used by the tests, whose cuda_runtime.h supplies a launcher that runs the
// grid on the host (at once, or when its stream is waited for).
#pragma once

#include <stdint.h>

#include <cuda_runtime.h>

#include "stream.h"

namespace sorvat::batch {

#if defined(__CUDACC__)
template <class... Params, class... Args>
void launch(void (*kernel)(Params...), uint64_t blocks, unsigned threads, const Args&... args) {
    kernel<<<dim3(static_cast<unsigned>(blocks)), dim3(threads), 0, launch_stream()>>>(args...);
}
#else
template <class... Params, class... Args>
void launch(void (*kernel)(Params...), uint64_t blocks, unsigned threads, const Args&... args) {
    ::cuda_emulation::launch(kernel, blocks, threads, launch_stream(), args...);
}
#endif

}  // namespace sorvat::batch
