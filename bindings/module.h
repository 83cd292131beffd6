// Module entry shared by both extension modules: registers every class in order.
#pragma once

#include "batch_sim_wrapper.h"
#include "calls.h"
#include "common.h"
#include "map_wrapper.h"
#include "models.h"

namespace sorvat::bindings {

inline void define_module(nb::module_& m) {
    m.doc() = Backend::module_doc;
    // Objects still alive when the interpreter exits (held by a daemon thread,
    // an RL library's workers, a cache) are not freed by Python; nanobind
    // would report them as leaks on standard error. A clean run prints nothing.
    nb::set_leak_warnings(false);
    // Interpreter exit and fork() must find no call half-way.
    calls::install();
    nb::register_exception_translator([](const std::exception_ptr& p, void*) {
        try {
            std::rethrow_exception(p);
        } catch (const OutOfMemory& e) {
            PyErr_SetString(PyExc_MemoryError, e.what());
        }
    });
    bind_map_class<float>(m);
    bind_map_collection_class<float>(m);
    bind_dynamics(m);
    bind_collision(m);
    bind_batch_sim<BicycleCircleSim>(m, "BicycleCircleBatchSim");
    bind_batch_sim<BicyclePolySim>(m, "BicyclePolyBatchSim");
    bind_batch_sim<BicycleDynCircleSim>(m, "BicycleDynCircleBatchSim");
    bind_batch_sim<BicycleDynPolySim>(m, "BicycleDynPolyBatchSim");
    bind_batch_sim<DiffDriveCircleSim>(m, "DiffDriveCircleBatchSim");
    bind_batch_sim<DiffDrivePolySim>(m, "DiffDrivePolyBatchSim");
}

}  // namespace sorvat::bindings
