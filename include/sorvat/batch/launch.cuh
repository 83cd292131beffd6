// Kernel launch seam: the CUDA launch syntax under nvcc. A host compiler
// reaches this file only in the emulated build used by the tests, whose
// cuda_runtime.h supplies a launcher that runs the grid on the calling thread.
#pragma once

#include <stdint.h>

#include <cuda_runtime.h>

namespace sorvat::batch {

#if defined(__CUDACC__)
template <class... Params, class... Args>
void launch(void (*kernel)(Params...), uint64_t blocks, unsigned threads, const Args&... args) {
    kernel<<<dim3(static_cast<unsigned>(blocks)), dim3(threads)>>>(args...);
}
#else
using ::cuda_emulation::launch;
#endif

}  // namespace sorvat::batch
