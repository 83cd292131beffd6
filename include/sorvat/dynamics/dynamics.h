// Per-simulator state holder: a model's parameters plus its state, advanced by explicit Euler.
#pragma once

#include "../macros.h"
#include "../math.h"

namespace sorvat::dynamics {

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

    // Zeroes the state; the model parameters are untouched.
    SORVAT_HD void reset() {
        for (int i = 0; i < STATE_DIM; ++i) state[i] = T(0);
    }
};

}  // namespace sorvat::dynamics
