// Dynamic single-track model with linear tyres and load transfer; kinematic below 1 m/s.
#pragma once

#include "../../macros.h"
#include "single_track.h"

namespace sorvat::dynamics::models {

template <class T>
struct BicycleDynamics {
    static constexpr int STATE_DIM = 7;  // x, y, psi, v, delta, psi_dot, beta
    static constexpr int INPUT_DIM = 2;  // steering rate, acceleration

    T a = T(0.15875);          ///< CoG to front axle (m)
    T b = T(0.17145);          ///< CoG to rear axle (m)
    T h = T(0.074);            ///< CoM height (m)
    T m = T(3.74);             ///< vehicle mass (kg)
    T I_z = T(0.04712);        ///< yaw moment of inertia (kg m^2)
    T mu = T(1.0489);          ///< surface friction coefficient
    T C_Sf = T(4.718);         ///< front cornering stiffness (N/rad)
    T C_Sr = T(5.4562);        ///< rear cornering stiffness (N/rad)
    T delta_min = T(-0.4189);  ///< minimum steering angle (rad)
    T delta_max = T(0.4189);   ///< maximum steering angle (rad)
    T delta_dot_min = T(-3.2); ///< minimum steering rate (rad/s)
    T delta_dot_max = T(3.2);  ///< maximum steering rate (rad/s)
    T acc_min = T(-5.0);       ///< minimum acceleration (m/s^2)
    T acc_max = T(3.0);        ///< maximum acceleration (m/s^2)
    T v_min = T(0.0);          ///< minimum speed (m/s)
    T v_max = T(3.0);          ///< maximum speed (m/s)

    SORVAT_HD void rhs(const T* x, const T* u, T* dxdt, T dt) const {
        const T psi = x[2], v = x[3], delta = x[4], psi_dot = x[5], beta = x[6];
        const T rate = steering_rate(u[0], delta, dt, delta_min, delta_max, delta_dot_min, delta_dot_max);
        const T acc = acceleration(u[1], v, dt, v_min, v_max, acc_min, acc_max);
        const T l = a + b;
        dxdt[3] = acc;
        dxdt[4] = rate;
        if (v < T(1.0)) {
            // Kinematic branch: slip angle frozen, yaw-rate state follows the
            // time derivative of the kinematic yaw rate (v / l) tan(delta).
            const SinCos steer = sincos_of(delta);
            const T t = steer.sin / steer.cos;  // tan_of(delta), sharing the cosine below
            const T beta_k = atan2_of(b * t, l);
            const T cd = steer.cos;
            const SinCos heading = sincos_of(psi + beta_k);
            dxdt[0] = v * heading.cos;
            dxdt[1] = v * heading.sin;
            dxdt[2] = (v / l) * t;
            dxdt[5] = (acc / l) * t + v * rate / (l * (cd * cd));
            dxdt[6] = T(0);
        } else {
            const T g = T(9.81);
            const T Ff = g * b - h * acc;
            const T Fr = g * a + h * acc;
            const SinCos heading = sincos_of(psi + beta);
            dxdt[0] = v * heading.cos;
            dxdt[1] = v * heading.sin;
            dxdt[2] = psi_dot;
            const T mm = mu * m;
            dxdt[5] = -mm / (v * l * I_z) * (a * a * C_Sf * Ff + b * b * C_Sr * Fr) * psi_dot +
                      mm / (l * I_z) * ((b * C_Sr * Fr - a * C_Sf * Ff) * beta + a * C_Sf * Ff * delta);
            // The yaw-rate coupling term is combined in double precision and
            // rounded once, which keeps 1 - (small factor) from cancelling badly.
            const T k = mu / (v * v * l) * (b * C_Sr * Fr - a * C_Sf * Ff);
            const T beta_term = mu / (v * l) * (C_Sr * Fr + C_Sf * Ff) * beta;
            const T delta_term = mu / (v * l) * C_Sf * Ff * delta;
            const double sum = (static_cast<double>(k) - 1.0) * static_cast<double>(psi_dot) -
                               static_cast<double>(beta_term) + static_cast<double>(delta_term);
            dxdt[6] = static_cast<T>(sum);
        }
    }

    // The model keeps no state besides its parameters.
    SORVAT_HD void reset() {}
};

}  // namespace sorvat::dynamics::models
