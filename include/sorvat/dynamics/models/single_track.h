// Input limits shared by the two single-track models: rate clamps and the
// projections that make an Euler step end exactly on a steering or speed bound.
#pragma once

#include "../../macros.h"
#include "../../math.h"

namespace sorvat::dynamics::models {

// Steering rate for steering angle delta: clamped to [rmin, rmax]; for dt > 0
// shortened so that delta + dt * rate does not pass [dmin, dmax] (upper bound
// tested first, one predicted angle, the lower bound prevails when both hold).
template <class T>
SORVAT_HD T steering_rate(T cmd, T delta, T dt, T dmin, T dmax, T rmin, T rmax) {
    T rate = clamp(cmd, rmin, rmax);
    if (dt > T(0)) {
        const T p = fmaf(dt, rate, delta);
        if (p > dmax) rate = (dmax - delta) / dt;
        if (p < dmin) rate = (dmin - delta) / dt;
    }
    return rate;
}

// Acceleration for speed v: clamped to [amin, amax]; for dt > 0 shortened so
// that v + dt * acc does not pass [vmin, vmax] (lower bound tested first, one
// predicted speed, the upper bound prevails when both hold).
template <class T>
SORVAT_HD T acceleration(T cmd, T v, T dt, T vmin, T vmax, T amin, T amax) {
    T acc = clamp(cmd, amin, amax);
    if (dt > T(0)) {
        const T s = fmaf(dt, acc, v);
        if (s < vmin) acc = (vmin - v) / dt;
        if (s > vmax) acc = (vmax - v) / dt;
    }
    return acc;
}

}  // namespace sorvat::dynamics::models
