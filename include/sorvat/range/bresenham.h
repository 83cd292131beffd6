// Stateless range sensor: beams traced cell by cell with integer Bresenham stepping.
#pragma once

#include <stdint.h>

#include "../macros.h"
#include "../math.h"
#include "../map/map.h"
#include "../simd.h"
#include "walk_queue.h"

namespace sorvat::range {

template <class T>
struct Bresenham {
    // Heading of beam k of a fan of `beams` beams over `fov` centred on theta:
    // theta for one beam, else (theta - fov/2) + k * fov / (beams - 1).
    SORVAT_HD static T beam_angle(T theta, int k, int beams, T fov) {
        return beam_angle(theta, k, beams, beam_half(fov), beam_step(beams, fov));
    }
    // The same with the fan's half width and step given (beam_half(fov),
    // beam_step(beams, fov), worked out once for many beams).
    SORVAT_HD static T beam_angle(T theta, int k, int beams, T half, T step) {
        if (beams == 1) return theta;
        return fmaf(T(k), step, theta - half);
    }
    // The angle between neighbouring beams (0 for a single beam).
    SORVAT_HD static T beam_step(int beams, T fov) { return beams > 1 ? fov / T(beams - 1) : T(0); }
    SORVAT_HD static T beam_half(T fov) { return T(0.5) * fov; }
    SORVAT_HD static T beam_base(T theta, T fov) { return theta - beam_half(fov); }

    using WalkQueue = range::WalkQueue;

    // The sensor's place on the grid: offsets (m) from the map origin and the
    // start cell, the nearest sample of (x, y). Shared by all beams of a scan.
    struct Start {
        T rx, ry;        ///< x - origin_x, y - origin_y
        int32_t x0, y0;  ///< start cell (INT32_MIN when off the int32 range)
    };

    SORVAT_HD static Start start(const map::Map<T>* m, T x, T y) {
        Start st;
        st.rx = x - m->origin_x;
        st.ry = y - m->origin_y;
        st.x0 = nearest_sample(st.rx / m->scale);
        st.y0 = nearest_sample(st.ry / m->scale);
        return st;
    }

    // Range (m) along one beam from (x, y) at `angle`: scale times the integer
    // distance between the start cell and the first blocking cell (on the grid
    // and not free), 0 when the start cell blocks, rmax when nothing blocks up
    // to and including the end cell. A pose or heading that is not finite
    // (a diverged simulation) gives 0. Free cells are jumped over with the
    // map's skip field (see map/skip.h); the result is that of cast_stepwise
    // whenever the start and end cells fit 32-bit integers. When they do not
    // (a pose far off the grid, a huge or infinite rmax) the beam is walked
    // toward its end point clipped to a box two cells around the grid (in
    // float arithmetic when the start cell fits, see clip_end; in double when
    // it does not, see cast_far), and a hit's range is measured from the
    // sensor's own position.
    SORVAT_HD static T cast(const map::Map<T>* m, T x, T y, T angle, T rmax) {
        if (!is_finite(x) || !is_finite(y) || !is_finite(angle)) return T(0);
        const Start st = start(m, x, y);
        if (blocks(m, st.x0, st.y0)) return T(0);
        const SinCos sc = sincos_of(angle);
        const T c = sc.cos, s = sc.sin;
        return cast_from(m, st, c, s, end_cell_x(m, st, c, rmax), end_cell_y(m, st, s, rmax), rmax);
    }

    // What cast_beam returns for a beam it leaves to cast().
    static constexpr T WIDE = T(-1);

    // cast() for the common beam, as a GPU thread casts it: a start cell in
    // the int32 range (an end beyond it, as for an infinite rmax, is
    // clipped to the grid's box in float) and a line of fewer than
    // SHORT_LINE steps, walked in 32-bit arithmetic as the CPU's lanes walk
    // it. Other beams (a start far off, very long lines: 64- to 128-bit and
    // double arithmetic) give WIDE, and are cast by cast() in a second pass,
    // so that their registers do not weigh on every thread of the first.
    SORVAT_HD static T cast_beam(const map::Map<T>* m, T x, T y, T angle, T rmax) {
        if (!is_finite(x) || !is_finite(y) || !is_finite(angle)) return T(0);
        const Start st = start(m, x, y);
        if (blocks(m, st.x0, st.y0)) return T(0);
        const SinCos sc = sincos_of(angle);
        const T c = sc.cos, s = sc.sin;
        int32_t x1 = end_cell_x(m, st, c, rmax), y1 = end_cell_y(m, st, s, rmax);
        if (!fits(st, x1, y1)) {
            if (!start_fits(st)) return WIDE;
            if (!clip_end(m, st, c, s, rmax, x1, y1)) return rmax;
        }
        const Line l = line_between(st.x0, st.y0, x1, y1);
        if (l.da >= SHORT_LINE) return WIDE;
        int64_t k_lo, k_hi;
        if (!on_grid_steps<true>(m, l, k_lo, k_hi)) return rmax;
        const Multiplier M = moves_multiplier(l.da, l.db);
        const uint32_t base = uint32_t(wrap32(cell_index(m, l, 0, 0)));
        const uint32_t major = uint32_t(wrap32(l.steep ? l.sa * int64_t(m->width) : l.sa));
        const uint32_t minor = uint32_t(wrap32(l.steep ? l.sb : l.sb * int64_t(m->width)));
        const uint8_t* skip = m->skip;
        // One exit from the loop (a hit or the end reached), the two told
        // apart after it: an early return from inside would cost every jump
        // two more instructions on the device. on_grid_steps leaves
        // k_lo <= k_hi, so the first step is always walked.
        const int32_t end = int32_t(k_hi) + 1;
        int32_t k = int32_t(k_lo), n, d;
        do {
            n = moves_short(k, M);
            d = skip[base + uint32_t(k) * major + uint32_t(n) * minor];
            k += d;
        } while (d != 0 && k < end);
        if (d != 0) return rmax;
        return m->scale * sqrtf(T(uint32_t(k) * uint32_t(k) + uint32_t(n) * uint32_t(n)));
    }

    // Beams k0 .. k1 - 1 of a fan of `beams` over `fov` centred on theta:
    // out[k] = cast(m, x, y, beam_angle(theta, k, beams, fov), rmax), with
    // the work shared by all beams of the sensor done once. Beams go in runs
    // of WalkQueue::CAPACITY: their lines are set up together (see prepare),
    // then all their jump walks run interleaved (see walk), and the hits are
    // turned into ranges (see finish). One walk is a chain of dependent
    // loads; many independent ones keep the core busy. portable_walk runs
    // the scalar walk even where the vector walk is built (for tests and
    // benchmarks).
    //
    // After each run, on_run(g, g1, c, s, out) is called with the run's beams
    // g .. g1 - 1, their directions (c[j], s[j] = cosf, sinf of beam g + j's
    // heading) and the ranges so far, so that a caller can add obstacles of
    // its own without computing the directions again. A sensor whose pose is
    // not finite or that starts in a blocking cell reads 0 without runs.
    struct NoRuns {
        SORVAT_HD void operator()(int, int, const T*, const T*, T*) const {}
    };

    template <class OnRun = NoRuns>
    SORVAT_HD static void scan(const map::Map<T>* m, T x, T y, T theta, int beams, T fov, T rmax, int k0,
                               int k1, T* out, bool portable_walk = false, const OnRun& on_run = OnRun()) {
        const Start st = start(m, x, y);
        if (!is_finite(x) || !is_finite(y) || !is_finite(theta) || blocks(m, st.x0, st.y0)) {
            for (int k = k0; k < k1; ++k) out[k] = T(0);
            return;
        }
        WalkQueue q;
        T c[WalkQueue::CAPACITY + WalkQueue::PAD], sn[WalkQueue::CAPACITY + WalkQueue::PAD];
        for (int g = k0; g < k1; g += WalkQueue::CAPACITY) {
            const int g1 = k1 - g < WalkQueue::CAPACITY ? k1 : g + WalkQueue::CAPACITY;
            prepare(m, st, theta, beams, fov, rmax, g, g1, out, q, c, sn);
            if (portable_walk)
                walk_lanes(m->skip, q);
            else
                walk(m->skip, q);
            finish(m, q, rmax, out + g);
            on_run(g, g1, c, sn, out);
        }
    }

    // Directions of beams g .. g + count - 1 of the fan: c[j], sn[j] =
    // cosine, sine of beam g + j's heading.
    SORVAT_HD static void directions(T theta, T base, T step, int beams, int g, int count, T* c, T* sn) {
        T angle[WalkQueue::CAPACITY];
        for (int j = 0; j < count; ++j) angle[j] = beams == 1 ? theta : fmaf(T(g + j), step, base);
        for (int j = 0; j < count; ++j) {
            const SinCos sc = sincos_of(angle[j]);
            c[j] = sc.cos;
            sn[j] = sc.sin;
        }
    }

    // Sets up beams g .. g1 - 1 (at most CAPACITY) as entries of q, their
    // directions in c and sn (CAPACITY + PAD values each). Beams that do not
    // walk here (ends beyond the int32 range, lines of SHORT_LINE steps or
    // more) get their range in out now.
    SORVAT_HD static void prepare(const map::Map<T>* m, const Start& st, T theta, int beams, T fov, T rmax, int g,
                                  int g1, T* out, WalkQueue& q, T* c, T* sn) {
        constexpr int C = WalkQueue::CAPACITY;
        const int count = g1 - g;
        const T base = beam_base(theta, fov);
        const T step = beam_step(beams, fov);
        // Directions and lines in vector lanes where the chosen target has
        // them (same operations, so same values), else beam by beam.
        int32_t x1[C], y1[C];
        q.count = count;
#if defined(SORVAT_SIMD) && !defined(__CUDA_ARCH__)
        if (simd::in_lanes()) {
            simd::directions(theta, base, step, beams, g, count, c, sn);
            if (simd::lines_fit(m->width, m->height, st.x0, st.y0)) {
                int padded = count;  // whole vectors of directions; the lanes beyond count do not walk
                for (; padded % WalkQueue::PAD != 0; ++padded) c[padded] = sn[padded] = T(0);
                simd::prepare_lines(m->width, m->height, m->scale, st.rx, st.ry, st.x0, st.y0, rmax, c, sn, padded,
                                    x1, y1, q);
                for (int e = 0; e < count; ++e)
                    if (q.hit_k[e] == WalkQueue::SET_UP_HERE)
                        set_up(m, st, c[e], sn[e], x1[e], y1[e], rmax, out[g + e], q, e);
                return;
            }
        } else
#endif
            directions(theta, base, step, beams, g, count, c, sn);
        for (int e = 0; e < count; ++e) {
            x1[e] = end_cell_x(m, st, c[e], rmax);
            y1[e] = end_cell_y(m, st, sn[e], rmax);
        }
        for (int e = 0; e < count; ++e) set_up(m, st, c[e], sn[e], x1[e], y1[e], rmax, out[g + e], q, e);
        for (int e = count; e % WalkQueue::PAD != 0; ++e) finished(q, e, WalkQueue::RANGE_SET);
    }

    // Entry e of q for a beam with direction (c, s) and end cell (x1, y1)
    // from the start st (a free cell); ranges found here go to out.
    SORVAT_HD static void set_up(const map::Map<T>* m, const Start& st, T c, T s, int32_t x1, int32_t y1, T rmax,
                                 T& out, WalkQueue& q, int e) {
        if (!fits(st, x1, y1)) {
            if (!start_fits(st)) {
                out = cast_far(m, st, c, s, rmax);
                finished(q, e, WalkQueue::RANGE_SET);
                return;
            }
            if (!clip_end(m, st, c, s, rmax, x1, y1)) {
                finished(q, e, -1);  // the beam never meets the grid: nothing blocks
                return;
            }
        }
        const Line l = line_between(st.x0, st.y0, x1, y1);
        int64_t k_lo, k_hi;
        if (l.da >= SHORT_LINE) {
            out = cast_from(m, st, c, s, x1, y1, rmax);
            finished(q, e, WalkQueue::RANGE_SET);
        } else if (on_grid_steps(m, l, k_lo, k_hi)) {
            const Multiplier M = moves_multiplier(l.da, l.db);
            q.k[e] = int32_t(k_lo);
            q.k_end[e] = int32_t(k_hi + 1);
            q.m_hi[e] = M.hi;
            q.m_lo[e] = M.lo;
            q.base[e] = wrap32(cell_index(m, l, 0, 0));
            q.major[e] = wrap32(l.steep ? l.sa * int64_t(m->width) : l.sa);
            q.minor[e] = wrap32(l.steep ? l.sb : l.sb * int64_t(m->width));
            q.hit_k[e] = -1;
        } else {
            finished(q, e, -1);  // no on-grid step: nothing blocks
        }
    }

    // Entry e finished from the start, with hit_k = hit.
    SORVAT_HD static void finished(WalkQueue& q, int e, int32_t hit) {
        q.k[e] = 1;
        q.k_end[e] = 1;
        q.m_hi[e] = q.m_lo[e] = q.base[e] = q.major[e] = q.minor[e] = 0;
        q.hit_k[e] = hit;
    }

    // Runs the jump walks of q, recording each hit in hit_k / hit_n: the
    // vector walk where the chosen target has one (see simd.h), else
    // walk_lanes.
    SORVAT_HD static void walk(const uint8_t* skip, WalkQueue& q) {
#if defined(SORVAT_SIMD) && !defined(__CUDA_ARCH__)
        if (simd::in_lanes()) {
            simd::walk(skip, q);
            return;
        }
#endif
        walk_lanes(skip, q);
    }

    // The portable walk: LANES scalar walks interleaved, each lane taking
    // the next walking entry of the queue as soon as its walk ends.
    SORVAT_HD static void walk_lanes(const uint8_t* skip, WalkQueue& q) {
        int slot[LANES];
        int next = 0, live = 0;
        const auto take = [&]() {
            while (next < q.count && q.k[next] >= q.k_end[next]) ++next;
            return next < q.count ? next++ : -1;
        };
        for (int j = 0; j < LANES; ++j) {
            slot[j] = take();
            live += slot[j] >= 0;
        }
        while (live > 0) {
            for (int j = 0; j < LANES; ++j) {
                const int e = slot[j];
                if (e < 0) continue;
                const int32_t k = q.k[e];
                const int32_t n = moves_short(k, {q.m_hi[e], q.m_lo[e]});
                const int32_t d = skip[uint32_t(q.base[e]) + uint32_t(k) * uint32_t(q.major[e]) +
                                       uint32_t(n) * uint32_t(q.minor[e])];
                bool done = d == 0;
                if (done) {
                    q.hit_k[e] = k;
                    q.hit_n[e] = n;
                } else {
                    q.k[e] = k + d;
                    done = k + d >= q.k_end[e];
                }
                if (done) {
                    slot[j] = take();
                    live -= slot[j] < 0;
                }
            }
        }
    }

    // The ranges of the run's walked beams: a hit's distance, else rmax.
    SORVAT_HD static void finish(const map::Map<T>* m, const WalkQueue& q, T rmax, T* out) {
        for (int e = 0; e < q.count; ++e) {
            const int32_t hit = q.hit_k[e];
            if (hit >= 0)
                out[e] = hit_distance(m, hit, q.hit_n[e]);
            else if (hit == -1)
                out[e] = rmax;
        }
    }

    // The same beam visiting every on-grid cell of the line, without the skip
    // field (lines of fewer than 2^30 steps; longer ones step everywhere).
    SORVAT_HD static T cast_clipped(const map::Map<T>* m, T x, T y, T angle, T rmax) {
        const Line l = line(m, x, y, angle, rmax);
        if (blocks(m, l.x0, l.y0)) return T(0);
        if (l.da >= (int64_t(1) << 30)) return walk_checked(m, l, rmax);
        return walk_on_grid(m, l, rmax);
    }

    // The same beam stepped with a bounds test at every cell, exactly as the
    // algorithm reads; cast() must agree with it whenever the start and end
    // cells fit 32-bit integers.
    SORVAT_HD static T cast_stepwise(const map::Map<T>* m, T x, T y, T angle, T rmax) {
        const Line l = line(m, x, y, angle, rmax);
        if (blocks(m, l.x0, l.y0)) return T(0);
        return walk_checked(m, l, rmax);
    }

    // A cell blocks when it is on the grid and its state is not negative.
    SORVAT_HD static bool blocks(const map::Map<T>* m, int32_t i, int32_t j) {
        return m->in_bounds(i, j) && m->at(i, j).occ_state >= 0;
    }

    // ---- lines ---------------------------------------------------------------

    // End cell coordinates of a beam with direction (c, s): the nearest
    // sample of the point rmax along it (INT32_MIN off the int32 range).
    SORVAT_HD static int32_t end_cell_x(const map::Map<T>* m, const Start& st, T c, T rmax) {
        return nearest_sample(along(st.rx, rmax, c) / m->scale);
    }
    SORVAT_HD static int32_t end_cell_y(const map::Map<T>* m, const Start& st, T s, T rmax) {
        return nearest_sample(along(st.ry, rmax, s) / m->scale);
    }

    // r0 + rmax u, fused where the processor has a fused multiply-add (and
    // so, like the vector lanes, the same on every path of one build).
    SORVAT_HD static T along(T r0, T rmax, T u) { return muladd(rmax, u, r0); }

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
        const Start st = start(m, x, y);
        const SinCos sc = sincos_of(angle);
        const T c = sc.cos, s = sc.sin;
        return line_between(st.x0, st.y0, end_cell_x(m, st, c, rmax), end_cell_y(m, st, s, rmax));
    }

    SORVAT_HD static Line line_between(int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
        Line l;
        l.x0 = x0;
        l.y0 = y0;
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

    // ---- minor moves ---------------------------------------------------------
    // After k steps of a line the minor coordinate has moved
    // n(k) = floor((2 k db + da) / (2 da)) times.

    // Lines shorter than this many steps take n(k) from moves_short.
    static constexpr int64_t SHORT_LINE = 46341;

    // M = ceil(db 2^32 / da) for a line with 0 <= db <= da < SHORT_LINE,
    // split as hi 2^16 + lo (hi <= 2^16, lo < 2^16).
    struct Multiplier {
        int32_t hi, lo;
    };
    // M = ceil(db 2^32 / da) for 0 <= db <= da < SHORT_LINE, as hi = M >> 16
    // and lo = M & 0xFFFF, by two 32-bit divisions (the device has no 64-bit
    // divider): db 2^16 = q da + r, then M = q 2^16 + ceil(r 2^16 / da),
    // whose second term is below 2^16 since da is. Every operand stays
    // below 2^32 because da < 46341.
    SORVAT_HD static Multiplier moves_multiplier(int64_t da, int64_t db) {
        const uint32_t a = uint32_t(da), num = uint32_t(db) << 16;
        const uint32_t q = num / a, r = num - q * a;
        return {int32_t(q), int32_t(((r << 16) + a - 1) / a)};
    }

    // n(k) as (k M + 2^31) >> 32 for 0 <= k <= da < SHORT_LINE: exact there,
    // since the rounding error k / 2^32 stays below the 1 / (2 da) gap to the
    // next integer. Formed in 32-bit arithmetic, as the vector lanes do, as
    // (k hi + ((k lo) >> 16) + 2^15) >> 16: for k < SHORT_LINE no term or
    // sum reaches 2^32.
    SORVAT_HD static int32_t moves_short(int32_t k, Multiplier M) {
        const uint32_t uk = uint32_t(k);
        return int32_t((uk * uint32_t(M.hi) + ((uk * uint32_t(M.lo)) >> 16) + 0x8000u) >> 16);
    }

    // n(k) for any line of the int32 range (products need 66 bits).
    SORVAT_HD static int64_t moves(int64_t k, int64_t da, int64_t db) {
        if (da < (int64_t(1) << 30)) return (2 * k * db + da) / (2 * da);  // k, db <= da: 64 bits suffice
        using U = unsigned __int128;
        return int64_t((2 * U(k) * U(db) + U(da)) / (2 * U(da)));
    }

    // Smallest k >= 0 after which the minor coordinate has moved at least
    // `moves` times (db > 0). With short_line (da < SHORT_LINE) a result
    // beyond da comes back as da + 1, which is all the callers need of it
    // (n(da) = db, so moves > db gives such a result); the rest is a
    // numerator of at most 2 da db + da < 2^32 over 2 db: one 32-bit
    // division, where the device has no 64-bit divider and calls a long
    // subroutine. Otherwise 64 bits where they suffice, else 128.
    template <bool short_line = false>
    SORVAT_HD static int64_t first_step_with_moves(int64_t moves, int64_t da, int64_t db) {
        if (moves <= 0) return 0;
        if (short_line) {
            if (moves > db) return da + 1;
            const uint32_t a = uint32_t(da), b = uint32_t(db), n = uint32_t(moves);
            return int64_t((2 * a * n - a + 2 * b - 1) / (2 * b));
        }
        if (da < (int64_t(1) << 30) && moves < (int64_t(1) << 31))  // a plain division
            return (2 * da * moves - da + 2 * db - 1) / (2 * db);
        using U = unsigned __int128;
        return int64_t((2 * U(da) * U(moves) - U(da) + 2 * U(db) - 1) / (2 * U(db)));
    }

    static constexpr int LANES = 16;

  private:
    // The start cell is in the int32 range.
    SORVAT_HD static bool start_fits(const Start& st) { return st.x0 != INT32_MIN && st.y0 != INT32_MIN; }

    // For a beam whose start cell is in the int32 range but whose end is not
    // (an infinite or huge rmax): the end cell of the part of the beam inside
    // the box [-2, width + 1] x [-2, height + 1] around the grid, clipped in
    // float arithmetic (off the grid, so it never blocks; beyond it nothing
    // could). False when the beam never meets the box.
    SORVAT_HD static bool clip_end(const map::Map<T>* m, const Start& st, T c, T s, T rmax, int32_t& x1,
                                   int32_t& y1) {
        const T u0 = st.rx / m->scale, v0 = st.ry / m->scale;
        T t0 = T(0), t1 = rmax / m->scale;
        if (!clip<T>(c, T(-2) - u0, T(m->width) + T(1) - u0, t0, t1) ||
            !clip<T>(s, T(-2) - v0, T(m->height) + T(1) - v0, t0, t1) || !is_finite(t1))
            return false;
        x1 = nearest_sample(muladd(t1, c, u0));
        y1 = nearest_sample(muladd(t1, s, v0));
        return x1 != INT32_MIN && y1 != INT32_MIN;
    }

    // Both ends of the line are cells of the int32 range.
    SORVAT_HD static bool fits(const Start& st, int32_t x1, int32_t y1) {
        return st.x0 != INT32_MIN && st.y0 != INT32_MIN && x1 != INT32_MIN && y1 != INT32_MIN;
    }

    // A beam with a free start cell, its direction and end cell known.
    SORVAT_HD static T cast_from(const map::Map<T>* m, const Start& st, T c, T s, int32_t x1, int32_t y1, T rmax) {
        if (!fits(st, x1, y1)) {
            if (!start_fits(st)) return cast_far(m, st, c, s, rmax);
            if (!clip_end(m, st, c, s, rmax, x1, y1)) return rmax;
        }
        const Line l = line_between(st.x0, st.y0, x1, y1);
        int64_t k, n;
        return walk_jumping(m, l, k, n) ? hit_distance(m, k, n) : rmax;
    }

    // Scale times the length of the integer offset (ea, eb); the sum of
    // squares is formed exactly (128 bits where 64 could overflow) and
    // rounded to float once.
    SORVAT_HD static T hit_distance(const map::Map<T>* m, int64_t ea, int64_t eb) {
        if (ea < (int64_t(1) << 31) && eb < (int64_t(1) << 31) && ea > -(int64_t(1) << 31) &&
            eb > -(int64_t(1) << 31))
            return m->scale * sqrtf(T(ea * ea + eb * eb));
        using U = unsigned __int128;
        const U a = U(ea < 0 ? -ea : ea), b = U(eb < 0 ? -eb : eb);
        return m->scale * sqrtf(T(a * a + b * b));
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

    // The steps whose cells lie on the grid. With err = k db - n(k) da the
    // on-grid steps form one interval [k_lo, k_hi] that can be computed up
    // front (a straight line enters and leaves a rectangle once). Off-grid
    // cells never block, so walking only these steps gives the result of
    // walk_checked. False when there are none.
    // short_line: the line has fewer than SHORT_LINE steps (32-bit arithmetic suffices).
    template <bool short_line = false>
    SORVAT_HD static bool on_grid_steps(const map::Map<T>* m, const Line& l, int64_t& k_lo, int64_t& k_hi) {
        const int64_t da = l.da, db = l.db;
        const int64_t A = l.steep ? m->height : m->width;  // extent along the major axis
        const int64_t B = l.steep ? m->width : m->height;  // extent along the minor axis
        k_lo = 1;
        k_hi = da;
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
        if (n_hi < 0) return false;
        if (n_lo > 0 || db > n_hi) {
            if (db == 0) return false;
            k_lo = max64(k_lo, first_step_with_moves<short_line>(n_lo, da, db));
            k_hi = min64(k_hi, first_step_with_moves<short_line>(n_hi + 1, da, db) - 1);
        }
        return k_lo <= k_hi;
    }

    // Cell index of step k with n minor moves.
    SORVAT_HD static int64_t cell_index(const map::Map<T>* m, const Line& l, int64_t k, int64_t n) {
        const int64_t a = int64_t(l.a0) + l.sa * k, b = int64_t(l.b0) + l.sb * n;
        return l.steep ? b + a * m->width : a + b * m->width;
    }

    // Every on-grid step in turn, the minor coordinate tracked by the error term.
    SORVAT_HD static T walk_on_grid(const map::Map<T>* m, const Line& l, T rmax) {
        int64_t k_lo, k_hi;
        if (!on_grid_steps(m, l, k_lo, k_hi)) return rmax;
        const int64_t da = l.da, db = l.db;
        int64_t k = k_lo - 1;
        int64_t n = k == 0 ? 0 : (2 * k * db + da) / (2 * da);
        int64_t err = k * db - n * da;
        const int64_t w = m->width;
        const int64_t major = l.steep ? l.sa * w : l.sa;
        const int64_t minor = l.steep ? l.sb : l.sb * w;
        int64_t idx = cell_index(m, l, k, n);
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

    // The on-grid steps, jumping with the map's skip field: a cell whose
    // value d is 0 blocks; from any other the next d - 1 cells cannot block,
    // so the walk goes straight to step k + d, its minor position from the
    // closed form. True with the step k and minor moves n of the blocking
    // cell; the cost is bounded by the grid, however long the line.
    SORVAT_HD static bool walk_jumping(const map::Map<T>* m, const Line& l, int64_t& k, int64_t& n) {
        int64_t k_lo, k_hi;
        if (!on_grid_steps(m, l, k_lo, k_hi)) return false;
        const int64_t w = m->width;
        const int64_t major = l.steep ? l.sa * w : l.sa;
        const int64_t minor = l.steep ? l.sb : l.sb * w;
        const int64_t base = cell_index(m, l, 0, 0);
        const uint8_t* skip = m->skip;
        if (l.da < SHORT_LINE) {
            const Multiplier M = moves_multiplier(l.da, l.db);
            for (k = k_lo; k <= k_hi;) {
                n = moves_short(int32_t(k), M);
                const int64_t d = skip[base + k * major + n * minor];
                if (d == 0) return true;
                k += d;
            }
            return false;
        }
        for (k = k_lo; k <= k_hi;) {
            n = moves(k, l.da, l.db);
            const int64_t d = skip[base + k * major + n * minor];
            if (d == 0) return true;
            k += d;
        }
        return false;
    }

    // A beam whose start cell is off the int32 range: the segment
    // from the start, along (c, s), of length rmax (possibly infinite), is
    // clipped in double precision to the box [-2, width + 1] x [-2, height + 1]
    // around the grid and walked between the nearest samples of the clipped
    // ends. A hit's range is the distance from the sensor's own position
    // (its start cell when that fits, else its grid coordinates).
    SORVAT_HD static T cast_far(const map::Map<T>* m, const Start& st, T c, T s, T rmax) {
        const double u0 = double(st.rx / m->scale), v0 = double(st.ry / m->scale);
        const double len = double(rmax) / double(m->scale);
        const double dx = c, dy = s;
        double t0 = 0.0, t1 = len;
        const double lo_x = -2.0, hi_x = double(m->width) + 1.0;
        const double lo_y = -2.0, hi_y = double(m->height) + 1.0;
        if (!clip<double>(dx, lo_x - u0, hi_x - u0, t0, t1) || !clip<double>(dy, lo_y - v0, hi_y - v0, t0, t1))
            return rmax;
        if (!(t1 < 1e300)) return rmax;  // a direction with no end inside the box
        // a clipped start lies on the box, off the grid, so it never blocks
        const int32_t ax = nearest_sample_d(u0 + t0 * dx), ay = nearest_sample_d(v0 + t0 * dy);
        const int32_t bx = nearest_sample_d(u0 + t1 * dx), by = nearest_sample_d(v0 + t1 * dy);
        const Line l = line_between(ax, ay, bx, by);
        int64_t k, n;
        if (!walk_jumping(m, l, k, n)) return rmax;
        const int64_t a = int64_t(l.a0) + l.sa * k, b = int64_t(l.b0) + l.sb * n;
        return hit_from_sensor(m, st, u0, v0, l.steep ? b : a, l.steep ? a : b);
    }

    // Range from the sensor to cell (i, j).
    SORVAT_HD static T hit_from_sensor(const map::Map<T>* m, const Start& st, double u0, double v0, int64_t i,
                                       int64_t j) {
        if (st.x0 != INT32_MIN && st.y0 != INT32_MIN) return hit_distance(m, i - st.x0, j - st.y0);
        const double ex = double(i) - round(u0), ey = double(j) - round(v0);
        return T(double(m->scale) * sqrt(ex * ex + ey * ey));
    }

    // Liang-Barsky: narrows [t0, t1] to the part of p + t d with lo <= t d <= hi
    // along one axis (lo, hi relative to p). False when nothing is left. In
    // the precision F of its arguments (float or double).
    template <class F>
    SORVAT_HD static bool clip(F d, F lo, F hi, F& t0, F& t1) {
        if (d == F(0)) return lo <= F(0) && F(0) <= hi;
        F a = lo / d, b = hi / d;
        if (a > b) {
            const F tmp = a;
            a = b;
            b = tmp;
        }
        if (a > t0) t0 = a;
        if (b < t1) t1 = b;
        return t0 <= t1;
    }

    SORVAT_HD static int32_t nearest_sample_d(double u) { return int32_t(round(u)); }

    // The low 32 bits of v as a (wrapped) int32.
    SORVAT_HD static int32_t wrap32(int64_t v) { return int32_t(uint32_t(uint64_t(v))); }

    SORVAT_HD static int64_t min64(int64_t a, int64_t b) { return a < b ? a : b; }
    SORVAT_HD static int64_t max64(int64_t a, int64_t b) { return a > b ? a : b; }
};

}  // namespace sorvat::range
