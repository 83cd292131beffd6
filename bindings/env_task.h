// What the environments' native steps share: the environment's own arrays,
// Gymnasium's autoreset modes, the check of the actions and numpy's clip.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

namespace sorvat::bindings {

// An array the environment holds: numpy's, C-contiguous, on the CPU.
template <class V, class... Shape>
using EnvArray = nanobind::ndarray<V, nanobind::numpy, nanobind::c_contig, nanobind::device::cpu, Shape...>;

// Gymnasium's autoreset modes, numbered as the environments number them.
enum AutoresetMode : int32_t { NEXT_STEP = 0, SAME_STEP = 1, DISABLED = 2 };

// Whether all n values are finite numbers (a step refuses actions that are
// not, changing nothing; rollout refuses such cost maps and means).
inline bool all_finite(const float* values, size_t n) {
    for (size_t k = 0; k < n; ++k)
        if (!std::isfinite(values[k])) return false;
    return true;
}

// v held to [low, high] as numpy's clip with array bounds holds it: NaN
// stays NaN, and a value equal to a bound gives the bound (so -0 held to
// [0, ...] is +0).
inline float numpy_clip(float v, float low, float high) {
    if (std::isnan(v)) return v;
    const float up = v > low ? v : low;
    return up < high ? up : high;
}

}  // namespace sorvat::bindings
