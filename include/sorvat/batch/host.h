// Host execution of the batch operations: each operation's indices are cut
// into chunks that the calling thread and the pool's helper threads share
// (thread_pool.h). An operation too small to pay for waking a helper runs on
// the calling thread alone. Every body depends only on its index, so results
// do not depend on the number of threads or on who runs which chunk. An
// interrupted operation (threads::take_interrupted) leaves some chunks
// undone: their records and outputs keep what they had.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <type_traits>

#include "../dynamics/models/bicycle.h"
#include "../dynamics/models/bicycle_dynamics.h"
#include "../dynamics/models/diff_drive.h"
#include "../map/collection.h"
#include "../simd.h"
#include "../map/map.h"
#include "bodies.h"
#include "partition.h"
#include "thread_pool.h"

namespace sorvat::batch {

// Fewest items in one chunk, per kind of work: about 5 to 20 microseconds of
// one core, so that a chunk outweighs the cost of handing it to a helper.
constexpr size_t GRAIN_COPY = 16384;  ///< records written or copied
constexpr size_t GRAIN_STEP = 2048;   ///< simulator steps
constexpr size_t GRAIN_CHECK = 512;   ///< footprint collision checks
constexpr size_t GRAIN_RAYS = 512;    ///< range-scan beams
constexpr size_t GRAIN_DRAWS = 8192;  ///< map draws

// Calls chunk_fn(part, begin, end) for the `parts` contiguous chunks of
// [0, n) (static_chunk: in order, the first n mod parts one index longer),
// spread over the threads when there are several parts and `share` is set,
// else in order on the calling thread.
template <class ChunkFn>
void for_each_part(size_t n, size_t parts, const ChunkFn& chunk_fn, bool share = true) {
    if (n == 0 || parts == 0) return;
    const auto part = [&](size_t p) {
        const Chunk c = static_chunk(n, parts, p);
        chunk_fn(p, c.begin, c.begin + c.count);
    };
    const int helpers = share ? threads::num_threads() - 1 : 0;
    if (parts == 1 || helpers == 0) {
        threads::run_here(parts, part);
        return;
    }
    threads::Pool::get().run(parts, helpers, part);
}

// Chunks of at least `grain` indices; fewer than two run on the calling thread.
template <class ChunkFn>
void for_each_chunk(size_t n, size_t grain, const ChunkFn& chunk_fn) {
    size_t parts = n / grain;
    if (parts > threads::MAX_CHUNKS) parts = threads::MAX_CHUNKS;
    for_each_part(n, parts == 0 ? 1 : parts, chunk_fn);
}

// Runs body(i) for every i in [0, n).
template <class Body>
void for_each_index(size_t n, size_t grain, const Body& body) {
    for_each_chunk(n, grain, [&](size_t, size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) body(i);
    });
}

template <class Sim>
void init_kernel(Sim* sims, typename Sim::DynamicsModel model, typename Sim::Collision col, size_t n) {
    for_each_index(n, GRAIN_COPY, InitBody<Sim>{sims, model, col});
}

template <class T, class Sim>
void reset_kernel(Sim* sims, const bool* mask, size_t n) {
    for_each_index(n, GRAIN_COPY, ResetBody<T, Sim>{sims, mask});
}

template <class T, class Sim>
void set_state_kernel(Sim* sims, const T* states, const bool* mask, size_t n) {
    for_each_index(n, GRAIN_COPY, SetStateBody<T, Sim>{sims, states, mask});
}

template <class T, class Sim>
void state_kernel(const Sim* sims, T* out, size_t n) {
    for_each_index(n, GRAIN_COPY, StateBody<T, Sim>{sims, out});
}

#ifdef SORVAT_SIMD
// The vector step of each model that has one (simd.h); 0 simulators stepped
// for the others.
inline size_t model_lanes(const dynamics::models::DiffDrive<float>*, const simd::Records& r, const float* inputs,
                          float dt, size_t count, bool rk4) {
    return simd::step_diff_drive(r, inputs, dt, count, rk4);
}
inline size_t model_lanes(const dynamics::models::Bicycle<float>*, const simd::Records& r, const float* inputs,
                          float dt, size_t count, bool rk4) {
    return simd::step_bicycle(r, inputs, dt, count, rk4);
}
inline size_t model_lanes(const dynamics::models::BicycleDynamics<float>*, const simd::Records& r,
                          const float* inputs, float dt, size_t count, bool rk4) {
    return simd::step_bicycle_dynamics(r, inputs, dt, count, rk4);
}
template <class Model, class T>
size_t model_lanes(const Model*, const simd::Records&, const T*, T, size_t, bool) {
    return 0;
}
#endif

// Steps simulators 0 .. count - 1 of sims in vector lanes where the chosen
// target has them and the model a vector step, with the scalar step's
// results; returns how many, whole vectors from the first. The records hold
// one model, as every pool's do (made from one, and no call changes one
// simulator's): the lanes read its parameters once, from the first.
template <class T, class Sim>
size_t step_lanes([[maybe_unused]] Sim* sims, [[maybe_unused]] const T* inputs, [[maybe_unused]] T dt,
                  [[maybe_unused]] size_t count, [[maybe_unused]] dynamics::Integrator integrator) {
#ifdef SORVAT_SIMD
    if (count == 0) return 0;
    char* first = reinterpret_cast<char*>(sims);
    const simd::Records r{first, sizeof(Sim), size_t(reinterpret_cast<char*>(&sims->dynamics.model) - first),
                          size_t(reinterpret_cast<char*>(&sims->dynamics.state[0]) - first)};
    return model_lanes(&sims->dynamics.model, r, inputs, dt, count, integrator == dynamics::Integrator::RK4);
#else
    return 0;
#endif
}

// CostBody::add for simulators begin .. end - 1, their collision flags in
// hits (indexed from begin): in vector lanes where the target has them, T
// is float and the simulators share one map of fewer than 2^31 cells; the
// rest one by one.
template <class T, class Sim>
void add_costs_range(const CostBody<T, Sim>& body, const bool* hits, size_t begin, size_t end) {
    size_t i = begin;
#ifdef SORVAT_SIMD
    if constexpr (std::is_same_v<T, float>) {
        const map::Map<T>* m = body.sims[begin].map;
        bool one_map = true;
        for (size_t k = begin + 1; k < end && one_map; ++k) one_map = body.sims[k].map == m;
        // the lanes index the table in 32 bits
        if (one_map && end > begin && uint64_t(m->width) * uint64_t(m->height) < (uint64_t(1) << 31)) {
            char* first = reinterpret_cast<char*>(const_cast<Sim*>(body.sims + begin));
            const simd::Records r{first, sizeof(Sim), 0,
                                  size_t(reinterpret_cast<const char*>(&body.sims[begin].dynamics.state[0]) - first)};
            i += simd::add_costs(r, end - begin, body.table, m->origin_x, m->origin_y, m->scale, m->width, m->height,
                                 hits, body.collision_cost, body.cost + begin, body.first);
        }
    }
#endif
    for (; i < end; ++i) body.add(i, hits[i - begin]);
}

// One step of simulators begin .. end - 1: in vector lanes where it can,
// the rest one by one.
template <class T, class Sim>
void step_range(Sim* sims, const T* inputs, T dt, dynamics::Integrator integrator, size_t begin, size_t end) {
    const StepBody<T, Sim> body{sims, inputs, dt, integrator};
    size_t i = begin + step_lanes(sims + begin, inputs + begin * Sim::INPUT_DIM, dt, end - begin, integrator);
    for (; i < end; ++i) body(i);
}

template <class T, class Sim>
void step_kernel(Sim* sims, const T* inputs, T dt, size_t n,
                 dynamics::Integrator integrator = dynamics::Integrator::EULER) {
    for_each_chunk(n, GRAIN_STEP,
                   [&](size_t, size_t begin, size_t end) { step_range(sims, inputs, dt, integrator, begin, end); });
}

template <class T>
void fill_kernel(T* out, T value, size_t n) {
    for_each_index(n, GRAIN_COPY, FillBody<T>{out, value});
}

template <class T, class Sim>
void set_map_kernel(Sim* sims, map::Map<T>* map, size_t n) {
    for_each_index(n, GRAIN_COPY, SetMapBody<T, Sim>{sims, map});
}

// The indices are cut into P parts, P being the number of threads set; part w
// draws from one seed variable starting at seed + w, for its selected
// simulators in ascending order. The assignment depends on the seed and on P,
// not on which threads run the parts.
template <class T, class Sim>
void sample_map_kernel(Sim* sims, const map::MapCollection<T>* collection, uint32_t seed, size_t n,
                       const bool* mask) {
    const SampleMapBody<T, Sim> body{sims, collection, mask};
    const auto draw_part = [&](size_t w, size_t begin, size_t end) {
        uint32_t s = seed + static_cast<uint32_t>(w);
        for (size_t i = begin; i < end; ++i) body(i, s);
    };
    // A small pool draws the same parts in order on the calling thread.
    for_each_part(n, static_cast<size_t>(threads::num_threads()), draw_part, n >= 2 * GRAIN_DRAWS);
}

// group: simulators per group (1: each alone).
template <class Sim>
void collided_kernel(const Sim* sims, bool* hits, size_t n, size_t group) {
    for_each_index(n, GRAIN_CHECK, CollidedBody<Sim>{sims, hits, group});
}

// The scan block is cut into chunks of rays; a chunk may end inside one
// simulator's fan, whose beams then run in two pieces (with the same results).
// mask: the simulators to scan (null: all). marked and epoch: the GPU's flag
// between its two passes; each host thread casts its rays whole.
template <class T, class Sim>
void range_kernel(const Sim* sims, T* scan, int beams, T fov, T rmax, size_t n, size_t group,
                  const bool* mask = nullptr, int32_t* /*marked*/ = nullptr, int32_t /*epoch*/ = 0) {
    if (beams <= 0) return;
    const RangeBody<T, Sim> body{sims, scan, beams, fov, rmax, group, mask};
    const size_t per = size_t(beams);
    for_each_chunk(n * per, GRAIN_RAYS, [&](size_t, size_t begin, size_t end) {
        for (size_t t = begin; t < end;) {
            const size_t i = t / per;
            const size_t k0 = t - i * per;
            const size_t k1 = k0 + (end - t) < per ? k0 + (end - t) : per;
            body.beams_of(i, int(k0), int(k1));
            t += k1 - k0;
        }
    });
}

// Noise on a rollout's inputs (see PerturbBody), pairs first .. last - 1 (all
// by default), in chunks of pairs, each chunk finding its plan rows by
// counting instead of dividing per pair.
template <class T, int DIM>
void perturb_kernel(const PerturbBody<T, DIM>& body, size_t first = 0, size_t last = size_t(-1)) {
    const size_t per_row = body.n * DIM;
    if (last > body.pairs()) last = body.pairs();
    if (first >= last) return;
    for_each_chunk(last - first, GRAIN_STEP, [&](size_t, size_t b, size_t e) {
        const size_t begin = first + b, end = first + e;
        size_t row = 2 * begin / per_row, next = (row + 1) * per_row;
        size_t k = begin;
#if defined(SORVAT_SIMD)
        if constexpr (DIM == 2 && std::is_same_v<T, float>) {
            // two-component inputs: pair k is input vector k; whole plan rows
            // at a time in lanes, their tails below
            while (k < end) {
                const size_t stop = next / 2 < end ? next / 2 : end;
                k += simd::perturb_pairs(body.inputs, k, stop, body.plan ? body.plan + row * DIM : nullptr, body.std,
                                         body.low, body.high, body.seed);
                for (; k < stop; ++k) body.pair(k, row, next);
                if (k == next / 2) {
                    ++row;
                    next += per_row;
                }
            }
            return;
        }
#endif
        for (; k < end; ++k) {
            if (2 * k >= next) {
                ++row;
                next += per_row;
            }
            body.pair(k, row, next);
        }
    });
}

// `steps` steps, step h with inputs + h n INPUT_DIM, keeping `out`.
// Simulators that are alone (group 1) run the whole horizon chunk by chunk,
// their records staying in cache, with one hand-out of work for all steps;
// groups, whose flags depend on each other's poses, step by step.
template <class T, class Sim>
void horizon_kernel(Sim* sims, const T* inputs, T dt, dynamics::Integrator integrator, size_t steps, size_t n,
                    const HorizonOutputs<T>& out, size_t group) {
    const size_t in = n * Sim::INPUT_DIM, per = n * Sim::STATE_DIM;
    const auto costs = [&](size_t h) {
        return CostBody<T, Sim>{sims, out.table, out.collision_cost, out.cost, out.hits ? out.hits + h * n : nullptr,
                                group, h == 0 && !out.continued};
    };
    if (group > 1) {
        for (size_t h = 0; h < steps; ++h) {
            step_kernel(sims, inputs + h * in, dt, n, integrator);
            if (out.states) state_kernel(sims, out.states + h * per, n);
            if (out.cost)
                for_each_index(n, GRAIN_CHECK, costs(h));
            else if (out.hits)
                collided_kernel(sims, out.hits + h * n, n, group);
        }
        return;
    }
    // chunks of whole blocks of BLOCK simulators, so that the vector steps
    // have no tails but the pool's last
    constexpr size_t BLOCK = 16, SUB = 256;
    const size_t blocks = (n + BLOCK - 1) / BLOCK;
    const size_t grain = steps == 0 ? GRAIN_STEP : (GRAIN_STEP + steps - 1) / steps;
    for_each_chunk(blocks, (grain + BLOCK - 1) / BLOCK, [&](size_t, size_t first_block, size_t end_block) {
        const size_t begin = first_block * BLOCK, end = end_block * BLOCK < n ? end_block * BLOCK : n;
        for (size_t h = 0; h < steps; ++h) {
            step_range(sims, inputs + h * in, dt, integrator, begin, end);
            if (out.states) {
                const StateBody<T, Sim> copy{sims, out.states + h * per};
                for (size_t i = begin; i < end; ++i) copy(i);
            }
            if (out.cost) {
                // the flags of SUB simulators at a time, then their costs
                const CostBody<T, Sim> add = costs(h);
                bool flags[SUB];
                for (size_t b = begin; b < end; b += SUB) {
                    const size_t e = b + SUB < end ? b + SUB : end;
                    bool* hit = out.hits ? out.hits + h * n + b : flags;
                    for (size_t i = b; i < e; ++i) hit[i - b] = collides(sims, i, 1);
                    add_costs_range(add, hit, b, e);
                }
            } else if (out.hits) {
                const CollidedBody<Sim> check{sims, out.hits + h * n, 1};
                for (size_t i = begin; i < end; ++i) check(i);
            }
        }
    });
}

// Most simulator steps in one block of a rollout: a few to a few tens of
// milliseconds of one core.
constexpr size_t ROLLOUT_BLOCK = size_t(1) << 18;

// A rollout: noise on the inputs (perturb not null), then `steps` steps,
// keeping `out`, in blocks of whole steps (the noise of a block's inputs,
// then its steps). Ctrl-C is looked for between blocks only, so an
// interrupted rollout has run its first k steps for every simulator, with
// their inputs' noise written, and left the later inputs, states, flags and
// cost terms untouched. The results do not depend on the blocks: the noise
// is counted by element, and every step runs whole.
template <class T, class Sim>
void rollout_kernel(const PerturbBody<T, int(Sim::INPUT_DIM)>* perturb, Sim* sims, const T* inputs, T dt,
                    dynamics::Integrator integrator, size_t steps, size_t n, const HorizonOutputs<T>& out,
                    size_t group) {
    const size_t per_block = n == 0 || n >= ROLLOUT_BLOCK ? 1 : ROLLOUT_BLOCK / n;
    const size_t in = n * Sim::INPUT_DIM;
    if (steps == 0 && out.cost && !out.continued) fill_kernel(out.cost, T(0), n);  // the sum over no steps
    threads::Interrupter stop;
    for (size_t h0 = 0; h0 < steps; h0 += per_block) {
        if (h0 > 0 && stop.due()) return;
        const size_t h1 = steps - h0 > per_block ? h0 + per_block : steps;
        const threads::Uninterruptible whole;
        // pair k belongs to the block of its first value, 2k
        if (perturb) perturb_kernel(*perturb, (h0 * in + 1) / 2, (h1 * in + 1) / 2);
        horizon_kernel(sims, inputs + h0 * in, dt, integrator, h1 - h0, n, out.from(h0, n, Sim::STATE_DIM), group);
    }
}

}  // namespace sorvat::batch
