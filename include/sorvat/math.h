// Small scalar helpers shared by host and device code.
#pragma once

#include <math.h>
#include <stdint.h>

#include "macros.h"

#if defined(SORVAT_DEVICE_EMULATION)
#include <cuda_runtime.h>  // the emulated runtime's model of the device's fast sine and cosine
#endif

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

// x - k·2π for the integer k nearest x / 2π: an angle within about [-π, π]
// with the same sine and cosine, to a few float ulps. 2π is split into three
// floats (Cody-Waite), each product subtracted by one fused multiply-add.
SORVAT_HD float reduce_angle(float x) {
    const float k = rintf(x * 0.159154936671257019f);
    x = fmaf(-k, 6.28318548202514648f, x);
    x = fmaf(-k, -1.74845553146951715e-07f, x);
    return fmaf(-k, -6.86049804002352750e-15f, x);
}

// sin and cos of an angle in radians, as every batch body takes them. Device
// code is built with fast math: sinf and cosf become the hardware's
// approximate instructions, whose only range reduction is one float multiply
// by 1/2π, so their error grows with the angle (2.7e-4 rad at 1e3, 0.28 at
// 1e6), and headings are never wrapped. The angle is reduced first there.
// The host's sinf and cosf reduce exactly.
SORVAT_HD float sin_of(float x) {
#if defined(__CUDA_ARCH__)
    return sinf(reduce_angle(x));
#elif defined(SORVAT_DEVICE_EMULATION)
    return ::cuda_emulation::fast_math() ? ::cuda_emulation::fast_sinf(reduce_angle(x)) : sinf(x);
#else
    return sinf(x);
#endif
}

SORVAT_HD float cos_of(float x) {
#if defined(__CUDA_ARCH__)
    return cosf(reduce_angle(x));
#elif defined(SORVAT_DEVICE_EMULATION)
    return ::cuda_emulation::fast_math() ? ::cuda_emulation::fast_cosf(reduce_angle(x)) : cosf(x);
#else
    return cosf(x);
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
