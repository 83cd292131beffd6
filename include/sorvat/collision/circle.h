// Disc footprint centred on the vehicle reference point.
#pragma once

#include "../macros.h"
#include "interp.h"

namespace sorvat::collision {

template <class T>
struct CircleCollision {
    T radius = T(0.1);  ///< disc radius (m)

    SORVAT_HD void set_radius(T r) { radius = r; }

    // True when the interpolated distance at (x, y), less half a cell, is at
    // most the radius. NaN never collides; theta is not read.
    SORVAT_HD bool check(const map::Map<T>* m, T x, T y, T /*theta*/) const {
        const T d = world_dist(m, x, y);
        const T slack = d - T(0.5) * m->scale;
        return slack <= radius;
    }
};

}  // namespace sorvat::collision
