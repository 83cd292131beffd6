// Disc footprint centred on the vehicle reference point.
#pragma once

#include <math.h>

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

    // The disc placed at a pose, as other vehicles see it.
    struct Placed {
        T cx, cy, r;  ///< centre (m, world frame) and radius (m)
    };
    SORVAT_HD Placed place(T x, T y, T /*theta*/) const { return {x, y, reach()}; }

    // Distance (m) from the reference point to the farthest point of the footprint.
    SORVAT_HD T reach() const { return radius > T(0) ? radius : T(0); }

    // A placed disc as seen from a sensor at (px, py): what every beam of
    // that sensor shares.
    struct Sight {
        T dx, dy;  ///< centre less sensor (m)
        T c;       ///< dx² + dy² - r²: not above 0 when the sensor is inside
    };
    SORVAT_HD static Sight sight(const Placed& d, T px, T py) {
        const T dx = d.cx - px, dy = d.cy - py;
        return {dx, dy, dx * dx + dy * dy - d.r * d.r};
    }

    // Distance along the beam in unit direction (ux, uy) to the disc: 0 when
    // the sensor is inside it or on its edge, +inf when the beam misses. The
    // root is taken in the form without cancellation.
    SORVAT_HD static T distance(const Sight& v, T ux, T uy) {
        if (v.c <= T(0)) return T(0);
        const T b = v.dx * ux + v.dy * uy;
        const T disc = b * b - v.c;
        if (b <= T(0) || disc < T(0)) return T(INFINITY);
        return v.c / (b + sqrtf(disc));
    }

    // The same for one ray from (px, py).
    SORVAT_HD static T ray_distance(const Placed& d, T px, T py, T ux, T uy) {
        return distance(sight(d, px, py), ux, uy);
    }

    // True when two placed discs overlap or touch.
    SORVAT_HD static bool overlaps(const Placed& a, const Placed& b) {
        const T dx = a.cx - b.cx, dy = a.cy - b.cy, r = a.r + b.r;
        return dx * dx + dy * dy <= r * r;
    }
};

}  // namespace sorvat::collision
