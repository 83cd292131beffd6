// Polygon footprint in the vehicle frame, tested at its vertices and edge midpoints.
#pragma once

#include <math.h>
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
        const SinCos sc = sincos_of(theta);
        const T s = sc.sin, c = sc.cos;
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

    // The polygon placed at a pose: its vertices in the world frame.
    struct Placed {
        T x[MAX_VERTICES], y[MAX_VERTICES];  ///< vertices (m, world frame)
        int n;                               ///< vertices in use
    };
    SORVAT_HD Placed place(T x, T y, T theta) const {
        Placed p;
        const SinCos sc = sincos_of(theta);
        const T s = sc.sin, c = sc.cos;
        p.n = num_vertices <= MAX_VERTICES ? int(num_vertices) : int(MAX_VERTICES);
        for (int k = 0; k < p.n; ++k) {
            p.x[k] = x + x_coords[k] * c - y_coords[k] * s;
            p.y[k] = y + x_coords[k] * s + y_coords[k] * c;
        }
        return p;
    }

    // Distance (m) from the reference point to the farthest vertex.
    SORVAT_HD T reach() const {
        T r2 = T(0);
        for (size_t k = 0; k < num_vertices && k < MAX_VERTICES; ++k) {
            const T d = x_coords[k] * x_coords[k] + y_coords[k] * y_coords[k];
            r2 = d > r2 ? d : r2;
        }
        return sqrtf(r2);
    }

    // True when (px, py) lies inside the placed convex polygon or on its
    // boundary: on the same side of every edge (either winding).
    SORVAT_HD static bool contains(const Placed& p, T px, T py) {
        bool neg = false, pos = false;
        for (int k = 0; k < p.n; ++k) {
            const int next = k + 1 == p.n ? 0 : k + 1;
            const T cr = (p.x[next] - p.x[k]) * (py - p.y[k]) - (p.y[next] - p.y[k]) * (px - p.x[k]);
            neg = neg || cr < T(0);
            pos = pos || cr > T(0);
        }
        return p.n > 0 && !(neg && pos);
    }

    // A placed polygon as seen from a sensor at (px, py): what every beam of
    // that sensor shares. From outside a convex polygon a beam enters it
    // through an edge that faces the sensor (the sensor strictly on the outer
    // side of the edge's line), so only those edges are kept.
    struct Sight {
        bool inside;                           ///< the sensor is inside or on the boundary
        int n;                                 ///< edges kept
        T wx[MAX_VERTICES], wy[MAX_VERTICES];  ///< edge start less sensor (m)
        T ex[MAX_VERTICES], ey[MAX_VERTICES];  ///< edge vector (m)
        T w_e[MAX_VERTICES];                   ///< w × e: the beam's distance times its denominator
    };
    SORVAT_HD static Sight sight(const Placed& p, T px, T py) {
        Sight v;
        v.inside = contains(p, px, py);
        v.n = 0;
        T area = T(0);  // twice the signed area: > 0 counter-clockwise
        for (int k = 0; k < p.n; ++k) {
            const int next = k + 1 == p.n ? 0 : k + 1;
            area += p.x[k] * p.y[next] - p.x[next] * p.y[k];
        }
        for (int k = 0; k < p.n; ++k) {
            const int next = k + 1 == p.n ? 0 : k + 1;
            const T ex = p.x[next] - p.x[k], ey = p.y[next] - p.y[k];
            const T wx = p.x[k] - px, wy = p.y[k] - py;
            const T w_e = wx * ey - wy * ex;  // the sensor's side of the edge: < 0 outside when counter-clockwise
            if (area > T(0) ? !(w_e < T(0)) : area < T(0) ? !(w_e > T(0)) : w_e == T(0)) continue;
            v.ex[v.n] = ex;
            v.ey[v.n] = ey;
            v.wx[v.n] = wx;
            v.wy[v.n] = wy;
            v.w_e[v.n] = w_e;
            ++v.n;
        }
        return v;
    }

    // Distance along the beam in unit direction (ux, uy) to the polygon: 0
    // when the sensor is inside it or on its boundary, else the nearest
    // crossing of an edge (its points from start to end, both included),
    // +inf when the beam misses. Edge k is crossed at distance w×e / u×e and
    // at w×u / u×e along the edge; both are tested by comparing numerators
    // with the denominator, and only the nearest distance is divided out.
    SORVAT_HD static T distance(const Sight& v, T ux, T uy) {
        if (v.inside) return T(0);
        T best_num = T(0), best_den = T(0);
        bool found = false;
        for (int k = 0; k < v.n; ++k) {
            T den = ux * v.ey[k] - uy * v.ex[k];
            T num = v.w_e[k];
            T along = v.wx[k] * uy - v.wy[k] * ux;
            if (den == T(0)) continue;  // parallel: the neighbouring edges meet its ends
            if (den < T(0)) den = -den, num = -num, along = -along;
            if (num < T(0) || along < T(0) || along > den) continue;
            if (!found || num * best_den < best_num * den) best_num = num, best_den = den, found = true;
        }
        return found ? best_num / best_den : T(INFINITY);
    }

    // The same for one ray from (px, py).
    SORVAT_HD static T ray_distance(const Placed& p, T px, T py, T ux, T uy) {
        return distance(sight(p, px, py), ux, uy);
    }

    // True when two placed convex polygons overlap or touch: no axis
    // separates their projections. The axes are the edge normals of both
    // (enough for proper polygons) and the line between their centroids,
    // which separates degenerate ones (all vertices on one point or line).
    SORVAT_HD static bool overlaps(const Placed& a, const Placed& b) {
        T ax = T(0), ay = T(0), bx = T(0), by = T(0);
        for (int k = 0; k < a.n; ++k) ax += a.x[k], ay += a.y[k];
        for (int k = 0; k < b.n; ++k) bx += b.x[k], by += b.y[k];
        if (a.n > 0 && b.n > 0 && separated_on(a, b, bx / T(b.n) - ax / T(a.n), by / T(b.n) - ay / T(a.n)))
            return false;
        return !separated_by_edge_of(a, b) && !separated_by_edge_of(b, a);
    }

  private:
    SORVAT_HD static bool separated_by_edge_of(const Placed& a, const Placed& b) {
        for (int k = 0; k < a.n; ++k) {
            const int next = k + 1 == a.n ? 0 : k + 1;
            if (separated_on(a, b, a.y[next] - a.y[k], a.x[k] - a.x[next])) return true;  // the edge's normal
        }
        return false;
    }

    // True when the projections of a and b on the axis (nx, ny) are disjoint.
    SORVAT_HD static bool separated_on(const Placed& a, const Placed& b, T nx, T ny) {
        T amin = T(INFINITY), amax = -T(INFINITY), bmin = T(INFINITY), bmax = -T(INFINITY);
        for (int j = 0; j < a.n; ++j) {
            const T d = a.x[j] * nx + a.y[j] * ny;
            amin = d < amin ? d : amin;
            amax = d > amax ? d : amax;
        }
        for (int j = 0; j < b.n; ++j) {
            const T d = b.x[j] * nx + b.y[j] * ny;
            bmin = d < bmin ? d : bmin;
            bmax = d > bmax ? d : bmax;
        }
        return amax < bmin || bmax < amin;
    }

    // Tests vehicle-frame point (p, q) at the pose.
    SORVAT_HD static bool hit(const map::Map<T>* m, T x, T y, T s, T c, T half, T p, T q) {
        const T wx = x + p * c - q * s;
        const T wy = y + p * s + q * c;
        return world_dist(m, wx, wy) <= half;
    }
};

}  // namespace sorvat::collision
