// Host-side declarations of the CUDA launchers of cuda.cuh, for translation
// units built by the host compiler; the CUDA translation unit defines them and
// instantiates them for every record type.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <cuda_runtime.h>

#include "../map/collection.h"
#include "../map/map.h"
#include "bodies.h"

namespace sorvat::batch {

template <class Sim>
void init_kernel(Sim* sims, typename Sim::DynamicsModel model, typename Sim::Collision col, size_t n);
template <class T, class Sim>
void reset_kernel(Sim* sims, const bool* mask, size_t n);
template <class T, class Sim>
void set_state_kernel(Sim* sims, const T* states, const bool* mask, size_t n);
template <class T, class Sim>
void state_kernel(const Sim* sims, T* out, size_t n);
template <class T, class Sim>
void step_kernel(Sim* sims, const T* inputs, T dt, size_t n, dynamics::Integrator integrator);
template <class T>
void fill_kernel(T* out, T value, size_t n);
template <class T, class Sim>
void set_map_kernel(Sim* sims, map::Map<T>* map, size_t n);
template <class T, class Sim>
void sample_map_kernel(Sim* sims, const map::MapCollection<T>* collection, uint32_t seed, size_t n,
                       const bool* mask);
template <class Sim>
void collided_kernel(const Sim* sims, bool* hits, size_t n, size_t group);
template <class T, class Sim>
void range_kernel(const Sim* sims, T* scan, int beams, T fov, T rmax, size_t n, size_t group, const bool* mask,
                  int32_t* marked, int32_t epoch);
template <class T>
void jacobi_kernel(map::MapCell<T>* cells, int32_t width, int32_t height, T scale, T max_d);

template <class T, int DIM>
void perturb_kernel(const PerturbBody<T, DIM>& body);
template <class T, class Sim>
void cost_kernel(const CostBody<T, Sim>& body, size_t n);

// `steps` steps of the pool, keeping `out`: one launch per
// step and output, queued.
template <class T, class Sim>
void horizon_kernel(Sim* sims, const T* inputs, T dt, dynamics::Integrator integrator, size_t steps, size_t n,
                    const HorizonOutputs<T>& out, size_t group) {
    for (size_t h = 0; h < steps; ++h) {
        step_kernel(sims, inputs + h * n * Sim::INPUT_DIM, dt, n, integrator);
        if (out.states) state_kernel(sims, out.states + h * n * Sim::STATE_DIM, n);
        if (out.cost)
            cost_kernel(CostBody<T, Sim>{sims, out.table, out.collision_cost, out.cost,
                                         out.hits ? out.hits + h * n : nullptr, group, h == 0 && !out.continued},
                        n);
        else if (out.hits)
            collided_kernel(sims, out.hits + h * n, n, group);
    }
}

// A rollout: noise on the inputs (perturb not null), then the steps, all
// queued.
template <class T, class Sim>
void rollout_kernel(const PerturbBody<T, int(Sim::INPUT_DIM)>* perturb, Sim* sims, const T* inputs, T dt,
                    dynamics::Integrator integrator, size_t steps, size_t n, const HorizonOutputs<T>& out,
                    size_t group) {
    if (steps == 0 && out.cost && !out.continued) fill_kernel(out.cost, T(0), n);  // the sum over no steps
    if (perturb) perturb_kernel(*perturb);
    horizon_kernel(sims, inputs, dt, integrator, steps, n, out, group);
}

// Asks the runtime for a kernel's attributes: an error when the current device
// cannot run this module's kernels (no machine code or PTX for it).
cudaError_t probe_kernels();

}  // namespace sorvat::batch
