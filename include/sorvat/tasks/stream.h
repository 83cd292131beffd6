// An environment's random stream for its restarts: SplitMix64 at the
// stream's key plus its count times the golden ratio's increment, a
// counter-based generator whose whole state is the two numbers (key, count)
// the environment keeps, copies and seeds.
#pragma once

#include <stdint.h>

#include "../macros.h"

namespace sorvat::tasks {

struct TaskStream {
    uint64_t* state;  ///< (2) the key and the count of numbers drawn

    // The next number, in [0, 1) (53 random bits).
    SORVAT_HD double uniform() {
        uint64_t z = state[0] + (++state[1]) * 0x9E3779B97F4A7C15ull;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        return double(z >> 11) * 0x1.0p-53;
    }

    // A whole number in [0, count), count at least 1.
    SORVAT_HD uint64_t index(uint64_t count) {
        const uint64_t k = uint64_t(uniform() * double(count));
        return k < count ? k : count - 1;
    }
};

}  // namespace sorvat::tasks
