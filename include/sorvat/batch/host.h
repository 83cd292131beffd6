// Host execution of the batch operations: one OpenMP region per operation,
// each worker running the per-simulator body over its static chunk.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <omp.h>

#include "../map/collection.h"
#include "../map/map.h"
#include "bodies.h"
#include "partition.h"

namespace sorvat::batch {

// Fewest rays for which a small pool's scan is split among the workers.
constexpr size_t SPLIT_SCAN_RAYS = 512;

// Calls chunk_fn(worker, begin, end) once per worker. n <= 1 runs on the
// calling thread as the single worker 0, which is what a one-thread region
// would do, without the cost of entering one.
template <class ChunkFn>
void for_each_chunk(size_t n, const ChunkFn& chunk_fn) {
    if (n == 0) return;
    if (n == 1) {
        chunk_fn(size_t(0), size_t(0), size_t(1));
        return;
    }
#pragma omp parallel
    {
        const size_t workers = static_cast<size_t>(omp_get_num_threads());
        const size_t w = static_cast<size_t>(omp_get_thread_num());
        const Chunk c = static_chunk(n, workers, w);
        chunk_fn(w, c.begin, c.begin + c.count);
    }
}

// Runs body(i) for every i in [0, n), each worker over its chunk in order.
template <class Body>
void for_each_index(size_t n, const Body& body) {
    for_each_chunk(n, [&](size_t, size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) body(i);
    });
}

template <class Sim>
void init_kernel(Sim* sims, typename Sim::DynamicsModel model, typename Sim::Collision col, size_t n) {
    for_each_index(n, InitBody<Sim>{sims, model, col});
}

template <class T, class Sim>
void reset_kernel(Sim* sims, const bool* mask, size_t n) {
    for_each_index(n, ResetBody<T, Sim>{sims, mask});
}

template <class T, class Sim>
void set_state_kernel(Sim* sims, const T* states, const bool* mask, size_t n) {
    for_each_index(n, SetStateBody<T, Sim>{sims, states, mask});
}

template <class T, class Sim>
void state_kernel(const Sim* sims, T* out, size_t n) {
    for_each_index(n, StateBody<T, Sim>{sims, out});
}

template <class T, class Sim>
void step_kernel(Sim* sims, const T* inputs, T dt, size_t n) {
    for_each_index(n, StepBody<T, Sim>{sims, inputs, dt});
}

template <class T, class Sim>
void set_map_kernel(Sim* sims, map::Map<T>* map, size_t n) {
    for_each_index(n, SetMapBody<T, Sim>{sims, map});
}

// Worker w draws from one seed variable starting at seed + w, for the selected
// simulators of its chunk in ascending order.
template <class T, class Sim>
void sample_map_kernel(Sim* sims, const map::MapCollection<T>* collection, uint32_t seed, size_t n,
                       const bool* mask) {
    const SampleMapBody<T, Sim> body{sims, collection, mask};
    for_each_chunk(n, [&](size_t w, size_t begin, size_t end) {
        uint32_t s = seed + static_cast<uint32_t>(w);
        for (size_t i = begin; i < end; ++i) body(i, s);
    });
}

template <class Sim>
void collided_kernel(const Sim* sims, bool* hits, size_t n) {
    for_each_index(n, CollidedBody<Sim>{sims, hits});
}

// Scans by simulator; a pool with fewer simulators than workers (and rays
// enough to pay for the region) splits its rays among the workers instead.
template <class T, class Sim>
void range_kernel(const Sim* sims, T* scan, int beams, T fov, T rmax, size_t n) {
    const RangeBody<T, Sim> body{sims, scan, beams, fov, rmax};
    const size_t rays = n * size_t(beams > 0 ? beams : 0);
    if (n >= static_cast<size_t>(omp_get_max_threads()) || rays < SPLIT_SCAN_RAYS) {
        for_each_index(n, body);
        return;
    }
    for_each_chunk(rays, [&](size_t, size_t begin, size_t end) {
        for (size_t t = begin; t < end;) {
            const size_t i = t / size_t(beams);
            const size_t k0 = t - i * size_t(beams);
            const size_t k1 = k0 + (end - t) < size_t(beams) ? k0 + (end - t) : size_t(beams);
            body.beams_of(i, int(k0), int(k1));
            t += k1 - k0;
        }
    });
}

}  // namespace sorvat::batch
