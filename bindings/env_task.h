// What the environments' native steps share: the environment's own arrays,
// Gymnasium's autoreset modes and the check of the actions.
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

// Whether all n actions are finite numbers: a step refuses any other,
// changing nothing.
inline bool all_finite(const float* actions, size_t n) {
    for (size_t k = 0; k < n; ++k)
        if (!std::isfinite(actions[k])) return false;
    return true;
}

}  // namespace sorvat::bindings
