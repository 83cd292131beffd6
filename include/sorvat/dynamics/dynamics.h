// Per-simulator state holder: a model's parameters plus its state, advanced
// by explicit Euler or the classical fourth-order Runge-Kutta method.
#pragma once

#include <stdint.h>

#include "../macros.h"
#include "../math.h"

namespace sorvat::dynamics {

// How a step of length dt advances the state.
enum class Integrator : int32_t {
    EULER = 0,  ///< one evaluation of the derivatives, at the start of the step
    RK4 = 1,    ///< the classical Runge-Kutta method: four evaluations, fourth-order accurate
};

template <class T, class Model>
struct Dynamics {
    static constexpr int STATE_DIM = Model::STATE_DIM;
    static constexpr int INPUT_DIM = Model::INPUT_DIM;

    Model model;           ///< the simulator's own copy of the model parameters
    T state[STATE_DIM];    ///< state vector, in the model's column order

    SORVAT_HD Dynamics() : model() {
        for (int i = 0; i < STATE_DIM; ++i) state[i] = T(0);
    }

    // One explicit Euler step of length dt under the INPUT_DIM inputs at u;
    // every derivative comes from the state before the step.
    SORVAT_HD void step(const T* u, T dt) {
        T d[STATE_DIM];
        model.rhs(state, u, d, dt);
        for (int i = 0; i < STATE_DIM; ++i) state[i] = muladd(dt, d[i], state[i]);
    }

    // One step of the classical Runge-Kutta method: the derivatives k1 at
    // the state, k2 and k3 at the state plus dt/2 times k1 and k2, k4 at the
    // state plus dt times k3, all under the same inputs (each evaluation
    // holds them to the model's limits from its own state); then the state
    // plus dt/6 times (k1 + k4) + 2 (k2 + k3). Every stage state is one
    // fused multiply-add per value, so that each target rounds the same.
    SORVAT_HD void step_rk4(const T* u, T dt) {
        T k1[STATE_DIM], k2[STATE_DIM], k3[STATE_DIM], k4[STATE_DIM], x[STATE_DIM];
        const T half = dt * T(0.5);
        model.rhs(state, u, k1, dt);
        for (int i = 0; i < STATE_DIM; ++i) x[i] = muladd(half, k1[i], state[i]);
        model.rhs(x, u, k2, dt);
        for (int i = 0; i < STATE_DIM; ++i) x[i] = muladd(half, k2[i], state[i]);
        model.rhs(x, u, k3, dt);
        for (int i = 0; i < STATE_DIM; ++i) x[i] = muladd(dt, k3[i], state[i]);
        model.rhs(x, u, k4, dt);
        const T sixth = dt / T(6);
        for (int i = 0; i < STATE_DIM; ++i)
            state[i] = muladd(sixth, (k1[i] + k4[i]) + T(2) * (k2[i] + k3[i]), state[i]);
    }

    // One step of length dt by the integrator given.
    SORVAT_HD void advance(const T* u, T dt, Integrator integrator) {
        if (integrator == Integrator::RK4)
            step_rk4(u, dt);
        else
            step(u, dt);
    }

    // Zeroes the state; the model parameters are untouched.
    SORVAT_HD void reset() {
        for (int i = 0; i < STATE_DIM; ++i) state[i] = T(0);
    }
};

}  // namespace sorvat::dynamics
