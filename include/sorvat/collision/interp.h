// Bilinear lookup of a map's distance field at fractional grid coordinates.
#pragma once

#include "../macros.h"
#include "../math.h"
#include "../map/map.h"

namespace sorvat::collision {

// Distance (m) at grid coordinates (u, v): max_d when the floored corner is
// off the grid, else bilinear between the four samples around (u, v), the
// last column/row reusing itself as its "next" sample.
template <class T>
SORVAT_HD T interp_dist(const map::Map<T>* m, T u, T v) {
    const int32_t i = lower_sample(u);
    const int32_t j = lower_sample(v);
    if (!m->in_bounds(i, j)) return m->max_d;
    const int32_t i1 = i + 1 < m->width ? i + 1 : i;
    const int32_t j1 = j + 1 < m->height ? j + 1 : j;
    const T fx = u - T(i);
    const T fy = v - T(j);
    const T bottom = (T(1) - fx) * m->at(i, j).occ_dist + fx * m->at(i1, j).occ_dist;
    const T top = (T(1) - fx) * m->at(i, j1).occ_dist + fx * m->at(i1, j1).occ_dist;
    return (T(1) - fy) * bottom + fy * top;
}

// Distance at world point (x, y).
template <class T>
SORVAT_HD T world_dist(const map::Map<T>* m, T x, T y) {
    return interp_dist(m, (x - m->origin_x) / m->scale, (y - m->origin_y) / m->scale);
}

}  // namespace sorvat::collision
