// The racing environments' race after each step, on the environment's own
// numpy arrays (checked once, when the race is made): the progress along
// the centre line since the last step (across the start line either way, as
// Python's float modulo), the reward, the time, the distance travelled, the
// laps and lap times, whether a state ran away, and the observation's
// columns held to their bounds. The arithmetic is that of the environment's
// numpy step, operation for operation: doubles where Python numbers join in,
// float32 where numpy keeps float32.
//
// step_one is the single environment's race of car 0 (Python numbers out);
// step is the vector environment's usual step in one call, the pool's step
// and senses included (one array for each of Gymnasium's results instead of
// some thirty numpy calls).
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/vector.h>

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
    // the last lap's time (float32), the steps (int64) and whether its
    // episode awaits its restart; lap: the line's length; obs_low and
    // obs_high: the observation's bounds (beams + 4); state_low and
    // state_high: the bounds of speed, steering, yaw rate and slip beyond
    // which a state has run away (float32, the vector step's) and the same
    // as Python numbers (the single environment's).
    Race(nb::object centre, nb::object pool, Array<float, 2> states, Array<bool, 1> hits, Array<float, 2> scan,
         Array<double, 1> last, Array<double, 1> time, Array<double, 1> travelled, Array<double, 1> lap_start,
         Array<int64_t, 1> laps, Array<float, 1> lap_time, Array<int64_t, 1> steps, Array<bool, 1> needs_reset,
         double lap, double dt, double progress_reward, double collision_penalty, Array<float, 1> obs_low,
         Array<float, 1> obs_high, Array<float, 1> state_low, Array<float, 1> state_high,
         std::vector<double> state_low_one, std::vector<double> state_high_one, int32_t beams, float fov,
         float rmax, float sub_dt, int32_t substeps, int64_t limit)
        : centre_object_(centre), pool_object_(pool), centre_(nb::cast<const CentreLine*>(centre)), states_(states),
          hits_(hits), scan_(scan), last_(last), time_(time), travelled_(travelled), lap_start_(lap_start),
          laps_(laps), lap_time_(lap_time), steps_(steps), needs_reset_(needs_reset), lap_(lap), dt_(dt),
          progress_reward_(progress_reward), collision_penalty_(collision_penalty), beams_(beams), fov_(fov),
          rmax_(rmax), sub_dt_(sub_dt), substeps_(substeps), limit_(limit) {
        if (!nb::try_cast<Circle*>(pool, circle_) || circle_ == nullptr) {
            circle_ = nullptr;
            polygon_ = nb::cast<Polygon*>(pool);
        }
        n_ = states.shape(0);
        columns_ = size_t(beams) + 4;
        const auto cars = [&](const auto& a) { return a.shape(0) == n_; };
        if (n_ < 1 || states.shape(1) != 7 || beams < 1 || substeps < 1 || scan.shape(1) != size_t(beams) ||
            !cars(hits) || !cars(scan) || !cars(last) || !cars(time) || !cars(travelled) || !cars(lap_start) ||
            !cars(laps) || !cars(lap_time) || !cars(steps) || !cars(needs_reset) ||
            n_ != (circle_ ? circle_->size() : polygon_->size()) || obs_low.shape(0) != columns_ ||
            obs_high.shape(0) != columns_ || state_low.shape(0) != 4 || state_high.shape(0) != 4 ||
            state_low_one.size() != 4 || state_high_one.size() != 4)
            throw nb::value_error("_Race: the arrays or bounds are not those of the pool's racing cars");
        low_.assign(obs_low.data(), obs_low.data() + columns_);
        high_.assign(obs_high.data(), obs_high.data() + columns_);
        for (int k = 0; k < 4; ++k) {
            runaway_low_[k] = state_low.data()[k];
            runaway_high_[k] = state_high.data()[k];
            runaway_low_one_[k] = state_low_one[k];
            runaway_high_one_[k] = state_high_one[k];
        }
    }

    // The single environment's race after the step of car 0: (reward,
    // progress rounded to float32, laps, lap time, ran away, the four
    // columns after the scan held to their bounds).
    nb::tuple step_one() {
        const float* s = states_.data();
        double delta = advance(0, s[0], s[1]);
        if (!std::isfinite(delta)) delta = 0.0;
        const double reward = progress_reward_ * delta - (hits_.data()[0] ? collision_penalty_ : 0.0);
        double columns[4];
        bool runaway = false;
        for (int k = 0; k < 4; ++k) {
            const double v = s[3 + k], low = low_[beams_ + k], high = high_[beams_ + k];
            const double up = low > v ? low : v;  // Python's max, then min: NaN stays
            columns[k] = high < up ? high : up;
            runaway |= !(runaway_low_one_[k] <= v && v <= runaway_high_one_[k]);
        }
        return nb::make_tuple(reward, double(float(delta)), laps_.data()[0], double(lap_time_.data()[0]), runaway,
                              nb::make_tuple(columns[0], columns[1], columns[2], columns[3]));
    }

    // The vector environment's step of every car, for actions (N, 2) that
    // are the pool's inputs, under the autoreset mode: the pool's step and
    // senses, the race, then obs (N, beams + 4); numbers (4, N): reward,
    // progress, lap time, speed; flags (4, N): terminated, truncated,
    // collided, runaway; pose (N, 3) and laps (N) (one block each, as each
    // new array costs about as much as the step of a car). Returns how many
    // episodes ended, or, changing nothing: -1 when an action is not a
    // finite number, -2 when a car's episode must restart first (NEXT_STEP
    // after an end, which the environment's general step does).
    int64_t step(Array<const float, 2> actions, int32_t mode, Array<float, 2> obs, Array<float, 2> numbers,
                 Array<bool, 2> flags, Array<float, 2> pose, Array<int64_t, 1> laps_out) {
        if (actions.shape(0) != n_ || actions.shape(1) != 2 || obs.shape(0) != n_ || obs.shape(1) != columns_ ||
            numbers.shape(0) != 4 || numbers.shape(1) != n_ || flags.shape(0) != 4 || flags.shape(1) != n_ ||
            pose.shape(0) != n_ || pose.shape(1) != 3 || laps_out.shape(0) != n_)
            throw nb::value_error("_Race.step: the arrays do not fit the race");
        const float* a = actions.data();
        if (!all_finite(a, 2 * n_)) return -1;
        bool* needs = needs_reset_.data();
        if (mode == NEXT_STEP)
            for (size_t i = 0; i < n_; ++i)
                if (needs[i]) return -2;
        float* states = states_.data();
        if (circle_)
            circle_->step_and_sense_rows(a, sub_dt_, substeps_, states, hits_.data(), scan_.data(), beams_, fov_,
                                         rmax_);
        else
            polygon_->step_and_sense_rows(a, sub_dt_, substeps_, states, hits_.data(), scan_.data(), beams_, fov_,
                                          rmax_);
        float* reward = numbers.data();
        float* progress = reward + n_;
        float* lap_time_out = progress + n_;
        float* speed = lap_time_out + n_;
        bool* terminated = flags.data();
        bool* truncated = terminated + n_;
        bool* collided = truncated + n_;
        bool* runaway = collided + n_;
        const bool* hits = hits_.data();
        int64_t* steps = steps_.data();
        bool finite_states = true;
        int64_t ended = 0;
        for (size_t i = 0; i < n_; ++i) {
            const float* s = states + 7 * i;
            const double delta = advance(i, s[0], s[1]);
            const double moved = std::isfinite(delta) ? delta : 0.0;  // (delta is a number or NaN)
            const bool hit = hits[i];
            reward[i] = float(progress_reward_ * moved - (hit ? collision_penalty_ : 0.0));
            progress[i] = float(delta);
            lap_time_out[i] = lap_time_.data()[i];
            speed[i] = s[3];
            laps_out.data()[i] = laps_.data()[i];
            std::memcpy(pose.data() + 3 * i, s, 3 * sizeof(float));
            collided[i] = hit;
            bool away = false;
            for (int k = 0; k < 4; ++k) away |= !(s[3 + k] >= runaway_low_[k] && s[3 + k] <= runaway_high_[k]);
            for (int k = 0; k < 7; ++k) finite_states &= std::isfinite(s[k]);
            runaway[i] = away;
            if (away) reward[i] = float(-collision_penalty_);
            terminated[i] = hit || away;
            steps[i] += 1;
            truncated[i] = steps[i] >= limit_ && !terminated[i];
            const bool done = terminated[i] || truncated[i];
            needs[i] = mode != SAME_STEP && done;  // (SAME_STEP: the environment restarts them now)
            ended += done;
        }
        write_obs(obs.data(), finite_states);
        return ended;
    }

  private:
    // Car i's race after its step to (x, y): the progress since the last
    // step, and the time, distance and laps it adds.
    double advance(size_t i, float x, float y) {
        const double now = centre_->progress_one(x, y);
        double* last = last_.data() + i;
        const double delta = python_mod(now - *last + lap_ / 2, lap_) - lap_ / 2;
        *last = now;
        double& time = time_.data()[i];
        double& travelled = travelled_.data()[i];
        int64_t& laps = laps_.data()[i];
        time += dt_;
        travelled += std::isfinite(delta) ? delta : 0.0;
        if (travelled >= double(laps + 1) * lap_) {
            lap_time_.data()[i] = float(time - lap_start_.data()[i]);
            lap_start_.data()[i] = time;
            laps += 1;
        }
        return delta;
    }

    // The observations: each car's scan, then its speed, steering, yaw rate
    // and slip held to their bounds; when a state anywhere is not finite,
    // every value instead as numpy's nan_to_num, then held to its bounds.
    void write_obs(float* obs, bool finite_states) const {
        const float* scan = scan_.data();
        const float* states = states_.data();
        const size_t beams = size_t(beams_);
        for (size_t i = 0; i < n_; ++i) {
            float* row = obs + columns_ * i;
            std::memcpy(row, scan + beams * i, beams * sizeof(float));
            std::memcpy(row + beams, states + 7 * i + 3, 4 * sizeof(float));
            for (size_t k = finite_states ? beams : 0; k < columns_; ++k) {
                float v = row[k];
                if (!finite_states && !std::isfinite(v))
                    v = std::isnan(v) ? 0.0f : v > 0 ? std::numeric_limits<float>::max()
                                                     : -std::numeric_limits<float>::max();
                row[k] = numpy_clip(v, low_[k], high_[k]);
            }
        }
    }

    // Python's float %: the remainder takes the divisor's sign.
    static double python_mod(double a, double b) {
        double mod = std::fmod(a, b);
        if (mod != 0.0) {
            if ((b < 0) != (mod < 0)) mod += b;
        } else {
            mod = std::copysign(0.0, b);
        }
        return mod;
    }

    nb::object centre_object_, pool_object_;  // keep the line and the pool alive
    const CentreLine* centre_;
    Circle* circle_ = nullptr;
    Polygon* polygon_ = nullptr;
    Array<float, 2> states_;
    Array<bool, 1> hits_;
    Array<float, 2> scan_;
    Array<double, 1> last_, time_, travelled_, lap_start_;
    Array<int64_t, 1> laps_;
    Array<float, 1> lap_time_;
    Array<int64_t, 1> steps_;
    Array<bool, 1> needs_reset_;
    double lap_, dt_, progress_reward_, collision_penalty_;
    std::vector<float> low_, high_;
    float runaway_low_[4], runaway_high_[4];
    double runaway_low_one_[4], runaway_high_one_[4];
    size_t n_ = 0, columns_ = 0;
    int32_t beams_;
    float fov_, rmax_, sub_dt_;
    int32_t substeps_;
    int64_t limit_;
};

inline void bind_race(nb::module_& m) {
    using R = Race;
    nb::class_<R>(m, "_Race", "The racing environments' race after each step")
        .def(nb::init<nb::object, nb::object, R::Array<float, 2>, R::Array<bool, 1>, R::Array<float, 2>,
                      R::Array<double, 1>, R::Array<double, 1>, R::Array<double, 1>, R::Array<double, 1>,
                      R::Array<int64_t, 1>, R::Array<float, 1>, R::Array<int64_t, 1>, R::Array<bool, 1>, double,
                      double, double, double, R::Array<float, 1>, R::Array<float, 1>, R::Array<float, 1>,
                      R::Array<float, 1>, std::vector<double>, std::vector<double>, int32_t, float, float, float,
                      int32_t, int64_t>())
        .def("step_one", &R::step_one)
        .def("step", &R::step, "actions"_a, "mode"_a, nb::arg("obs").noconvert(), nb::arg("numbers").noconvert(),
             nb::arg("flags").noconvert(), nb::arg("pose").noconvert(), nb::arg("laps").noconvert());
}

}  // namespace sorvat::bindings
