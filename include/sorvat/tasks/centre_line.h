// Progress along a closed centre line: for a position, the arc length of the
// nearest point of the line. The line is M points in driving order, segment
// k running from point k to point k + 1 (the last back to the first). A grid
// of square blocks over the map lists, per block, the segments that can be
// the nearest for a position inside it; positions off the grid, and blocks
// marked to be searched in full, compare every segment.
//
// Per segment: d = p - a, t = clamp((d·s) / |s|², 0, 1) (NaN stays NaN), the
// squared gap |d - t s|²; the first smallest gap wins (the first NaN gap at
// once, as numpy's argmin), and the progress is arc (double) + t |s| (float).
#pragma once

#include <stdint.h>

#include "../macros.h"
#include "../math.h"

namespace sorvat::tasks {

struct CentreLine {
    const float* line;         ///< (M, 2) points in driving order
    const float* seg;          ///< (M, 2) segment vectors: point k + 1 - point k
    const float* len;          ///< (M) segment lengths
    const float* len2;         ///< (M) squared lengths (kept above 0)
    const double* arc;         ///< (M) arc length at point k
    const int64_t* candidates;  ///< (blocks, width) segments to compare per block, ascending
    const uint8_t* full;       ///< (blocks) 1: compare every segment instead
    int64_t count;             ///< M
    int64_t width;
    float origin_x, origin_y, block, blocks_x, blocks_y;  ///< the grid: corner, side, blocks per row and column

    // (squared gap, t) of segment k for the position (x, y).
    SORVAT_HD void gap(float x, float y, int64_t k, float& g, float& t) const {
        const float dx = x - line[2 * k], dy = y - line[2 * k + 1];
        const float sx = seg[2 * k], sy = seg[2 * k + 1];
        t = (dx * sx + dy * sy) / len2[k];
        t = t < 0.0f ? 0.0f : (t > 1.0f ? 1.0f : t);
        const float gx = dx - t * sx, gy = dy - t * sy;
        g = gx * gx + gy * gy;
    }

    SORVAT_HD double at_segment(int64_t k, float t) const { return arc[k] + double(t * len[k]); }

    // The progress at (x, y) among the segments ks[0 .. n) (every segment
    // when ks is null).
    SORVAT_HD double nearest(float x, float y, const int64_t* ks, int64_t n) const {
        int64_t best = ks ? ks[0] : 0;
        float best_g, best_t;
        gap(x, y, best, best_g, best_t);
        if (best_g != best_g) return at_segment(best, best_t);
        for (int64_t j = 1; j < n; ++j) {
            const int64_t k = ks ? ks[j] : j;
            float g, t;
            gap(x, y, k, g, t);
            if (g != g) return at_segment(k, t);
            if (g < best_g) best = k, best_g = g, best_t = t;
        }
        return at_segment(best, best_t);
    }

    // The pose (x, y, heading) on the line at arc length s (m), taken modulo
    // the line's length lap, facing along the line, into pose.
    SORVAT_HD void pose_at(double s, double lap, float* pose) const {
        s = fmod(s, lap);
        if (s < 0) s += lap;
        int64_t lo = 0, hi = count;  // the first point whose arc length is beyond s
        while (lo < hi) {
            const int64_t mid = lo + (hi - lo) / 2;
            if (arc[mid] <= s) lo = mid + 1;
            else hi = mid;
        }
        const int64_t k = lo > 0 ? lo - 1 : 0;
        const double t = (s - arc[k]) / double(len[k]);
        pose[0] = float(double(line[2 * k]) + t * double(seg[2 * k]));
        pose[1] = float(double(line[2 * k + 1]) + t * double(seg[2 * k + 1]));
        pose[2] = atan2_of(seg[2 * k + 1], seg[2 * k]);
    }

    // The progress at (x, y) among the segments whose arc lengths lie
    // within reach of last (around the loop of length lap): from the
    // segment at last, forward and backward while they are within reach.
    // For a line that crosses itself, or comes close to itself, where the
    // nearest point may lie on another part of the loop.
    SORVAT_HD double progress_near(float x, float y, double last, double reach, double lap) const {
        double at = fmod(last, lap);
        if (at < 0) at += lap;
        int64_t lo = 0, hi = count;  // the segment whose arc range holds at
        while (lo < hi) {
            const int64_t mid = lo + (hi - lo) / 2;
            if (arc[mid] <= at) lo = mid + 1;
            else hi = mid;
        }
        const int64_t home = lo > 0 ? lo - 1 : 0;
        int64_t best = home;
        float best_g, best_t;
        gap(x, y, home, best_g, best_t);
        // the segments ahead while their start is within reach, then those behind while their end is
        double ahead = arc[home] + double(len[home]) - at;
        for (int64_t j = 1; j < count && ahead <= reach; ++j) {
            const int64_t k = (home + j) % count;
            float g, t;
            gap(x, y, k, g, t);
            if (g < best_g) best = k, best_g = g, best_t = t;
            ahead += double(len[k]);
        }
        double behind = at - arc[home];
        for (int64_t j = 1; j < count && behind <= reach; ++j) {
            const int64_t k = (home - j + count) % count;
            float g, t;
            gap(x, y, k, g, t);
            if (g < best_g) best = k, best_g = g, best_t = t;
            behind += double(len[k]);
        }
        return at_segment(best, best_t);
    }

    // The arc length of the point of the line nearest (x, y).
    SORVAT_HD double progress(float x, float y) const {
        const float cx = floorf((x - origin_x) / block), cy = floorf((y - origin_y) / block);
        if (cx >= 0.0f && cx < blocks_x && cy >= 0.0f && cy < blocks_y) {
            const int64_t b = int64_t(cy * blocks_x + cx);
            if (!full[b]) return nearest(x, y, candidates + b * width, width);
        }
        return nearest(x, y, nullptr, count);
    }
};

}  // namespace sorvat::tasks
