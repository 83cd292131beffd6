// The skip field of a map: for every cell the Chebyshev (chessboard) distance,
// in cells, to the nearest blocking cell (on the grid, state >= 0), capped at
// 255. A Bresenham step moves at most one cell in that metric, so a beam in a
// cell of value d cannot meet a blocking cell in its next d - 1 steps. Maps
// never change their occupancy after loading, so the field is built once,
// where a map is made. Host only.
#pragma once

#include <stdint.h>

#include "map.h"

namespace sorvat::map {

namespace detail {

inline uint8_t add1(uint8_t v) { return v == 255 ? uint8_t(255) : uint8_t(v + 1); }
inline uint8_t min8(uint8_t a, uint8_t b) { return a < b ? a : b; }

// row[i] = min(row[i], 1 + min(other[i - 1], other[i], other[i + 1])) over
// the neighbours that exist; branch-free in the interior so that it
// vectorises.
inline void take_row(uint8_t* row, const uint8_t* other, int32_t w) {
    if (w == 1) {
        row[0] = min8(row[0], add1(other[0]));
        return;
    }
    row[0] = min8(row[0], add1(min8(other[0], other[1])));
    for (int32_t i = 1; i < w - 1; ++i) row[i] = min8(row[i], add1(min8(min8(other[i - 1], other[i]), other[i + 1])));
    row[w - 1] = min8(row[w - 1], add1(min8(other[w - 2], other[w - 1])));
}

}  // namespace detail

// Two raster passes of the exact 3 x 3 chessboard transform, each row first
// taking the three neighbours in the finished row before it (vectorised),
// then running the serial chain along the row.
template <class T>
void update_skip(Map<T>& m) {
    const int32_t w = m.width, h = m.height;
    if (w <= 0 || h <= 0) return;
    for (int32_t j = 0; j < h; ++j) {
        uint8_t* row = m.skip + size_t(j) * w;
        const MapCell<T>* cells = m.cells + size_t(j) * w;
        for (int32_t i = 0; i < w; ++i) row[i] = cells[i].occ_state >= 0 ? 0 : 255;
        if (j > 0) detail::take_row(row, row - w, w);
        uint8_t run = 255;
        for (int32_t i = 0; i < w; ++i) row[i] = run = detail::min8(row[i], detail::add1(run));
    }
    for (int32_t j = h - 1; j >= 0; --j) {
        uint8_t* row = m.skip + size_t(j) * w;
        if (j + 1 < h) detail::take_row(row, row + w, w);
        uint8_t run = 255;
        for (int32_t i = w - 1; i >= 0; --i) row[i] = run = detail::min8(row[i], detail::add1(run));
    }
}

// Whether `field` (w * h values, as update_skip writes) is the skip field of
// a map's cells (w * h, row-major), checked in one pass without building
// one: a field is the capped chessboard transform exactly when it is 0 on
// blocking cells and elsewhere min(255, 1 + the least of the 3 x 3 block
// around the cell that lies on the grid) (followed down from any value
// below 255, those equations reach a blocking cell in as many steps, and no
// fewer can). `scratch` holds 2 * w values. Returns the first cell where it
// differs, or w * h. Host only.
template <class T>
size_t first_skip_mismatch(const MapCell<T>* map_cells, int32_t w, int32_t h, const uint8_t* field,
                           uint8_t* scratch) {
    uint8_t* least = scratch + w;
    for (int32_t j = 0; j < h; ++j) {
        const uint8_t* row = field + size_t(j) * w;
        const uint8_t* below = j > 0 ? row - w : row;
        const uint8_t* above = j + 1 < h ? row + w : row;
        // least: the least value of the 3 x 3 block on the grid, each step
        // branch-free so that it vectorises; then compared with the field
        for (int32_t i = 0; i < w; ++i) scratch[i] = detail::min8(detail::min8(below[i], row[i]), above[i]);
        least[0] = detail::min8(scratch[0], scratch[w > 1 ? 1 : 0]);
        for (int32_t i = 1; i + 1 < w; ++i)
            least[i] = detail::min8(detail::min8(scratch[i - 1], scratch[i]), scratch[i + 1]);
        least[w - 1] = detail::min8(scratch[w > 1 ? w - 2 : 0], scratch[w - 1]);
        const MapCell<T>* cells = map_cells + size_t(j) * w;
        uint8_t bad = 0;
        for (int32_t i = 0; i < w; ++i)
            bad |= row[i] ^ (cells[i].occ_state >= 0 ? uint8_t(0) : detail::add1(least[i]));
        if (bad)
            for (int32_t i = 0; i < w; ++i)
                if (row[i] != (cells[i].occ_state >= 0 ? uint8_t(0) : detail::add1(least[i])))
                    return size_t(j) * w + i;
    }
    return size_t(w) * size_t(h);
}

}  // namespace sorvat::map
