// Steps of the vehicle models in vector lanes (Euler's or the classical
// Runge-Kutta method's), compiled once per target
// (see sorvat/simd.h). Each lane steps one simulator: its state is gathered
// from its record (the model's parameters, one set per pool, are read once
// per call), the model's equations run with the lane arithmetic of
// math_simd-inl.h (exactly the scalar operations), and the new state is
// scattered back, so the results are the scalar step's bits.

// Include guard flipped per target by Highway's foreach_target.h.
#if defined(SORVAT_DYNAMICS_STEP_SIMD_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef SORVAT_DYNAMICS_STEP_SIMD_INL_H_
#undef SORVAT_DYNAMICS_STEP_SIMD_INL_H_
#else
#define SORVAT_DYNAMICS_STEP_SIMD_INL_H_
#endif

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <hwy/highway.h>

#include "../math_simd-inl.h"
#include "models/bicycle.h"
#include "models/bicycle_dynamics.h"
#include "models/diff_drive.h"

HWY_BEFORE_NAMESPACE();
namespace sorvat::simd::HWY_NAMESPACE {

namespace hn = hwy::HWY_NAMESPACE;

#if SORVAT_LANES

// The model of the records, read once per call: every record of a pool holds
// the model the pool was made with (no call changes one simulator's), so the
// lanes broadcast its parameters instead of gathering them per vehicle.
template <class M>
M model_of(const Records& r) {
    M m;
    memcpy(&m, r.records + r.model_at, sizeof m);
    return m;
}

// Gathers and scatters one state value of V consecutive records.
template <class D>
struct Fields {
    D d;
    hn::Vec<hn::RebindToSigned<D>> index;  ///< lane k: k records on, in floats
    char* first;                           ///< the first record of the V
    const Records& r;

    hn::Vec<D> state(int j) const {
        return hn::GatherIndex(d, reinterpret_cast<const float*>(first + r.state_at) + j, index);
    }
    void set_state(int j, hn::Vec<D> v) const {
        hn::ScatterIndex(v, d, reinterpret_cast<float*>(first + r.state_at) + j, index);
    }
};

// Runs step(fields, u0, u1) for whole vectors of simulators from the first
// of count; returns how many it stepped (the rest are the caller's).
template <class Step>
HWY_INLINE size_t each_vector(const Records& r, const float* inputs, size_t count, const Step& step) {
    const hn::ScalableTag<float> d;
    const hn::RebindToSigned<decltype(d)> di;
    constexpr size_t V = HWY_LANES(float);
    const auto index = hn::Mul(hn::Iota(di, 0), hn::Set(di, int32_t(r.stride / sizeof(float))));
    size_t i = 0;
    for (; i + V <= count; i += V) {
        hn::Vec<decltype(d)> u0, u1;
        hn::LoadInterleaved2(d, inputs + 2 * i, u0, u1);
        step(Fields<decltype(d)>{d, index, r.records + i * r.stride, r}, u0, u1);
    }
    return i;
}

// batch::CostBody::add for simulators 0 .. count - 1 of the records, all on
// one map (origin, scale, width, height) of fewer than 2^31 cells, their
// collision flags in hits: whole vectors from the first; returns how many.
inline size_t add_costs(Records r, size_t count, const float* table, float ox, float oy, float scale, int32_t width,
                        int32_t height, const bool* hits, float collision_cost, float* cost, bool first) {
    const hn::ScalableTag<float> d;
    const hn::RebindToSigned<decltype(d)> di;
    constexpr size_t V = HWY_LANES(float);
    const auto index = hn::Mul(hn::Iota(di, 0), hn::Set(di, int32_t(r.stride / sizeof(float))));
    const auto cell = [&](hn::Vec<decltype(d)> u, int32_t size) {
        const auto t = hn::Trunc(u);
        const auto away = hn::Add(t, hn::CopySign(hn::Set(d, 1.0f), u));
        const auto rounded = hn::IfThenElse(hn::Ge(hn::Abs(hn::Sub(u, t)), hn::Set(d, 0.5f)), away, t);
        const auto positive = hn::IfThenElse(hn::Ge(rounded, hn::Zero(d)), rounded, hn::Zero(d));  // NaN: 0
        const auto c = hn::ConvertTo(di, hn::Min(positive, hn::Set(d, 2147483520.0f)));
        return hn::Min(c, hn::Set(di, size - 1));  // held in integers, as CostBody::cell
    };
    const auto vox = hn::Set(d, ox), voy = hn::Set(d, oy), vscale = hn::Set(d, scale);
    const auto crash = hn::Set(d, collision_cost);
    const hn::Rebind<uint8_t, decltype(d)> d8;
    size_t i = 0;
    for (; i + V <= count; i += V) {
        const Fields<decltype(d)> f{d, index, r.records + i * r.stride, r};
        const auto ci = cell(hn::Div(hn::Sub(f.state(0), vox), vscale), width);
        const auto cj = cell(hn::Div(hn::Sub(f.state(1), voy), vscale), height);
        const auto here = hn::GatherIndex(d, table, hn::Add(hn::Mul(cj, hn::Set(di, width)), ci));
        const auto hit = hn::RebindMask(d, hn::Ne(hn::PromoteTo(di, hn::LoadU(d8, reinterpret_cast<const uint8_t*>(hits + i))),
                                                  hn::Zero(di)));
        const auto term = hn::IfThenElse(hit, hn::Add(here, crash), here);
        const auto before = first ? hn::Zero(d) : hn::LoadU(d, cost + i);
        hn::StoreU(hn::Add(before, term), d, cost + i);
    }
    return i;
}

// The derivative functions below are lambdas; always inlined, so that their
// states and derivatives stay in registers (called through, they went to
// memory and Euler's step took about 1.5 times as long).
#ifndef SORVAT_INLINE_LAMBDA
#define SORVAT_INLINE_LAMBDA __attribute__((always_inline))
#endif

// One step of length dt of the N state values of whole vectors of
// simulators, given rhs(x, k), the derivatives k at states x (N vectors
// each): Euler's (dynamics::Dynamics::step), or with rk4 the classical
// Runge-Kutta method's (Dynamics::step_rk4), with the same operations.
template <int N, bool RK4, class F, class Rhs>
HWY_INLINE void integrate(const F& f, float dt, const Rhs& rhs) {
    const auto d = f.d;
    using V = hn::Vec<decltype(d)>;
    V x[N], k1[N];
    for (int j = 0; j < N; ++j) x[j] = f.state(j);
    rhs(x, k1);
    const V full = hn::Set(d, dt);
    if constexpr (!RK4) {
        for (int j = 0; j < N; ++j) f.set_state(j, hn::MulAdd(full, k1[j], x[j]));
        return;
    }
    V s[N], k2[N], k3[N], k4[N];
    const V half = hn::Set(d, dt * 0.5f);
    for (int j = 0; j < N; ++j) s[j] = hn::MulAdd(half, k1[j], x[j]);
    rhs(s, k2);
    for (int j = 0; j < N; ++j) s[j] = hn::MulAdd(half, k2[j], x[j]);
    rhs(s, k3);
    for (int j = 0; j < N; ++j) s[j] = hn::MulAdd(full, k3[j], x[j]);
    rhs(s, k4);
    const V sixth = hn::Set(d, dt / 6.0f), two = hn::Set(d, 2.0f);
    for (int j = 0; j < N; ++j)
        f.set_state(j, hn::MulAdd(sixth, hn::Add(hn::Add(k1[j], k4[j]), hn::Mul(two, hn::Add(k2[j], k3[j]))), x[j]));
}

// dynamics::Dynamics::step (or step_rk4) of DiffDrive.
template <bool RK4>
inline size_t step_diff_drive_as(Records r, const float* inputs, float dt, size_t count) {
    using M = dynamics::models::DiffDrive<float>;
    const M p = model_of<M>(r);
    return each_vector(r, inputs, count, [&](const auto& f, auto u0, auto u1) {
        const auto d = f.d;
        const auto v = clamp_lanes(u0, hn::Set(d, p.vmin), hn::Set(d, p.vmax));
        const auto w = clamp_lanes(u1, hn::Set(d, p.wmin), hn::Set(d, p.wmax));
        integrate<3, RK4>(f, dt, [&](const auto* x, auto* k) SORVAT_INLINE_LAMBDA {
            hn::Vec<decltype(d)> s, c;
            sincos_lanes(d, x[2], s, c);
            k[0] = hn::Mul(v, c);
            k[1] = hn::Mul(v, s);
            k[2] = w;
        });
    });
}

// single_track.h's steering_rate and acceleration.
template <class V>
HWY_INLINE V limited_rate(V rate, V value, float dt, V lo, V hi, bool lo_prevails) {
    if (!(dt > 0.0f)) return rate;
    const auto d = hn::DFromV<V>();
    const V vdt = hn::Set(d, dt);
    const V p = hn::MulAdd(vdt, rate, value);
    const V to_hi = hn::Div(hn::Sub(hi, value), vdt), to_lo = hn::Div(hn::Sub(lo, value), vdt);
    if (lo_prevails) {  // steering: upper bound tested first
        rate = hn::IfThenElse(hn::Gt(p, hi), to_hi, rate);
        return hn::IfThenElse(hn::Lt(p, lo), to_lo, rate);
    }
    rate = hn::IfThenElse(hn::Lt(p, lo), to_lo, rate);  // speed: lower bound tested first
    return hn::IfThenElse(hn::Gt(p, hi), to_hi, rate);
}

// dynamics::Dynamics::step (or step_rk4) of Bicycle.
template <bool RK4>
inline size_t step_bicycle_as(Records r, const float* inputs, float dt, size_t count) {
    using M = dynamics::models::Bicycle<float>;
    const M p = model_of<M>(r);
    return each_vector(r, inputs, count, [&](const auto& f, auto u0, auto u1) {
        const auto d = f.d;
        const auto steer = clamp_lanes(u0, hn::Set(d, p.delta_dot_min), hn::Set(d, p.delta_dot_max));
        const auto push = clamp_lanes(u1, hn::Set(d, p.acc_min), hn::Set(d, p.acc_max));
        const auto a = hn::Set(d, p.a), b = hn::Set(d, p.b);
        const auto l = hn::Add(a, b);
        integrate<5, RK4>(f, dt, [&](const auto* x, auto* k) SORVAT_INLINE_LAMBDA {
            const auto psi = x[2], v = x[3], delta = x[4];
            const auto rate =
                limited_rate(steer, delta, dt, hn::Set(d, p.delta_min), hn::Set(d, p.delta_max), true);
            const auto acc = limited_rate(push, v, dt, hn::Set(d, p.v_min), hn::Set(d, p.v_max), false);
            hn::Vec<decltype(d)> ss, cs;
            sincos_lanes(d, delta, ss, cs);
            const auto t = hn::Div(ss, cs);
            const auto beta = atan2_lanes(d, hn::Mul(b, t), l);
            hn::Vec<decltype(d)> sh, ch;
            sincos_lanes(d, hn::Add(psi, beta), sh, ch);
            k[0] = hn::Mul(v, ch);
            k[1] = hn::Mul(v, sh);
            k[2] = hn::Mul(hn::Div(v, l), t);
            k[3] = acc;
            k[4] = rate;
        });
    });
}

// (double(k) - 1) double(psi_dot) - double(beta_term) + double(delta_term),
// rounded once to float, as BicycleDynamics combines its slip-rate terms.
template <class D, class V = hn::Vec<D>>
HWY_INLINE V slip_rate_lanes(D d, V k, V psi_dot, V beta_term, V delta_term) {
    const hn::Half<D> dh;
    const hn::Rebind<double, decltype(dh)> dd;
    const auto half = [&](auto take) {
        const auto wide = [&](V v) { return hn::PromoteTo(dd, take(v)); };
        const auto sum = hn::Add(hn::Sub(hn::Mul(hn::Sub(wide(k), hn::Set(dd, 1.0)), wide(psi_dot)), wide(beta_term)),
                                 wide(delta_term));
        return hn::DemoteTo(dh, sum);
    };
    return hn::Combine(d, half([&](V v) { return hn::UpperHalf(dh, v); }),
                       half([&](V v) { return hn::LowerHalf(dh, v); }));
}

// dynamics::Dynamics::step (or step_rk4) of BicycleDynamics: both branches
// in every lane, each lane keeping its own (kinematic below 1 m/s).
template <bool RK4>
inline size_t step_bicycle_dynamics_as(Records r, const float* inputs, float dt, size_t count) {
    using M = dynamics::models::BicycleDynamics<float>;
    const M p = model_of<M>(r);
    return each_vector(r, inputs, count, [&](const auto& f, auto u0, auto u1) {
        const auto d = f.d;
        const auto steer = clamp_lanes(u0, hn::Set(d, p.delta_dot_min), hn::Set(d, p.delta_dot_max));
        const auto push = clamp_lanes(u1, hn::Set(d, p.acc_min), hn::Set(d, p.acc_max));
        const auto a = hn::Set(d, p.a), b = hn::Set(d, p.b), h = hn::Set(d, p.h);
        const auto mass = hn::Set(d, p.m), I_z = hn::Set(d, p.I_z), mu = hn::Set(d, p.mu);
        const auto C_Sf = hn::Set(d, p.C_Sf), C_Sr = hn::Set(d, p.C_Sr);
        const auto l = hn::Add(a, b);
        integrate<7, RK4>(f, dt, [&](const auto* x, auto* out) SORVAT_INLINE_LAMBDA {
            const auto psi = x[2], v = x[3], delta = x[4], psi_dot = x[5], beta = x[6];
            const auto rate =
                limited_rate(steer, delta, dt, hn::Set(d, p.delta_min), hn::Set(d, p.delta_max), true);
            const auto acc = limited_rate(push, v, dt, hn::Set(d, p.v_min), hn::Set(d, p.v_max), false);
            const auto kinematic = hn::Lt(v, hn::Set(d, 1.0f));

            // kinematic branch
            hn::Vec<decltype(d)> ss, cs;
            sincos_lanes(d, delta, ss, cs);
            const auto t = hn::Div(ss, cs);
            const auto beta_k = atan2_lanes(d, hn::Mul(b, t), l);
            const auto k_psi_dot = hn::Mul(hn::Div(v, l), t);
            const auto k_yaw_acc = hn::Add(hn::Mul(hn::Div(acc, l), t),
                                           hn::Div(hn::Mul(v, rate), hn::Mul(l, hn::Mul(cs, cs))));
            // dynamic branch
            const auto g = hn::Set(d, 9.81f);
            const auto Ff = hn::Sub(hn::Mul(g, b), hn::Mul(h, acc));
            const auto Fr = hn::Add(hn::Mul(g, a), hn::Mul(h, acc));
            const auto mm = hn::Mul(mu, mass);
            const auto front = hn::Mul(hn::Mul(a, C_Sf), Ff), rear = hn::Mul(hn::Mul(b, C_Sr), Fr);
            const auto yaw_damping = hn::Mul(hn::Mul(hn::Div(hn::Neg(mm), hn::Mul(hn::Mul(v, l), I_z)),
                                                     hn::Add(hn::Mul(hn::Mul(hn::Mul(a, a), C_Sf), Ff),
                                                             hn::Mul(hn::Mul(hn::Mul(b, b), C_Sr), Fr))),
                                             psi_dot);
            const auto yaw_drive = hn::Mul(hn::Div(mm, hn::Mul(l, I_z)),
                                           hn::Add(hn::Mul(hn::Sub(rear, front), beta), hn::Mul(front, delta)));
            const auto d_yaw_acc = hn::Add(yaw_damping, yaw_drive);
            const auto k = hn::Mul(hn::Div(mu, hn::Mul(hn::Mul(v, v), l)), hn::Sub(rear, front));
            const auto over_vl = hn::Div(mu, hn::Mul(v, l));
            const auto beta_term =
                hn::Mul(hn::Mul(over_vl, hn::Add(hn::Mul(C_Sr, Fr), hn::Mul(C_Sf, Ff))), beta);
            const auto delta_term = hn::Mul(hn::Mul(hn::Mul(over_vl, C_Sf), Ff), delta);
            const auto d_slip_rate = slip_rate_lanes(d, k, psi_dot, beta_term, delta_term);

            hn::Vec<decltype(d)> sh, ch;
            sincos_lanes(d, hn::Add(psi, hn::IfThenElse(kinematic, beta_k, beta)), sh, ch);
            out[0] = hn::Mul(v, ch);
            out[1] = hn::Mul(v, sh);
            out[2] = hn::IfThenElse(kinematic, k_psi_dot, psi_dot);
            out[3] = acc;
            out[4] = rate;
            out[5] = hn::IfThenElse(kinematic, k_yaw_acc, d_yaw_acc);
            out[6] = hn::IfThenElseZero(hn::Not(kinematic), d_slip_rate);
        });
    });
}

// Each method compiled on its own, chosen once per call, so that Euler's
// step is as lean as it was before the choice.
inline size_t step_diff_drive(Records r, const float* inputs, float dt, size_t count, bool rk4) {
    return rk4 ? step_diff_drive_as<true>(r, inputs, dt, count) : step_diff_drive_as<false>(r, inputs, dt, count);
}
inline size_t step_bicycle(Records r, const float* inputs, float dt, size_t count, bool rk4) {
    return rk4 ? step_bicycle_as<true>(r, inputs, dt, count) : step_bicycle_as<false>(r, inputs, dt, count);
}
inline size_t step_bicycle_dynamics(Records r, const float* inputs, float dt, size_t count, bool rk4) {
    return rk4 ? step_bicycle_dynamics_as<true>(r, inputs, dt, count)
               : step_bicycle_dynamics_as<false>(r, inputs, dt, count);
}

#else
inline size_t add_costs(Records, size_t, const float*, float, float, float, int32_t, int32_t, const bool*, float,
                        float*, bool) {
    return 0;
}
inline size_t step_diff_drive(Records, const float*, float, size_t, bool) { return 0; }
inline size_t step_bicycle(Records, const float*, float, size_t, bool) { return 0; }
inline size_t step_bicycle_dynamics(Records, const float*, float, size_t, bool) { return 0; }
#endif  // SORVAT_LANES

}  // namespace sorvat::simd::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#endif  // per-target include guard
