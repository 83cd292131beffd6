// What the tasks share: numpy's handling of values that are not finite, its
// clip, and Python's float remainder.
#pragma once

#include <float.h>
#include <math.h>

#include "../macros.h"

namespace sorvat::tasks {

// numpy's nan_to_num for float32: NaN to 0, infinities to the largest floats.
SORVAT_HD float finite_or_largest(float v) {
    if (v != v) return 0.0f;
    if (v - v != 0.0f) return v > 0.0f ? FLT_MAX : -FLT_MAX;
    return v;
}

// v held to [low, high] as numpy's clip with array bounds holds it: NaN
// stays NaN, and a value equal to a bound gives the bound (so -0 held to
// [0, ...] is +0).
SORVAT_HD float clip(float v, float low, float high) {
    if (v != v) return v;
    const float up = v > low ? v : low;
    return up < high ? up : high;
}

// Python's float %: the remainder takes the divisor's sign.
SORVAT_HD double python_mod(double a, double b) {
    double mod = fmod(a, b);
    if (mod != 0.0) {
        if ((b < 0) != (mod < 0)) mod += b;
    } else {
        mod = copysign(0.0, b);
    }
    return mod;
}

}  // namespace sorvat::tasks
