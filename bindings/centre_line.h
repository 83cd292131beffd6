// The racing environments' centre line in the module: the line, its
// segments and its search blocks copied from Python's arrays, and the
// library's progress search over them.
#pragma once

#include <cstdint>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <sorvat/tasks/centre_line.h>

namespace sorvat::bindings {

namespace nb = nanobind;
using namespace nb::literals;

// Checks the geometry once, in the constructor, and keeps its own copy, so the queries only check
// their own arrays. The vectors own the memory and view_ holds raw pointers into them; each query
// goes through view_ to the library. Only the lap length stays outside the view and is handed over
// with each pose query. Results go into arrays the caller supplies, one entry or row per input.
class CentreLine {
  public:
    // The const element type lets read-only numpy arrays in, and C-contiguity is what allows the
    // flat pointer copies and indexing below.
    template <class V>
    using In = nb::ndarray<const V, nb::numpy, nb::c_contig, nb::device::cpu>;

    CentreLine(In<float> line, In<float> seg, In<float> seg_len, In<float> seg_len2, In<double> arc,
               In<int64_t> candidates, In<bool> searched_in_full, float origin_x, float origin_y, float block,
               float blocks_x, float blocks_y, double lap)
        : lap_(lap) {
        const size_t m = line.shape(0);
        // The comparisons are written as !(x > 0) so that NaN is refused too. The block grid may
        // be smaller than the candidate table but not larger: 4 by 3 blocks need at least 12 rows.
        // The product is taken in double, where two floats multiply exactly.
        if (line.ndim() != 2 || line.shape(1) != 2 || seg.shape(0) != m || seg_len.shape(0) != m ||
            seg_len2.shape(0) != m || arc.shape(0) != m || candidates.ndim() != 2 ||
            candidates.shape(0) != searched_in_full.shape(0) || candidates.shape(1) == 0 || m == 0 ||
            !(block > 0.0f) || !(lap > 0.0) || !(blocks_x >= 0.0f) || !(blocks_y >= 0.0f) ||
            double(blocks_x) * double(blocks_y) > double(candidates.shape(0)))
            throw nb::value_error("CentreLine: the arrays do not describe one line and its blocks");
        line_.assign(line.data(), line.data() + 2 * m);
        seg_.assign(seg.data(), seg.data() + 2 * m);
        len_.assign(seg_len.data(), seg_len.data() + m);
        len2_.assign(seg_len2.data(), seg_len2.data() + m);
        arc_.assign(arc.data(), arc.data() + m);
        // Flattened row by row: row r starts at r * candidates.shape(1), the row width given to
        // the view below.
        candidates_.assign(candidates.data(), candidates.data() + candidates.shape(0) * candidates.shape(1));
        // With m = 100, indices 0 to 99 pass while -1 and 100 raise, before a search can use them.
        for (int64_t k : candidates_)
            if (k < 0 || size_t(k) >= m) throw nb::value_error("CentreLine: a candidate is not a segment");
        full_.assign(searched_in_full.data(), searched_in_full.data() + searched_in_full.shape(0));
        // Taken after the last assign, since filling a vector may move its memory; resizing one
        // later would leave these pointers dangling.
        view_ = {line_.data(), seg_.data(), len_.data(), len2_.data(), arc_.data(), candidates_.data(), full_.data(),
                 int64_t(m), int64_t(candidates.shape(1)), origin_x, origin_y, block, blocks_x, blocks_y};
    }

    // The library's view of the line (valid while this object lives).
    const tasks::CentreLine& view() const { return view_; }

    double progress_one(float x, float y) const { return view_.progress(x, y); }

    // out[i]: the progress at positions xy[i] (x, y).
    void progress(In<float> xy, nb::ndarray<double, nb::numpy, nb::c_contig, nb::device::cpu> out) const {
        if (xy.ndim() != 2 || xy.shape(1) != 2 || out.ndim() != 1 || out.shape(0) != xy.shape(0))
            throw nb::value_error("progress: xy must be (M, 2) float32 and out (M,) float64");
        const float* p = xy.data();
        double* o = out.data();
        // Position 3 reads p[6] and p[7]; with no rows nothing is written.
        for (size_t i = 0; i < xy.shape(0); ++i) o[i] = view_.progress(p[2 * i], p[2 * i + 1]);
    }

    // out[i]: the pose (x, y, heading) on the line at arc length s[i].
    void pose_at(In<double> s, nb::ndarray<float, nb::numpy, nb::c_contig, nb::device::cpu> out) const {
        if (s.ndim() != 1 || out.ndim() != 2 || out.shape(0) != s.shape(0) || out.shape(1) != 3)
            throw nb::value_error("pose_at: s must be (M,) float64 and out (M, 3) float32");
        // Each pose fills three floats, so i = 2 writes elements 6 to 8 of out.
        for (size_t i = 0; i < s.shape(0); ++i) view_.pose_at(s.data()[i], lap_, out.data() + 3 * i);
    }

  private:
    double lap_;
    std::vector<float> line_, seg_, len_, len2_;
    std::vector<double> arc_;
    std::vector<int64_t> candidates_;
    // Bytes rather than bool, because std::vector<bool> packs its bits and has no data() pointer
    // to give the view.
    std::vector<uint8_t> full_;
    tasks::CentreLine view_{};
};

// The constructor is bound without argument names, so Python passes its values by position; the
// type list must follow the constructor's order.
inline void bind_centre_line(nb::module_& m) {
    nb::class_<CentreLine>(m, "_CentreLine", "The racing environments' progress along a centre line")
        .def(nb::init<CentreLine::In<float>, CentreLine::In<float>, CentreLine::In<float>, CentreLine::In<float>,
                      CentreLine::In<double>, CentreLine::In<int64_t>, CentreLine::In<bool>, float, float, float,
                      float, float, double>())
        .def("pose_at", &CentreLine::pose_at, "s"_a, "out"_a,
             "out[i] = the pose (x, y, heading) on the line at arc length s[i], facing along it")
        .def("progress", &CentreLine::progress, "xy"_a, "out"_a,
             "out[i] = the arc length of the point of the line nearest xy[i]")
        .def("progress_one", &CentreLine::progress_one, "x"_a, "y"_a,
             "The arc length of the point of the line nearest (x, y)");
}

}  // namespace sorvat::bindings
