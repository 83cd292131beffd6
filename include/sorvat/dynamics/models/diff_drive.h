// Differential-drive (unicycle) model driven by linear and angular velocity.
#pragma once

#include "../../macros.h"
#include "../../math.h"

namespace sorvat::dynamics::models {

template <class T>
struct DiffDrive {
    static constexpr int STATE_DIM = 3;  // x, y, theta
    static constexpr int INPUT_DIM = 2;  // v, omega

    T wheel_r = T(0.098);  ///< wheel radius (m); stored, not used by the equations
    T wheel_b = T(0.262);  ///< distance between the wheels (m); stored, not used
    T vmin = T(-0.5);      ///< minimum linear velocity (m/s)
    T vmax = T(2.0);       ///< maximum linear velocity (m/s)
    T wmin = T(-2.0);      ///< minimum angular velocity (rad/s)
    T wmax = T(2.0);       ///< maximum angular velocity (rad/s)

    // Writes d(x, y, theta)/dt for the clamped inputs; dt is unused.
    SORVAT_HD void rhs(const T* x, const T* u, T* dxdt, T /*dt*/) const {
        const T v = clamp(u[0], vmin, vmax);
        const T w = clamp(u[1], wmin, wmax);
        const T th = x[2];
        const SinCos heading = sincos_of(th);
        dxdt[0] = v * heading.cos;
        dxdt[1] = v * heading.sin;
        dxdt[2] = w;
    }
};

}  // namespace sorvat::dynamics::models
