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

inline void bind_centre_line(nb::module_& m) {
    nb::class_<CentreLine>(m, "_CentreLine", "The racing environments' progress along a centre line")
        .def(nb::init<CentreLine::In<float>, CentreLine::In<float>, CentreLine::In<float>, CentreLine::In<float>,
                      CentreLine::In<double>, CentreLine::In<int64_t>, CentreLine::In<bool>, float, float, float,
                      float, float>())
        .def("progress", &CentreLine::progress, "xy"_a, "out"_a,
             "out[i] = the arc length of the point of the line nearest xy[i]")
        .def("progress_one", &CentreLine::progress_one, "x"_a, "y"_a,
             "The arc length of the point of the line nearest (x, y)");
}

}  // namespace sorvat::bindings
