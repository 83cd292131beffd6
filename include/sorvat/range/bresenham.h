// Stateless range sensor: beams traced cell by cell with integer Bresenham stepping.
#pragma once

#include <stdint.h>

#include "../macros.h"
#include "../math.h"
#include "../map/map.h"

namespace sorvat::range {

template <class T>
struct Bresenham {
    // Heading of beam k of a fan of `beams` beams over `fov` centred on theta:
    // theta for one beam, else (theta - fov/2) + k * fov / (beams - 1).
    SORVAT_HD static T beam_angle(T theta, int k, int beams, T fov) {
        if (beams == 1) return theta;
        const T step = fov / T(beams - 1);
        return fmaf(T(k), step, theta - T(0.5) * fov);
    }

    // Bresenham line from the start cell to the end cell in major/minor
    // coordinates (a, b): x is major unless |dy| > |dx|.
    struct Line {
        int32_t x0, y0;      ///< start cell
        bool steep;          ///< y is the major axis
        int32_t a0, b0;      ///< major and minor coordinates of the start cell
        int32_t sa, sb;      ///< step directions (+1, or -1 also for equal coordinates)
        int64_t da, db;      ///< |a1 - a0| and |b1 - b0|
    };

    // Start cell = nearest sample of (x, y); end cell = nearest sample of the
    // point rmax along the beam.
    SORVAT_HD static Line line(const map::Map<T>* m, T x, T y, T angle, T rmax) {
        const T c = cosf(angle), s = sinf(angle);
        const T rx = x - m->origin_x, ry = y - m->origin_y;
        Line l;
        l.x0 = nearest_sample(rx / m->scale);
        l.y0 = nearest_sample(ry / m->scale);
        const int32_t x1 = nearest_sample((rx + rmax * c) / m->scale);
        const int32_t y1 = nearest_sample((ry + rmax * s) / m->scale);
        const int64_t adx = x1 > l.x0 ? int64_t(x1) - l.x0 : int64_t(l.x0) - x1;
        const int64_t ady = y1 > l.y0 ? int64_t(y1) - l.y0 : int64_t(l.y0) - y1;
        l.steep = ady > adx;
        l.a0 = l.steep ? l.y0 : l.x0;
        l.b0 = l.steep ? l.x0 : l.y0;
        const int32_t a1 = l.steep ? y1 : x1, b1 = l.steep ? x1 : y1;
        l.sa = l.a0 < a1 ? 1 : -1;
        l.sb = l.b0 < b1 ? 1 : -1;
        l.da = l.steep ? ady : adx;
        l.db = l.steep ? adx : ady;
        return l;
    }

    // Range (m) along one beam from (x, y) at `angle`: scale times the integer
    // distance between the start cell and the first blocking cell (on the grid
    // and not free), 0 when the start cell blocks, rmax when nothing blocks up
    // to and including the end cell.
    SORVAT_HD static T cast(const map::Map<T>* m, T x, T y, T angle, T rmax) {
        const Line l = line(m, x, y, angle, rmax);
        if (blocks(m, l.x0, l.y0)) return T(0);
        if (l.da >= (int64_t(1) << 30)) return walk_checked(m, l, rmax);
        return walk_on_grid(m, l, rmax);
    }

    // The same beam stepped with a bounds test at every cell, exactly as the
    // algorithm reads; cast() must agree with it on every input.
    SORVAT_HD static T cast_stepwise(const map::Map<T>* m, T x, T y, T angle, T rmax) {
        const Line l = line(m, x, y, angle, rmax);
        if (blocks(m, l.x0, l.y0)) return T(0);
        return walk_checked(m, l, rmax);
    }

    // A cell blocks when it is on the grid and its state is not negative.
    SORVAT_HD static bool blocks(const map::Map<T>* m, int32_t i, int32_t j) {
        return m->in_bounds(i, j) && m->at(i, j).occ_state >= 0;
    }

  private:
    SORVAT_HD static T hit_distance(const map::Map<T>* m, int64_t ea, int64_t eb) {
        return m->scale * sqrtf(T(ea * ea + eb * eb));
    }

    // Steps k = 1 .. da: err += db, a += sa; when 2 err >= da the minor
    // coordinate moves and err -= da; each new cell is tested.
    SORVAT_HD static T walk_checked(const map::Map<T>* m, const Line& l, T rmax) {
        int64_t err = 0;
        int32_t a = l.a0, b = l.b0;
        for (int64_t k = 0; k < l.da; ++k) {
            err += l.db;
            a += l.sa;
            if (2 * err >= l.da) {
                b += l.sb;
                err -= l.da;
            }
            if (l.steep ? blocks(m, b, a) : blocks(m, a, b))
                return hit_distance(m, int64_t(a) - l.a0, int64_t(b) - l.b0);
        }
        return rmax;
    }

    // The same walk restricted to the steps whose cells lie on the grid.
    // After k steps the minor coordinate has moved n(k) = floor((2 k db + da)
    // / (2 da)) times and err = k db - n(k) da, so the on-grid steps form one
    // interval [k_lo, k_hi] that can be computed up front (a straight line
    // enters and leaves a rectangle once); off-grid cells never block, so the
    // result is that of walk_checked, without a bounds test per cell.
    SORVAT_HD static T walk_on_grid(const map::Map<T>* m, const Line& l, T rmax) {
        const int64_t da = l.da, db = l.db;
        const int64_t A = l.steep ? m->height : m->width;  // extent along the major axis
        const int64_t B = l.steep ? m->width : m->height;  // extent along the minor axis
        int64_t k_lo = 1, k_hi = da;
        // major coordinate a0 + sa k within [0, A - 1]
        if (l.sa > 0) {
            k_lo = max64(k_lo, -int64_t(l.a0));
            k_hi = min64(k_hi, A - 1 - l.a0);
        } else {
            k_lo = max64(k_lo, int64_t(l.a0) - (A - 1));
            k_hi = min64(k_hi, int64_t(l.a0));
        }
        // minor moves n(k) within [n_lo, n_hi]; no constraint (and no
        // division) when the minor coordinate starts and ends on the grid
        const int64_t n_lo = l.sb > 0 ? -int64_t(l.b0) : int64_t(l.b0) - (B - 1);
        const int64_t n_hi = l.sb > 0 ? B - 1 - l.b0 : int64_t(l.b0);
        if (n_hi < 0) return rmax;
        if (n_lo > 0 || db > n_hi) {
            if (db == 0) return rmax;
            k_lo = max64(k_lo, first_step_with_moves(n_lo, da, db));
            k_hi = min64(k_hi, first_step_with_moves(n_hi + 1, da, db) - 1);
        }
        if (k_lo > k_hi) return rmax;

        int64_t k = k_lo - 1;
        int64_t n = k == 0 ? 0 : (2 * k * db + da) / (2 * da);
        int64_t err = k * db - n * da;
        const int64_t w = m->width;
        const int64_t major = l.steep ? l.sa * w : l.sa;
        const int64_t minor = l.steep ? l.sb : l.sb * w;
        int64_t idx = (l.steep ? int64_t(l.b0) + l.sb * n : int64_t(l.a0) + l.sa * k) +
                      (l.steep ? int64_t(l.a0) + l.sa * k : int64_t(l.b0) + l.sb * n) * w;
        const map::MapCell<T>* cells = m->cells;
        for (++k; k <= k_hi; ++k) {
            err += db;
            const bool move = 2 * err >= da;
            idx += major + (move ? minor : 0);
            n += move ? 1 : 0;
            err -= move ? da : 0;
            if (cells[idx].occ_state >= 0) return hit_distance(m, k, n);
        }
        return rmax;
    }

    // Smallest k >= 0 after which the minor coordinate has moved at least
    // `moves` times (db > 0).
    SORVAT_HD static int64_t first_step_with_moves(int64_t moves, int64_t da, int64_t db) {
        if (moves <= 0) return 0;
        return (2 * da * moves - da + 2 * db - 1) / (2 * db);
    }

    SORVAT_HD static int64_t min64(int64_t a, int64_t b) { return a < b ? a : b; }
    SORVAT_HD static int64_t max64(int64_t a, int64_t b) { return a > b ? a : b; }
};

}  // namespace sorvat::range
