// Per-simulator bodies of the batch operations. Each is a small functor called
// with a simulator index; the host and CUDA launchers only decide who runs it.
#pragma once

#include <new>
#include <stddef.h>
#include <stdint.h>

#include "../macros.h"
#include "../math.h"
#include "../noise.h"
#include "../dynamics/dynamics.h"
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

// Whether simulator i collides: with its map, with a member of its group, or
// by having diverged (a pose that is not finite).
template <class Sim>
SORVAT_HD bool collides(const Sim* sims, size_t i, size_t group) {
    const Sim& s = sims[i];
    return !s.pose_is_finite() || s.collision.check(s.map, s.x(), s.y(), s.theta()) ||
           (group > 1 && touches_group_member(sims, i, group));
}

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
    dynamics::Integrator integrator;
    SORVAT_HD void operator()(size_t i) const {
        sims[i].dynamics.advance(inputs + i * Sim::INPUT_DIM, dt, integrator);
    }
};

// Input noise for a rollout: input vector p (of DIM values) becomes
// clamp(mean + std · z, low, high) per component, mean the vector itself or,
// with `plan` not null, row p / n of the plan (the same for every
// simulator), and z standard normal: pair k of stream seed gives values 2k
// and 2k + 1 of the whole block.
template <class T, int DIM>
struct PerturbBody {
    T* inputs;
    const T* plan;
    size_t n;       ///< input vectors per step (simulators)
    size_t count;   ///< values in all
    T std[DIM], low[DIM], high[DIM];
    uint32_t seed;
    // Value e, in plan row `row` (= e / DIM / n), with noise z.
    SORVAT_HD void one(size_t e, size_t row, T z) const {
        const int c = static_cast<int>(e % DIM);
        const T mean = plan ? plan[row * DIM + c] : inputs[e];
        inputs[e] = clamp(mean + std[c] * z, low[c], high[c]);
    }
    // Pair k; row is its first value's plan row, next_row_at the first value
    // of the row after it.
    SORVAT_HD void pair(size_t k, size_t row, size_t next_row_at) const {
        const NormalPair z = normal_pair(seed, k);
        one(2 * k, row, z.first);
        if (2 * k + 1 < count) one(2 * k + 1, 2 * k + 1 < next_row_at ? row : row + 1, z.second);
    }
    SORVAT_HD void operator()(size_t k) const {
        const size_t row = 2 * k / DIM / n;
        pair(k, row, (row + 1) * n * DIM);
    }
    SORVAT_HD size_t pairs() const { return (count + 1) / 2; }
};

// A rollout's cost after a step: each simulator adds the cost table's value
// at its map cell (the nearest, halves away from zero, held to the grid; a
// position that is not a number counts as cell 0) and, when it collides,
// collision_cost; the flag goes to hits when that is not null. The first step
// starts the sums.
template <class T, class Sim>
struct CostBody {
    const Sim* sims;
    const T* table;  ///< width · height values, row-major like the map's cells
    T collision_cost;
    T* cost;
    bool* hits;
    size_t group;
    bool first;
    // The cell of grid coordinate u on a side of `size` cells, held to
    // [0, size - 1] in integers: as a float, size - 1 rounds up to size once
    // a side has more than 2^24 cells.
    SORVAT_HD static int32_t cell(T u, int32_t size) {
        const T r = round_half_away(u);
        if (!(r >= T(0))) return 0;
        const int32_t c = static_cast<int32_t>(min_of(r, T(2147483520.0f)));  // the largest float below 2^31
        return c < size - 1 ? c : size - 1;
    }
    // Simulator i's sum, given whether it collides.
    SORVAT_HD void add(size_t i, bool hit) const {
        const Sim& s = sims[i];
        const map::Map<T>* m = s.map;
        const int32_t ci = cell((s.x() - m->origin_x) / m->scale, m->width);
        const int32_t cj = cell((s.y() - m->origin_y) / m->scale, m->height);
        const T here = table[static_cast<size_t>(cj) * static_cast<size_t>(m->width) + static_cast<size_t>(ci)];
        cost[i] = (first ? T(0) : cost[i]) + (hit ? here + collision_cost : here);
    }
    SORVAT_HD void operator()(size_t i) const {
        const bool hit = collides(sims, i, group);
        if (hits) hits[i] = hit;
        add(i, hit);
    }
};

// What a rollout keeps of its steps, where the pointers are not null: the
// states after step h at states + h n STATE_DIM, the collision flags at
// hits + h n, and per simulator the sum of its costs (see CostBody; table
// not null).
template <class T>
struct HorizonOutputs {
    T* states;
    bool* hits;
    T* cost;
    const T* table;
    T collision_cost;
    bool continued = false;  ///< the steps continue a horizon: the cost sums have begun

    // The outputs of the steps from step h on, for n simulators of `dim` state values.
    HorizonOutputs from(size_t h, size_t n, size_t dim) const {
        return {states ? states + h * n * dim : nullptr, hits ? hits + h * n : nullptr, cost, table,
                collision_cost, continued || h > 0};
    }
};

// Writes value to out[i].
template <class T>
struct FillBody {
    T* out;
    T value;
    SORVAT_HD void operator()(size_t i) const { out[i] = value; }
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
        hits[i] = collides(sims, i, group);
    }
};

// n / d for every 32-bit n, by a multiplication and shifts: Granlund and
// Montgomery's method, for a divisor fixed for a whole launch (set up once on
// the host), where a GPU thread would otherwise divide.
struct DivideBy {
    uint32_t magic = 1;  ///< 1 + floor(2^32 (2^l - d) / d), l = ceil(log2 d)
    uint32_t shift1 = 0, shift2 = 0;
    static DivideBy of(uint32_t d) {
        uint32_t l = 0;
        while (l < 32 && (uint64_t(1) << l) < d) ++l;
        DivideBy by;
        by.magic = uint32_t((uint64_t(1) << 32) * ((uint64_t(1) << l) - d) / d + 1);
        by.shift1 = l > 0 ? 1 : 0;
        by.shift2 = l > 0 ? l - 1 : 0;
        return by;
    }
    SORVAT_HD uint32_t operator()(uint32_t n) const {
        const uint32_t t = uint32_t((uint64_t(magic) * n) >> 32);
        return (t + ((n - t) >> shift1)) >> shift2;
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
    // (two passes; required by them) set to `epoch` by the first pass when it
    // leaves a ray to the second; each scan has an epoch of its own, so the
    // flag is never cleared between scans (a stale value equal to a scan's
    // epoch only makes its second pass look at every ray, with the same
    // results)
    int32_t* marked = nullptr;
    int32_t epoch = 1;
    // (rays) what every ray would work out alike: the fan's half width and
    // step, and the division of a ray's number by the beams; see for_rays
    T half = T(0);
    T step = T(0);
    DivideBy by_beams{};
    SORVAT_HD bool skipped(size_t i) const { return mask != nullptr && !mask[i]; }
    // This body with the rays' shared values set (on the host, once per launch).
    RangeBody for_rays() const {
        RangeBody b = *this;
        b.half = Sim::RangeSensor::beam_half(fov);
        b.step = Sim::RangeSensor::beam_step(beams, fov);
        b.by_beams = DivideBy::of(uint32_t(beams));
        return b;
    }
    // The simulator of ray t (t / beams).
    SORVAT_HD size_t sim_of(size_t t) const {
        return t <= size_t(UINT32_MAX) ? size_t(by_beams(uint32_t(t))) : t / size_t(beams);
    }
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
    // Both need the body for_rays gives.
    SORVAT_HD void ray_common(size_t t) const {
        const size_t i = sim_of(t);
        if (skipped(i)) return;
        const Sim& s = sims[i];
        using Range = typename Sim::RangeSensor;
        const T angle = Range::beam_angle(s.theta(), static_cast<int>(t - i * size_t(beams)), beams, half, step);
        const T range = Range::cast_beam(s.map, s.x(), s.y(), angle, rmax);
        scan[t] = range;
        if (range == Range::WIDE) *marked = epoch;
    }
    // Whether the second pass has nothing to do: the simulators are alone
    // and the first left no ray to it (the common case: one load, the same
    // for every thread).
    SORVAT_HD bool finish_idle() const { return group <= 1 && *marked != epoch; }
    SORVAT_HD void ray_finish(size_t t) const {
        using Range = typename Sim::RangeSensor;
        const size_t i = sim_of(t);
        if (skipped(i)) return;
        T range = scan[t];
        const bool wide = range == Range::WIDE;
        if (!wide && group <= 1) return;
        const Sim& s = sims[i];
        const T angle = Range::beam_angle(s.theta(), static_cast<int>(t - i * size_t(beams)), beams, half, step);
        if (wide) range = Range::cast(s.map, s.x(), s.y(), angle, rmax);
        scan[t] = group > 1 && s.pose_is_finite() ? group_beam(sims, i, group, angle, rmax, range) : range;
    }
};

}  // namespace sorvat::batch
