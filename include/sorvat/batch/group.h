// Vehicles of one group as obstacles to each other: simulators
// [g·k, (g+1)·k) of a pool with group size k see the other members'
// footprints in their scans and collide with them. A member whose pose is not
// finite (a diverged simulation) is no obstacle.
#pragma once

#include <math.h>
#include <stddef.h>

#include "../macros.h"
#include "../math.h"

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
// GroupRuns gives the same values for whole fans faster.
template <class T, class Sim>
SORVAT_HD T group_beam(const Sim* sims, size_t i, size_t group, T angle, T rmax, T range) {
    using Col = typename Sim::Collision;
    const Sim& me = sims[i];
    const T x = me.x(), y = me.y();
    const SinCos sc = sincos_of(angle);
    const T c = sc.cos, s = sc.sin;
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

// The group's part of simulator i's scan, run after each run of its beams
// (Bresenham::scan's on_run): beams g .. g1 - 1 with directions c, s and
// their map ranges in out get the values of group_beam. Each member is tested
// only on the beams whose heading falls in the angle its bounding disc spans
// as seen from the sensor (in every turn of a fan wider than 2 pi), and is
// seen from the sensor once in each run that tests it. The angles of the
// members of groups of up to CACHED are found once for all runs, and those
// members are visited nearest first, so that a beam already shorter than a
// member's nearest possible distance skips it.
template <class T, class Sim>
struct GroupRuns {
    static constexpr size_t CACHED = 32;

    const Sim* sims;
    size_t i;      ///< the sensing simulator
    size_t group;  ///< simulators per group
    int beams;
    T fov, rmax;

    // Where a member lies as seen from the sensor.
    struct Span {
        bool skip;     ///< no obstacle (itself, diverged, beyond rmax)
        bool all;      ///< the sensor is within its reach: every beam is tested
        double centre; ///< heading of its centre
        double half;   ///< half the angle its bounding disc spans, with margin
        T nearest;     ///< less than any distance at which a beam can meet it
    };
    mutable Span spans[CACHED];
    mutable unsigned char order[CACHED];  ///< members by increasing distance
    mutable bool spans_found = false;

    SORVAT_HD Span span_of(size_t j) const {
        const Sim& me = sims[i];
        const Sim& other = sims[j];
        Span sp{true, false, 0.0, 0.0, T(0)};
        if (j == i || !other.pose_is_finite()) return sp;
        const T dx = other.x() - me.x(), dy = other.y() - me.y();
        const double reach = double(bounding_reach(other.collision.reach()));
        const double dist = sqrt(double(dx) * dx + double(dy) * dy);
        if (dist - reach > double(rmax)) return sp;
        sp.skip = false;
        sp.nearest = T((dist - reach) * (1.0 - 1e-5) - 1e-5);
        sp.all = beams == 1 || dist <= reach;
        if (!sp.all) {
            sp.centre = atan2(double(dy), double(dx));
            sp.half = asin(reach / dist) + 1e-5;  // plus what cosf/sinf of a float heading may be off by
        }
        return sp;
    }

    SORVAT_HD void operator()(int g, int g1, const T* c, const T* s, T* out) const {
        using Range = typename Sim::RangeSensor;
        using Col = typename Sim::Collision;
        const Sim& me = sims[i];
        const T x = me.x(), y = me.y(), theta = me.theta();
        const T base = Range::beam_base(theta, fov);
        const T step = Range::beam_step(beams, fov);
        const size_t first = i - i % group;
        const bool cache = group <= CACHED;
        if (cache && !spans_found) {
            for (size_t m = 0; m < group; ++m) {
                spans[m] = span_of(first + m);
                size_t at = m;  // insertion by nearest distance
                for (; at > 0 && spans[order[at - 1]].nearest > spans[m].nearest; --at) order[at] = order[at - 1];
                order[at] = static_cast<unsigned char>(m);
            }
            spans_found = true;
        }
        // The run's headings, and pad: how many beams the rounding of each
        // heading to float may move it by.
        const double a_g = double(base) + double(step) * g, a_g1 = double(base) + double(step) * (g1 - 1);
        const double lo = a_g < a_g1 ? a_g : a_g1, hi = a_g < a_g1 ? a_g1 : a_g;
        const double largest = fabs(lo) > fabs(hi) ? fabs(lo) : fabs(hi);
        const double pad = step == T(0) ? 0.0 : 2.0 + ceil(largest * 1.2e-7 / fabs(double(step)));
        const double two_pi = 6.283185307179586;
        for (size_t m = 0; m < group; ++m) {
            const size_t j = first + (cache ? order[m] : m);
            const Span sp = cache ? spans[j - first] : span_of(j);
            if (sp.skip) continue;
            const Sim& other = sims[j];
            typename Col::Sight view;
            bool seen = false;  // the member is placed and seen only for a run that tests it
            const auto test = [&](int from, int to) {  // beams from .. to, both included
                if (!seen && from <= to) {
                    view = Col::sight(other.collision.place(other.x(), other.y(), other.theta()), x, y);
                    seen = true;
                }
                for (int k = from; k <= to; ++k) {
                    if (out[k] <= sp.nearest) continue;  // already nearer than this member can be
                    const T t = Col::distance(view, c[k - g], s[k - g]);
                    if (t <= rmax && t < out[k]) out[k] = t;
                }
            };
            if (sp.all || step == T(0)) {
                test(g, g1 - 1);
                continue;
            }
            // headings centre ± half in every turn, among base + k·step
            const double n0 = floor((lo - sp.centre - sp.half) / two_pi);
            const double n1 = ceil((hi - sp.centre + sp.half) / two_pi);
            if (n1 - n0 > double(g1 - g)) {  // more turns than beams: test every beam
                test(g, g1 - 1);
                continue;
            }
            for (double n = n0; n <= n1; ++n) {
                double ka = (sp.centre - sp.half + two_pi * n - double(base)) / double(step);
                double kb = (sp.centre + sp.half + two_pi * n - double(base)) / double(step);
                if (ka > kb) {
                    const double swap = ka;
                    ka = kb;
                    kb = swap;
                }
                ka = floor(ka) - pad;
                kb = ceil(kb) + pad;
                if (kb < double(g) || ka > double(g1 - 1)) continue;
                test(ka < double(g) ? g : int(ka), kb > double(g1 - 1) ? g1 - 1 : int(kb));
            }
        }
    }
};

}  // namespace sorvat::batch
