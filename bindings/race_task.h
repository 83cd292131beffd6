// The racing environments' step in one call: the action form, the pool's
// step and senses, then per car the race and its observation row, through
// the library's racing task (sorvat/tasks/race.h). The task works on the
// environment's own numpy arrays, checked once when it is made, so that the
// Python side sees every change.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <sorvat/tasks/race.h>

#include "batch_sim_wrapper.h"
#include "centre_line.h"
#include "env_task.h"
#include "records.h"

namespace sorvat::bindings {

namespace nb = nanobind;
using namespace nb::literals;

class Race {
  public:
    template <class V, int D>
    using Array = EnvArray<V, nb::ndim<D>>;
    using Circle = BatchSimWrapper<float, BicycleDynCircleSim>;
    using Polygon = BatchSimWrapper<float, BicycleDynPolySim>;

    // centre: the line (_CentreLine); pool: the cars' pool (dynamic
    // single-track, circle or polygon footprint); states (N, 7), hits (N),
    // scan (N, beams); per car the progress at the last step, the time, the
    // distance travelled and the lap's start (float64), the laps (int64),
    // the last lap's time (float32), the second lap's end (float64), the
    // steps (int64), whether its episode awaits its restart, the F1TENTH form's steering queue (N, 2) and count,
    // the noisy scans drawn; stream: the environment's random stream (its
    // key is read at each call); obs_low and obs_high: the flat observation's
    // bounds (beams + 4); gym_low and gym_high: the gym columns' (9); rules:
    // the numbers (lap, dt, reach (the most progress a step can make),
    // progress_reward, collision_penalty, runaway_low
    // and runaway_high (4 each), car (delta_min, delta_max, delta_dot_min,
    // delta_dot_max, v_min, v_max, acc_min, acc_max, v_switch), form,
    // normalized, action_low and action_half_span (2 each), range_noise,
    // beam_dropout, fov, rmax, sub_dt, substeps, integrator ("euler" or
    // "rk4"), limit, finish_laps, per_race (cars that share the track),
    // start_gap).
    Race(nb::object centre, nb::object pool, Array<float, 2> states, Array<bool, 1> hits, Array<float, 2> scan,
         Array<double, 1> last, Array<double, 1> time, Array<double, 1> travelled, Array<double, 1> lap_start,
         Array<int64_t, 1> laps, Array<float, 1> lap_time, Array<double, 1> finished, Array<int64_t, 1> steps,
         Array<bool, 1> needs_reset,
         Array<float, 2> steer_queue, Array<int64_t, 1> steer_count, Array<uint64_t, 1> noisy_scans,
         Array<uint64_t, 1> stream, Array<float, 1> obs_low, Array<float, 1> obs_high, Array<float, 1> gym_low,
         Array<float, 1> gym_high, nb::dict rules)
        : centre_object_(centre), pool_object_(pool), states_(states), hits_(hits), scan_(scan), last_(last),
          time_(time), travelled_(travelled), lap_start_(lap_start), laps_(laps), lap_time_(lap_time),
          finished_(finished), steps_(steps),
          needs_reset_(needs_reset), steer_queue_(steer_queue), steer_count_(steer_count), noisy_scans_(noisy_scans),
          stream_(stream), obs_low_(obs_low), obs_high_(obs_high) {
        if (!nb::try_cast<Circle*>(pool, circle_) || circle_ == nullptr) {
            circle_ = nullptr;
            polygon_ = nb::cast<Polygon*>(pool);
        }
        const auto number = [&](const char* key) { return nb::cast<double>(rules[key]); };
        const auto numbers = [&](const char* key, size_t count) {
            std::vector<double> v = nb::cast<std::vector<double>>(rules[key]);
            if (v.size() != count) throw nb::value_error((std::string("_Race: ") + key + " has the wrong length").c_str());
            return v;
        };
        beams_ = int32_t(number("beams"));
        n_ = states.shape(0);
        columns_ = size_t(beams_) + 4;
        const auto cars = [&](const auto& a) { return a.shape(0) == n_; };
        if (n_ < 1 || states.shape(1) != 7 || beams_ < 1 || scan.shape(1) != size_t(beams_) || !cars(hits) ||
            !cars(scan) || !cars(last) || !cars(time) || !cars(travelled) || !cars(lap_start) || !cars(laps) ||
            !cars(lap_time) || !cars(finished) || !cars(steps) || !cars(needs_reset) || !cars(steer_queue) ||
            steer_queue.shape(1) != size_t(tasks::STEER_DELAY) || !cars(steer_count) || !cars(noisy_scans) ||
            stream.shape(0) != 2 || n_ != (circle_ ? circle_->size() : polygon_->size()) ||
            obs_low.shape(0) != columns_ || obs_high.shape(0) != columns_ || gym_low.shape(0) != tasks::GYM_COLUMNS ||
            gym_high.shape(0) != tasks::GYM_COLUMNS)
            throw nb::value_error("_Race: the arrays or bounds are not those of the pool's racing cars");
        tasks::RaceRules& r = rules_;
        r.line = nb::cast<const CentreLine*>(centre)->view();
        r.lap = number("lap");
        r.dt = number("dt");
        r.step = float(r.dt);
        r.reach = number("reach");
        r.progress_reward = number("progress_reward");
        r.collision_penalty = number("collision_penalty");
        const std::vector<double> low = numbers("runaway_low", 4), high = numbers("runaway_high", 4);
        for (int k = 0; k < 4; ++k) r.runaway_low[k] = float(low[k]), r.runaway_high[k] = float(high[k]);
        r.obs_low = obs_low_.data();
        r.obs_high = obs_high_.data();
        for (int k = 0; k < tasks::GYM_COLUMNS; ++k) r.gym_low[k] = gym_low.data()[k], r.gym_high[k] = gym_high.data()[k];
        r.limit = nb::cast<int64_t>(rules["limit"]);
        r.finish_laps = nb::cast<int64_t>(rules["finish_laps"]);
        r.beams = beams_;
        const int32_t form = int32_t(number("form"));
        if (form < 0 || form > 2) throw nb::value_error("_Race: unknown action form");
        r.form = tasks::ActionForm(form);
        const std::vector<double> action_low = numbers("action_low", 2), half_span = numbers("action_half_span", 2);
        r.normalized = nb::cast<bool>(rules["normalized"]);
        for (int k = 0; k < 2; ++k) r.action_low[k] = float(action_low[k]), r.action_half_span[k] = float(half_span[k]);
        const std::vector<double> car = numbers("car", 9);
        r.car = {float(car[0]), float(car[1]), float(car[2]), float(car[3]), float(car[4]),
                 float(car[5]), float(car[6]), float(car[7]), float(car[8])};
        fov_ = float(number("fov"));
        rmax_ = float(number("rmax"));
        r.noise = {float(number("range_noise")), float(number("beam_dropout")), obs_high.data()[0], rmax_};
        sub_dt_ = float(number("sub_dt"));
        integrator_ = integrator_of(rules["integrator"], "_Race");
        substeps_ = int32_t(number("substeps"));
        if (substeps_ < 1) throw nb::value_error("_Race: substeps must be at least 1");
        per_race_ = nb::cast<size_t>(rules["per_race"]);
        start_gap_ = number("start_gap");
        if (per_race_ < 1 || n_ % per_race_ != 0) throw nb::value_error("_Race: per_race must divide N");
        starts_.assign(3 * n_, 0.0f);
        cars_ = {states_.data(), hits_.data(), scan_.data(), last_.data(), time_.data(), travelled_.data(),
                 lap_start_.data(), laps_.data(), lap_time_.data(), finished_.data(), steps_.data(), steer_queue_.data(),
                 steer_count_.data(), noisy_scans_.data()};
        inputs_.assign(2 * n_, 0.0f);
    }

    // One step of every car for actions (N, 2) under the autoreset mode:
    // the action form, the pool's step and senses, the race, then the
    // observations: obs (N, beams + 4) flat rows, or with gym (9, N) obs
    // holds the scans (N, beams) and gym the columns after them; numbers
    // (4, N): reward, progress, lap time, speed; flags (5, N): terminated,
    // truncated, collided, runaway, restarting; pose (N, 3) and laps (N).
    // With NEXT_STEP the cars whose episode ended at the last step are
    // restarting: their results are zeros, and their rows are left for
    // observe after the environment restarts them. Returns (episodes ended,
    // cars restarting); (-1, 0), changing nothing, when an action is not a
    // finite number.
    nb::tuple step(Array<const float, 2> actions, int32_t mode, Array<float, 2> obs, nb::handle gym,
                   Array<float, 2> numbers, Array<bool, 2> flags, Array<float, 2> pose, Array<int64_t, 1> laps_out) {
        Array<float, 2> columns = gym_columns(obs, gym, "_Race.step");
        if (actions.shape(0) != n_ || actions.shape(1) != 2 || numbers.shape(0) != 4 || numbers.shape(1) != n_ ||
            flags.shape(0) != 5 || flags.shape(1) != n_ || pose.shape(0) != n_ || pose.shape(1) != 3 ||
            laps_out.shape(0) != n_)
            throw nb::value_error("_Race.step: the arrays do not fit the race");
        int64_t restarting = 0;
        const int64_t ended = run(actions.data(), mode, obs, columns, numbers.data(), flags.data(), pose.data(),
                                  laps_out.data(), restarting);
        return nb::make_tuple(ended, restarting);
    }

    // The single environment's step (N = 1, no autoreset): the observation
    // into obs (and gym), the pose into pose (1, 3); returns (reward,
    // progress, lap time, speed, terminated, truncated, collided, runaway,
    // laps) as Python values, or None, changing nothing, when an action is
    // not a finite number.
    nb::object step_one(Array<const float, 2> action, Array<float, 2> obs, nb::handle gym, Array<float, 2> pose) {
        Array<float, 2> columns = gym_columns(obs, gym, "_Race.step_one");
        if (n_ != 1 || action.shape(0) != 1 || action.shape(1) != 2 || pose.shape(0) != 1 || pose.shape(1) != 3)
            throw nb::value_error("_Race.step_one: the arrays do not fit the race of one car");
        float numbers[4];
        bool flags[5];
        int64_t laps, restarting = 0;
        if (run(action.data(), DISABLED, obs, columns, numbers, flags, pose.data(), &laps, restarting) < 0)
            return nb::none();
        return nb::make_tuple(double(numbers[0]), double(numbers[1]), double(numbers[2]), double(numbers[3]), flags[0],
                              flags[1], flags[2], flags[3], laps);
    }

    // The observation rows of the cars of rows (every car when None) from
    // their current scans and states, into obs (and gym, as for step).
    void observe(nb::handle rows, Array<float, 2> obs, nb::handle gym) {
        Array<float, 2> columns = gym_columns(obs, gym, "_Race.observe");
        const bool* mask = nullptr;
        Array<bool, 1> given;
        if (!rows.is_none()) {
            given = nb::cast<Array<bool, 1>>(rows, false);
            if (given.shape(0) != n_) throw nb::value_error("_Race.observe: rows must have length N");
            mask = given.data();
        }
        const uint64_t key = stream_.data()[0];
        for (size_t i = 0; i < n_; ++i)
            if (!mask || mask[i]) write_row(i, key, obs, columns);
    }

    // Restarts the cars of mask at rest, their races from the start: at the
    // rows of poses (N, 3), or with None at start poses on the centre line
    // drawn from the environment's stream (see race_draw_starts). Writes
    // their rows of the states array; the environment hands them to the
    // pool.
    void restart(Array<const bool, 1> mask, nb::handle poses) {
        if (mask.shape(0) != n_) throw nb::value_error("_Race.restart: mask must be (N,)");
        const bool* m = mask.data();
        const float* rows = nullptr;
        Array<const float, 2> given;
        if (!poses.is_none()) {
            given = nb::cast<Array<const float, 2>>(poses, false);
            if (given.shape(0) != n_ || given.shape(1) != 3)
                throw nb::value_error("_Race.restart: poses must be (N, 3) float32");
            rows = given.data();
        } else {
            tasks::TaskStream stream{stream_.data()};
            for (size_t first = 0; first < n_; first += per_race_) {
                bool any = false;
                for (size_t j = first; j < first + per_race_; ++j) any |= m[j];
                if (any)
                    tasks::race_draw_starts(rules_, cars_, m, int64_t(first), int64_t(per_race_), start_gap_, stream,
                                            starts_.data());
            }
            rows = starts_.data();
        }
        for (size_t i = 0; i < n_; ++i)
            if (m[i]) tasks::race_restart(rules_, cars_, int64_t(i), rows + 3 * i);
    }

    // out (M, 2): the inputs that drive the cars rows (M) toward the
    // (steering angle, speed) targets (M, 2) at once (the "targets" form).
    void target_inputs(Array<const float, 2> targets, Array<const int64_t, 1> rows, Array<float, 2> out) const {
        const size_t m = rows.shape(0);
        if (targets.shape(0) != m || targets.shape(1) != 2 || out.shape(0) != m || out.shape(1) != 2)
            throw nb::value_error("_Race.target_inputs: targets and out must be (M, 2) for M rows");
        for (size_t j = 0; j < m; ++j) {
            const int64_t i = rows.data()[j];
            if (i < 0 || size_t(i) >= n_) throw nb::value_error("_Race.target_inputs: a row is not a car");
            tasks::target_inputs(rules_.car, rules_.step, states_.data() + 7 * i, targets.data() + 2 * j,
                                 out.data() + 2 * j);
        }
    }

  private:
    // step's work on checked arrays: numbers (4, N), flags (5, N), pose
    // (N, 3), laps (N); restarting counts the cars restarting. Returns the
    // episodes ended, or -1 (changing nothing) for actions not finite.
    int64_t run(const float* a, int32_t mode, Array<float, 2>& obs, Array<float, 2>& columns, float* reward,
                bool* terminated, float* pose, int64_t* laps_out, int64_t& restarting) {
        if (!all_finite(a, 2 * n_)) return -1;
        float* in = inputs_.data();
        for (size_t i = 0; i < n_; ++i) tasks::race_inputs(rules_, cars_, int64_t(i), a + 2 * i, in + 2 * i);
        if (circle_)
            circle_->step_and_sense_rows(in, sub_dt_, substeps_, states_.data(), hits_.data(), scan_.data(), beams_,
                                         fov_, rmax_, integrator_);
        else
            polygon_->step_and_sense_rows(in, sub_dt_, substeps_, states_.data(), hits_.data(), scan_.data(), beams_,
                                          fov_, rmax_, integrator_);
        float* progress = reward + n_;
        float* lap_time = progress + n_;
        float* speed = lap_time + n_;
        bool* truncated = terminated + n_;
        bool* collided = truncated + n_;
        bool* runaway = collided + n_;
        bool* restarts = runaway + n_;
        bool* needs = needs_reset_.data();
        const uint64_t key = stream_.data()[0];
        int64_t ended = 0;
        for (size_t i = 0; i < n_; ++i) {
            restarts[i] = mode == NEXT_STEP && needs[i];
            if (restarts[i]) {  // this step only starts the car's next episode
                needs[i] = false;
                reward[i] = progress[i] = lap_time[i] = speed[i] = 0.0f;
                terminated[i] = truncated[i] = collided[i] = runaway[i] = false;
                pose[3 * i] = pose[3 * i + 1] = pose[3 * i + 2] = 0.0f;
                laps_out[i] = 0;
                restarting += 1;
                continue;
            }
            const tasks::RaceOutcome o = tasks::race_after_step(rules_, cars_, int64_t(i));
            reward[i] = o.reward;
            progress[i] = o.progress;
            lap_time[i] = o.lap_time;
            speed[i] = o.speed;
            terminated[i] = o.terminated;
            truncated[i] = o.truncated;
            collided[i] = o.collided;
            runaway[i] = o.runaway;
            for (int k = 0; k < 3; ++k) pose[3 * i + k] = states_.data()[7 * i + k];
            laps_out[i] = laps_.data()[i];
            const bool done = o.terminated || o.truncated;
            needs[i] = mode != SAME_STEP && done;  // (SAME_STEP: the environment restarts them now)
            ended += done;
            write_row(i, key, obs, columns);
        }
        return ended;
    }

    // The gym columns' array (9, N) when the observation is the gym's (obs
    // then (N, beams)), else an empty one (obs (N, beams + 4)).
    Array<float, 2> gym_columns(const Array<float, 2>& obs, nb::handle gym, const char* who) const {
        Array<float, 2> columns;
        size_t width = columns_;
        if (!gym.is_none()) {
            columns = nb::cast<Array<float, 2>>(gym, false);
            if (columns.shape(0) != size_t(tasks::GYM_COLUMNS) || columns.shape(1) != n_)
                throw nb::value_error((std::string(who) + ": gym must be (9, N)").c_str());
            width = size_t(beams_);
        }
        if (obs.shape(0) != n_ || obs.shape(1) != width)
            throw nb::value_error((std::string(who) + ": obs does not fit the observation").c_str());
        return columns;
    }

    // Car i's observation row: its observed scan, then the rest of the row.
    void write_row(size_t i, uint64_t key, Array<float, 2>& obs, Array<float, 2>& columns) {
        const bool gym = columns.is_valid();
        float* scan = obs.data() + (gym ? size_t(beams_) : columns_) * i;
        observe_scan(rules_.noise, scan_.data() + size_t(beams_) * i, scan, beams_, key, i, cars_.noisy_scans[i]);
        if (gym)
            tasks::race_gym_row(rules_, cars_, int64_t(i), scan, columns.data() + i, int64_t(n_));
        else
            tasks::race_flat_row(rules_, cars_, int64_t(i), scan);
    }

    nb::object centre_object_, pool_object_;  // keep the line and the pool alive
    Circle* circle_ = nullptr;
    Polygon* polygon_ = nullptr;
    Array<float, 2> states_;
    Array<bool, 1> hits_;
    Array<float, 2> scan_;
    Array<double, 1> last_, time_, travelled_, lap_start_;
    Array<int64_t, 1> laps_;
    Array<float, 1> lap_time_;
    Array<double, 1> finished_;
    Array<int64_t, 1> steps_;
    Array<bool, 1> needs_reset_;
    Array<float, 2> steer_queue_;
    Array<int64_t, 1> steer_count_;
    Array<uint64_t, 1> noisy_scans_, stream_;
    Array<float, 1> obs_low_, obs_high_;
    tasks::RaceRules rules_{};
    tasks::RaceCars cars_{};
    std::vector<float> inputs_, starts_;
    size_t n_ = 0, columns_ = 0, per_race_ = 1;
    double start_gap_ = 0.0;
    int32_t beams_ = 0;
    float fov_ = 0, rmax_ = 0, sub_dt_ = 0;
    int32_t substeps_ = 1;
    dynamics::Integrator integrator_ = dynamics::Integrator::EULER;
};

inline void bind_race(nb::module_& m) {
    using R = Race;
    nb::class_<R>(m, "_Race", "The racing environments' step: actions, the pool, the race and the observations")
        .def(nb::init<nb::object, nb::object, R::Array<float, 2>, R::Array<bool, 1>, R::Array<float, 2>,
                      R::Array<double, 1>, R::Array<double, 1>, R::Array<double, 1>, R::Array<double, 1>,
                      R::Array<int64_t, 1>, R::Array<float, 1>, R::Array<double, 1>, R::Array<int64_t, 1>,
                      R::Array<bool, 1>, R::Array<float, 2>, R::Array<int64_t, 1>, R::Array<uint64_t, 1>, R::Array<uint64_t, 1>,
                      R::Array<float, 1>, R::Array<float, 1>, R::Array<float, 1>, R::Array<float, 1>, nb::dict>())
        .def("step", &R::step, "actions"_a, "mode"_a, nb::arg("obs").noconvert(), nb::arg("gym").none(),
             nb::arg("numbers").noconvert(), nb::arg("flags").noconvert(), nb::arg("pose").noconvert(),
             nb::arg("laps").noconvert())
        .def("step_one", &R::step_one, "action"_a, nb::arg("obs").noconvert(), nb::arg("gym").none(),
             nb::arg("pose").noconvert())
        .def("observe", &R::observe, nb::arg("rows").none(), nb::arg("obs").noconvert(), nb::arg("gym").none())
        .def("restart", &R::restart, "mask"_a, "poses"_a.none())
        .def("target_inputs", &R::target_inputs, "targets"_a, "rows"_a, nb::arg("out").noconvert());
}

}  // namespace sorvat::bindings
