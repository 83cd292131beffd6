// Kinematic single-track ("bicycle") model: steering-rate and acceleration inputs.
#pragma once

#include "../../macros.h"
#include "single_track.h"

namespace sorvat::dynamics::models {

template <class T>
struct Bicycle {
    static constexpr int STATE_DIM = 5;  // x, y, psi, v, delta
    static constexpr int INPUT_DIM = 2;  // steering rate, acceleration

    T a = T(0.15875);         ///< CoG to front axle (m)
    T b = T(0.17145);         ///< CoG to rear axle (m)
    T delta_min = T(-0.4189); ///< minimum steering angle (rad)
    T delta_max = T(0.4189);  ///< maximum steering angle (rad)
    T delta_dot_min = T(-3.2);///< minimum steering rate (rad/s)
    T delta_dot_max = T(3.2); ///< maximum steering rate (rad/s)
    T v_min = T(-1.0);        ///< minimum speed (m/s)
    T v_max = T(10.0);        ///< maximum speed (m/s)
    T acc_min = T(-9.51);     ///< minimum acceleration (m/s^2)
    T acc_max = T(9.51);      ///< maximum acceleration (m/s^2)

    SORVAT_HD void rhs(const T* x, const T* u, T* dxdt, T dt) const {
        const T psi = x[2], v = x[3], delta = x[4];
        const T rate = steering_rate(u[0], delta, dt, delta_min, delta_max, delta_dot_min, delta_dot_max);
        const T acc = acceleration(u[1], v, dt, v_min, v_max, acc_min, acc_max);
        const T l = a + b;
        const T t = tan_of(delta);
        const T beta = atan2_of(b * t, l);
        const SinCos heading = sincos_of(psi + beta);
        dxdt[0] = v * heading.cos;
        dxdt[1] = v * heading.sin;
        dxdt[2] = (v / l) * t;
        dxdt[3] = acc;
        dxdt[4] = rate;
    }

    // The model keeps no state besides its parameters.
    SORVAT_HD void reset() {}
};

}  // namespace sorvat::dynamics::models
