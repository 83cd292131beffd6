// The racing task, one car at a time: the action forms that turn the
// agent's action into the dynamic single-track model's inputs, the race
// after a step (progress along the centre line, laps and lap times, reward,
// the episode's ends, whether the car ran away), the observation rows (the
// flat one and the F1TENTH gym's columns) and a car's restart at a pose.
//
// Every function works on car i of the environment's arrays and touches no
// other car, so a car's numbers do not depend on how many cars step beside
// it. Rewards and observations are float32. The race along the line (arc
// lengths, the clock, the distance travelled) is kept in double precision:
// it accumulates over laps, and its sums must not drift in the lap counts
// and lap times; each is rounded to float32 when it is handed out.
#pragma once

#include <stdint.h>

#include "../macros.h"
#include "../math.h"
#include "centre_line.h"
#include "common.h"
#include "scan_noise.h"
#include "stream.h"

namespace sorvat::tasks {

// How an action becomes the model's (steering rate, acceleration) inputs.
enum class ActionForm : int32_t {
    RATES = 0,    ///< the inputs themselves
    F1TENTH = 1,  ///< steering angle and speed targets through the F1TENTH gym's controller
    TARGETS = 2,  ///< the same targets, reached at once
};

// Steps by which the F1TENTH form applies a steering target late, as the gym does.
constexpr int32_t STEER_DELAY = 2;

// Laps of the F1TENTH gym's race: its observation's clock stops after them.
constexpr int64_t FINISH_LAPS = 2;

// The car's limits, as the model holds them, and the acceleration limit
// that falls as acc_max v_switch / v above v_switch (0: none).
struct CarLimits {
    float delta_min, delta_max, delta_dot_min, delta_dot_max;
    float v_min, v_max, acc_min, acc_max;
    float v_switch;
};

// The gym observation's entries besides the scans, in the order of their
// keys' names (the order of Gymnasium's Dict space, whose last key is
// "scans").
enum GymColumn : int32_t {
    ANG_VELS_Z, COLLISIONS, LAP_COUNTS, LAP_TIMES, LINEAR_VELS_X, LINEAR_VELS_Y, POSES_THETA, POSES_X, POSES_Y,
    GYM_COLUMNS
};

// What is the same for every car of an environment.
struct RaceRules {
    CentreLine line;
    double lap;  ///< the line's length (m)
    double dt;   ///< the environment's step (s)
    double reach;  ///< the most progress a step can make (m): a larger jump means another part of the line
    float step;  ///< dt as float32, for the target forms
    double progress_reward, collision_penalty;
    float runaway_low[4], runaway_high[4];  ///< speed, steering, yaw rate, slip: beyond, the car ran away
    const float* obs_low;                   ///< (beams + 4) the flat observation's bounds
    const float* obs_high;
    float gym_low[GYM_COLUMNS], gym_high[GYM_COLUMNS];  ///< bounds of the gym columns
    int64_t limit;                          ///< steps per episode
    int64_t finish_laps;                    ///< laps after which a car's race is over (0: none)
    int32_t beams;
    ActionForm form;
    bool normalized;  ///< actions in [-1, 1], mapped onto the form's box: low + (a + 1) half_span
    float action_low[2], action_half_span[2];
    CarLimits car;
    ScanNoise noise;
};

// The environment's arrays, one row per car.
struct RaceCars {
    float* states;  ///< (N, 7) x, y, heading, speed, steering, yaw rate, slip
    bool* hits;
    float* scan;    ///< (N, beams) the scans of the current states
    double* last;   ///< progress at the last step
    double* time;   ///< simulated time since the start (s)
    double* travelled;  ///< progress since the start (m)
    double* lap_start;  ///< when the current lap began (s)
    int64_t* laps;
    float* lap_time;  ///< the last lap's time (s; 0 before the first)
    double* finished;  ///< the time of the second lap's end (s; the gym's race), 0 before
    int64_t* steps;
    float* steer_queue;  ///< (N, STEER_DELAY) the F1TENTH form's steering targets, newest first
    int64_t* steer_count;  ///< targets queued since the restart (at most STEER_DELAY)
    uint64_t* noisy_scans;  ///< noisy scans drawn so far: the position in the car's noise stream
};

// What the race hands out for car i after a step.
struct RaceOutcome {
    float reward, progress, lap_time, speed;
    bool terminated, truncated, collided, runaway;
};

// The (steering rate, acceleration) inputs that drive a car in state s
// toward (steering angle, speed) targets a at once, within the step of
// length dt: the rate that reaches the angle within the step, and an
// acceleration proportional to the speed error (gain 10 acc_max / v_max),
// each within the model's limits.
SORVAT_HD void target_inputs(const CarLimits& car, float dt, const float* s, const float* a, float* input) {
    const float steer = clamp(a[0], car.delta_min, car.delta_max);
    const float speed = clamp(a[1], car.v_min, car.v_max);
    input[0] = clamp((steer - s[4]) / dt, car.delta_dot_min, car.delta_dot_max);
    const float top = fabsf(car.v_max) > 1e-6f ? fabsf(car.v_max) : 1e-6f;
    input[1] = clamp(10.0f * car.acc_max / top * (speed - s[3]), car.acc_min, car.acc_max);
}

// The F1TENTH gym's controller for car i: the steering target of
// STEER_DELAY steps ago (0 until then), approached at the rate limit (0
// within 1e-4 rad); the acceleration proportional to the speed error, with
// gains 10 a_max / v_max to speed up and 10 a_max / -v_min to slow down
// going forward, a fifth of them going backward (v_max for -v_min when the
// car cannot reverse). Moves the car's steering queue on.
SORVAT_HD void gym_inputs(const CarLimits& car, const RaceCars& c, int64_t i, const float* a, float* input) {
    const float* s = c.states + 7 * i;
    float* queue = c.steer_queue + STEER_DELAY * i;
    const float delayed = c.steer_count[i] >= STEER_DELAY ? queue[STEER_DELAY - 1] : 0.0f;
    for (int32_t k = STEER_DELAY - 1; k > 0; --k) queue[k] = queue[k - 1];
    queue[0] = a[0];
    if (c.steer_count[i] < STEER_DELAY) c.steer_count[i] += 1;
    const float error = delayed - s[4];
    input[0] = fabsf(error) > 1e-4f ? copysignf(car.delta_dot_max, error) : 0.0f;
    const float top = fabsf(car.v_max) > 1e-6f ? fabsf(car.v_max) : 1e-6f;
    const float back = car.v_min < 0.0f ? -car.v_min : top;
    const float gap = a[1] - s[3];
    const float gain = (s[3] > 0.0f ? 10.0f : 2.0f) * car.acc_max / (gap > 0.0f ? top : back);
    input[1] = gain * gap;
}

// The model's inputs for car i's action (given: two floats; normalised
// actions mapped onto the form's box first) in the task's form, from its
// state before the step; then, above v_switch, the acceleration held to
// acc_max v_switch / v.
SORVAT_HD void race_inputs(const RaceRules& r, const RaceCars& c, int64_t i, const float* given, float* input) {
    const CarLimits& car = r.car;
    const float* s = c.states + 7 * i;
    float a[2] = {given[0], given[1]};
    if (r.normalized)
        for (int k = 0; k < 2; ++k) a[k] = r.action_low[k] + (a[k] + 1.0f) * r.action_half_span[k];
    if (r.form == ActionForm::TARGETS) {
        target_inputs(car, r.step, s, a, input);
    } else if (r.form == ActionForm::F1TENTH) {
        gym_inputs(car, c, i, a, input);
    } else {
        input[0] = a[0];
        input[1] = a[1];
    }
    if (car.v_switch > 0.0f && s[3] > car.v_switch) {
        const float limit = car.acc_max * car.v_switch / s[3];
        input[1] = limit < input[1] ? limit : input[1];
    }
}

// Car i's race after its step to its current state: progress since the
// last step (across the start line either way), the clock, laps and lap
// times, the reward, and the episode's ends (a collision, a run-away state,
// the finish after finish_laps laps, the step limit).
SORVAT_HD RaceOutcome race_after_step(const RaceRules& r, const RaceCars& c, int64_t i) {
    const float* s = c.states + 7 * i;
    double now = r.line.progress(s[0], s[1]);
    double delta = python_mod(now - c.last[i] + r.lap / 2, r.lap) - r.lap / 2;
    if (!(delta <= r.reach && delta >= -r.reach) && delta == delta) {
        // the nearest point lies on another part of the loop (a line that
        // crosses itself): the nearest within reach of the last progress
        now = r.line.progress_near(s[0], s[1], c.last[i], r.reach, r.lap);
        delta = python_mod(now - c.last[i] + r.lap / 2, r.lap) - r.lap / 2;
    }
    c.last[i] = now;
    const double moved = delta - delta == 0.0 ? delta : 0.0;  // (delta is a number or NaN)
    c.time[i] += r.dt;
    c.travelled[i] += moved;
    if (c.travelled[i] >= double(c.laps[i] + 1) * r.lap) {
        c.lap_time[i] = float(c.time[i] - c.lap_start[i]);
        c.lap_start[i] = c.time[i];
        c.laps[i] += 1;
        if (c.laps[i] == FINISH_LAPS) c.finished[i] = c.time[i];
    }
    RaceOutcome out;
    const bool hit = c.hits[i];
    out.reward = float(r.progress_reward * moved - (hit ? r.collision_penalty : 0.0));
    out.progress = float(delta);
    out.lap_time = c.lap_time[i];
    out.speed = s[3];
    out.collided = hit;
    bool away = false;
    for (int k = 0; k < 4; ++k) away |= !(s[3 + k] >= r.runaway_low[k] && s[3 + k] <= r.runaway_high[k]);
    out.runaway = away;
    if (away) out.reward = float(-r.collision_penalty);
    out.terminated = hit || away || (r.finish_laps > 0 && c.laps[i] >= r.finish_laps);
    c.steps[i] += 1;
    out.truncated = c.steps[i] >= r.limit && !out.terminated;
    return out;
}

// Whether car i's state is all finite numbers.
SORVAT_HD bool race_state_is_finite(const RaceCars& c, int64_t i) {
    bool finite = true;
    for (int k = 0; k < 7; ++k) finite &= is_finite(c.states[7 * i + k]);
    return finite;
}

// The flat observation row of car i (beams + 4) after its observed scan
// (ScanNoise::observe), which row holds already: speed, steering, yaw rate and slip held to their
// bounds; when its state is not finite, every value as numpy's nan_to_num,
// then held to its bounds.
SORVAT_HD void race_flat_row(const RaceRules& r, const RaceCars& c, int64_t i, float* row) {
    const float* s = c.states + 7 * i;
    for (int k = 0; k < 4; ++k) row[r.beams + k] = s[3 + k];
    const bool finite = race_state_is_finite(c, i);
    for (int32_t k = finite ? r.beams : 0; k < r.beams + 4; ++k) {
        const float v = finite ? row[k] : finite_or_largest(row[k]);
        row[k] = clip(v, r.obs_low[k], r.obs_high[k]);
    }
}

// The gym observation of car i: its observed scan (in scan already) held
// to [0, the largest reading], and the GYM_COLUMNS values into
// columns[k * stride] (the state as numpy's nan_to_num first): yaw rate,
// collision flag, laps, time since the start, the velocity along and
// across the car's axis (speed times the cosine and sine of the slip),
// heading within [-π, π], x and y, each held to its bounds. The time stops
// at the end of the second lap, as the gym's does.
SORVAT_HD void race_gym_row(const RaceRules& r, const RaceCars& c, int64_t i, float* scan, float* columns,
                            int64_t stride) {
    const bool finite = race_state_is_finite(c, i);
    for (int32_t b = 0; b < r.beams; ++b)
        scan[b] = clip(finite ? scan[b] : finite_or_largest(scan[b]), r.obs_low[b], r.obs_high[b]);
    float s[7];
    for (int k = 0; k < 7; ++k) s[k] = finite_or_largest(c.states[7 * i + k]);
    const SinCos heading = sincos_of(s[2]), slip = sincos_of(s[6]);
    float v[GYM_COLUMNS];
    v[POSES_X] = s[0];
    v[POSES_Y] = s[1];
    v[POSES_THETA] = atan2_of(heading.sin, heading.cos);
    v[LINEAR_VELS_X] = s[3] * slip.cos;
    v[LINEAR_VELS_Y] = s[3] * slip.sin;
    v[ANG_VELS_Z] = s[5];
    v[COLLISIONS] = c.hits[i] ? 1.0f : 0.0f;
    v[LAP_TIMES] = float(c.laps[i] >= FINISH_LAPS ? c.finished[i] : c.time[i]);  // the gym's clock stops at the finish
    v[LAP_COUNTS] = float(c.laps[i]);
    for (int k = 0; k < GYM_COLUMNS; ++k) columns[k * stride] = clip(v[k], r.gym_low[k], r.gym_high[k]);
}

// Start poses on the centre line, facing along it, for the cars of mask
// among the k cars first .. first + k - 1 of one race (cars that share the
// track), into poses (3 per car, by car): when the whole race restarts, at
// an arc length drawn from the stream and then gap metres behind each
// other; when some cars go on, each restarting car at an arc length at
// least gap from every other car's (up to 50 draws, else the last).
SORVAT_HD void race_draw_starts(const RaceRules& r, const RaceCars& c, const bool* mask, int64_t first, int64_t k,
                                double gap, TaskStream& stream, float* poses) {
    int64_t others = 0;
    for (int64_t j = first; j < first + k; ++j) others += !mask[j];
    if (others == 0) {
        const double s = stream.uniform() * r.lap;
        for (int64_t j = first; j < first + k; ++j) r.line.pose_at(s - gap * double(j - first), r.lap, poses + 3 * j);
        return;
    }
    for (int64_t j = first; j < first + k; ++j) {
        if (!mask[j]) continue;
        double s = 0.0;
        for (int tries = 0; tries < 50; ++tries) {
            s = stream.uniform() * r.lap;
            bool clear = true;  // from the cars going on and those placed before
            for (int64_t o = first; o < first + k && clear; ++o) {
                if (o == j || (mask[o] && o > j)) continue;
                const float* at = mask[o] ? poses + 3 * o : c.states + 7 * o;
                const double taken = r.line.progress(at[0], at[1]);
                const double apart = python_mod(s - taken + r.lap / 2, r.lap) - r.lap / 2;
                clear = (apart < 0 ? -apart : apart) >= gap;
            }
            if (clear) break;
        }
        r.line.pose_at(s, r.lap, poses + 3 * j);
    }
}

// Car i restarted at pose (x, y, heading): at rest, its race from the start
// (progress at the pose; clock, distance, laps, steps and the steering
// queue at 0). Its state row is written; the caller hands it to the pool.
SORVAT_HD void race_restart(const RaceRules& r, const RaceCars& c, int64_t i, const float* pose) {
    float* s = c.states + 7 * i;
    for (int k = 0; k < 7; ++k) s[k] = k < 3 ? pose[k] : 0.0f;
    c.hits[i] = false;
    c.last[i] = r.line.progress(pose[0], pose[1]);
    c.time[i] = c.travelled[i] = c.lap_start[i] = c.finished[i] = 0.0;
    c.laps[i] = 0;
    c.lap_time[i] = 0.0f;
    c.steps[i] = 0;
    c.steer_count[i] = 0;
    for (int32_t k = 0; k < STEER_DELAY; ++k) c.steer_queue[STEER_DELAY * i + k] = 0.0f;
}

}  // namespace sorvat::tasks
