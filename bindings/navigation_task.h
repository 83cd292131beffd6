// The navigation environment's step in one call: the simulators' step and
// senses, then per robot the library's navigation task (sorvat/tasks/
// navigation.h): the reward, the episode's end, the observation row and the
// restarts autoreset asks for (a map, a free start pose and a goal far
// enough from it, drawn from the environment's random stream).
//
// The task works on the environment's own numpy arrays (states, goals, step
// counts, ...), checked once when it is made, so that the Python side sees
// every change.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/vector.h>

#include <sorvat/batch/host.h>
#include <sorvat/tasks/navigation.h>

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
    // int64), needs_reset (N, bool), map_index (N, int64), noisy_scans (N,
    // uint64), stream (2, uint64: the random stream's key and count);
    // candidates[k]: the free positions (K, 2) of map k, singles[k] a
    // collection of map k alone; obs_low and obs_high the observation's
    // bounds; limits (2, 2): the inputs' low and high row; rules: the
    // numbers (beams, fov, rmax, sub_dt, substeps, integrator, goal_radius,
    // min_goal_distance, progress_reward, goal_reward, collision_penalty,
    // limit, normalized, action_low and action_half_span (2 each),
    // range_noise, beam_dropout, scan_high).
    NavigationTask(nb::object pool, Floats states, Flags hits, Floats scan, Floats goal, Floats velocity,
                   Floats prev_distance, Array<int64_t, nb::ndim<1>> steps, Flags needs_reset,
                   Array<int64_t, nb::ndim<1>> map_index, Array<uint64_t, nb::ndim<1>> noisy_scans,
                   Array<uint64_t, nb::ndim<1>> stream, std::vector<Floats> candidates, std::vector<nb::object> singles,
                   Floats obs_low, Floats obs_high, Floats limits, nb::dict rules)
        : pool_object_(pool), pool_(nb::cast<Pool*>(pool)), states_(states), hits_(hits), scan_(scan), goal_(goal),
          velocity_(velocity), prev_distance_(prev_distance), steps_(steps), needs_reset_(needs_reset),
          map_index_(map_index), noisy_scans_(noisy_scans), stream_(stream), singles_(singles), obs_low_(obs_low),
          obs_high_(obs_high) {
        const auto number = [&](const char* key) { return nb::cast<double>(rules[key]); };
        beams_ = nb::cast<int32_t>(rules["beams"]);
        n_ = pool_->size();
        columns_ = size_t(beams_) + 5;
        const auto rows = [&](const auto& a, size_t width, const char* what) {
            const bool ok = width == 0 ? a.ndim() == 1 && a.shape(0) == n_
                                       : a.ndim() == 2 && a.shape(0) == n_ && a.shape(1) == width;
            if (!ok) throw nb::value_error((std::string("_NavigationTask: ") + what + " has the wrong shape").c_str());
        };
        if (beams_ < 1) throw nb::value_error("_NavigationTask: beams must be at least 1");
        rows(states, 3, "states");
        rows(hits, 0, "hits");
        rows(scan, size_t(beams_), "scan");
        rows(goal, 2, "goal");
        rows(velocity, 2, "velocity");
        rows(prev_distance, 0, "prev_distance");
        rows(steps, 0, "steps");
        rows(needs_reset, 0, "needs_reset");
        rows(map_index, 0, "map_index");
        rows(noisy_scans, 0, "noisy_scans");
        fov_ = float(number("fov"));
        rmax_ = float(number("rmax"));
        sub_dt_ = float(number("sub_dt"));
        substeps_ = nb::cast<int32_t>(rules["substeps"]);
        integrator_ = integrator_of(rules["integrator"], "_NavigationTask");
        const std::vector<double> action_low = nb::cast<std::vector<double>>(rules["action_low"]);
        const std::vector<double> half_span = nb::cast<std::vector<double>>(rules["action_half_span"]);
        if (stream.shape(0) != 2 || obs_low.ndim() != 1 || obs_low.shape(0) != columns_ ||
            obs_high.ndim() != 1 || obs_high.shape(0) != columns_ || limits.ndim() != 2 || limits.shape(0) != 2 ||
            limits.shape(1) != 2 || candidates.empty() || candidates.size() != singles.size() || substeps_ < 1 ||
            action_low.size() != 2 || half_span.size() != 2)
            throw nb::value_error("_NavigationTask: the stream, bounds, limits or maps are not as the task's");
        for (const Floats& c : candidates) {
            if (c.ndim() != 2 || c.shape(1) != 2 || c.shape(0) == 0)
                throw nb::value_error("_NavigationTask: every map needs free positions (K, 2)");
            candidates_.emplace_back(c.data(), c.data() + 2 * c.shape(0));
        }
        for (const nb::object& c : singles) collections_.push_back(nb::cast<Collection*>(c));
        tasks::NavigationRules& r = rules_;
        r.goal_radius = float(number("goal_radius"));
        r.min_goal_distance = float(number("min_goal_distance"));
        r.progress_reward = float(number("progress_reward"));
        r.goal_reward = number("goal_reward");
        r.collision_penalty = number("collision_penalty");
        r.limit = nb::cast<int64_t>(rules["limit"]);
        r.beams = beams_;
        for (int k = 0; k < 2; ++k) {
            r.input_low[k] = limits.data()[k];
            r.input_high[k] = limits.data()[2 + k];
            r.action_low[k] = float(action_low[k]);
            r.action_half_span[k] = float(half_span[k]);
        }
        r.normalized = nb::cast<bool>(rules["normalized"]);
        r.obs_low = obs_low_.data();
        r.obs_high = obs_high_.data();
        r.noise = {float(number("range_noise")), float(number("beam_dropout")), float(number("scan_high")), rmax_};
        robots_ = {states_.data(), hits_.data(), scan_.data(), goal_.data(), velocity_.data(), prev_distance_.data(),
                   steps_.data(), needs_reset_.data(), noisy_scans_.data()};
        mask_.assign(n_, 0);
        chosen_.assign(n_, 0);
        starts_.assign(n_ * 3, 0.0f);
        inputs_.assign(n_ * 2, 0.0f);
    }

    // One step of every robot (actions (N, 2)) under the autoreset mode:
    // observations (N, beams + 5), rewards (N); flags (5, N): terminated,
    // truncated, reached, collided, runaway (in one block, as each new array
    // costs as much as the step of a robot). With NEXT_STEP the robots whose
    // episode ended at the last step restart instead (reward 0, flags
    // false). Returns how many episodes ended at this step, or -1, changing
    // nothing, when an action is not a finite number.
    int64_t step(Array<const float, nb::ndim<2>> actions, int32_t mode, Array<float, nb::ndim<2>> obs,
                 Array<float, nb::ndim<1>> reward, Array<bool, nb::ndim<2>> flags) {
        if (actions.shape(0) != n_ || actions.shape(1) != 2 || obs.shape(0) != n_ || obs.shape(1) != columns_ ||
            reward.shape(0) != n_ || flags.shape(0) != 5 || flags.shape(1) != n_)
            throw nb::value_error("_NavigationTask.step: the arrays do not fit the task");
        return run(actions.data(), mode, obs.data(), reward.data(), flags.data());
    }

    // The single environment's step (N = 1, no autoreset): the observation
    // into obs (1, beams + 5); returns (reward, terminated, truncated,
    // reached, collided, runaway) as Python values, or None, changing
    // nothing, when an action is not a finite number.
    nb::object step_one(Array<const float, nb::ndim<2>> action, Array<float, nb::ndim<2>> obs) {
        if (n_ != 1 || action.shape(0) != 1 || action.shape(1) != 2 || obs.shape(0) != 1 || obs.shape(1) != columns_)
            throw nb::value_error("_NavigationTask.step_one: the arrays do not fit the task of one robot");
        float reward;
        bool flags[5];
        if (run(action.data(), DISABLED, obs.data(), &reward, flags) < 0) return nb::none();
        return nb::make_tuple(double(reward), flags[0], flags[1], flags[2], flags[3], flags[4]);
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

    // The observation rows (N, beams + 5) of the robots of rows (every robot
    // when None) from their current states, scanned again first.
    void observe(Array<float, nb::ndim<2>> obs, nb::handle rows) {
        if (obs.shape(0) != n_ || obs.shape(1) != columns_)
            throw nb::value_error("_NavigationTask.observe: obs must be (N, beams + 5)");
        const bool* mask = nullptr;
        Flags given;
        if (!rows.is_none()) {
            given = nb::cast<Flags>(rows, false);
            if (given.shape(0) != n_) throw nb::value_error("_NavigationTask.observe: rows must have length N");
            mask = given.data();
        }
        pool_->get_range_rows(scan_.data(), beams_, fov_, rmax_, mask);
        write_obs(obs.data(), mask);
    }

  private:
    // step's work on checked arrays: reward (N), flags (5, N). Returns the
    // episodes ended, or -1 (changing nothing) for actions not finite.
    int64_t run(const float* a, int32_t mode, float* obs, float* r, bool* terminated) {
        if (!all_finite(a, 2 * n_)) return -1;
        if (rules_.normalized) {
            for (size_t i = 0; i < n_; ++i) tasks::navigation_inputs(rules_, a + 2 * i, inputs_.data() + 2 * i);
            a = inputs_.data();
        }
        bool* needs = needs_reset_.data();
        bool resetting = false;
        for (size_t i = 0; i < n_; ++i) {
            mask_[i] = mode == NEXT_STEP && needs[i];
            resetting |= mask_[i] != 0;
        }
        pool_->step_and_sense_rows(a, sub_dt_, substeps_, states_.data(), hits_.data(), scan_.data(), beams_, fov_,
                                   rmax_, integrator_);
        bool* truncated = terminated + n_;
        bool* reached = truncated + n_;
        bool* collided = reached + n_;
        bool* runaway = collided + n_;
        int64_t ended = 0;
        for (size_t i = 0; i < n_; ++i) {
            if (mask_[i]) {  // this step only starts the robot's next episode
                r[i] = 0.0f;
                terminated[i] = truncated[i] = reached[i] = collided[i] = runaway[i] = false;
                continue;
            }
            const tasks::NavigationOutcome o = tasks::navigation_after_step(rules_, robots_, int64_t(i), a + 2 * i);
            r[i] = o.reward;
            terminated[i] = o.terminated;
            truncated[i] = o.truncated;
            reached[i] = o.reached;
            collided[i] = o.collided;
            runaway[i] = o.runaway;
            const bool done = o.terminated || o.truncated;
            needs[i] = done;
            ended += done;
        }
        if (resetting) {
            restart(nullptr, false);
            pool_->get_range_rows(scan_.data(), beams_, fov_, rmax_, reinterpret_cast<const bool*>(mask_.data()));
        }
        write_obs(obs, nullptr);
        return ended;
    }

    // Restarts the robots of mask_ (see reset_rows).
    void restart(const float* poses, bool first) {
        int64_t* map_index = map_index_.data();
        const size_t maps = candidates_.size();
        tasks::TaskStream stream{stream_.data()};
        if (maps > 1 || first) {
            for (size_t i = 0; i < n_; ++i)
                if (mask_[i]) map_index[i] = maps > 1 ? int64_t(stream.index(maps)) : 0;
            for (size_t k = 0; k < maps; ++k) {
                bool any = false;
                for (size_t i = 0; i < n_; ++i) {
                    chosen_[i] = mask_[i] && map_index[i] == int64_t(k);
                    any |= chosen_[i] != 0;
                }
                if (any) pool_->sample_map_rows(*collections_[k], 1, reinterpret_cast<const bool*>(chosen_.data()));
            }
        }
        for (size_t i = 0; i < n_; ++i) {
            if (!mask_[i]) continue;
            const std::vector<float>& free = candidates_[size_t(map_index[i])];
            tasks::navigation_restart(rules_, robots_, int64_t(i), free.data(), free.size() / 2,
                                      poses ? poses + 3 * i : nullptr, stream, &starts_[3 * i]);
        }
        pool_->set_state_rows(starts_.data(), reinterpret_cast<const bool*>(mask_.data()));
        pool_->get_state_rows(states_.data());
    }

    // The observation rows of the robots of mask (every robot when null):
    // the observed scan (with its noise), then the task's columns. Rows in
    // chunks shared by the pool's threads (each row depends on its robot
    // alone); a Ctrl-C that stops them raises here.
    void write_obs(float* obs, const bool* mask) {
        const uint64_t key = stream_.data()[0];
        batch::for_each_chunk(n_, OBS_GRAIN, [&](size_t, size_t begin, size_t end) {
            for (size_t i = begin; i < end; ++i) {
                if (mask && !mask[i]) continue;
                float* row = obs + i * columns_;
                observe_scan(rules_.noise, scan_.data() + i * size_t(beams_), row, beams_, key, i,
                             robots_.noisy_scans[i]);
                tasks::navigation_row(rules_, robots_, int64_t(i), row);
            }
        });
        if (batch::threads::take_interrupted()) throw nb::python_error();
    }

    static constexpr size_t OBS_GRAIN = 128;  ///< rows in a chunk: about 10 microseconds

    nb::object pool_object_;  // keeps the pool alive
    Pool* pool_;
    Floats states_;
    Flags hits_;
    Floats scan_, goal_, velocity_, prev_distance_;
    Array<int64_t, nb::ndim<1>> steps_;
    Flags needs_reset_;
    Array<int64_t, nb::ndim<1>> map_index_;
    Array<uint64_t, nb::ndim<1>> noisy_scans_, stream_;
    std::vector<nb::object> singles_;  // keep the collections alive
    std::vector<Collection*> collections_;
    std::vector<std::vector<float>> candidates_;
    Floats obs_low_, obs_high_;
    tasks::NavigationRules rules_{};
    tasks::NavigationRobots robots_{};
    std::vector<float> starts_, inputs_;
    std::vector<uint8_t> mask_, chosen_;
    size_t n_ = 0, columns_ = 0;
    int32_t beams_ = 0;
    float fov_ = 0, rmax_ = 0, sub_dt_ = 0;
    int32_t substeps_ = 1;
    dynamics::Integrator integrator_ = dynamics::Integrator::EULER;
};

inline void bind_navigation_task(nb::module_& m) {
    using N = NavigationTask;
    nb::class_<N>(m, "_NavigationTask", "The navigation environment's task, one call per step")
        .def(nb::init<nb::object, N::Floats, N::Flags, N::Floats, N::Floats, N::Floats, N::Floats,
                      N::Array<int64_t, nb::ndim<1>>, N::Flags, N::Array<int64_t, nb::ndim<1>>,
                      N::Array<uint64_t, nb::ndim<1>>, N::Array<uint64_t, nb::ndim<1>>, std::vector<N::Floats>,
                      std::vector<nb::object>, N::Floats, N::Floats, N::Floats, nb::dict>())
        .def("step", &N::step, "actions"_a, "mode"_a, nb::arg("obs").noconvert(), nb::arg("reward").noconvert(),
             nb::arg("flags").noconvert())
        .def("step_one", &N::step_one, "action"_a, nb::arg("obs").noconvert())
        .def("reset_rows", &N::reset_rows, nb::arg("mask").noconvert(), "poses"_a.none(), "first"_a)
        .def("observe", &N::observe, nb::arg("obs").noconvert(), "rows"_a.none());
}

}  // namespace sorvat::bindings
