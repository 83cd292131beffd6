// CUDA execution of the batch operations: one kernel launch per operation on
// the thread's launch stream (two for range scans), 256-thread blocks, one
// thread per simulator (per simulator and beam for range scans). The
// launchers only launch; the caller synchronises once and reports errors.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <cuda_runtime.h>

#include "../map/collection.h"
#include "../map/distance.h"
#include "../map/map.h"
#include "bodies.h"
#include "launch.cuh"

namespace sorvat::batch {

constexpr unsigned THREADS_PER_BLOCK = 256;

namespace device {

// Runs body(i) in thread i of the grid for every i < count. The index is
// formed in 64 bits: a scan of N·beams threads may exceed 2^32.
template <class Body>
__global__ void apply_kernel(Body body, uint64_t count) {
    const uint64_t i = uint64_t(blockIdx.x) * blockDim.x + threadIdx.x;
    if (i < count) body(i);
}

// Runs body(i) for every i < count, each thread striding over the indices,
// unless body.idle() (every thread returns at once).
template <class Body>
__global__ void strided_kernel(Body body, uint64_t count) {
    if (body.idle()) return;
    const uint64_t stride = uint64_t(gridDim.x) * blockDim.x;
    for (uint64_t i = uint64_t(blockIdx.x) * blockDim.x + threadIdx.x; i < count; i += stride) body(i);
}

}  // namespace device

// The most blocks of a strided launch: enough threads to fill the largest
// GPUs (132 multiprocessors of 2,048), few enough that a launch with
// nothing to do costs about as little as any.
constexpr uint64_t STRIDED_BLOCKS = 1024;

// One launch of ceil(count / 256) blocks. An empty operation launches nothing:
// an empty grid would only leave an invalid-configuration error behind for
// whichever library next asks the runtime for its last error.
template <class Body>
void launch_each(const Body& body, uint64_t count) {
    if (count == 0) return;
    const uint64_t blocks = (count + THREADS_PER_BLOCK - 1) / THREADS_PER_BLOCK;
    launch(device::apply_kernel<Body>, blocks, THREADS_PER_BLOCK, body, count);
}

// Simulator i draws once from its own seed variable, seed + i (wrapping).
template <class T, class Sim>
struct SampleMapEachBody {
    SampleMapBody<T, Sim> draw;
    uint32_t seed;
    SORVAT_HD void operator()(size_t i) const {
        uint32_t s = seed + static_cast<uint32_t>(i);
        draw(i, s);
    }
};

// Thread t casts ray t of the scan block: the common pass, then the finishing one.
template <class T, class Sim>
struct RangeEachBody {
    RangeBody<T, Sim> rays;
    SORVAT_HD void operator()(size_t t) const { rays.ray_common(t); }
};
template <class T, class Sim>
struct RangeFinishBody {
    RangeBody<T, Sim> rays;
    SORVAT_HD bool idle() const { return rays.finish_idle(); }
    SORVAT_HD void operator()(size_t t) const { rays.ray_finish(t); }
};

template <class T>
struct JacobiBody {
    map::MapCell<T>* cells;
    int32_t width;
    int32_t height;
    T scale;
    SORVAT_HD void operator()(size_t t) const {
        map::jacobi_cell(cells, width, height, scale, static_cast<int32_t>(t));
    }
};

template <class Sim>
void init_kernel(Sim* sims, typename Sim::DynamicsModel model, typename Sim::Collision col, size_t n) {
    launch_each(InitBody<Sim>{sims, model, col}, n);
}

template <class T, class Sim>
void reset_kernel(Sim* sims, const bool* mask, size_t n) {
    launch_each(ResetBody<T, Sim>{sims, mask}, n);
}

template <class T, class Sim>
void set_state_kernel(Sim* sims, const T* states, const bool* mask, size_t n) {
    launch_each(SetStateBody<T, Sim>{sims, states, mask}, n);
}

template <class T, class Sim>
void state_kernel(const Sim* sims, T* out, size_t n) {
    launch_each(StateBody<T, Sim>{sims, out}, n);
}

template <class T, class Sim>
void step_kernel(Sim* sims, const T* inputs, T dt, size_t n, dynamics::Integrator integrator) {
    launch_each(StepBody<T, Sim>{sims, inputs, dt, integrator}, n);
}

template <class T, class Sim>
void set_map_kernel(Sim* sims, map::Map<T>* map, size_t n) {
    launch_each(SetMapBody<T, Sim>{sims, map}, n);
}

template <class T, class Sim>
void sample_map_kernel(Sim* sims, const map::MapCollection<T>* collection, uint32_t seed, size_t n,
                       const bool* mask) {
    launch_each(SampleMapEachBody<T, Sim>{{sims, collection, mask}, seed}, n);
}

template <class T>
void fill_kernel(T* out, T value, size_t n) {
    launch_each(FillBody<T>{out, value}, n);
}

template <class Sim>
void collided_kernel(const Sim* sims, bool* hits, size_t n, size_t group) {
    launch_each(CollidedBody<Sim>{sims, hits, group}, n);
}

template <class T, int DIM>
void perturb_kernel(const PerturbBody<T, DIM>& body) {
    launch_each(body, body.pairs());
}

template <class T, class Sim>
void cost_kernel(const CostBody<T, Sim>& body, size_t n) {
    launch_each(body, n);
}

// Two launches on the launch stream, the second after the first: the
// common beams, one thread per ray, then the rest and the group members (see
// RangeBody) in a strided grid of at most STRIDED_BLOCKS blocks, whose
// threads return at once when the first left nothing (and the simulators
// are alone). marked: an int of device memory for the first pass to flag
// that it left rays to the second, with this scan's epoch (a value the
// pool's previous scan did not use; nothing clears it).
template <class T, class Sim>
void range_kernel(const Sim* sims, T* scan, int beams, T fov, T rmax, size_t n, size_t group, const bool* mask,
                  int32_t* marked, int32_t epoch) {
    if (beams <= 0 || n == 0) return;
    RangeBody<T, Sim> rays = RangeBody<T, Sim>{sims, scan, beams, fov, rmax, group, mask, marked}.for_rays();
    rays.epoch = epoch;
    const uint64_t count = uint64_t(n) * uint64_t(beams);
    launch_each(RangeEachBody<T, Sim>{rays}, count);
    const uint64_t blocks = (count + THREADS_PER_BLOCK - 1) / THREADS_PER_BLOCK;
    launch(device::strided_kernel<RangeFinishBody<T, Sim>>, blocks < STRIDED_BLOCKS ? blocks : STRIDED_BLOCKS,
           THREADS_PER_BLOCK, RangeFinishBody<T, Sim>{rays}, count);
}

// The relaxation passes of the distance field: launches over every cell,
// back to back on the launch stream. The caller seeds the cells first (at
// most max_d) and synchronises afterwards. A value below max_d comes from a
// path of at most max_d / scale steps, each pass carries a value at least
// one step further, and the cells no path reaches keep their seed: after
// ceil(max_d / scale) + 2 passes (a margin for the rounding of the steps'
// sums) nothing changes, so no more are run than that, or width + height.
template <class T>
void jacobi_kernel(map::MapCell<T>* cells, int32_t width, int32_t height, T scale, T max_d) {
    if (width <= 0 || height <= 0) return;
    const uint64_t count = uint64_t(width) * uint64_t(height);
    int64_t passes = int64_t(width) + int64_t(height);
    if (max_d == max_d && scale > T(0)) {
        const double reach = ceil(double(max_d) / double(scale)) + 2.0;
        if (reach < double(passes)) passes = int64_t(reach);
    }
    for (int64_t p = 0; p < passes; ++p) launch_each(JacobiBody<T>{cells, width, height, scale}, count);
}

}  // namespace sorvat::batch
