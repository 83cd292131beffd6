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

    // The stream of environment i under the environment's key.
    SORVAT_HD static uint32_t seed_of(uint64_t key, uint64_t i) {
        return mix32(static_cast<uint32_t>(key) ^
                     mix32(static_cast<uint32_t>(key >> 32) ^ mix32(static_cast<uint32_t>(i) ^
                                                                    mix32(static_cast<uint32_t>(i >> 32)))));
    }

    // A uniform number in [0, 1) (24 bits), number `index` of stream `seed`,
    // independent of normal_pair's for the same index.
    SORVAT_HD static float uniform(uint32_t seed, uint64_t index) {
        const uint32_t key =
            mix32(static_cast<uint32_t>(index) ^ mix32(static_cast<uint32_t>(index >> 32) ^ mix32(seed ^ 0x5bd1e995u)));
        return static_cast<float>(mix32(key) >> 8) * 5.9604644775390625e-8f;
    }

    // Noise on the `beams` readings of scan (in place), the environment's
    // `scan_count`-th noisy scan: each reading plus sigma times a standard
    // normal number, held to [0, high]; then each beam dropped with
    // probability dropout.
    SORVAT_HD void apply(float* scan, int32_t beams, uint32_t seed, uint64_t scan_count) const {
        const uint64_t first = scan_count * static_cast<uint64_t>(beams);
        for (int32_t b = 0; b < beams; ++b) {
            float v = scan[b];
            if (sigma > 0.0f) {
                v = v + sigma * normal_pair(seed, first + b).first;
                v = v < 0.0f ? 0.0f : (v > high ? high : v);
            }
            if (dropout > 0.0f && uniform(seed, first + b) < dropout) v = max_range;
            scan[b] = v;
        }
    }
};

}  // namespace sorvat::tasks
