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

// Sine and cosine of x (radians). x is reduced to r = x - k·π/2 with r in
// about [-π/4, π/4] and the quadrant k mod 4; short minimax polynomials give
// sin r and cos r, and the quadrant picks and signs them. k is the integer
// nearest x·2/π and r = x - k·π/2 with π/2 split into three floats
// (Cody-Waite), each product subtracted by one fused multiply-add, while |k|
// is at most SINCOS_FAR_K (|x| up to about 8.2e5). Beyond, where x·2/π in
// float can miss k, the reduction is exact: reduce_far multiplies x's
// integer mantissa by the bits of 2/π that matter at x's exponent
// (Payne-Hanek). Within 2 ulps of the exact values (1.1e-7 absolute near 0)
// for every finite x; sin(±0) = ±0; NaN for NaN and infinite x.
struct SinCos {
    float sin, cos;
};

// Largest |k| of the short reduction (within 2 ulps there); angles whose
// nearest multiple of π/2 is further, and infinities, take reduce_far.
constexpr float SINCOS_FAR_K = 524288.0f;  // 2^19

// The 32 bits of 2/π after its binary point's (32 i)th: word 0 holds bits
// 1 .. 32, word 7 bits 225 .. 256 (0 past the end).
SORVAT_HD uint32_t two_over_pi_word(int i) {
    switch (i) {
        case 0: return 0xA2F9836Eu;
        case 1: return 0x4E441529u;
        case 2: return 0xFC2757D1u;
        case 3: return 0xF534DDC0u;
        case 4: return 0xDB629599u;
        case 5: return 0x3C439041u;
        case 6: return 0xFE5163ABu;
        case 7: return 0xDEBBC561u;
        default: return 0u;
    }
}

// Bits start + 1 .. start + 32 of 2/π after its binary point (bits at or
// before the point are 0: 2/π < 1).
SORVAT_HD uint32_t two_over_pi_bits(int start) {
    if (start <= -32) return 0u;
    if (start < 0) return two_over_pi_word(0) >> -start;
    const int w = start / 32, off = start % 32;
    const uint32_t hi = two_over_pi_word(w);
    return off == 0 ? hi : (hi << off) | (two_over_pi_word(w + 1) >> (32 - off));
}

// The reduction of x beyond the short one's reach: r = (x·2/π - k)·π/2 with
// x·2/π - k in [-1/2, 1/2), and the quadrant k mod 4 (as 0, 1, 2 or 3).
// x = M·2^(e-23) with M its 24-bit mantissa; bits of 2/π worth 4 or more
// times M are whole turns and are skipped, so 96 bits of 2/π from there give
// x·2/π mod 4 to 2^-64 (far below a float's spacing at the smallest r a
// float x reaches).
// Integer arithmetic, then one double product for r: the same bits
// everywhere. NaN for infinite x. (Returned by value: on the device the
// call then needs no stack.)
struct Reduced {
    float r, quadrant;
};

SORVAT_HD_RARE Reduced reduce_far(float x) {
    uint32_t bits;
    memcpy(&bits, &x, sizeof bits);
    if ((bits & 0x7f800000u) == 0x7f800000u) return {x - x, 0.0f};
    const int e = int((bits >> 23) & 0xffu) - 127;
    const uint64_t m = (bits & 0x7fffffu) | 0x800000u;
    const int skip = e - 25;  // bits 1 .. skip of 2/π count whole turns only
    const uint64_t w0 = two_over_pi_bits(skip), w1 = two_over_pi_bits(skip + 32), w2 = two_over_pi_bits(skip + 64);
    // P = m · (w0 w1 w2), 120 bits; x·2/π mod 4 = P / 2^94 mod 4
    const uint64_t p2 = m * w2;
    const uint64_t p1 = m * w1 + (p2 >> 32);
    const uint64_t p0 = m * w0 + (p1 >> 32);
    uint32_t k = uint32_t(p0 >> 30) & 3u;
    // the fraction's 64 bits below the point: P's bits 93 .. 30
    const uint64_t f = (p0 << 34) | ((p1 & 0xffffffffu) << 2) | ((p2 & 0xffffffffu) >> 30);
    // a fraction of 1/2 or more is the next quadrant's negative fraction
    const bool up = (f >> 63) != 0;
    k = (k + (up ? 1u : 0u)) & 3u;
    const double size = double(up ? ~f + 1u : f) * 8.515303950216386e-20;  // |fraction| · π/2 (2^-64 each)
    const bool negative = (bits >> 31) != 0;
    return {float(negative != up ? -size : size), float(negative ? (4u - k) & 3u : k)};
}

// sin r and cos r for the reduced r, placed in quadrant q (0 .. 3, or NaN).
SORVAT_HD SinCos sincos_in_quadrant(float r, float q) {
    const float z = r * r;
    float ps = muladd(-1.9515295891e-4f, z, 8.3321608736e-3f);
    ps = muladd(ps, z, -1.6666654611e-1f);
    const float sin_r = muladd(ps * z, r, r);
    float pc = muladd(2.443315711809948e-5f, z, -1.388731625493765e-3f);
    pc = muladd(pc, z, 4.166664568298827e-2f);
    const float cos_r = muladd(pc * z, z, muladd(-0.5f, z, 1.0f));
    const bool odd = q == 1.0f || q == 3.0f;
    const float s = odd ? cos_r : sin_r, c = odd ? sin_r : cos_r;
    return {q >= 2.0f ? -s : s, (q == 1.0f || q == 2.0f) ? -c : c};
}

SORVAT_HD SinCos sincos_of(float x) {
    const float k = rintf(x * 0.636619772367581343f);  // x / (π/2)
    if (fabsf(k) > SINCOS_FAR_K) {
        const Reduced far = reduce_far(x);
        return sincos_in_quadrant(far.r, far.quadrant);
    }
    float r = fmaf(-k, 1.57079637050628662109375f, x);
    r = fmaf(-k, -4.37113882867379289e-08f, r);
    r = fmaf(-k, -1.71512451000588188e-15f, r);
    // quadrant k mod 4, exactly (k is a whole number; NaN for NaN)
    const SinCos sc = sincos_in_quadrant(r, k - 4.0f * floorf(k * 0.25f));
    return {x == 0.0f ? x : sc.sin, sc.cos};  // the reduction turns -0 into +0
}

// tan x as sin x / cos x (a correctly rounded division): within 4 ulps for
// the steering angles the models use (|x| < π/2); tan(±0) = ±0.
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
