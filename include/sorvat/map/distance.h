// Configuration-space distance field: host raster sweeps and the per-cell
// relaxation body that a parallel backend iterates.
#pragma once

#include "../macros.h"
#include "../math.h"
#include "map.h"

namespace sorvat::map {

// Cost of a diagonal step: scale times the float nearest sqrt(2), rounded to float.
template <class T>
SORVAT_HD T diagonal_cost(T scale) {
    return scale * T(1.4142135f);
}

// Stores max_d as the off-grid distance and seeds every cell: free cells
// (negative state) start at max_d, obstacle cells at 0. Host only.
template <class T>
void seed_dist(Map<T>& m, T max_d) {
    m.max_d = max_d;
    const size_t n = m.cell_count();
    for (size_t k = 0; k < n; ++k) m.cells[k].occ_dist = m.cells[k].occ_state < 0 ? max_d : T(0);
}

namespace detail {

// The two sweeps exactly as defined, cell by cell.
template <class T>
void sweep_rows_in_order(Map<T>& m) {
    const int32_t w = m.width, h = m.height;
    const T s = m.scale;
    const T diag = diagonal_cost(s);
    MapCell<T>* c = m.cells;
    for (int32_t j = 0; j < h; ++j) {
        MapCell<T>* row = c + static_cast<size_t>(j) * w;
        const MapCell<T>* below = j > 0 ? row - w : row;  // read only when j > 0
        for (int32_t i = 0; i < w; ++i) {
            T d = row[i].occ_dist;
            if (d == T(0) || d != d) continue;  // obstacle seeds (and NaN) stay
            if (i > 0) d = min_of(d, row[i - 1].occ_dist + s);
            if (j > 0) {
                d = min_of(d, below[i].occ_dist + s);
                if (i > 0) d = min_of(d, below[i - 1].occ_dist + diag);
            }
            row[i].occ_dist = d;
        }
    }
    for (int32_t j = h - 1; j >= 0; --j) {
        MapCell<T>* row = c + static_cast<size_t>(j) * w;
        const MapCell<T>* above = row + w;
        for (int32_t i = w - 1; i >= 0; --i) {
            T d = row[i].occ_dist;
            if (i < w - 1) d = min_of(d, row[i + 1].occ_dist + s);
            if (j < h - 1) {
                d = min_of(d, above[i].occ_dist + s);
                if (i < w - 1) d = min_of(d, above[i + 1].occ_dist + diag);
            }
            row[i].occ_dist = d;
        }
    }
}

// The same sweeps for NaN-free fields: each block of a row first takes the
// minimum with its already final neighbour row (independent per cell, so it
// vectorises), then runs the serial chain along the row.
template <class T>
void sweep_rows_blocked(Map<T>& m) {
    constexpr int32_t B = 256;
    const int32_t w = m.width, h = m.height;
    const T s = m.scale;
    const T diag = diagonal_cost(s);
    T v[B];
    bool keep[B];
    for (int32_t j = 0; j < h; ++j) {
        MapCell<T>* row = m.cells + static_cast<size_t>(j) * w;
        const MapCell<T>* below = j > 0 ? row - w : row;  // read only when j > 0
        T prev = T(0);
        for (int32_t i0 = 0; i0 < w; i0 += B) {
            const int32_t n = w - i0 < B ? w - i0 : B;
            for (int32_t k = 0; k < n; ++k) {
                const int32_t i = i0 + k;
                T d = row[i].occ_dist;
                keep[k] = d == T(0);
                if (j > 0) {
                    d = min_of(d, below[i].occ_dist + s);
                    if (i > 0) d = min_of(d, below[i - 1].occ_dist + diag);
                }
                v[k] = d;
            }
            for (int32_t k = 0; k < n; ++k) {
                const int32_t i = i0 + k;
                if (keep[k]) {
                    prev = T(0);
                } else {
                    prev = i > 0 ? min_of(v[k], prev + s) : v[k];
                    row[i].occ_dist = prev;
                }
            }
        }
    }
    for (int32_t j = h - 1; j >= 0; --j) {
        MapCell<T>* row = m.cells + static_cast<size_t>(j) * w;
        const MapCell<T>* above = row + w;
        T prev = T(0);
        for (int32_t i1 = w; i1 > 0; i1 -= B) {
            const int32_t n = i1 < B ? i1 : B;
            const int32_t i0 = i1 - n;
            for (int32_t k = 0; k < n; ++k) {
                const int32_t i = i0 + k;
                T d = row[i].occ_dist;
                if (j < h - 1) {
                    d = min_of(d, above[i].occ_dist + s);
                    if (i < w - 1) d = min_of(d, above[i + 1].occ_dist + diag);
                }
                v[k] = d;
            }
            for (int32_t k = n - 1; k >= 0; --k) {
                const int32_t i = i0 + k;
                prev = i < w - 1 ? min_of(v[k], prev + s) : v[k];
                row[i].occ_dist = prev;
            }
        }
    }
}

}  // namespace detail

// Recomputes the distance field with one forward and one backward raster sweep
// over three neighbours each (chamfer transform, capped at max_d). Host only.
//
// Forward sweep, rows bottom-up, columns left to right; a cell holding 0 is
// skipped:  d = min(d, D(i-1, j) + s, D(i, j-1) + s, D(i-1, j-1) + diag).
// Backward sweep, rows top-down, columns right to left, every cell:
//           d = min(d, D(i+1, j) + s, D(i, j+1) + s, D(i+1, j+1) + diag).
// The minima are taken in that order, one at a time (min(a, b) = a < b ? a : b).
template <class T>
void update_dist(Map<T>& m, T max_d) {
    seed_dist(m, max_d);
    if (m.width <= 0 || m.height <= 0) return;
    // Without NaN anywhere the order of the minima cannot change a value, so
    // the rows can take their vertical neighbours in a vectorised pass first.
    const bool nan_free = max_d == max_d && m.scale - m.scale == T(0);
    if (nan_free)
        detail::sweep_rows_blocked(m);
    else
        detail::sweep_rows_in_order(m);
}

// One relaxation update of cell t (0 <= t < width * height): the minimum over
// its eight neighbours of neighbour distance + step cost. Obstacle seeds (0)
// never change. Iterated width + height times over all cells, in place, this
// reaches the capped octile distance field.
template <class T>
SORVAT_HD void jacobi_cell(MapCell<T>* cells, int32_t width, int32_t height, T scale, int32_t t) {
    T d = cells[t].occ_dist;
    if (d == T(0)) return;
    const int32_t j = t / width;
    const int32_t i = t - j * width;
    const T diag = diagonal_cost(scale);
    const int32_t di[8] = {-1, 1, 0, 0, -1, 1, -1, 1};
    const int32_t dj[8] = {0, 0, -1, 1, -1, -1, 1, 1};
    for (int k = 0; k < 8; ++k) {
        const int32_t ni = i + di[k], nj = j + dj[k];
        if (ni < 0 || ni >= width || nj < 0 || nj >= height) continue;
        d = min_of(d, cells[nj * width + ni].occ_dist + (k < 4 ? scale : diag));
    }
    cells[t].occ_dist = d;
}

}  // namespace sorvat::map
