// The per-simulator record: map reference, vehicle model with state, footprint.
#pragma once

#include "macros.h"
#include "math.h"
#include "map/map.h"
#include "dynamics/dynamics.h"

namespace sorvat {

template <class T, class Dyn, class Col, class Range>
struct Sorvat {
    using DynamicsModel = Dyn;
    using Collision = Col;
    using RangeSensor = Range;
    static constexpr int STATE_DIM = Dyn::STATE_DIM;
    static constexpr int INPUT_DIM = Dyn::INPUT_DIM;

    map::Map<T>* map;                             ///< non-owning; null = no map
    dynamics::Dynamics<T, DynamicsModel> dynamics;  ///< parameters and state
    Collision collision;                          ///< footprint

    // No map, the given parameters, zero state, the given footprint.
    SORVAT_HD Sorvat(const DynamicsModel& dyn, const Collision& col)
        : map(nullptr), dynamics(), collision(col) {
        dynamics.model = dyn;
    }

    // Pose used by collision and range sensing: state values 0, 1, 2.
    SORVAT_HD T x() const { return dynamics.state[0]; }
    SORVAT_HD T y() const { return dynamics.state[1]; }
    SORVAT_HD T theta() const { return dynamics.state[2]; }

    // False for a diverged simulation: a pose value that is NaN or infinite.
    SORVAT_HD bool pose_is_finite() const { return is_finite(x()) && is_finite(y()) && is_finite(theta()); }
};

}  // namespace sorvat
