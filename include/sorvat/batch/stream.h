// The stream the CUDA launchers of this thread queue their work on: the
// legacy default stream unless a caller chose another for the operation at
// hand (the bindings do, for the duration of one call).
#pragma once

#include <cuda_runtime.h>

namespace sorvat::batch {

inline cudaStream_t& launch_stream() {
    static thread_local cudaStream_t stream = nullptr;
    return stream;
}

// Makes `stream` this thread's launch stream for its lifetime, then restores
// the one before (a call made by a signal handler inside another call gets
// its own).
class OnStream {
  public:
    explicit OnStream(cudaStream_t stream) : previous_(launch_stream()) { launch_stream() = stream; }
    ~OnStream() { launch_stream() = previous_; }
    OnStream(const OnStream&) = delete;
    OnStream& operator=(const OnStream&) = delete;

  private:
    cudaStream_t previous_;
};

}  // namespace sorvat::batch
