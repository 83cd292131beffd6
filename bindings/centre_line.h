// The racing environments' progress along a centre line, in one call: for
// each position, the arc length of the nearest point of the line, sought
// among the candidate segments of the position's block (every segment off
// the blocks). The arithmetic is numpy's on the same float32 arrays,
// operation for operation, so the result does not depend on which computes
// it: d = p - a, t = clamp((d·s) / |s|², 0, 1), the squared gap
// |d - t s|², the first smallest (the first NaN, as numpy's argmin), then
// arc (float64) + t |s|.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/vector.h>

namespace sorvat::bindings {

namespace nb = nanobind;
using namespace nb::literals;

class CentreLine {
  public:
    template <class V>
    using In = nb::ndarray<const V, nb::numpy, nb::c_contig, nb::device::cpu>;

    CentreLine(In<float> line, In<float> seg, In<float> seg_len, In<float> seg_len2, In<double> arc,
               In<int64_t> candidates, In<bool> searched_in_full, float origin_x, float origin_y, float block,
               float blocks_x, float blocks_y)
        : origin_x_(origin_x), origin_y_(origin_y), block_(block), blocks_x_(blocks_x), blocks_y_(blocks_y) {
        const size_t m = line.shape(0);
        if (line.ndim() != 2 || line.shape(1) != 2 || seg.shape(0) != m || seg_len.shape(0) != m ||
            seg_len2.shape(0) != m || arc.shape(0) != m || candidates.ndim() != 2 ||
            candidates.shape(0) != searched_in_full.shape(0) || m == 0)
            throw nb::value_error("CentreLine: the arrays do not describe one line and its blocks");
        line_.assign(line.data(), line.data() + 2 * m);
        seg_.assign(seg.data(), seg.data() + 2 * m);
        len_.assign(seg_len.data(), seg_len.data() + m);
        len2_.assign(seg_len2.data(), seg_len2.data() + m);
        arc_.assign(arc.data(), arc.data() + m);
        width_ = candidates.shape(1);
        candidates_.assign(candidates.data(), candidates.data() + candidates.shape(0) * width_);
        for (int64_t k : candidates_)
            if (k < 0 || size_t(k) >= m) throw nb::value_error("CentreLine: a candidate is not a segment");
        every_.resize(m);
        for (size_t k = 0; k < m; ++k) every_[k] = int64_t(k);
        full_.assign(searched_in_full.data(), searched_in_full.data() + searched_in_full.shape(0));
    }

    // The progress at one position.
    double progress_one(float x, float y) const {
        const float cx = std::floor((x - origin_x_) / block_), cy = std::floor((y - origin_y_) / block_);
        if (cx >= 0.0f && cx < blocks_x_ && cy >= 0.0f && cy < blocks_y_) {
            const size_t b = size_t(int64_t(cy * blocks_x_ + cx));
            if (!full_[b]) return nearest(x, y, &candidates_[b * width_], width_);
        }
        return nearest(x, y, every_.data(), every_.size());
    }

    // out[i]: the progress at positions xy[i] (x, y).
    void progress(In<float> xy, nb::ndarray<double, nb::numpy, nb::c_contig, nb::device::cpu> out) const {
        if (xy.ndim() != 2 || xy.shape(1) != 2 || out.ndim() != 1 || out.shape(0) != xy.shape(0))
            throw nb::value_error("progress: xy must be (M, 2) float32 and out (M,) float64");
        const float* p = xy.data();
        double* o = out.data();
        for (size_t i = 0; i < xy.shape(0); ++i) o[i] = progress_one(p[2 * i], p[2 * i + 1]);
    }

  private:
    // (squared gap, t) of segment k for the position.
    void gap(float x, float y, size_t k, float& g, float& t) const {
        const float dx = x - line_[2 * k], dy = y - line_[2 * k + 1];
        const float sx = seg_[2 * k], sy = seg_[2 * k + 1];
        t = (dx * sx + dy * sy) / len2_[k];
        t = t < 0.0f ? 0.0f : (t > 1.0f ? 1.0f : t);  // numpy's clip: NaN stays NaN
        const float gx = dx - t * sx, gy = dy - t * sy;
        g = gx * gx + gy * gy;
    }
    double result(size_t k, float t) const { return arc_[k] + double(t * len_[k]); }

    double nearest(float x, float y, const int64_t* ks, size_t count) const {
        size_t best = size_t(ks[0]);
        float best_g, best_t;
        gap(x, y, best, best_g, best_t);
        if (std::isnan(best_g)) return result(best, best_t);
        for (size_t j = 1; j < count; ++j) {
            float g, t;
            gap(x, y, size_t(ks[j]), g, t);
            if (std::isnan(g)) return result(size_t(ks[j]), t);
            if (g < best_g) best = size_t(ks[j]), best_g = g, best_t = t;
        }
        return result(best, best_t);
    }
    std::vector<float> line_, seg_, len_, len2_;
    std::vector<double> arc_;
    std::vector<int64_t> candidates_, every_;  ///< every_: all segments, for positions off the blocks
    std::vector<bool> full_;
    size_t width_ = 0;
    float origin_x_, origin_y_, block_, blocks_x_, blocks_y_;
};

// The single racing environment's race after a step of its one car (car 0
// of the arrays it is given), as the environment's Python numbers would
// have it, operation for operation in double precision: the progress along
// the line since the last step (across the start line either way, as
// Python's float modulo), the reward, the time, the distance travelled and
// the laps, the observation's columns held to their bounds and whether the
// state ran away. One call instead of some twenty lines of Python a step.
class RaceOne {
  public:
    template <class V>
    using Out = nb::ndarray<V, nb::numpy, nb::c_contig, nb::device::cpu>;

    RaceOne(nb::object centre, CentreLine::In<float> states, CentreLine::In<bool> hits, Out<double> last,
            double lap, double dt, double progress_reward, double collision_penalty, std::vector<double> low,
            std::vector<double> high, std::vector<double> runaway_low, std::vector<double> runaway_high)
        : centre_object_(centre), centre_(nb::cast<const CentreLine*>(centre)), states_(states), hits_(hits),
          last_(last), lap_(lap), dt_(dt), progress_reward_(progress_reward), collision_penalty_(collision_penalty) {
        if (states.ndim() != 2 || states.shape(0) < 1 || states.shape(1) != 7 || hits.ndim() != 1 ||
            hits.shape(0) < 1 || last.ndim() != 1 || last.shape(0) < 1 || low.size() != 4 || high.size() != 4 ||
            runaway_low.size() != 4 || runaway_high.size() != 4)
            throw nb::value_error("_RaceOne: the arrays or bounds are not a racing car's");
        for (int k = 0; k < 4; ++k) {
            low_[k] = low[k];
            high_[k] = high[k];
            runaway_low_[k] = runaway_low[k];
            runaway_high_[k] = runaway_high[k];
        }
    }

    // The race's numbers: time, travelled, lap start, laps, lap time.
    void set(double time, double travelled, double lap_start, int64_t laps, double lap_time) {
        time_ = time, travelled_ = travelled, lap_start_ = lap_start, laps_ = laps, lap_time_ = lap_time;
    }
    nb::tuple race() const { return nb::make_tuple(time_, travelled_, lap_start_, laps_, lap_time_); }

    // (reward, progress rounded to float32, laps, lap time, ran away, the
    // four columns after the scan) after the car's step.
    nb::tuple step() {
        const float* s = states_.data();
        const bool hit = hits_.data()[0];
        const double now = centre_->progress_one(s[0], s[1]);
        double* last = last_.data();
        double delta = python_mod(now - last[0] + lap_ / 2, lap_) - lap_ / 2;
        last[0] = now;
        if (!std::isfinite(delta)) delta = 0.0;
        const double reward = progress_reward_ * delta - (hit ? collision_penalty_ : 0.0);
        time_ += dt_;
        travelled_ += delta;
        if (travelled_ >= double(laps_ + 1) * lap_) {
            lap_time_ = double(float(time_ - lap_start_));
            lap_start_ = time_;
            laps_ += 1;
        }
        double columns[4];
        bool runaway = false;
        for (int k = 0; k < 4; ++k) {
            const double v = s[3 + k];
            const double up = low_[k] > v ? low_[k] : v;  // Python's max, then min: NaN stays
            columns[k] = high_[k] < up ? high_[k] : up;
            runaway |= !(runaway_low_[k] <= v && v <= runaway_high_[k]);
        }
        return nb::make_tuple(reward, double(float(delta)), laps_, lap_time_, runaway,
                              nb::make_tuple(columns[0], columns[1], columns[2], columns[3]));
    }

  private:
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

    nb::object centre_object_;  // keeps the line alive
    const CentreLine* centre_;
    CentreLine::In<float> states_;
    CentreLine::In<bool> hits_;
    Out<double> last_;
    double lap_, dt_, progress_reward_, collision_penalty_;
    double low_[4], high_[4], runaway_low_[4], runaway_high_[4];
    double time_ = 0, travelled_ = 0, lap_start_ = 0, lap_time_ = 0;
    int64_t laps_ = 0;
};

inline void bind_centre_line(nb::module_& m) {
    nb::class_<CentreLine>(m, "_CentreLine", "The racing environments' progress along a centre line")
        .def(nb::init<CentreLine::In<float>, CentreLine::In<float>, CentreLine::In<float>, CentreLine::In<float>,
                      CentreLine::In<double>, CentreLine::In<int64_t>, CentreLine::In<bool>, float, float, float,
                      float, float>())
        .def("progress", &CentreLine::progress, "xy"_a, "out"_a,
             "out[i] = the arc length of the point of the line nearest xy[i]")
        .def("progress_one", &CentreLine::progress_one, "x"_a, "y"_a,
             "The arc length of the point of the line nearest (x, y)");
    nb::class_<RaceOne>(m, "_RaceOne", "The single racing environment's race after each step")
        .def(nb::init<nb::object, CentreLine::In<float>, CentreLine::In<bool>, RaceOne::Out<double>, double, double,
                      double, double, std::vector<double>, std::vector<double>, std::vector<double>,
                      std::vector<double>>())
        .def("set", &RaceOne::set, "time"_a, "travelled"_a, "lap_start"_a, "laps"_a, "lap_time"_a)
        .def("race", &RaceOne::race)
        .def("step", &RaceOne::step);
}

}  // namespace sorvat::bindings
