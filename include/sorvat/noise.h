// Counter-based Gaussian noise: the numbers for (seed, index) are a pure
// function of the two, so every backend, vector target and thread count draws
// the same ones, in any order.
#pragma once

#include <stdint.h>

#include "macros.h"
#include "math.h"

namespace sorvat {

// A bijective 32-bit mixer (Wellons' "lowbias32": xor-shifts and odd
// multiplications, avalanche bias about 0.17).
SORVAT_HD uint32_t mix32(uint32_t x) {
    x ^= x >> 16;
    x *= 0x7feb352du;
    x ^= x >> 15;
    x *= 0x846ca68bu;
    x ^= x >> 16;
    return x;
}

struct NormalPair {
    float first, second;
};

// Two independent standard normal numbers, number `index` of stream `seed`:
// the Box-Muller transform of two 24-bit uniforms, u1 in (0, 1] and u2 in
// [0, 1), each from a hash of the pair's key (distinct for every index below
// 2^32 of a seed). |z| stays below 5.8 (u1 >= 2^-24).
SORVAT_HD NormalPair normal_pair(uint32_t seed, uint64_t index) {
    const uint32_t key = mix32(static_cast<uint32_t>(index) ^ mix32(static_cast<uint32_t>(index >> 32) ^ mix32(seed)));
    const float u1 = static_cast<float>((mix32(key) >> 8) + 1u) * 5.9604644775390625e-8f;
    const float u2 = static_cast<float>(mix32(key ^ 0x9e3779b9u) >> 8) * 5.9604644775390625e-8f;
    const float r = sqrtf(-2.0f * log_of(u1));
    const SinCos turn = sincos_of(6.28318530717958648f * u2);
    return {r * turn.cos, r * turn.sin};
}

}  // namespace sorvat
