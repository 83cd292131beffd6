// Vehicles of one group as obstacles to each other: simulators
// [g·k, (g+1)·k) of a pool with group size k see the other members'
// footprints in their scans and collide with them. A member whose pose is not
// finite (a diverged simulation) is no obstacle.
#pragma once

#include <math.h>
#include <stddef.h>

#include "../macros.h"

namespace sorvat::batch {

// Reach of a footprint widened so that rounding in placing it or in a beam's
// direction never makes a bounding test reject what the exact test finds.
template <class T>
SORVAT_HD T bounding_reach(T reach) {
    return reach * T(1.0001) + T(1e-6);
}

// True when simulator i's footprint overlaps or touches the footprint of
// another member of its group.
template <class Sim>
SORVAT_HD bool touches_group_member(const Sim* sims, size_t i, size_t group) {
    using T = decltype(sims[i].x());
    using Col = typename Sim::Collision;
    const Sim& me = sims[i];
    const auto mine = me.collision.place(me.x(), me.y(), me.theta());
    const T reach = me.collision.reach();
    const size_t first = i - i % group;
    for (size_t j = first; j < first + group; ++j) {
        const Sim& other = sims[j];
        if (j == i || !other.pose_is_finite()) continue;
        const T dx = other.x() - me.x(), dy = other.y() - me.y();
        const T r = bounding_reach(reach + other.collision.reach());
        if (dx * dx + dy * dy > r * r) continue;  // bounding discs apart
        if (Col::overlaps(mine, other.collision.place(other.x(), other.y(), other.theta()))) return true;
    }
    return false;
}

// The range of one beam of simulator i from (x, y) at `angle`, given its
// map range: the smaller of it and the distance along the beam to the first
// footprint of another member met within rmax. This is the exact definition;
// group_scan gives the same values for whole fans faster.
template <class T, class Sim>
SORVAT_HD T group_beam(const Sim* sims, size_t i, size_t group, T angle, T rmax, T range) {
    using Col = typename Sim::Collision;
    const Sim& me = sims[i];
    const T x = me.x(), y = me.y();
    const T c = cosf(angle), s = sinf(angle);
    const size_t first = i - i % group;
    for (size_t j = first; j < first + group; ++j) {
        const Sim& other = sims[j];
        if (j == i || !other.pose_is_finite()) continue;
        const T dx = other.x() - x, dy = other.y() - y;
        // widened in proportion to the distance, as the fan's angular margin is
        const T reach = bounding_reach(other.collision.reach()) + T(1e-5) * (fabsf(dx) + fabsf(dy));
        const T along = dx * c + dy * s, across = dx * s - dy * c;
        if (dx * dx + dy * dy > reach * reach && (along < T(0) || across * across > reach * reach)) continue;
        if (along - reach > rmax) continue;
        const T t = Col::ray_distance(other.collision.place(other.x(), other.y(), other.theta()), x, y, c, s);
        if (t <= rmax && t < range) range = t;
    }
    return range;
}

// Beams k0 .. k1 - 1 of simulator i's fan (out[k] holds beam k's map range):
// the values of group_beam, with each member tested only on the beams whose
// heading falls in the angle that member's bounding disc spans as seen from
// the sensor (in every turn of a fan wider than 2 pi).
template <class T, class Sim>
SORVAT_HD void group_scan(const Sim* sims, size_t i, size_t group, int beams, T fov, T rmax, int k0, int k1,
                          T* out) {
    using Range = typename Sim::RangeSensor;
    using Col = typename Sim::Collision;
    const Sim& me = sims[i];
    if (!me.pose_is_finite() || k0 >= k1) return;  // every beam reads 0 already
    const T x = me.x(), y = me.y(), theta = me.theta();
    const T base = Range::beam_base(theta, fov);
    const T step = beams == 1 ? T(0) : Range::beam_step(beams, fov);
    const size_t first = i - i % group;
    for (size_t j = first; j < first + group; ++j) {
        const Sim& other = sims[j];
        if (j == i || !other.pose_is_finite()) continue;
        const T dx = other.x() - x, dy = other.y() - y;
        const double reach = double(bounding_reach(other.collision.reach()));
        const double dist = sqrt(double(dx) * dx + double(dy) * dy);
        if (dist - reach > double(rmax)) continue;
        const auto placed = other.collision.place(other.x(), other.y(), other.theta());
        const auto test = [&](int k) {
            const T a = Range::beam_angle(theta, k, beams, fov);
            const T t = Col::ray_distance(placed, x, y, cosf(a), sinf(a));
            if (t <= rmax && t < out[k]) out[k] = t;
        };
        if (beams == 1 || step == T(0) || dist <= reach) {  // one heading, or the sensor within reach
            for (int k = k0; k < k1; ++k) test(k);
            continue;
        }
        // Headings centre ± half (plus what cosf/sinf of a float heading may
        // be off by), found among the beams' headings base + k·step; pad
        // covers the rounding of each heading to float.
        const double two_pi = 6.283185307179586;
        const double centre = atan2(double(dy), double(dx));
        const double half = asin(reach / dist) + 1e-5;
        const double a_k0 = double(base) + double(step) * k0, a_k1 = double(base) + double(step) * (k1 - 1);
        const double lo = a_k0 < a_k1 ? a_k0 : a_k1, hi = a_k0 < a_k1 ? a_k1 : a_k0;
        const double largest = fabs(lo) > fabs(hi) ? fabs(lo) : fabs(hi);
        const double pad = 2.0 + ceil(largest * 1.2e-7 / fabs(double(step)));
        const double n0 = floor((lo - centre - half) / two_pi), n1 = ceil((hi - centre + half) / two_pi);
        if (n1 - n0 > double(k1 - k0)) {  // more turns than beams: test every beam
            for (int k = k0; k < k1; ++k) test(k);
            continue;
        }
        for (double n = n0; n <= n1; ++n) {
            double ka = (centre - half + two_pi * n - double(base)) / double(step);
            double kb = (centre + half + two_pi * n - double(base)) / double(step);
            if (ka > kb) {
                const double swap = ka;
                ka = kb;
                kb = swap;
            }
            ka = floor(ka) - pad;
            kb = ceil(kb) + pad;
            if (kb < double(k0) || ka > double(k1 - 1)) continue;
            const int from = ka < double(k0) ? k0 : int(ka);
            const int to = kb > double(k1 - 1) ? k1 - 1 : int(kb);
            for (int k = from; k <= to; ++k) test(k);
        }
    }
}

}  // namespace sorvat::batch
