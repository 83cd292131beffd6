// The six simulator record types behind the pool classes, and their parts.
// Free of nanobind, so that the CUDA translation unit can instantiate the
// kernels for exactly these types.
#pragma once

#include <sorvat/collision/circle.h>
#include <sorvat/collision/polygon.h>
#include <sorvat/dynamics/models/bicycle.h>
#include <sorvat/dynamics/models/bicycle_dynamics.h>
#include <sorvat/dynamics/models/diff_drive.h>
#include <sorvat/range/bresenham.h>
#include <sorvat/sorvat.h>

namespace sorvat::bindings {

using DiffDriveF = dynamics::models::DiffDrive<float>;
using BicycleF = dynamics::models::Bicycle<float>;
using BicycleDynamicsF = dynamics::models::BicycleDynamics<float>;
using CircleF = collision::CircleCollision<float>;
using PolygonF = collision::PolygonCollision<float>;

template <class Model, class Col>
using SimF = Sorvat<float, Model, Col, range::Bresenham<float>>;

using BicycleCircleSim = SimF<BicycleF, CircleF>;
using BicyclePolySim = SimF<BicycleF, PolygonF>;
using BicycleDynCircleSim = SimF<BicycleDynamicsF, CircleF>;
using BicycleDynPolySim = SimF<BicycleDynamicsF, PolygonF>;
using DiffDriveCircleSim = SimF<DiffDriveF, CircleF>;
using DiffDrivePolySim = SimF<DiffDriveF, PolygonF>;

// Calls X(record type) once for each pool class, in registration order.
#define SORVAT_FOR_EACH_RECORD(X)                 \
    X(::sorvat::bindings::BicycleCircleSim)       \
    X(::sorvat::bindings::BicyclePolySim)         \
    X(::sorvat::bindings::BicycleDynCircleSim)    \
    X(::sorvat::bindings::BicycleDynPolySim)      \
    X(::sorvat::bindings::DiffDriveCircleSim)     \
    X(::sorvat::bindings::DiffDrivePolySim)

}  // namespace sorvat::bindings
