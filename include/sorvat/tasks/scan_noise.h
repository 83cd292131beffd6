// Range noise and beam dropout on an environment's scans, from a
// counter-based stream: the numbers of environment i's n-th noisy scan are a
// pure function of the stream's key, i and n, so they do not depend on the
// thread count, the vector target, the backend or how many environments
// step beside it.
#pragma once

#include <stdint.h>

#include "../macros.h"
#include "../math.h"
#include "../noise.h"

namespace sorvat::tasks {

struct ScanNoise {
    float sigma;    ///< standard deviation of the range noise (m); 0: none
    float dropout;  ///< probability that a beam reads max_range instead; 0: none
    float high;     ///< readings are held to [0, high] after the noise
    float max_range;  ///< what a dropped beam reads

    SORVAT_HD bool active() const { return sigma > 0.0f || dropout > 0.0f; }

    // The stream of environment i's n-th noisy scan under the environment's key.
    SORVAT_HD static uint32_t seed_of(uint64_t key, uint64_t i, uint64_t n) {
        const uint32_t car = mix32(static_cast<uint32_t>(key) ^
                                   mix32(static_cast<uint32_t>(key >> 32) ^
                                         mix32(static_cast<uint32_t>(i) ^ mix32(static_cast<uint32_t>(i >> 32)))));
        return mix32(static_cast<uint32_t>(n) ^ mix32(static_cast<uint32_t>(n >> 32) ^ car));
    }

    // The salt of stream seed's uniform numbers.
    SORVAT_HD static uint32_t uniform_salt(uint32_t seed) { return mix32(mix32(seed ^ 0x5bd1e995u)); }

    // A uniform number in [0, 1) (24 bits), number `index` of the stream
    // whose salt is given, independent of normal_pair's for the same index.
    SORVAT_HD static float uniform(uint32_t salt, uint32_t index) {
        return static_cast<float>(mix32(mix32(index ^ salt)) >> 8) * 5.9604644775390625e-8f;
    }

    // Noise on the `beams` readings of a scan (in place) whose stream is
    // seed: each reading plus sigma times a standard normal number (beams
    // 2k and 2k + 1 take the two of normal_pair(seed, k)) held to [0, high],
    // as a rollout's input noise is held to its bounds; then each beam
    // dropped with probability dropout. pairs_done: the pairs whose range
    // noise a faster path (vector lanes) has added already, the same bits.
    SORVAT_HD void apply(float* scan, int32_t beams, uint32_t seed, int32_t pairs_done = 0) const {
        if (sigma > 0.0f) {
            for (int32_t k = pairs_done; 2 * k < beams; ++k) {
                const NormalPair z = normal_pair(seed, static_cast<uint64_t>(k));
                scan[2 * k] = clamp(scan[2 * k] + sigma * z.first, 0.0f, high);
                if (2 * k + 1 < beams) scan[2 * k + 1] = clamp(scan[2 * k + 1] + sigma * z.second, 0.0f, high);
            }
        }
        if (dropout > 0.0f) {
            const uint32_t salt = uniform_salt(seed);
            for (int32_t b = 0; b < beams; ++b)  // (no branch: the compiler's vector lanes take it)
                scan[b] = uniform(salt, static_cast<uint32_t>(b)) < dropout ? max_range : scan[b];
        }
    }

    // The scan environment i observes (beams readings into out): its scan,
    // with the noise of its next noisy scan when there is any (noisy_scans:
    // its count of them, moved on).
    SORVAT_HD void observe(const float* scan, float* out, int32_t beams, uint64_t key, uint64_t i,
                           uint64_t& noisy_scans) const {
        for (int32_t b = 0; b < beams; ++b) out[b] = scan[b];
        if (active()) apply(out, beams, seed_of(key, i, noisy_scans++));
    }
};

}  // namespace sorvat::tasks
