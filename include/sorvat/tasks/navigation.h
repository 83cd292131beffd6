// The navigation task, one robot at a time: differential-drive robots reach
// goals drawn on free cells. The action (normalised actions mapped onto the
// robot's box first), the reward and the episode's ends after a step, the
// observation row (scan, the goal's distance and bearing, the velocity) and
// a robot's restart (a start pose and a goal from the environment's stream).
//
// Every function works on robot i of the environment's arrays and touches
// no other robot. The arithmetic is float32, distances the correctly
// rounded root of the sum of squares, angles the project's own sine, cosine
// and arc tangent; the reward's terms are summed in double and rounded once.
#pragma once

#include <stdint.h>

#include "../macros.h"
#include "../math.h"
#include "common.h"
#include "scan_noise.h"
#include "stream.h"

namespace sorvat::tasks {

struct NavigationRules {
    float goal_radius, min_goal_distance, progress_reward;
    double goal_reward, collision_penalty;
    int64_t limit;  ///< steps per episode
    int32_t beams;
    float input_low[2], input_high[2];  ///< the model's limits of (v, omega), as it clamps them
    bool normalized;  ///< actions in [-1, 1], mapped: low + (a + 1) half_span
    float action_low[2], action_half_span[2];
    const float* obs_low;  ///< (beams + 5) the observation's bounds
    const float* obs_high;
    ScanNoise noise;
};

// The environment's arrays, one row per robot.
struct NavigationRobots {
    float* states;  ///< (N, 3) x, y, heading
    bool* hits;
    float* scan;    ///< (N, beams)
    float* goal;    ///< (N, 2)
    float* velocity;  ///< (N, 2) the last inputs after the model's clamping
    float* prev_distance;  ///< the goal's distance after the last step
    int64_t* steps;
    bool* needs_reset;
    uint64_t* noisy_scans;  ///< noisy scans drawn so far: the position in the robot's noise stream
};

struct NavigationOutcome {
    float reward;
    bool terminated, truncated, reached, collided, runaway;
};

// The model's inputs for robot i's action (given: two floats).
SORVAT_HD void navigation_inputs(const NavigationRules& r, const float* given, float* input) {
    for (int k = 0; k < 2; ++k)
        input[k] = r.normalized ? r.action_low[k] + (given[k] + 1.0f) * r.action_half_span[k] : given[k];
}

// Robot i's reward and ends after its step with inputs `input`: progress
// toward the goal, arrival, collision; a state that ran away (not finite)
// ends like a collision.
SORVAT_HD NavigationOutcome navigation_after_step(const NavigationRules& r, const NavigationRobots& c, int64_t i,
                                                  const float* input) {
    for (int k = 0; k < 2; ++k) {  // the model's clamping
        const float v = input[k];
        c.velocity[2 * i + k] = v < r.input_low[k] ? r.input_low[k] : v > r.input_high[k] ? r.input_high[k] : v;
    }
    const float* s = c.states + 3 * i;
    const float dx = c.goal[2 * i] - s[0], dy = c.goal[2 * i + 1] - s[1];
    const float distance = sqrtf(dx * dx + dy * dy);
    NavigationOutcome o;
    const bool hit = c.hits[i];
    o.reached = distance < r.goal_radius && !hit;
    o.collided = hit;
    const float progress = finite_or_largest(c.prev_distance[i] - distance);
    c.prev_distance[i] = distance;
    double sum = double(r.progress_reward * progress) + (o.reached ? r.goal_reward : 0.0);
    sum -= hit ? r.collision_penalty : 0.0;
    o.reward = float(sum);
    o.terminated = o.reached || hit;
    o.runaway = !(is_finite(s[0]) && is_finite(s[1]) && is_finite(s[2]));
    if (o.runaway) {
        o.reward = float(-r.collision_penalty);
        o.terminated = true;
    }
    c.steps[i] += 1;
    o.truncated = c.steps[i] >= r.limit && !o.terminated;
    return o;
}

// Robot i's observation row (beams + 5) after its observed scan, which row
// holds already: the goal's distance, the cosine and sine of its bearing,
// the velocity, inside the observation's bounds (what is not a number, to
// 0 first; a robot whose state is not finite has its whole row brought in
// as numpy's nan_to_num).
SORVAT_HD void navigation_row(const NavigationRules& r, const NavigationRobots& c, int64_t i, float* row) {
    const float* s = c.states + 3 * i;
    const float dx = c.goal[2 * i] - s[0], dy = c.goal[2 * i + 1] - s[1];
    const SinCos bearing = sincos_of(atan2_of(dy, dx) - s[2]);
    float* task = row + r.beams;
    task[0] = sqrtf(dx * dx + dy * dy);
    task[1] = bearing.cos;
    task[2] = bearing.sin;
    task[3] = c.velocity[2 * i];
    task[4] = c.velocity[2 * i + 1];
    const bool settled = is_finite(s[0]) && is_finite(s[1]) && is_finite(s[2]);
    for (int32_t k = settled ? r.beams : 0; k < r.beams + 5; ++k) {
        const float v = settled ? (row[k] != row[k] ? 0.0f : row[k]) : finite_or_largest(row[k]);
        row[k] = clip(v, r.obs_low[k], r.obs_high[k]);
    }
}

// Robot i restarted on a map whose free positions are free (count of them,
// (x, y) each): at pose (x, y, heading) when given, else at a free position
// with a heading in [-π, π), both drawn from the stream; then a goal at
// least min_goal_distance away in up to 21 draws (else the last). Writes the
// start pose into start (the caller hands it to the pool) and the robot's
// task from the start.
SORVAT_HD void navigation_restart(const NavigationRules& r, const NavigationRobots& c, int64_t i, const float* free,
                                  uint64_t count, const float* pose, TaskStream& stream, float* start) {
    if (pose) {
        for (int k = 0; k < 3; ++k) start[k] = pose[k];
    } else {
        const uint64_t p = stream.index(count);
        start[0] = free[2 * p];
        start[1] = free[2 * p + 1];
        const double pi = 3.141592653589793;
        start[2] = float(-pi + 2 * pi * stream.uniform());  // numpy's uniform(-pi, pi), to float32
    }
    float gx = 0, gy = 0, distance = 0;
    for (int tries = 0; tries < 21; ++tries) {
        const uint64_t g = stream.index(count);
        gx = free[2 * g];
        gy = free[2 * g + 1];
        const float dx = gx - start[0], dy = gy - start[1];
        distance = sqrtf(dx * dx + dy * dy);
        if (!(distance < r.min_goal_distance)) break;
    }
    c.goal[2 * i] = gx;
    c.goal[2 * i + 1] = gy;
    c.velocity[2 * i] = c.velocity[2 * i + 1] = 0.0f;
    c.prev_distance[i] = distance;
    c.steps[i] = 0;
    c.needs_reset[i] = false;
}

}  // namespace sorvat::tasks
