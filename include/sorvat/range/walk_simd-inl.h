// Range scans in vector lanes, compiled once per instruction set Highway
// targets (see sorvat/simd.h, which includes this file once per target and
// chooses among them at run time). Walking needs hardware gathers, so only the
// AVX2 and AVX-512 targets walk here; on the others scans keep the portable
// scalar walk (Bresenham::walk_lanes), with the same results; the AVX2 and
// AVX-512 targets also compute the beams' directions here (they have fused
// multiply-adds, which SSE4 lacks).

// Include guard flipped per target by Highway's foreach_target.h.
#if defined(SORVAT_RANGE_WALK_SIMD_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef SORVAT_RANGE_WALK_SIMD_INL_H_
#undef SORVAT_RANGE_WALK_SIMD_INL_H_
#else
#define SORVAT_RANGE_WALK_SIMD_INL_H_
#endif

#include <stdint.h>

#include <hwy/highway.h>

#include "../math_simd-inl.h"
#include "walk_queue.h"

HWY_BEFORE_NAMESPACE();
namespace sorvat::simd::HWY_NAMESPACE {

namespace hn = hwy::HWY_NAMESPACE;
using range::WalkQueue;

#if SORVAT_LANES

// Directions of beams g .. g + count - 1 of a fan (Bresenham::prepare):
// heading theta for one beam, else fmaf(beam, step, base); c and s get
// whole vectors (count rounded up to the lane count).
inline void directions(float theta, float base, float step, int beams, int g, int count, float* c, float* s) {
    const hn::ScalableTag<float> df;
    const hn::RebindToSigned<decltype(df)> di;
    constexpr int V = HWY_LANES(float);
    for (int j = 0; j < count; j += V) {
        const auto angle = beams == 1 ? hn::Set(df, theta)
                                      : hn::MulAdd(hn::ConvertTo(df, hn::Iota(di, g + j)), hn::Set(df, step),
                                                   hn::Set(df, base));
        hn::Vec<decltype(df)> vs, vc;
        sincos_lanes(df, angle, vs, vc);
        hn::StoreU(vc, df, c + j);
        hn::StoreU(vs, df, s + j);
    }
}

// Queue entries 0 .. count - 1 (count a multiple of the lane count) for
// beams with directions (c, s) from start cell (x0, y0), offsets (rx, ry):
// the end cells (x1, y1) and, for lines shorter than Bresenham::SHORT_LINE
// steps whose minor coordinate stays on the grid's side, the on-grid steps
// and walk constants, all as Bresenham::set_up computes them beam by beam.
// Other beams (ends far away, long lines, a minor coordinate that leaves the
// grid, which takes a division) are marked WalkQueue::SET_UP_HERE.
inline void prepare_lines(int32_t w, int32_t h, float cell, float rx, float ry, int32_t x0, int32_t y0, float rmax,
                   const float* c, const float* s, int count, int32_t* x1_out, int32_t* y1_out, WalkQueue& q) {
    const hn::ScalableTag<float> df;
    const hn::ScalableTag<int32_t> di;
    const hn::Repartition<double, decltype(di)> dd;
    const hn::Half<decltype(di)> dh;
    using VI = hn::Vec<decltype(di)>;
    using VF = hn::Vec<decltype(df)>;
    constexpr int V = HWY_LANES(int32_t);
    constexpr int32_t SHORT_LINE = 46341;

    const VI zero = hn::Zero(di), one = hn::Set(di, 1), minus_one = hn::Set(di, -1);
    const VI vx0 = hn::Set(di, x0), vy0 = hn::Set(di, y0), vw = hn::Set(di, w), vh = hn::Set(di, h);
    const VI near = hn::Set(di, int32_t(1) << 30), near_neg = hn::Set(di, -(int32_t(1) << 30));
    const int32_t base = int32_t(uint32_t(x0) + uint32_t(y0) * uint32_t(w));
    const VF vrmax = hn::Set(df, rmax), vrx = hn::Set(df, rx), vry = hn::Set(df, ry), scale = hn::Set(df, cell);
    const VF half = hn::Set(df, 0.5f), unit = hn::Set(df, 1.0f);
    const VF lo = hn::Set(df, -2147483648.0f), hi = hn::Set(df, 2147483648.0f);
    const auto nearest = [&](VF u) {  // math.h nearest_sample
        const VF t = hn::Trunc(u);
        const VF r = hn::IfThenElse(hn::Ge(hn::Abs(hn::Sub(u, t)), half), hn::Add(t, hn::CopySign(unit, u)), t);
        const auto in_range = hn::RebindMask(di, hn::And(hn::Ge(r, lo), hn::Lt(r, hi)));
        return hn::IfThenElse(in_range, hn::ConvertTo(di, r), hn::Set(di, INT32_MIN));
    };
    const auto near_origin = [&](VI v) { return hn::And(hn::Lt(v, near), hn::Gt(v, near_neg)); };
    // ceil(db 2^32 / da) for 0 <= db <= da < SHORT_LINE (da of 0 taken as
    // 1): t = floor of the double quotient is within 2^-6 of the exact one,
    // so the ceiling is t or t + 1, told apart by an exact product.
    const auto multiplier = [&](auto vda, auto vdb) {
        const auto two32 = hn::Set(dd, 4294967296.0);
        const auto num = hn::Mul(vdb, two32);
        const auto t = hn::Floor(hn::Div(num, vda));
        return hn::IfThenElse(hn::Lt(hn::Mul(t, vda), num), hn::Add(t, hn::Set(dd, 1.0)), t);
    };
    const auto split = [&](auto M, auto& m_hi, auto& m_lo) {  // M = m_hi 2^16 + m_lo
        const auto hi16 = hn::Floor(hn::Mul(M, hn::Set(dd, 1.0 / 65536.0)));
        m_hi = hi16;
        m_lo = hn::Sub(M, hn::Mul(hi16, hn::Set(dd, 65536.0)));
    };

    for (int e = 0; e < count; e += V) {
        const VF vc = hn::LoadU(df, c + e), vs = hn::LoadU(df, s + e);
        const VI x1 = nearest(hn::Div(hn::MulAdd(vrmax, vc, vrx), scale));
        const VI y1 = nearest(hn::Div(hn::MulAdd(vrmax, vs, vry), scale));
        hn::StoreU(x1, di, x1_out + e);
        hn::StoreU(y1, di, y1_out + e);
        const auto valid = hn::And(near_origin(x1), near_origin(y1));
        const VI adx = hn::Abs(hn::Sub(x1, vx0)), ady = hn::Abs(hn::Sub(y1, vy0));
        const auto steep = hn::Gt(ady, adx);
        const VI da = hn::IfThenElse(steep, ady, adx), db = hn::IfThenElse(steep, adx, ady);
        const VI a0 = hn::IfThenElse(steep, vy0, vx0), b0 = hn::IfThenElse(steep, vx0, vy0);
        const VI a1 = hn::IfThenElse(steep, y1, x1), b1 = hn::IfThenElse(steep, x1, y1);
        const VI A = hn::IfThenElse(steep, vh, vw), B = hn::IfThenElse(steep, vw, vh);
        const auto sa_up = hn::Lt(a0, a1), sb_up = hn::Lt(b0, b1);
        // major coordinate a0 + sa k within [0, A - 1]
        const VI A1 = hn::Sub(A, one);
        const VI k_lo = hn::Max(one, hn::IfThenElse(sa_up, hn::Neg(a0), hn::Sub(a0, A1)));
        const VI k_hi = hn::Min(da, hn::IfThenElse(sa_up, hn::Sub(A1, a0), a0));
        // minor moves within [n_lo, n_hi]: without a division only when the
        // minor coordinate starts and ends on the grid's side
        const VI B1 = hn::Sub(B, one);
        const VI n_lo = hn::IfThenElse(sb_up, hn::Neg(b0), hn::Sub(b0, B1));
        const VI n_hi = hn::IfThenElse(sb_up, hn::Sub(B1, b0), b0);
        const auto no_minor_room = hn::Lt(n_hi, zero);
        const auto needs_division = hn::Or(hn::Gt(n_lo, zero), hn::Gt(db, n_hi));
        const auto here = hn::And(hn::And(valid, hn::Lt(da, hn::Set(di, SHORT_LINE))),
                                  hn::Or(no_minor_room, hn::Not(needs_division)));
        const auto walks = hn::And(here, hn::And(hn::Not(no_minor_room), hn::Not(hn::Gt(k_lo, k_hi))));

        const VI major_sign = hn::IfThenElse(sa_up, one, minus_one), minor_sign = hn::IfThenElse(sb_up, one, minus_one);
        const VI major = hn::IfThenElse(steep, hn::Mul(major_sign, vw), major_sign);
        const VI minor = hn::IfThenElse(steep, minor_sign, hn::Mul(minor_sign, vw));

        const VI da1 = hn::Max(da, one);
        auto lo_hi = hn::Zero(dd), lo_lo = hn::Zero(dd), hi_hi = hn::Zero(dd), hi_lo = hn::Zero(dd);
        split(multiplier(hn::PromoteTo(dd, hn::LowerHalf(dh, da1)), hn::PromoteTo(dd, hn::LowerHalf(dh, db))), lo_hi,
              lo_lo);
        split(multiplier(hn::PromoteTo(dd, hn::UpperHalf(dh, da1)), hn::PromoteTo(dd, hn::UpperHalf(dh, db))), hi_hi,
              hi_lo);
        const VI m_hi = hn::Combine(di, hn::DemoteTo(dh, hi_hi), hn::DemoteTo(dh, lo_hi));
        const VI m_lo = hn::Combine(di, hn::DemoteTo(dh, hi_lo), hn::DemoteTo(dh, lo_lo));

        hn::StoreU(hn::IfThenElse(walks, k_lo, one), di, q.k + e);
        hn::StoreU(hn::IfThenElse(walks, hn::Add(k_hi, one), one), di, q.k_end + e);
        hn::StoreU(hn::IfThenElseZero(walks, m_hi), di, q.m_hi + e);
        hn::StoreU(hn::IfThenElseZero(walks, m_lo), di, q.m_lo + e);
        hn::StoreU(hn::IfThenElseZero(walks, hn::Set(di, base)), di, q.base + e);
        hn::StoreU(hn::IfThenElseZero(walks, major), di, q.major + e);
        hn::StoreU(hn::IfThenElseZero(walks, minor), di, q.minor + e);
        hn::StoreU(hn::IfThenElse(here, minus_one, hn::Set(di, WalkQueue::SET_UP_HERE)), di, q.hit_k + e);
    }
}

// The walks of a queue (Bresenham::WalkQueue): each vector's lanes walk
// consecutive entries in lockstep, VECTORS vectors in flight; a vector takes
// the next run of entries once all its lanes are done. Per lane and step, as
// in walk_lanes: the minor moves n of step k (Bresenham::moves_short), the cell index
// base + k major + n minor (wrapping 32-bit arithmetic), its skip value d
// (low byte of a 4-byte gather; the field is padded for it); d == 0 records
// a hit, else the lane jumps to step k + d. Finished lanes gather cell 0.
inline void walk(const uint8_t* skip, WalkQueue& q) {
    const hn::ScalableTag<int32_t> di;
    const hn::RebindToUnsigned<decltype(di)> du;
    using VI = hn::Vec<decltype(di)>;
    constexpr int V = HWY_LANES(int32_t);
    constexpr int VECTORS = 4;
    static_assert(WalkQueue::PAD % V == 0, "the queue is padded to whole vectors");

    const int32_t* field = reinterpret_cast<const int32_t*>(skip);
    const VI low_byte = hn::Set(di, 0xFF);
    const auto half = hn::Set(du, 0x8000u);
    VI k[VECTORS], end[VECTORS], m_hi[VECTORS], m_lo[VECTORS], base[VECTORS], major[VECTORS], minor[VECTORS];
    int at[VECTORS];
    int next = 0, live = 0;
    const auto take = [&](int w) {
        if (next >= q.count) {
            at[w] = -1;
            return;
        }
        at[w] = next;
        k[w] = hn::LoadU(di, q.k + next);
        end[w] = hn::LoadU(di, q.k_end + next);
        m_hi[w] = hn::LoadU(di, q.m_hi + next);
        m_lo[w] = hn::LoadU(di, q.m_lo + next);
        base[w] = hn::LoadU(di, q.base + next);
        major[w] = hn::LoadU(di, q.major + next);
        minor[w] = hn::LoadU(di, q.minor + next);
        next += V;
        ++live;
    };
    for (int w = 0; w < VECTORS; ++w) take(w);
    while (live > 0) {
#pragma GCC unroll 4
        for (int w = 0; w < VECTORS; ++w) {
            if (at[w] < 0) continue;
            const auto active = hn::Lt(k[w], end[w]);
            const auto uk = hn::BitCast(du, k[w]);
            const auto un = hn::ShiftRight<16>(
                hn::Add(hn::Add(hn::Mul(uk, hn::BitCast(du, m_hi[w])),
                                hn::ShiftRight<16>(hn::Mul(uk, hn::BitCast(du, m_lo[w])))),
                        half));
            const VI n = hn::BitCast(di, un);
            const VI idx = hn::IfThenElseZero(
                active, hn::Add(base[w], hn::Add(hn::Mul(k[w], major[w]), hn::Mul(n, minor[w]))));
            const VI d = hn::And(hn::GatherOffset(di, field, idx), low_byte);
            const auto hit = hn::And(active, hn::Eq(d, hn::Zero(di)));
            hn::BlendedStore(k[w], hit, di, q.hit_k + at[w]);
            hn::BlendedStore(n, hit, di, q.hit_n + at[w]);
            k[w] = hn::IfThenElse(hit, end[w], hn::Add(k[w], d));
            if (hn::AllFalse(di, hn::Lt(k[w], end[w]))) {
                --live;
                take(w);
            }
        }
    }
}

#else
// Other targets: never called (lanes() tells the caster).
inline void directions(float, float, float, int, int, int, float*, float*) {}
inline void prepare_lines(int32_t, int32_t, float, float, float, int32_t, int32_t, float, const float*,
                          const float*, int, int32_t*, int32_t*, WalkQueue&) {}
inline void walk(const uint8_t*, WalkQueue&) {}
#endif

}  // namespace sorvat::simd::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#endif  // per-target include guard
