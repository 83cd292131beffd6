// Module entry shared by both extension modules: registers every class in order.
#pragma once

#include "batch_sim_wrapper.h"
#include "common.h"
#include "map_wrapper.h"
#include "models.h"

namespace sorvat::bindings {

template <class Model, class Col>
using SimF = Sorvat<float, Model, Col, range::Bresenham<float>>;

inline void define_module(nb::module_& m) {
    m.doc() = Backend::module_doc;
    bind_map_class<float>(m);
    bind_map_collection_class<float>(m);
    bind_dynamics(m);
    bind_collision(m);
    bind_batch_sim<SimF<BicycleF, CircleF>>(m, "BicycleCircleBatchSim");
    bind_batch_sim<SimF<BicycleF, PolygonF>>(m, "BicyclePolyBatchSim");
    bind_batch_sim<SimF<BicycleDynamicsF, CircleF>>(m, "BicycleDynCircleBatchSim");
    bind_batch_sim<SimF<BicycleDynamicsF, PolygonF>>(m, "BicycleDynPolyBatchSim");
    bind_batch_sim<SimF<DiffDriveF, CircleF>>(m, "DiffDriveCircleBatchSim");
    bind_batch_sim<SimF<DiffDriveF, PolygonF>>(m, "DiffDrivePolyBatchSim");
}

}  // namespace sorvat::bindings
