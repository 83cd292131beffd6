// Vector lanes for the host, chosen at run time: Highway compiles the code of
// simd-inl.h (range scans, model steps) once for each x86 instruction set
// from the build's baseline up to AVX-512 (SSE4, AVX2, AVX-512 for a portable build; only the
// build's own for -march=native), and the first call picks the best one the
// processor runs. Every target computes the same bits: the vector code does
// exactly the scalar code's operations (fused multiply-adds where the scalar
// code fuses them, correctly rounded division), so results do not depend on
// which one runs. Without Highway (or for the device) nothing is defined and
// the callers run their scalar code.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "noise.h"
#include "range/walk_queue.h"

#if defined(SORVAT_USE_HIGHWAY) && !defined(__CUDACC__)
#define SORVAT_SIMD 1

// A build for the processor that builds it (SORVAT_SIMD_DISPATCH undefined)
// has that processor's target only.
#if !defined(SORVAT_SIMD_DISPATCH) && !defined(HWY_COMPILE_ONLY_STATIC)
#define HWY_COMPILE_ONLY_STATIC 1
#endif
// AES and carry-less multiply are not needed, so processors whose flags lack
// them still get the SSE4 and AVX2 targets.
#ifndef HWY_DISABLE_PCLMUL_AES
#define HWY_DISABLE_PCLMUL_AES 1
#endif
namespace sorvat::simd {
// Where a pool's records keep a simulator's model and state: records of
// `stride` bytes from `records`, the model at byte `model_at` of each, the
// state at `state_at`. Strides and offsets are multiples of 4.
struct Records {
    char* records;
    size_t stride, model_at, state_at;
};
}  // namespace sorvat::simd

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "sorvat/simd-inl.h"
#include <hwy/foreach_target.h>
#include <hwy/highway.h>

#include "simd-inl.h"

#if HWY_ONCE
#include <atomic>
#include <string.h>

namespace sorvat::simd {

HWY_EXPORT(target_name);
HWY_EXPORT(lanes);
HWY_EXPORT(directions);
HWY_EXPORT(prepare_lines);
HWY_EXPORT(walk);
HWY_EXPORT(step_diff_drive);
HWY_EXPORT(step_bicycle);
HWY_EXPORT(step_bicycle_dynamics);
HWY_EXPORT(lane_math);
HWY_EXPORT(perturb_pairs);
HWY_EXPORT(add_costs);

// Instruction sets a build can be told to use, best first, with Highway's
// targets for each.
struct Named {
    const char* name;
    int64_t targets;
};
inline constexpr Named NAMED[] = {{"avx512", HWY_AVX3 | HWY_AVX3_DL}, {"avx2", HWY_AVX2}, {"sse4", HWY_SSE4}};

// Whether scans and steps use the vector lanes at all ("scalar" switches them
// off), and whether the chosen target has lanes for them (-1: not asked yet).
inline std::atomic<bool>& vectors_on() {
    static std::atomic<bool> on{true};
    return on;
}
inline std::atomic<int>& lanes_cached() {
    static std::atomic<int> lanes_{-1};
    return lanes_;
}

// The processor's own targets, before any forcing. The build's baseline
// target always runs (the whole module needs it); Highway's run-time library
// may not list it (its SSE4 asks for AES, which the module does not use).
inline int64_t supported() {
    static const int64_t mask = hwy::SupportedTargets() | HWY_STATIC_TARGET;
    return mask;
}

// Whether this build has target `name` compiled and the processor runs it;
// "scalar" is always available.
inline bool available(const char* name) {
    if (strcmp(name, "scalar") == 0) return true;
    for (const Named& t : NAMED)
        if (strcmp(name, t.name) == 0) return (HWY_TARGETS & supported() & t.targets) != 0;
    return false;
}

// Uses target `name` from now on (one of NAMED or "scalar"); false, changing
// nothing, when it is not available. Called before any scan or step runs.
inline bool choose(const char* name) {
    if (!available(name)) return false;
    if (strcmp(name, "scalar") == 0) {
        vectors_on().store(false);
    } else {
        for (const Named& t : NAMED)
            if (strcmp(name, t.name) == 0) hwy::SetSupportedTargetsForTest(supported() & t.targets);
        hwy::GetChosenTarget().Update(hwy::SupportedTargets());
        vectors_on().store(true);
    }
    lanes_cached().store(-1);
    return true;
}

// The target scans and steps use: "scalar" or a name of NAMED.
inline const char* chosen() {
    if (!vectors_on().load()) return "scalar";
    return HWY_DYNAMIC_DISPATCH(target_name)();
}

// Whether scans set up and walk their beams, and steps run, in vector lanes:
// the chosen target has gathers and fused multiply-adds (AVX2, AVX-512).
inline bool in_lanes() {
    int on = lanes_cached().load(std::memory_order_relaxed);
    if (on < 0) {
        on = vectors_on().load() && HWY_DYNAMIC_DISPATCH(lanes)() ? 1 : 0;
        lanes_cached().store(on, std::memory_order_relaxed);
    }
    return on != 0;
}

// prepare_lines handles sensors whose start cell lies within 2^30 cells of
// the origin on maps of sides below 2^30 cells: then every coordinate
// difference and grid bound below fits int32.
inline bool lines_fit(int32_t width, int32_t height, int32_t x0, int32_t y0) {
    constexpr int32_t L = int32_t(1) << 30;
    return width < L && height < L && -L < x0 && L > x0 && -L < y0 && L > y0;
}

// The chosen target's directions of a run's beams, set-up of their lines and
// walk (walk_simd-inl.h); only where in_lanes().
inline void directions(float theta, float base, float step, int beams, int g, int count, float* c, float* s) {
    HWY_DYNAMIC_DISPATCH(directions)(theta, base, step, beams, g, count, c, s);
}
inline void prepare_lines(int32_t w, int32_t h, float cell, float rx, float ry, int32_t x0, int32_t y0, float rmax,
                          const float* c, const float* s, int count, int32_t* x1, int32_t* y1,
                          range::WalkQueue& q) {
    HWY_DYNAMIC_DISPATCH(prepare_lines)(w, h, cell, rx, ry, x0, y0, rmax, c, s, count, x1, y1, q);
}
inline void walk(const uint8_t* skip, range::WalkQueue& q) { HWY_DYNAMIC_DISPATCH(walk)(skip, q); }

// For tests: the chosen target's lane sine, cosine (of x) and arctangent
// (of y, x), n a multiple of 16; where in_lanes().
inline void lane_math(const float* x, const float* y, int n, float* s, float* c, float* a) {
    HWY_DYNAMIC_DISPATCH(lane_math)(x, y, n, s, c, a);
}

// Noise on two-component inputs in vector lanes (see math_simd-inl.h):
// returns how many of pairs k0 .. k1 - 1 were done, where in_lanes(); else 0.
inline size_t perturb_pairs(float* inputs, size_t k0, size_t k1, const float* mean, const float* std,
                            const float* low, const float* high, uint32_t seed) {
    return in_lanes() ? HWY_DYNAMIC_DISPATCH(perturb_pairs)(inputs, k0, k1, mean, std, low, high, seed) : 0;
}

// A rollout step's costs for simulators 0 .. count - 1 of the records, all on
// one map, in vector lanes (see dynamics/step_simd-inl.h): returns how many
// were done, whole vectors from the first, where in_lanes(); else 0.
inline size_t add_costs(const Records& r, size_t count, const float* table, float ox, float oy, float scale,
                        int32_t width, int32_t height, const bool* hits, float collision_cost, float* cost,
                        bool first) {
    return in_lanes() ? HWY_DYNAMIC_DISPATCH(add_costs)(r, count, table, ox, oy, scale, width, height, hits,
                                                         collision_cost, cost, first)
                      : 0;
}

// Steps of simulators 0 .. count - 1 of the records in vector lanes (see
// dynamics/step_simd-inl.h; Euler's, or with rk4 the classical Runge-Kutta
// method's), inputs (count, 2); returns how many were stepped, whole
// vectors from the first, where in_lanes(); else 0.
inline size_t step_diff_drive(const Records& r, const float* inputs, float dt, size_t count, bool rk4) {
    return in_lanes() ? HWY_DYNAMIC_DISPATCH(step_diff_drive)(r, inputs, dt, count, rk4) : 0;
}
inline size_t step_bicycle(const Records& r, const float* inputs, float dt, size_t count, bool rk4) {
    return in_lanes() ? HWY_DYNAMIC_DISPATCH(step_bicycle)(r, inputs, dt, count, rk4) : 0;
}
inline size_t step_bicycle_dynamics(const Records& r, const float* inputs, float dt, size_t count, bool rk4) {
    return in_lanes() ? HWY_DYNAMIC_DISPATCH(step_bicycle_dynamics)(r, inputs, dt, count, rk4) : 0;
}

}  // namespace sorvat::simd
#endif  // HWY_ONCE
#endif  // SORVAT_USE_HIGHWAY
