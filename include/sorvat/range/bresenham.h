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

    // Range (m) along one beam from (x, y) at `angle`: scale times the integer
    // distance between the start cell and the first blocking cell (on the grid
    // and not free), 0 when the start cell blocks, rmax when nothing blocks
    // up to and including the end cell.
    SORVAT_HD static T cast(const map::Map<T>* m, T x, T y, T angle, T rmax) {
        const T c = cosf(angle), s = sinf(angle);
        const T rx = x - m->origin_x, ry = y - m->origin_y;
        const int32_t x0 = nearest_sample(rx / m->scale);
        const int32_t y0 = nearest_sample(ry / m->scale);
        const int32_t x1 = nearest_sample((rx + rmax * c) / m->scale);
        const int32_t y1 = nearest_sample((ry + rmax * s) / m->scale);
        const int64_t adx = x1 > x0 ? int64_t(x1) - x0 : int64_t(x0) - x1;
        const int64_t ady = y1 > y0 ? int64_t(y1) - y0 : int64_t(y0) - y1;
        const bool steep = ady > adx;
        const int32_t a0 = steep ? y0 : x0, a1 = steep ? y1 : x1;
        const int32_t b0 = steep ? x0 : y0, b1 = steep ? x1 : y1;
        const int32_t sa = a0 < a1 ? 1 : -1;
        const int32_t sb = b0 < b1 ? 1 : -1;
        if (blocks(m, x0, y0)) return T(0);
        const int64_t da = steep ? ady : adx;
        const int64_t db = steep ? adx : ady;
        int64_t err = 0;
        int32_t a = a0, b = b0;
        while (a != a1) {
            err += db;
            a += sa;
            if (2 * err >= da) {
                b += sb;
                err -= da;
            }
            const bool hit = steep ? blocks(m, b, a) : blocks(m, a, b);
            if (hit) {
                const int64_t ea = int64_t(a) - a0, eb = int64_t(b) - b0;
                return m->scale * sqrtf(T(ea * ea + eb * eb));
            }
        }
        return rmax;
    }

    // A cell blocks when it is on the grid and its state is not negative.
    SORVAT_HD static bool blocks(const map::Map<T>* m, int32_t i, int32_t j) {
        return m->in_bounds(i, j) && m->at(i, j).occ_state >= 0;
    }
};

}  // namespace sorvat::range
