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

// Two raster passes of the exact 3 x 3 chessboard transform. Each row first
// takes its three neighbours in the finished row before it (independent per
// cell, so that part vectorises), then runs the serial chain along the row.
template <class T>
void update_skip(Map<T>& m) {
    constexpr int32_t CAP = 255;
    const int32_t w = m.width, h = m.height;
    if (w <= 0 || h <= 0) return;
    uint8_t* d = m.skip;
    const MapCell<T>* c = m.cells;
    for (int32_t j = 0; j < h; ++j) {
        uint8_t* row = d + size_t(j) * w;
        const uint8_t* prev = j > 0 ? row - w : nullptr;
        const MapCell<T>* cr = c + size_t(j) * w;
        for (int32_t i = 0; i < w; ++i) {
            int32_t v = CAP;
            if (prev) {
                int32_t n = prev[i];
                if (i > 0 && prev[i - 1] < n) n = prev[i - 1];
                if (i + 1 < w && prev[i + 1] < n) n = prev[i + 1];
                v = n + 1 < CAP ? n + 1 : CAP;
            }
            row[i] = cr[i].occ_state >= 0 ? 0 : uint8_t(v);
        }
        int32_t run = CAP;
        for (int32_t i = 0; i < w; ++i) {
            const int32_t v = row[i];
            run = run + 1 < v ? run + 1 : v;
            row[i] = uint8_t(run);
        }
    }
    for (int32_t j = h - 1; j >= 0; --j) {
        uint8_t* row = d + size_t(j) * w;
        const uint8_t* next = j + 1 < h ? row + w : nullptr;
        if (next) {
            for (int32_t i = 0; i < w; ++i) {
                int32_t n = next[i];
                if (i > 0 && next[i - 1] < n) n = next[i - 1];
                if (i + 1 < w && next[i + 1] < n) n = next[i + 1];
                const int32_t v = n + 1 < CAP ? n + 1 : CAP;
                if (v < row[i]) row[i] = uint8_t(v);
            }
        }
        int32_t run = CAP;
        for (int32_t i = w - 1; i >= 0; --i) {
            const int32_t v = row[i];
            run = run + 1 < v ? run + 1 : v;
            row[i] = uint8_t(run);
        }
    }
}

}  // namespace sorvat::map
