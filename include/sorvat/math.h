// Small scalar helpers shared by host and device code.
#pragma once

#include <math.h>
#include <stdint.h>
#include <string.h>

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

// a * b + c, fused (one rounding). The builds compile with contraction off,
// so this is the only place a multiply and an add are fused, and every path
// (host, vector lanes, device) rounds the same way: one instruction where the
// processor has fused multiply-adds (the device, x86-64 from Haswell on,
// ARMv8), else the C library's fmaf, exact but slower (a build for older
// x86-64 processors).
SORVAT_HD float muladd(float a, float b, float c) { return fmaf(a, b, c); }

// Sine, cosine, tangent and arctangent of the project's own, the same bits on
// every target: the host's scalar code, its vector lanes and the device use
// these and no library routine, so results do not depend on the libm or the
// GPU. Only exactly rounded operations are used (add, multiply, divide,
// fused multiply-add through muladd, floor, rint), each as written: the
// builds compile with contraction off and the device without fast math.

// Sine and cosine of x (radians). x is reduced by the integer k nearest
// x / (π/2): r = x - k·π/2, with π/2 split into three floats (Cody-Waite),
// each product subtracted by one fused multiply-add. Short minimax
// polynomials give sin r and cos r on [-π/4, π/4], and k's quadrant picks and
// signs them. Within 2 ulps of the exact values (1.1e-7 absolute near 0) for
// |x| up to 1e6, where x itself is spaced 1/16 rad apart; beyond, where the
// float product x·2/π can pick a neighbouring k, within 1e-4. NaN for NaN
// and infinite x.
struct SinCos {
    float sin, cos;
};

SORVAT_HD SinCos sincos_of(float x) {
    const float k = rintf(x * 0.636619772367581343f);  // x / (π/2)
    float r = fmaf(-k, 1.57079637050628662109375f, x);
    r = fmaf(-k, -4.37113882867379289e-08f, r);
    r = fmaf(-k, -1.71512451000588188e-15f, r);
    const float z = r * r;
    float ps = muladd(-1.9515295891e-4f, z, 8.3321608736e-3f);
    ps = muladd(ps, z, -1.6666654611e-1f);
    const float sin_r = muladd(ps * z, r, r);
    float pc = muladd(2.443315711809948e-5f, z, -1.388731625493765e-3f);
    pc = muladd(pc, z, 4.166664568298827e-2f);
    const float cos_r = muladd(pc * z, z, muladd(-0.5f, z, 1.0f));
    // quadrant k mod 4, exactly (k is a whole number; NaN for NaN)
    const float q = k - 4.0f * floorf(k * 0.25f);
    const bool odd = q == 1.0f || q == 3.0f;
    const float s = odd ? cos_r : sin_r, c = odd ? sin_r : cos_r;
    return {q >= 2.0f ? -s : s, (q == 1.0f || q == 2.0f) ? -c : c};
}

// tan x as sin x / cos x (a correctly rounded division): within 3 ulps for
// the steering angles the models use.
SORVAT_HD float tan_of(float x) {
    const SinCos sc = sincos_of(x);
    return sc.sin / sc.cos;
}

// atan2(y, x) in [-π, π]: atan of a = min(|x|, |y|) / max(|x|, |y|) in
// [0, 1] (reduced once more about 1 beyond tan(π/8)), by a minimax
// polynomial, then placed in its octant. Within 3 ulps; atan2(±0, x) is ±0
// for x > 0 and ±π for x < 0; NaN in gives NaN out.
SORVAT_HD float atan2_of(float y, float x) {
    const float ax = fabsf(x), ay = fabsf(y);
    const bool steep = ay > ax;
    const float hi = steep ? ay : ax, lo = steep ? ax : ay;
    float a = hi == 0.0f ? 0.0f : (hi == lo ? 1.0f : lo / hi);  // both infinite: 1
    float base = 0.0f;
    if (a > 0.414213562373095f) {  // tan(π/8)
        base = 0.785398163397448310f;
        a = (a - 1.0f) / (a + 1.0f);
    }
    const float z = a * a;
    float p = muladd(8.05374449538e-2f, z, -1.38776856032e-1f);
    p = muladd(p, z, 1.99777106478e-1f);
    p = muladd(p, z, -3.33329491539e-1f);
    float r = base + muladd(p * z, a, a);
    if (steep) r = 1.57079632679489662f - r;
    if (x < 0.0f || (x == 0.0f && signbit(x) && !steep)) r = 3.14159265358979324f - r;
    if (x != x || y != y) return x + y;
    return copysignf(r, y);
}

// Natural logarithm of x > 0 (finite, normal), the same bits on every
// target: x = m·2^e with m in [√½, √2) taken from the bits, then log(1 + f)
// for f = m - 1 by a minimax polynomial (Cephes' logf), e·ln 2 added in two
// parts. Within 2 ulps. Used for the noise's Box-Muller transform, whose
// arguments lie in (0, 1].
SORVAT_HD float log_of(float x) {
    uint32_t bits;
    memcpy(&bits, &x, sizeof bits);
    int32_t e = static_cast<int32_t>((bits >> 23) & 0xffu) - 126;
    bits = (bits & 0x807fffffu) | 0x3f000000u;  // m in [0.5, 1)
    float m;
    memcpy(&m, &bits, sizeof m);
    if (m < 0.707106781186547524f) {
        e -= 1;
        m = m + m - 1.0f;
    } else {
        m = m - 1.0f;
    }
    const float z = m * m;
    float p = muladd(7.0376836292e-2f, m, -1.1514610310e-1f);
    p = muladd(p, m, 1.1676998740e-1f);
    p = muladd(p, m, -1.2420140846e-1f);
    p = muladd(p, m, 1.4249322787e-1f);
    p = muladd(p, m, -1.6668057665e-1f);
    p = muladd(p, m, 2.0000714765e-1f);
    p = muladd(p, m, -2.4999993993e-1f);
    p = muladd(p, m, 3.3333331174e-1f);
    const float fe = static_cast<float>(e);
    float y = muladd(fe, -2.12194440e-4f, p * m * z);
    y = muladd(-0.5f, z, y);
    return muladd(fe, 0.693359375f, m + y);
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
