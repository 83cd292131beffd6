// The task bodies compiled for the device: each one called from a kernel,
// so that a body that reaches host-only code fails this build
// (scripts/test.sh compiles it where nvcc is installed).
#include <sorvat/tasks/navigation.h>
#include <sorvat/tasks/race.h>

using namespace sorvat::tasks;

__global__ void race_kernel(RaceRules rules, RaceCars cars, const float* actions, float* inputs, float* obs,
                            float* gym, uint64_t key, int64_t n) {
    const int64_t i = blockIdx.x * int64_t(blockDim.x) + threadIdx.x;
    if (i >= n) return;
    race_inputs(rules, cars, i, actions + 2 * i, inputs + 2 * i);
    const RaceOutcome o = race_after_step(rules, cars, i);
    obs[i] = o.reward;
    rules.noise.observe(cars.scan + rules.beams * i, obs + i * (rules.beams + 4), rules.beams, key, i,
                        cars.noisy_scans[i]);
    race_flat_row(rules, cars, i, obs + i * (rules.beams + 4));
    race_gym_row(rules, cars, i, obs + i * (rules.beams + 4), gym + i, n);
    uint64_t state[2] = {key, uint64_t(i)};
    TaskStream stream{state};
    const bool mask[1] = {true};
    float pose[3];
    race_draw_starts(rules, cars, mask, 0, 1, 1.0, stream, pose);
    race_restart(rules, cars, i, pose);
}

__global__ void navigation_kernel(NavigationRules rules, NavigationRobots robots, const float* actions,
                                  float* inputs, float* obs, const float* free, uint64_t key, int64_t n) {
    const int64_t i = blockIdx.x * int64_t(blockDim.x) + threadIdx.x;
    if (i >= n) return;
    navigation_inputs(rules, actions + 2 * i, inputs + 2 * i);
    const NavigationOutcome o = navigation_after_step(rules, robots, i, inputs + 2 * i);
    float* row = obs + i * (rules.beams + 5);
    row[0] = o.reward;
    rules.noise.observe(robots.scan + rules.beams * i, row, rules.beams, key, i, robots.noisy_scans[i]);
    navigation_row(rules, robots, i, row);
    uint64_t state[2] = {key, uint64_t(i)};
    TaskStream stream{state};
    float start[3];
    navigation_restart(rules, robots, i, free, 4, nullptr, stream, start);
}
