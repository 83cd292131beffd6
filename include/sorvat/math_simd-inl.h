// Arithmetic in vector lanes shared by the vector code (see sorvat/simd.h):
// the project's sine, cosine and arctangent and its clamp, each doing
// exactly math.h's operations in the same order, so every lane computes the
// bits the scalar code computes. Compiled once per target.

// Include guard flipped per target by Highway's foreach_target.h.
#if defined(SORVAT_MATH_SIMD_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef SORVAT_MATH_SIMD_INL_H_
#undef SORVAT_MATH_SIMD_INL_H_
#else
#define SORVAT_MATH_SIMD_INL_H_
#endif

#include <hwy/highway.h>

// The targets the vector code runs on: gathers and fused multiply-adds
// (AVX2, AVX-512). SSE4 has neither; there the scalar code runs.
#undef SORVAT_LANES
#if HWY_TARGET == HWY_AVX2 || HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL
#define SORVAT_LANES 1
#else
#define SORVAT_LANES 0
#endif

HWY_BEFORE_NAMESPACE();
namespace sorvat::simd::HWY_NAMESPACE {

namespace hn = hwy::HWY_NAMESPACE;

// The name users give this target (SORVAT_SIMD_TARGET, simd_target()).
inline const char* target_name() {
#if HWY_TARGET == HWY_SSE4
    return "sse4";
#elif HWY_TARGET == HWY_AVX2
    return "avx2";
#elif HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL
    return "avx512";
#else
    return hwy::TargetName(HWY_TARGET);
#endif
}

// Whether the vector code runs on this target.
inline bool lanes() { return SORVAT_LANES != 0; }

#if SORVAT_LANES
// sincos_in_quadrant (math.h) in vector lanes.
template <class D, class V = hn::Vec<D>>
HWY_INLINE void sincos_in_quadrant_lanes(D d, V r, V q, V& sin_out, V& cos_out) {
    const V z = hn::Mul(r, r);
    V ps = hn::MulAdd(hn::Set(d, -1.9515295891e-4f), z, hn::Set(d, 8.3321608736e-3f));
    ps = hn::MulAdd(ps, z, hn::Set(d, -1.6666654611e-1f));
    const V sin_r = hn::MulAdd(hn::Mul(ps, z), r, r);
    V pc = hn::MulAdd(hn::Set(d, 2.443315711809948e-5f), z, hn::Set(d, -1.388731625493765e-3f));
    pc = hn::MulAdd(pc, z, hn::Set(d, 4.166664568298827e-2f));
    const V cos_r = hn::MulAdd(hn::Mul(pc, z), z, hn::MulAdd(hn::Set(d, -0.5f), z, hn::Set(d, 1.0f)));
    const auto q1 = hn::Eq(q, hn::Set(d, 1.0f)), q2 = hn::Eq(q, hn::Set(d, 2.0f)), q3 = hn::Eq(q, hn::Set(d, 3.0f));
    const auto odd = hn::Or(q1, q3);
    const V s = hn::IfThenElse(odd, cos_r, sin_r), c = hn::IfThenElse(odd, sin_r, cos_r);
    sin_out = hn::IfThenElse(hn::Ge(q, hn::Set(d, 2.0f)), hn::Neg(s), s);
    cos_out = hn::IfThenElse(hn::Or(q1, q2), hn::Neg(c), c);
}

// sincos_of (math.h) in vector lanes, operation for operation: the same
// reduction by fused multiply-adds, the same polynomials, the same quadrant
// selection, so the same bits. Lanes beyond SINCOS_FAR_K (rare) are reduced
// one by one by the scalar reduce_far.
template <class D, class V = hn::Vec<D>>
HWY_INLINE void sincos_lanes(D d, V x, V& sin_out, V& cos_out) {
    const V k = hn::Round(hn::Mul(x, hn::Set(d, 0.636619772367581343f)));
    V r = hn::NegMulAdd(k, hn::Set(d, 1.57079637050628662109375f), x);
    r = hn::NegMulAdd(k, hn::Set(d, -4.37113882867379289e-08f), r);
    r = hn::NegMulAdd(k, hn::Set(d, -1.71512451000588188e-15f), r);
    V q = hn::Sub(k, hn::Mul(hn::Set(d, 4.0f), hn::Floor(hn::Mul(k, hn::Set(d, 0.25f)))));
    const auto far = hn::Gt(hn::Abs(k), hn::Set(d, SINCOS_FAR_K));
    if (HWY_UNLIKELY(!hn::AllFalse(d, far))) {
        HWY_ALIGN float xs[hn::MaxLanes(d)], ks[hn::MaxLanes(d)], rs[hn::MaxLanes(d)], qs[hn::MaxLanes(d)];
        hn::Store(x, d, xs);
        hn::Store(k, d, ks);
        hn::Store(r, d, rs);
        hn::Store(q, d, qs);
        for (size_t j = 0; j < hn::Lanes(d); ++j)
            if (fabsf(ks[j]) > SINCOS_FAR_K) {
                const Reduced far = reduce_far(xs[j]);
                rs[j] = far.r;
                qs[j] = far.quadrant;
            }
        r = hn::Load(d, rs);
        q = hn::Load(d, qs);
    }
    V s;
    sincos_in_quadrant_lanes(d, r, q, s, cos_out);
    sin_out = hn::IfThenElse(hn::Eq(x, hn::Zero(d)), x, s);  // the reduction turns -0 into +0
}

// log_of (math.h) in vector lanes, for positive normal x.
template <class D, class V = hn::Vec<D>>
HWY_INLINE V log_lanes(D d, V x) {
    const hn::RebindToUnsigned<D> du;
    const hn::RebindToSigned<D> di;
    const auto bits = hn::BitCast(du, x);
    auto e = hn::Sub(hn::BitCast(di, hn::And(hn::ShiftRight<23>(bits), hn::Set(du, 0xffu))), hn::Set(di, 126));
    V m = hn::BitCast(d, hn::Or(hn::And(bits, hn::Set(du, 0x807fffffu)), hn::Set(du, 0x3f000000u)));
    const auto small = hn::Lt(m, hn::Set(d, 0.707106781186547524f));
    e = hn::IfThenElse(hn::RebindMask(di, small), hn::Sub(e, hn::Set(di, 1)), e);
    m = hn::IfThenElse(small, hn::Sub(hn::Add(m, m), hn::Set(d, 1.0f)), hn::Sub(m, hn::Set(d, 1.0f)));
    const V z = hn::Mul(m, m);
    V p = hn::MulAdd(hn::Set(d, 7.0376836292e-2f), m, hn::Set(d, -1.1514610310e-1f));
    p = hn::MulAdd(p, m, hn::Set(d, 1.1676998740e-1f));
    p = hn::MulAdd(p, m, hn::Set(d, -1.2420140846e-1f));
    p = hn::MulAdd(p, m, hn::Set(d, 1.4249322787e-1f));
    p = hn::MulAdd(p, m, hn::Set(d, -1.6668057665e-1f));
    p = hn::MulAdd(p, m, hn::Set(d, 2.0000714765e-1f));
    p = hn::MulAdd(p, m, hn::Set(d, -2.4999993993e-1f));
    p = hn::MulAdd(p, m, hn::Set(d, 3.3333331174e-1f));
    const V fe = hn::ConvertTo(d, e);
    V y = hn::MulAdd(fe, hn::Set(d, -2.12194440e-4f), hn::Mul(hn::Mul(p, m), z));
    y = hn::MulAdd(hn::Set(d, -0.5f), z, y);
    return hn::MulAdd(fe, hn::Set(d, 0.693359375f), hn::Add(m, y));
}

// mix32 (noise.h) in vector lanes.
template <class DU, class VU = hn::Vec<DU>>
HWY_INLINE VU mix32_lanes(DU du, VU x) {
    x = hn::Xor(x, hn::ShiftRight<16>(x));
    x = hn::Mul(x, hn::Set(du, 0x7feb352du));
    x = hn::Xor(x, hn::ShiftRight<15>(x));
    x = hn::Mul(x, hn::Set(du, 0x846ca68bu));
    return hn::Xor(x, hn::ShiftRight<16>(x));
}

// normal_pair (noise.h) of the indices in `index` (below 2^32), `salt` being
// mix32(mix32(seed)) as normal_pair forms it for such indices.
template <class D, class V = hn::Vec<D>>
HWY_INLINE void normal_pair_lanes(D d, hn::Vec<hn::RebindToUnsigned<D>> index, uint32_t salt, V& first, V& second) {
    const hn::RebindToUnsigned<D> du;
    const hn::RebindToSigned<D> di;
    const auto key = mix32_lanes(du, hn::Xor(index, hn::Set(du, salt)));
    const auto a = hn::Add(hn::ShiftRight<8>(mix32_lanes(du, key)), hn::Set(du, 1u));
    const auto b = hn::ShiftRight<8>(mix32_lanes(du, hn::Xor(key, hn::Set(du, 0x9e3779b9u))));
    const V u1 = hn::Mul(hn::ConvertTo(d, hn::BitCast(di, a)), hn::Set(d, 5.9604644775390625e-8f));
    const V u2 = hn::Mul(hn::ConvertTo(d, hn::BitCast(di, b)), hn::Set(d, 5.9604644775390625e-8f));
    const V r = hn::Sqrt(hn::Mul(hn::Set(d, -2.0f), log_lanes(d, u1)));
    V s, c;
    sincos_lanes(d, hn::Mul(hn::Set(d, 6.28318530717958648f), u2), s, c);
    first = hn::Mul(r, c);
    second = hn::Mul(r, s);
}

// clamp(u, lo, hi) of math.h: the lower bound tested first.
template <class V>
HWY_INLINE V clamp_lanes(V u, V lo, V hi) {
    return hn::IfThenElse(hn::Lt(u, lo), lo, hn::IfThenElse(hn::Gt(u, hi), hi, u));
}

// atan2_of (math.h) in vector lanes: both branches computed, then chosen.
template <class D, class V = hn::Vec<D>>
HWY_INLINE V atan2_lanes(D d, V y, V x) {
    const hn::RebindToSigned<D> di;
    const V zero = hn::Zero(d), one = hn::Set(d, 1.0f);
    const V ax = hn::Abs(x), ay = hn::Abs(y);
    const auto steep = hn::Gt(ay, ax);
    const V hi = hn::IfThenElse(steep, ay, ax), lo = hn::IfThenElse(steep, ax, ay);
    V a = hn::IfThenElse(hn::Eq(hi, zero), zero, hn::IfThenElse(hn::Eq(hi, lo), one, hn::Div(lo, hi)));
    const auto reduce = hn::Gt(a, hn::Set(d, 0.414213562373095f));
    const V base = hn::IfThenElseZero(reduce, hn::Set(d, 0.785398163397448310f));
    a = hn::IfThenElse(reduce, hn::Div(hn::Sub(a, one), hn::Add(a, one)), a);
    const V z = hn::Mul(a, a);
    V p = hn::MulAdd(hn::Set(d, 8.05374449538e-2f), z, hn::Set(d, -1.38776856032e-1f));
    p = hn::MulAdd(p, z, hn::Set(d, 1.99777106478e-1f));
    p = hn::MulAdd(p, z, hn::Set(d, -3.33329491539e-1f));
    V r = hn::Add(base, hn::MulAdd(hn::Mul(p, z), a, a));
    r = hn::IfThenElse(steep, hn::Sub(hn::Set(d, 1.57079632679489662f), r), r);
    const auto x_negative_zero = hn::And(hn::Eq(x, zero), hn::RebindMask(d, hn::Lt(hn::BitCast(di, x), hn::Zero(di))));
    const auto left = hn::Or(hn::Lt(x, zero), hn::AndNot(steep, x_negative_zero));
    r = hn::IfThenElse(left, hn::Sub(hn::Set(d, 3.14159265358979324f), r), r);
    return hn::IfThenElse(hn::Or(hn::IsNaN(x), hn::IsNaN(y)), hn::Add(x, y), hn::CopySign(r, y));
}
// For tests: sincos_lanes of x and atan2_lanes of (y, x), n a whole number
// of vectors.
inline void lane_math(const float* x, const float* y, int n, float* sin_out, float* cos_out, float* atan2_out) {
    const hn::ScalableTag<float> d;
    for (int k = 0; k < n; k += int(hn::Lanes(d))) {
        const auto vx = hn::LoadU(d, x + k), vy = hn::LoadU(d, y + k);
        hn::Vec<decltype(d)> s, c;
        sincos_lanes(d, vx, s, c);
        hn::StoreU(s, d, sin_out + k);
        hn::StoreU(c, d, cos_out + k);
        hn::StoreU(atan2_lanes(d, vy, vx), d, atan2_out + k);
    }
}
#else
inline void lane_math(const float*, const float*, int, float*, float*, float*) {}
#endif  // SORVAT_LANES

// PerturbBody (batch/bodies.h) for two-component inputs: pairs k0 .. k1 - 1
// (input vectors k0 .. k1 - 1, each the pair of its index), around mean
// (two values, or null: the vectors' own), with std, low and high per
// component. Returns how many pairs were done, whole vectors from k0 (0
// where lanes do not run, or where indices reach 2^32).
inline size_t perturb_pairs(float* inputs, size_t k0, size_t k1, const float* mean, const float* std,
                            const float* low, const float* high, uint32_t seed) {
#if SORVAT_LANES
    const hn::ScalableTag<float> d;
    const hn::RebindToUnsigned<decltype(d)> du;
    const size_t L = hn::Lanes(d);
    if (k1 > (size_t(1) << 32) - L) return 0;
    const uint32_t salt = mix32(mix32(seed));  // normal_pair's, for indices below 2^32
    const auto s0 = hn::Set(d, std[0]), s1 = hn::Set(d, std[1]);
    const auto lo0 = hn::Set(d, low[0]), lo1 = hn::Set(d, low[1]);
    const auto hi0 = hn::Set(d, high[0]), hi1 = hn::Set(d, high[1]);
    size_t k = k0;
    for (; k + L <= k1; k += L) {
        hn::Vec<decltype(d)> z0, z1, m0, m1;
        normal_pair_lanes(d, hn::Iota(du, static_cast<uint32_t>(k)), salt, z0, z1);
        if (mean) {
            m0 = hn::Set(d, mean[0]);
            m1 = hn::Set(d, mean[1]);
        } else {
            hn::LoadInterleaved2(d, inputs + 2 * k, m0, m1);
        }
        hn::StoreInterleaved2(clamp_lanes(hn::Add(m0, hn::Mul(s0, z0)), lo0, hi0),
                              clamp_lanes(hn::Add(m1, hn::Mul(s1, z1)), lo1, hi1), d, inputs + 2 * k);
    }
    return k - k0;
#else
    (void)inputs, (void)k0, (void)k1, (void)mean, (void)std, (void)low, (void)high, (void)seed;
    return 0;
#endif
}

}  // namespace sorvat::simd::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#endif  // per-target include guard
