// Per-simulator bodies of the batch operations. Each is a small functor called
// with a simulator index; the host and CUDA launchers only decide who runs it.
#pragma once

#include <new>
#include <stddef.h>
#include <stdint.h>

#include "../macros.h"
#include "../map/collection.h"
#include "../map/map.h"
#include "group.h"

namespace sorvat::batch {

template <class Sim>
struct InitBody {
    Sim* sims;
    typename Sim::DynamicsModel model;
    typename Sim::Collision collision;
    SORVAT_HD void operator()(size_t i) const { new (&sims[i]) Sim(model, collision); }
};

// A null mask selects every simulator.
SORVAT_HD bool selected(const bool* mask, size_t i) { return !mask || mask[i]; }

template <class T, class Sim>
struct ResetBody {
    Sim* sims;
    const bool* mask;
    SORVAT_HD void operator()(size_t i) const {
        if (selected(mask, i)) sims[i].dynamics.reset();
    }
};

template <class T, class Sim>
struct SetStateBody {
    Sim* sims;
    const T* states;
    const bool* mask;
    SORVAT_HD void operator()(size_t i) const {
        if (!selected(mask, i)) return;
        const T* row = states + i * Sim::STATE_DIM;
        for (int j = 0; j < Sim::STATE_DIM; ++j) sims[i].dynamics.state[j] = row[j];
    }
};

template <class T, class Sim>
struct StateBody {
    const Sim* sims;
    T* out;
    SORVAT_HD void operator()(size_t i) const {
        T* row = out + i * Sim::STATE_DIM;
        for (int j = 0; j < Sim::STATE_DIM; ++j) row[j] = sims[i].dynamics.state[j];
    }
};

template <class T, class Sim>
struct StepBody {
    Sim* sims;
    const T* inputs;
    T dt;
    SORVAT_HD void operator()(size_t i) const {
        sims[i].dynamics.step(inputs + i * Sim::INPUT_DIM, dt);
    }
};

template <class T, class Sim>
struct SetMapBody {
    Sim* sims;
    map::Map<T>* map;
    SORVAT_HD void operator()(size_t i) const { sims[i].map = map; }
};

// Draws a map for simulator i from the caller's running seed variable.
template <class T, class Sim>
struct SampleMapBody {
    Sim* sims;
    const map::MapCollection<T>* collection;
    const bool* mask;
    SORVAT_HD void operator()(size_t i, uint32_t& seed) const {
        if (selected(mask, i)) sims[i].map = collection->sample(seed);
    }
};

template <class Sim>
struct CollidedBody {
    const Sim* sims;
    bool* hits;
    size_t group;  ///< simulators per group (1: each alone)
    SORVAT_HD void operator()(size_t i) const {
        const Sim& s = sims[i];
        // A diverged simulation counts as a collision.
        hits[i] = !s.pose_is_finite() || s.collision.check(s.map, s.x(), s.y(), s.theta()) ||
                  (group > 1 && touches_group_member(sims, i, group));
    }
};

// Range scans: the host runs beams_of per simulator (or per share of a small
// pool's rays), the GPU ray per thread.
template <class T, class Sim>
struct RangeBody {
    const Sim* sims;
    T* scan;
    int beams;
    T fov;
    T rmax;
    size_t group;  ///< simulators per group (1: each alone)
    const bool* mask = nullptr;  ///< simulators to scan (null: all); the others' rows are left as they are
    SORVAT_HD bool skipped(size_t i) const { return mask != nullptr && !mask[i]; }
    // Beams k0 .. k1 - 1 of simulator i.
    SORVAT_HD void beams_of(size_t i, int k0, int k1) const {
        if (skipped(i)) return;
        const Sim& s = sims[i];
        T* out = scan + i * size_t(beams);
        if (group > 1)
            Sim::RangeSensor::scan(s.map, s.x(), s.y(), s.theta(), beams, fov, rmax, k0, k1, out, false,
                                   GroupRuns<T, Sim>{sims, i, group, beams, fov, rmax});
        else
            Sim::RangeSensor::scan(s.map, s.x(), s.y(), s.theta(), beams, fov, rmax, k0, k1, out);
    }
    SORVAT_HD void operator()(size_t i) const { beams_of(i, 0, beams); }
    // Ray t of the whole block alone, beam t mod beams of simulator t / beams,
    // in two passes (the GPU runs one thread per ray and pass): first the
    // map range of the common beam (others marked WIDE), then the marked
    // beams in full and, in a group, the other members' footprints. Each
    // pass stays within its own registers.
    SORVAT_HD void ray_common(size_t t) const {
        const size_t i = t / size_t(beams);
        if (skipped(i)) return;
        const Sim& s = sims[i];
        using Range = typename Sim::RangeSensor;
        const T angle = Range::beam_angle(s.theta(), static_cast<int>(t - i * size_t(beams)), beams, fov);
        scan[t] = Range::cast_beam(s.map, s.x(), s.y(), angle, rmax);
    }
    SORVAT_HD void ray_finish(size_t t) const {
        using Range = typename Sim::RangeSensor;
        const size_t i = t / size_t(beams);
        if (skipped(i)) return;
        T range = scan[t];
        const bool wide = range == Range::WIDE;
        if (!wide && group <= 1) return;
        const Sim& s = sims[i];
        const T angle = Range::beam_angle(s.theta(), static_cast<int>(t - i * size_t(beams)), beams, fov);
        if (wide) range = Range::cast(s.map, s.x(), s.y(), angle, rmax);
        scan[t] = group > 1 && s.pose_is_finite() ? group_beam(sims, i, group, angle, rmax, range) : range;
    }
};

}  // namespace sorvat::batch
