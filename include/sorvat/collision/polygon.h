// Polygon footprint in the vehicle frame, tested at its vertices and edge midpoints.
#pragma once

#include <stddef.h>
#include <stdio.h>

#include "../macros.h"
#include "interp.h"

namespace sorvat::collision {

template <class T>
struct PolygonCollision {
    static constexpr size_t MAX_VERTICES = 16;

    T x_coords[MAX_VERTICES] = {};  ///< vertex x in the vehicle frame (m)
    T y_coords[MAX_VERTICES] = {};  ///< vertex y in the vehicle frame (m)
    size_t num_vertices = 4;        ///< vertices in use

    // Stores n vertices. Fewer than 3 prints a warning and changes nothing;
    // more than MAX_VERTICES changes nothing either (it cannot be stored).
    SORVAT_HD void set_polygon(const T* xs, const T* ys, size_t n) {
        if (n < 3) {
            printf("PolygonCollision: At least 3 vertices required, got %zu.\n", n);
            return;
        }
        if (n > MAX_VERTICES) return;
        for (size_t k = 0; k < n; ++k) {
            x_coords[k] = xs[k];
            y_coords[k] = ys[k];
        }
        num_vertices = n;
    }

    // True as soon as one of the vertices or edge midpoints, placed at pose
    // (x, y, theta), has an interpolated distance of at most half a cell.
    // Order: vertex 0, midpoint of the closing edge, vertex 1, midpoint 1-0, ...
    SORVAT_HD bool check(const map::Map<T>* m, T x, T y, T theta) const {
        const T s = sinf(theta), c = cosf(theta);
        const T half = T(0.5) * m->scale;
        const size_t n = num_vertices;
        for (size_t k = 0; k < n; ++k) {
            const size_t prev = k == 0 ? n - 1 : k - 1;
            if (hit(m, x, y, s, c, half, x_coords[k], y_coords[k])) return true;
            const T p = (x_coords[k] + x_coords[prev]) * T(0.5);
            const T q = (y_coords[k] + y_coords[prev]) * T(0.5);
            if (hit(m, x, y, s, c, half, p, q)) return true;
        }
        return false;
    }

  private:
    // Tests vehicle-frame point (p, q) at the pose.
    SORVAT_HD static bool hit(const map::Map<T>* m, T x, T y, T s, T c, T half, T p, T q) {
        const T wx = x + p * c - q * s;
        const T wy = y + p * s + q * c;
        return world_dist(m, wx, wy) <= half;
    }
};

}  // namespace sorvat::collision
