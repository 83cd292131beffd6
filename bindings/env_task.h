// What the environments' native steps share: the environment's own arrays,
// Gymnasium's autoreset modes, the check of the actions and the scan noise.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <sorvat/simd.h>
#include <sorvat/tasks/scan_noise.h>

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

// ScanNoise::observe for environment i, the range noise of whole pairs of
// beams in vector lanes where they run (the same bits as its own loop).
inline void observe_scan(const tasks::ScanNoise& noise, const float* scan, float* out, int32_t beams, uint64_t key,
                         uint64_t i, uint64_t& noisy_scans) {
    std::memcpy(out, scan, size_t(beams) * sizeof(float));
    if (!noise.active()) return;
    const uint32_t seed = tasks::ScanNoise::seed_of(key, i, noisy_scans++);
    int32_t done = 0;
#if SORVAT_SIMD
    if (noise.sigma > 0.0f) {
        const float sigma[2] = {noise.sigma, noise.sigma}, low[2] = {0.0f, 0.0f}, high[2] = {noise.high, noise.high};
        done = int32_t(simd::perturb_pairs(out, 0, size_t(beams) / 2, nullptr, sigma, low, high, seed));
    }
#endif
    noise.apply(out, beams, seed, done);
}

}  // namespace sorvat::bindings
