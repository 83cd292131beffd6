// The CUDA module's kernels and launchers, instantiated for the six record
// types. Kept apart from the nanobind bindings so that nvcc never parses them.
#include <sorvat/batch/cuda.cuh>

#include "records.h"

namespace sorvat::batch {

#define SORVAT_INSTANTIATE(Sim)                                                                         \
    template void init_kernel<Sim>(Sim*, Sim::DynamicsModel, Sim::Collision, size_t);                    \
    template void reset_kernel<float, Sim>(Sim*, const bool*, size_t);                                  \
    template void set_state_kernel<float, Sim>(Sim*, const float*, const bool*, size_t);                 \
    template void state_kernel<float, Sim>(const Sim*, float*, size_t);                                  \
    template void step_kernel<float, Sim>(Sim*, const float*, float, size_t, dynamics::Integrator);      \
    template void set_map_kernel<float, Sim>(Sim*, map::Map<float>*, size_t);                            \
    template void sample_map_kernel<float, Sim>(Sim*, const map::MapCollection<float>*, uint32_t, size_t, \
                                                const bool*);                                            \
    template void collided_kernel<Sim>(const Sim*, bool*, size_t, size_t);                               \
    template void range_kernel<float, Sim>(const Sim*, float*, int, float, float, size_t, size_t,         \
                                           const bool*, int32_t*, int32_t);                              \
    template void cost_kernel<float, Sim>(const CostBody<float, Sim>&, size_t);

SORVAT_FOR_EACH_RECORD(SORVAT_INSTANTIATE)
#undef SORVAT_INSTANTIATE

template void jacobi_kernel<float>(map::MapCell<float>*, int32_t, int32_t, float, float);
template void perturb_kernel<float, 2>(const PerturbBody<float, 2>&);
template void fill_kernel<float>(float*, float, size_t);

cudaError_t probe_kernels() {
    cudaFuncAttributes attributes;
    return cudaFuncGetAttributes(&attributes,
                                 device::apply_kernel<StepBody<float, ::sorvat::bindings::DiffDriveCircleSim>>);
}

}  // namespace sorvat::batch
