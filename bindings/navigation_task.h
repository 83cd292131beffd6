// The navigation environment's task in one call per step: the simulators'
// step and senses, then per robot the reward, the episode's end, the
// observation (scan, goal distance and bearing, velocity) inside its
// bounds, and the restarts autoreset asks for (a map, a free start pose and
// a goal far enough from it, drawn from a random stream of the
// environment's). A step of Python and numpy cost ten times the simulators'
// own work for tens of robots; here it costs a loop over them.
//
// The task works on the environment's own numpy arrays (states, goals, step
// counts, ...), checked once when it is made, so that the Python side sees
// every change. Its arithmetic is float32 with numpy's promotions where
// Python numbers join in (the reward's sum in double), distances as the
// correctly rounded root of the sum of squares, and the project's own sine,
// cosine and arc tangent: the same bits on every machine.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/vector.h>

#include <sorvat/batch/host.h>
#include <sorvat/math.h>

#include "batch_sim_wrapper.h"
#include "env_task.h"
#include "map_wrapper.h"
#include "records.h"

namespace sorvat::bindings {

namespace nb = nanobind;
using namespace nb::literals;

class NavigationTask {
  public:
    using Pool = BatchSimWrapper<float, DiffDriveCircleSim>;
    using Collection = MapCollectionWrapper<float>;
    template <class V, class... Shape>
    using Array = EnvArray<V, Shape...>;
    using Floats = Array<float>;
    using Flags = Array<bool, nb::ndim<1>>;

    // pool: the environment's pool; states (N, 3), hits (N), scan (N,
    // beams), goal (N, 2), velocity (N, 2), prev_distance (N), steps (N,
    // int64), needs_reset (N, bool), map_index (N, int64), stream (2,
    // uint64: the random stream's key and count); candidates[k]: the free
    // positions (K, 2) of map k, singles[k] a collection of map k alone;
    // obs_low and obs_high the observation's bounds; limits (2, 2): the
    // actions' low and high row.
    NavigationTask(nb::object pool, Floats states, Flags hits, Floats scan, Floats goal, Floats velocity,
                   Floats prev_distance, Array<int64_t, nb::ndim<1>> steps, Flags needs_reset,
                   Array<int64_t, nb::ndim<1>> map_index, Array<uint64_t, nb::ndim<1>> stream,
                   std::vector<Floats> candidates, std::vector<nb::object> singles, Floats obs_low,
                   Floats obs_high, Floats limits, int32_t beams, float fov, float rmax, float sub_dt,
                   int32_t substeps, double goal_radius, double min_goal_distance, double progress_reward,
                   double goal_reward, double collision_penalty, int64_t limit)
        : pool_object_(pool), pool_(nb::cast<Pool*>(pool)), states_(states), hits_(hits), scan_(scan), goal_(goal),
          velocity_(velocity), prev_distance_(prev_distance), steps_(steps), needs_reset_(needs_reset),
          map_index_(map_index), stream_(stream), singles_(singles), beams_(beams), fov_(fov), rmax_(rmax),
          sub_dt_(sub_dt), substeps_(substeps), goal_radius_(float(goal_radius)),
          min_goal_distance_(float(min_goal_distance)), progress_reward_(float(progress_reward)),
          goal_reward_(goal_reward), collision_penalty_(collision_penalty), limit_(limit) {
        n_ = pool_->size();
        columns_ = size_t(beams) + 5;
        const auto rows = [&](const auto& a, size_t width, const char* what) {
            const bool ok = width == 0 ? a.ndim() == 1 && a.shape(0) == n_
                                       : a.ndim() == 2 && a.shape(0) == n_ && a.shape(1) == width;
            if (!ok) throw nb::value_error((std::string("_NavigationTask: ") + what + " has the wrong shape").c_str());
        };
        rows(states, 3, "states");
        rows(hits, 0, "hits");
        rows(scan, size_t(beams), "scan");
        rows(goal, 2, "goal");
        rows(velocity, 2, "velocity");
        rows(prev_distance, 0, "prev_distance");
        rows(steps, 0, "steps");
        rows(needs_reset, 0, "needs_reset");
        rows(map_index, 0, "map_index");
        if (stream.shape(0) != 2 || obs_low.ndim() != 1 || obs_low.shape(0) != columns_ ||
            obs_high.ndim() != 1 || obs_high.shape(0) != columns_ || limits.ndim() != 2 || limits.shape(0) != 2 ||
            limits.shape(1) != 2 || candidates.empty() || candidates.size() != singles.size() || beams < 1 ||
            substeps < 1)
            throw nb::value_error("_NavigationTask: the stream, bounds, limits or maps are not as the task's");
        for (const Floats& c : candidates) {
            if (c.ndim() != 2 || c.shape(1) != 2 || c.shape(0) == 0)
                throw nb::value_error("_NavigationTask: every map needs free positions (K, 2)");
            candidates_.emplace_back(c.data(), c.data() + 2 * c.shape(0));
        }
        for (const nb::object& s : singles) collections_.push_back(nb::cast<Collection*>(s));
        low_.assign(obs_low.data(), obs_low.data() + columns_);
        high_.assign(obs_high.data(), obs_high.data() + columns_);
        for (int k = 0; k < 2; ++k) {
            act_low_[k] = limits.data()[k];
            act_high_[k] = limits.data()[2 + k];
        }
        mask_.assign(n_, 0);
        chosen_.assign(n_, 0);
        starts_.assign(n_ * 3, 0.0f);
    }

    // One step of every robot (actions (N, 2): the pool's inputs) under the
    // autoreset mode: observations (N, beams + 5), rewards (N); flags (5,
    // N): terminated, truncated, reached, collided, runaway (in one block,
    // as each new array costs as much as the step of a robot). With
    // NEXT_STEP the robots whose episode ended at the last step restart
    // instead (reward 0, flags false). Returns how many episodes ended at
    // this step, or -1, changing nothing, when an action is not a finite
    // number.
    int64_t step(Array<const float, nb::ndim<2>> actions, int32_t mode, Array<float, nb::ndim<2>> obs,
                 Array<float, nb::ndim<1>> reward, Array<bool, nb::ndim<2>> flags) {
        if (actions.shape(0) != n_ || actions.shape(1) != 2 || obs.shape(0) != n_ || obs.shape(1) != columns_ ||
            reward.shape(0) != n_ || flags.shape(0) != 5 || flags.shape(1) != n_)
            throw nb::value_error("_NavigationTask.step: the arrays do not fit the task");
        const float* a = actions.data();
        if (!all_finite(a, 2 * n_)) return -1;
        bool* needs = needs_reset_.data();
        bool resetting = false;
        for (size_t i = 0; i < n_; ++i) {
            mask_[i] = mode == NEXT_STEP && needs[i];
            resetting |= mask_[i] != 0;
        }
        float* states = states_.data();
        pool_->step_and_sense_rows(a, sub_dt_, substeps_, states, hits_.data(), scan_.data(), beams_, fov_, rmax_);
        float* r = reward.data();
        bool* terminated = flags.data();
        bool* truncated = terminated + n_;
        bool* reached = truncated + n_;
        bool* collided = reached + n_;
        bool* runaway = collided + n_;
        const bool* hits = hits_.data();
        float* goal = goal_.data();
        float* velocity = velocity_.data();
        float* prev = prev_distance_.data();
        int64_t* steps = steps_.data();
        int64_t ended = 0;
        for (size_t i = 0; i < n_; ++i) {
            for (int k = 0; k < 2; ++k) {
                const float v = a[2 * i + k];  // the model's clamping
                velocity[2 * i + k] = v < act_low_[k] ? act_low_[k] : v > act_high_[k] ? act_high_[k] : v;
            }
            const float* s = states + 3 * i;
            const float dx = goal[2 * i] - s[0], dy = goal[2 * i + 1] - s[1];
            const float distance = std::sqrt(dx * dx + dy * dy);
            const bool hit = hits[i];
            reached[i] = distance < goal_radius_ && !hit;
            collided[i] = hit;
            const float progress = finite(prev[i] - distance);
            prev[i] = distance;
            // numpy's promotions: the progress term in float32, the sum in double
            double sum = double(progress_reward_ * progress) + (reached[i] ? goal_reward_ : 0.0);
            sum -= hit ? collision_penalty_ : 0.0;
            r[i] = float(sum);
            terminated[i] = reached[i] || hit;
            // a state that ran away (not finite) ends like a collision
            runaway[i] = !(std::isfinite(s[0]) && std::isfinite(s[1]) && std::isfinite(s[2]));
            if (runaway[i]) {
                r[i] = float(-collision_penalty_);
                terminated[i] = true;
            }
            steps[i] += 1;
            truncated[i] = steps[i] >= limit_ && !terminated[i];
            const bool done = terminated[i] || truncated[i];
            if (mask_[i]) {  // this step only started the next episode
                r[i] = 0.0f;
                terminated[i] = truncated[i] = reached[i] = collided[i] = runaway[i] = false;
                needs[i] = false;
            } else {
                needs[i] = done;
                ended += done;
            }
        }
        if (resetting) {
            restart(nullptr, false);
            pool_->get_range_rows(scan_.data(), beams_, fov_, rmax_, reinterpret_cast<const bool*>(mask_.data()));
        }
        write_obs(obs.data());
        return ended;
    }

    // Restarts the robots of mask: a map drawn for each (when there are
    // several, or first: every robot gets one), a start pose (the row of
    // poses (N, 3) when given, else a free one drawn) and a goal; then
    // writes nothing else (observe gives the observation).
    void reset_rows(Flags mask, nb::handle poses, bool first) {
        if (mask.shape(0) != n_) throw nb::value_error("_NavigationTask.reset_rows: mask must have length N");
        const float* rows = nullptr;
        Array<const float, nb::ndim<2>> given;
        if (!poses.is_none()) {
            given = nb::cast<Array<const float, nb::ndim<2>>>(poses);
            if (given.shape(0) != n_ || given.shape(1) != 3)
                throw nb::value_error("_NavigationTask.reset_rows: poses must be (N, 3)");
            rows = given.data();
        }
        for (size_t i = 0; i < n_; ++i) mask_[i] = mask.data()[i];
        restart(rows, first);
    }

    // The observation of every robot from its current state (N, beams + 5);
    // rescan: scan the robots of that mask again first (None: every robot).
    void observe(Array<float, nb::ndim<2>> obs, nb::handle rescan) {
        if (obs.shape(0) != n_ || obs.shape(1) != columns_)
            throw nb::value_error("_NavigationTask.observe: obs must be (N, beams + 5)");
        if (rescan.is_none()) {
            pool_->get_range_rows(scan_.data(), beams_, fov_, rmax_, nullptr);
        } else {
            const Flags rows = nb::cast<Flags>(rescan);
            if (rows.shape(0) != n_) throw nb::value_error("_NavigationTask.observe: rescan must have length N");
            pool_->get_range_rows(scan_.data(), beams_, fov_, rmax_, rows.data());
        }
        write_obs(obs.data());
    }

  private:
    // The next number of the environment's stream: SplitMix64 at the stream's
    // key plus its count times the golden ratio's increment, a counter-based
    // generator whose state is the two numbers Python keeps and copies.
    double uniform() {
        uint64_t* st = stream_.data();
        uint64_t z = st[0] + (++st[1]) * 0x9E3779B97F4A7C15ull;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        return double(z >> 11) * 0x1.0p-53;  // 53 random bits in [0, 1)
    }

    size_t index(size_t count) {
        const size_t k = size_t(uniform() * double(count));
        return k < count ? k : count - 1;
    }

    static constexpr double PI = 3.141592653589793;

    static float finite(float v) {  // numpy's nan_to_num
        if (std::isnan(v)) return 0.0f;
        if (std::isinf(v)) return v > 0 ? std::numeric_limits<float>::max() : -std::numeric_limits<float>::max();
        return v;
    }

    // Restarts the robots of mask_ (see reset_rows).
    void restart(const float* poses, bool first) {
        int64_t* map_index = map_index_.data();
        const size_t maps = candidates_.size();
        if (maps > 1 || first) {
            for (size_t i = 0; i < n_; ++i)
                if (mask_[i]) map_index[i] = maps > 1 ? int64_t(index(maps)) : 0;
            for (size_t k = 0; k < maps; ++k) {
                bool any = false;
                for (size_t i = 0; i < n_; ++i) {
                    chosen_[i] = mask_[i] && map_index[i] == int64_t(k);
                    any |= chosen_[i] != 0;
                }
                if (any) pool_->sample_map_rows(*collections_[k], 1, reinterpret_cast<const bool*>(chosen_.data()));
            }
        }
        float* goal = goal_.data();
        float* velocity = velocity_.data();
        float* prev = prev_distance_.data();
        for (size_t i = 0; i < n_; ++i) {
            if (!mask_[i]) continue;
            const std::vector<float>& free = candidates_[size_t(map_index[i])];
            const size_t count = free.size() / 2;
            float* start = &starts_[3 * i];
            if (poses) {
                for (int k = 0; k < 3; ++k) start[k] = poses[3 * i + k];
            } else {
                const size_t c = index(count);
                start[0] = free[2 * c];
                start[1] = free[2 * c + 1];
                start[2] = float(-PI + 2 * PI * uniform());  // numpy's uniform(-pi, pi), to float32
            }
            // a goal at least min_goal_distance away, in up to 20 draws (else the last)
            float gx = 0, gy = 0, distance = 0;
            for (int tries = 0; tries < 21; ++tries) {
                const size_t c = index(count);
                gx = free[2 * c];
                gy = free[2 * c + 1];
                const float dx = gx - start[0], dy = gy - start[1];
                distance = std::sqrt(dx * dx + dy * dy);
                if (!(distance < min_goal_distance_)) break;
            }
            goal[2 * i] = gx;
            goal[2 * i + 1] = gy;
            velocity[2 * i] = velocity[2 * i + 1] = 0.0f;
            prev[i] = distance;
            steps_.data()[i] = 0;
            needs_reset_.data()[i] = false;
        }
        pool_->set_state_rows(starts_.data(), reinterpret_cast<const bool*>(mask_.data()));
        pool_->get_state_rows(states_.data());
    }

    // obs (N, beams + 5) from the scans and states: the scan, then the goal's
    // distance, the cosine and sine of its bearing, and the velocity, brought
    // inside the observation's bounds (what is not a number, to 0 first; a
    // robot whose state is not finite has its whole row brought in).
    // Rows in chunks shared by the pool's threads (each row depends on its
    // robot alone); a Ctrl-C that stops them raises here.
    void write_obs(float* obs) const {
        batch::for_each_chunk(n_, OBS_GRAIN, [&](size_t, size_t begin, size_t end) { write_rows(obs, begin, end); });
        if (batch::threads::take_interrupted()) throw nb::python_error();
    }

    static constexpr size_t OBS_GRAIN = 128;  ///< rows in a chunk: about 10 microseconds

    void write_rows(float* obs, size_t begin, size_t end) const {
        const float* scan = scan_.data();
        const float* states = states_.data();
        const float* goal = goal_.data();
        const float* velocity = velocity_.data();
        const size_t beams = size_t(beams_);
        for (size_t i = begin; i < end; ++i) {
            float* row = obs + i * columns_;
            for (size_t k = 0; k < beams; ++k) row[k] = scan[i * beams + k];
            const float* s = states + 3 * i;
            const float dx = goal[2 * i] - s[0], dy = goal[2 * i + 1] - s[1];
            const float bearing = atan2_of(dy, dx) - s[2];
            const SinCos sc = sincos_of(bearing);
            float* task = row + beams;
            task[0] = std::sqrt(dx * dx + dy * dy);
            task[1] = sc.cos;
            task[2] = sc.sin;
            task[3] = velocity[2 * i];
            task[4] = velocity[2 * i + 1];
            const bool settled = std::isfinite(s[0]) && std::isfinite(s[1]) && std::isfinite(s[2]);
            for (size_t k = settled ? beams : 0; k < columns_; ++k) {
                const float v = settled ? (std::isnan(row[k]) ? 0.0f : row[k]) : finite(row[k]);
                row[k] = numpy_clip(v, low_[k], high_[k]);
            }
        }
    }

    nb::object pool_object_;  // keeps the pool alive
    Pool* pool_;
    Floats states_;
    Flags hits_;
    Floats scan_, goal_, velocity_, prev_distance_;
    Array<int64_t, nb::ndim<1>> steps_;
    Flags needs_reset_;
    Array<int64_t, nb::ndim<1>> map_index_;
    Array<uint64_t, nb::ndim<1>> stream_;
    std::vector<nb::object> singles_;  // keep the collections alive
    std::vector<Collection*> collections_;
    std::vector<std::vector<float>> candidates_;
    std::vector<float> low_, high_, starts_;
    std::vector<uint8_t> mask_, chosen_;
    float act_low_[2], act_high_[2];
    size_t n_ = 0, columns_ = 0;
    int32_t beams_;
    float fov_, rmax_, sub_dt_;
    int32_t substeps_;
    float goal_radius_, min_goal_distance_, progress_reward_;
    double goal_reward_, collision_penalty_;
    int64_t limit_;
};

inline void bind_navigation_task(nb::module_& m) {
    using N = NavigationTask;
    nb::class_<N>(m, "_NavigationTask", "The navigation environment's task, one call per step")
        .def(nb::init<nb::object, N::Floats, N::Flags, N::Floats, N::Floats, N::Floats, N::Floats,
                      N::Array<int64_t, nb::ndim<1>>, N::Flags, N::Array<int64_t, nb::ndim<1>>,
                      N::Array<uint64_t, nb::ndim<1>>, std::vector<N::Floats>, std::vector<nb::object>, N::Floats,
                      N::Floats, N::Floats, int32_t, float, float, float, int32_t, double, double, double, double,
                      double, int64_t>())
        .def("step", &N::step, "actions"_a, "mode"_a, nb::arg("obs").noconvert(), nb::arg("reward").noconvert(),
             nb::arg("flags").noconvert())
        .def("reset_rows", &N::reset_rows, nb::arg("mask").noconvert(), "poses"_a.none(), "first"_a)
        .def("observe", &N::observe, nb::arg("obs").noconvert(), "rescan"_a.none());
}

}  // namespace sorvat::bindings
