// Small scalar helpers shared by host and device code.
#pragma once

#include <math.h>
#include <stdint.h>

#include "macros.h"

namespace sorvat {

// u clamped to [lo, hi]; the lower bound is tested first, so lo > hi gives lo
// for u < lo and hi for every other u. Written as two selects so that it
// compiles to min/compare/blend without a branch that random inputs mispredict.
template <class T>
SORVAT_HD T clamp(T u, T lo, T hi) {
    const T upper = u > hi ? hi : u;
    return u < lo ? lo : upper;
}

// a * b + c, fused (one rounding) where the target has a fast fused
// multiply-add, else rounded twice. The builds compile with contraction off,
// so this is the only place a multiply and an add are fused, and every path
// (host, vector lanes, device) rounds the same way within one build.
SORVAT_HD float muladd(float a, float b, float c) {
#if defined(FP_FAST_FMAF) || defined(__CUDA_ARCH__)
    return fmaf(a, b, c);
#else
    return a * b + c;
#endif
}

// a when a < b, else b (NaN in a yields b).
template <class T>
SORVAT_HD T min_of(T a, T b) {
    return a < b ? a : b;
}

// Converts a float to int32 after a rounding step; values outside the int32
// range and NaN become INT32_MIN, which is off every grid.
SORVAT_HD int32_t to_cell_index(float r) {
    return (r >= -2147483648.0f && r < 2147483648.0f) ? static_cast<int32_t>(r) : INT32_MIN;
}

// True for a finite value (not NaN, not infinite).
SORVAT_HD bool is_finite(float v) { return v - v == 0.0f; }

// Lower sample: floor(u) as a cell index.
SORVAT_HD int32_t lower_sample(float u) { return to_cell_index(floorf(u)); }

// roundf(u) (nearest integer, halves away from zero) without the library
// call: u - trunc(u) is exact, so the halfway test is too. NaN and infinities
// come out unchanged.
SORVAT_HD float round_half_away(float u) {
    const float t = truncf(u);
    return fabsf(u - t) >= 0.5f ? t + copysignf(1.0f, u) : t;
}

// Nearest sample: u rounded to the nearest integer, halves away from zero.
SORVAT_HD int32_t nearest_sample(float u) { return to_cell_index(round_half_away(u)); }

}  // namespace sorvat
