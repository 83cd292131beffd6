// The beam casters against the cell-by-cell definition, and the skip field
// against its definition.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include <sorvat/map/skip.h>
#include <sorvat/range/bresenham.h>

using sorvat::map::Map;
using Caster = sorvat::range::Bresenham<float>;

#ifdef SORVAT_SIMD
// SORVAT_SIMD_TARGET=scalar|sse4|avx2|avx512 runs the tests with that target,
// as it does for the module; one the build or processor lacks fails at once.
static const bool chosen_target = [] {
    const char* forced = std::getenv("SORVAT_SIMD_TARGET");
    if (forced != nullptr && *forced != '\0' && !sorvat::simd::choose(forced)) {
        std::fprintf(stderr, "SORVAT_SIMD_TARGET=%s is not available in this build on this processor\n", forced);
        std::exit(2);
    }
    std::printf("range tests with vector target: %s\n", sorvat::simd::chosen());
    return true;
}();
#endif

namespace {

bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// A w x h map with random obstacles (single cells and blobs), its skip field built.
void random_map(Map<float>& m, std::mt19937& rng, int w, int h) {
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    ASSERT_TRUE(m.resize(w, h));
    m.scale = 0.05f + unit(rng);
    m.origin_x = (unit(rng) - 0.5f) * 10;
    m.origin_y = (unit(rng) - 0.5f) * 10;
    const float density = unit(rng) < 0.2f ? 0.0f : unit(rng) * unit(rng) * 0.2f;
    for (int k = 0; k < w * h; ++k) m.cells[k].occ_state = unit(rng) < density ? (unit(rng) < 0.5f ? 1 : 0) : -1;
    for (int blob = int(rng() % 4); blob > 0; --blob) {
        const int ci = int(rng() % w), cj = int(rng() % h), r = 1 + int(rng() % 6);
        for (int j = cj - r; j <= cj + r; ++j)
            for (int i = ci - r; i <= ci + r; ++i)
                if (m.in_bounds(i, j)) m.at(i, j).occ_state = 1;
    }
    sorvat::map::update_skip(m);
}

// Beams from on, near and far off the grid, short and long, at any angle
// (including large ones), each compared bit for bit with the stepwise walk.
void compare_beams(const Map<float>& m, std::mt19937& rng, int count, long& beams, long& hits) {
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    const float span_x = m.width * m.scale, span_y = m.height * m.scale;
    for (int b = 0; b < count; ++b) {
        const float x = m.origin_x + (unit(rng) * 3 - 1) * span_x;
        const float y = m.origin_y + (unit(rng) * 3 - 1) * span_y;
        const float angle = b % 10 == 0 ? (unit(rng) - 0.5f) * 2e4f : (unit(rng) - 0.5f) * 20;
        const float rmax = unit(rng) * 2 * (span_x + span_y);
        const float ref = Caster::cast_stepwise(&m, x, y, angle, rmax);
        const float jumping = Caster::cast(&m, x, y, angle, rmax);
        const float clipped = Caster::cast_clipped(&m, x, y, angle, rmax);
        ASSERT_TRUE(same_bits(jumping, ref)) << "beam " << b << ": " << jumping << " vs " << ref;
        ASSERT_TRUE(same_bits(clipped, ref)) << "beam " << b << ": " << clipped << " vs " << ref;
        ++beams;
        hits += ref != rmax;
    }
}

// Fans of beams (any count, field of view, range, and a random part of the
// fan) from sensors on, near and far off the grid, scanned with the build's
// walk and with the portable walk, each beam compared bit for bit with the
// stepwise walk of its heading (with the single-beam caster for sensors
// far_cells away, whose lines are too long to step through).
void compare_scans(const Map<float>& m, std::mt19937& rng, int count, long& beams, long& hits,
                   float far_cells = 0.0f) {
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    const float span_x = m.width * m.scale, span_y = m.height * m.scale;
    std::vector<float> fast(700), portable(700);
    for (int s = 0; s < count; ++s) {
        float x = m.origin_x + (unit(rng) * 3 - 1) * span_x;
        float y = m.origin_y + (unit(rng) * 3 - 1) * span_y;
        if (far_cells > 0 && s % 2) {
            x = m.origin_x + far_cells * m.scale * (s % 4 == 1 ? 1 : -1) + (unit(rng) - 0.5f) * 8 * m.scale;
            y = m.origin_y + unit(rng) * span_y;
        }
        const int n = 1 + int(rng() % 700);
        const int k0 = s % 3 == 0 ? int(rng() % n) : 0, k1 = k0 + int(rng() % (n - k0 + 1));
        const float fov = s % 7 == 0 ? (unit(rng) - 0.5f) * 200 : unit(rng) * 6.3f;
        const float theta = (unit(rng) - 0.5f) * (s % 10 == 0 ? 2e4f : 20);
        const float rmax = s % 11 == 0 ? unit(rng) * 4 * far_cells * m.scale : unit(rng) * 2 * (span_x + span_y);
        Caster::scan(&m, x, y, theta, n, fov, rmax, k0, k1, fast.data());
        Caster::scan(&m, x, y, theta, n, fov, rmax, k0, k1, portable.data(), true);
        for (int k = k0; k < k1; ++k) {
            const float angle = Caster::beam_angle(theta, k, n, fov);
            const float ref =
                far_cells > 0 ? Caster::cast(&m, x, y, angle, rmax) : Caster::cast_stepwise(&m, x, y, angle, rmax);
            ASSERT_TRUE(same_bits(fast[k], ref)) << "scan " << s << " beam " << k << ": " << fast[k] << " vs " << ref;
            ASSERT_TRUE(same_bits(portable[k], ref))
                << "scan " << s << " beam " << k << ": " << portable[k] << " vs " << ref;
            ++beams;
            hits += ref != rmax;
        }
    }
}

}  // namespace

TEST(Bresenham, FastWalksMatchStepwiseWalkOnRandomMaps) {
    std::mt19937 rng(42);
    long beams = 0, hits = 0;
    for (int trial = 0; trial < 400; ++trial) {
        Map<float> m;
        const int w = 1 + int(rng() % (trial % 4 == 0 ? 300 : 60));
        const int h = 1 + int(rng() % (trial % 4 == 1 ? 300 : 60));
        random_map(m, rng, w, h);
        compare_beams(m, rng, 2500, beams, hits);
        if (HasFatalFailure()) return;
        compare_scans(m, rng, 40, beams, hits);
        if (HasFatalFailure()) return;
    }
    EXPECT_GT(hits, beams / 10);
    EXPECT_LT(hits, beams * 9 / 10);
}

TEST(Bresenham, FastWalksMatchStepwiseWalkOnLongThinMaps) {
    // Lines of hundreds of thousands of steps, jumps of the full 255 cells,
    // and lines on both sides of 46341 steps, where the minor position
    // changes from multiply-and-shift to division.
    std::mt19937 rng(7);
    long beams = 0, hits = 0;
    for (const auto& wh : {std::pair<int, int>{400000, 3}, {2, 300000}, {46400, 2}, {3, 46345}}) {
        Map<float> m;
        ASSERT_TRUE(m.resize(wh.first, wh.second));
        m.scale = 0.5f;
        m.origin_x = m.origin_y = 0.0f;
        for (size_t k = 0; k < m.cell_count(); ++k) m.cells[k].occ_state = rng() % 5000 == 0 ? 1 : -1;
        sorvat::map::update_skip(m);
        compare_beams(m, rng, 400, beams, hits);
        if (HasFatalFailure()) return;
        compare_scans(m, rng, 6, beams, hits);
        if (HasFatalFailure()) return;
    }
    EXPECT_GT(hits, 0);
}

TEST(Bresenham, MinorMovesByMultiplicationAreExactBelowTheLimit) {
    std::mt19937 rng(5);
    const int64_t lengths[] = {1, 2, 3, 255, 1000, 46339, Caster::SHORT_LINE - 1};
    for (const int64_t da : lengths)
        for (int t = 0; t < 60; ++t) {
            const int64_t db = t == 0 ? da : t == 1 ? 0 : t == 2 ? da - 1 : int64_t(rng() % (da + 1));
            const Caster::Multiplier M = Caster::moves_multiplier(da, db);
            for (int64_t k = 0; k <= da; ++k)
                ASSERT_EQ(Caster::moves_short(int32_t(k), M), (2 * k * db + da) / (2 * da))
                    << "da " << da << " db " << db << " k " << k;
        }
}

// The multiplier formed by two 32-bit divisions is ceil(db 2^32 / da), for
// every line length below the limit.
TEST(Bresenham, MultiplierByThirtyTwoBitDivisionsIsTheSixtyFourBitOne) {
    std::mt19937 rng(6);
    for (int64_t da = 1; da < Caster::SHORT_LINE; ++da)
        for (int t = 0; t < 8; ++t) {
            const int64_t db = t == 0 ? 0 : t == 1 ? 1 : t == 2 ? da - 1 : t == 3 ? da : int64_t(rng() % (da + 1));
            const uint64_t want = ((uint64_t(db) << 32) + uint64_t(da) - 1) / uint64_t(da);
            const Caster::Multiplier M = Caster::moves_multiplier(da, db);
            ASSERT_EQ(uint64_t(uint32_t(M.hi)) << 16 | uint64_t(uint32_t(M.lo)), want) << "da " << da << " db " << db;
            ASSERT_LT(M.lo, 1 << 16);
        }
}

// The first step with a given number of minor moves, by 32-bit arithmetic
// for short lines, against a count of the moves step by step; results
// beyond the line may differ as long as they stay beyond it.
TEST(Bresenham, FirstStepWithMovesInThirtyTwoBitsForShortLines) {
    std::mt19937 rng(7);
    const int64_t lengths[] = {1, 2, 7, 1000, 46339, Caster::SHORT_LINE - 1};
    for (const int64_t da : lengths)
        for (int t = 0; t < 12; ++t) {
            const int64_t db = t == 0 ? da : t == 1 ? 1 : int64_t(1 + rng() % da);
            const int64_t probes[] = {1, 2, db / 2, db - 1, db, db + 1, db + 2, int64_t(1) << 31, int64_t(rng() % (db + 1))};
            for (const int64_t moves : probes) {
                if (moves <= 0) continue;
                const int64_t short_k = Caster::first_step_with_moves<true>(moves, da, db);
                const int64_t wide_k = Caster::first_step_with_moves<false>(moves, da, db);
                if (wide_k > da) {
                    ASSERT_GT(short_k, da) << "da " << da << " db " << db << " moves " << moves;
                    continue;
                }
                ASSERT_EQ(short_k, wide_k) << "da " << da << " db " << db << " moves " << moves;
                ASSERT_GE((2 * short_k * db + da) / (2 * da), moves);  // n(k) has reached moves at k ...
                if (short_k > 0) ASSERT_LT((2 * (short_k - 1) * db + da) / (2 * da), moves);  // ... and not before
            }
        }
}

TEST(Bresenham, AxisAlignedAndDiagonalBeams) {
    Map<float> m;
    m.resize(20, 20);
    m.scale = 1.0f;
    for (int k = 0; k < 400; ++k) m.cells[k].occ_state = -1;
    m.at(13, 10).occ_state = 1;
    m.at(13, 13).occ_state = 0;
    sorvat::map::update_skip(m);
    EXPECT_EQ(Caster::cast(&m, 10, 10, 0.0f, 9.0f), 3.0f);
    EXPECT_EQ(Caster::cast(&m, 10, 10, 0.785398163f, 9.0f), sqrtf(18.0f));
    EXPECT_EQ(Caster::cast(&m, 10, 10, 3.14159265f, 9.0f), 9.0f);
    EXPECT_EQ(Caster::cast(&m, 13, 10, 1.0f, 9.0f), 0.0f);
    EXPECT_EQ(Caster::cast(&m, -5, 10, 0.0f, 30.0f), 18.0f);  // enters the grid from off it
}

TEST(SkipField, IsTheCappedChessboardDistanceToTheNearestBlockingCell) {
    std::mt19937 rng(3);
    for (int trial = 0; trial < 60; ++trial) {
        Map<float> m;
        const int w = 1 + int(rng() % 70), h = 1 + int(rng() % 70);
        random_map(m, rng, w, h);
        if (trial == 0)  // one huge free map: values reach the cap
            for (size_t k = 0; k < m.cell_count(); ++k) m.cells[k].occ_state = -1;
        if (trial == 1) {
            ASSERT_TRUE(m.resize(600, 3));
            for (size_t k = 0; k < m.cell_count(); ++k) m.cells[k].occ_state = -1;
            m.at(0, 1).occ_state = 0;  // unknown cells block too
        }
        sorvat::map::update_skip(m);
        for (int j = 0; j < m.height; ++j)
            for (int i = 0; i < m.width; ++i) {
                int best = 255;
                for (int jj = 0; jj < m.height; ++jj)
                    for (int ii = 0; ii < m.width; ++ii)
                        if (m.at(ii, jj).occ_state >= 0) {
                            const int d = std::max(std::abs(ii - i), std::abs(jj - j));
                            best = std::min(best, d);
                        }
                ASSERT_EQ(m.skip[j * m.width + i], best) << "cell (" << i << ", " << j << ")";
            }
        // The one-pass check takes this field, and refuses any one value
        // changed, whatever the change (a pickled map's field is checked so),
        // naming the changed cell or a neighbour that no longer fits it.
        const size_t n = m.cell_count();
        std::vector<uint8_t> field(m.skip, m.skip + n), scratch(2 * size_t(m.width));
        ASSERT_EQ(sorvat::map::first_skip_mismatch(m.cells, m.width, m.height, field.data(), scratch.data()), n);
        for (int change = 0; change < 20; ++change) {
            const size_t k = rng() % n;
            const uint8_t was = field[k];
            field[k] = uint8_t(was + 1 + rng() % 255);
            const size_t at =
                sorvat::map::first_skip_mismatch(m.cells, m.width, m.height, field.data(), scratch.data());
            ASSERT_LT(at, n) << "cell " << k << " from " << int(was) << " to " << int(field[k]);
            EXPECT_LE(std::abs(int(at % m.width) - int(k % m.width)), 1);
            EXPECT_LE(std::abs(int(at / m.width) - int(k / m.width)), 1);
            field[k] = was;
        }
    }
}

TEST(Rounding, InlineRoundMatchesRoundf) {
    const float edges[] = {0.0f, -0.0f, 0.5f, -0.5f, 1.5f, -1.5f, 2.5f, -2.5f, 0.49999997f, -0.49999997f,
                           8388607.5f, -8388607.5f, 8388608.0f, 16777217.0f, 1e30f, -1e30f,
                           INFINITY, -INFINITY, 1e-45f, -1e-45f};
    for (float u : edges) {
        const float a = sorvat::round_half_away(u), b = roundf(u);
        ASSERT_TRUE(same_bits(a, b)) << u;
    }
    EXPECT_TRUE(std::isnan(sorvat::round_half_away(NAN)));
    std::mt19937 rng(9);
    for (int t = 0; t < 20000000; ++t) {
        uint32_t bits = rng();
        if (t % 2) bits = (bits & 0x807FFFFFu) | ((0x7Fu + rng() % 26) << 23);  // |u| in [1, 2^26)
        float u;
        std::memcpy(&u, &bits, sizeof u);
        if (std::isnan(u)) continue;
        ASSERT_TRUE(same_bits(sorvat::round_half_away(u), roundf(u))) << u;
    }
}

TEST(Bresenham, FarPosesAndLongRangesMatchStepwiseWalk) {
    // Lines of up to about a million steps whose ends still fit 32-bit
    // integers: exactly the stepwise result, without walking the whole line.
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    Map<float> m;
    random_map(m, rng, 50, 40);
    m.scale = 1.0f;
    m.origin_x = m.origin_y = 0.0f;
    long hits = 0;
    for (int b = 0; b < 300; ++b) {
        const float far = b % 2 ? 4e5f : 3e3f;
        const float x = (unit(rng) - 0.5f) * 2 * far, y = (unit(rng) - 0.5f) * 2 * far;
        // aim at a random point of the grid, and beyond it
        const float tx = unit(rng) * 50, ty = unit(rng) * 40;
        const float angle = atan2f(ty - y, tx - x) + (unit(rng) - 0.5f) * 0.01f;
        const float rmax = hypotf(tx - x, ty - y) * (0.5f + unit(rng) * 1.5f);
        const float ref = Caster::cast_stepwise(&m, x, y, angle, rmax);
        ASSERT_TRUE(same_bits(Caster::cast(&m, x, y, angle, rmax), ref)) << "beam " << b;
        float one;
        Caster::scan(&m, x, y, angle, 1, 0.0f, rmax, 0, 1, &one);
        ASSERT_TRUE(same_bits(one, ref)) << "beam " << b;
        hits += ref != rmax;
    }
    EXPECT_GT(hits, 50);
}

TEST(Bresenham, EndsBeyondTheIntegerRangeWalkTowardTheClippedEnd) {
    Map<float> m;
    ASSERT_TRUE(m.resize(20, 10));
    m.scale = 0.5f;
    m.origin_x = m.origin_y = 0.0f;
    for (int k = 0; k < 200; ++k) m.cells[k].occ_state = -1;
    for (int j = 0; j < 10; ++j) m.at(15, j).occ_state = 1;  // a wall at x = 7.5 m
    sorvat::map::update_skip(m);
    const float inf = INFINITY;
    // infinite range: the wall, or the range itself when nothing blocks
    EXPECT_EQ(Caster::cast(&m, 2.0f, 2.0f, 0.0f, inf), 5.5f);
    EXPECT_EQ(Caster::cast(&m, 2.0f, 2.0f, 3.14159265f, inf), inf);
    EXPECT_EQ(Caster::cast(&m, 2.0f, 2.0f, 0.0f, 1e12f), 5.5f);
    // a pose 1e9 m away (2e9 cells: beyond int32 at this scale when doubled)
    const float far = -1.5e9f;
    const float r = Caster::cast(&m, far, 2.0f, 0.0f, inf);
    EXPECT_NEAR(r, 7.5f - far, 1.0e3f);  // float spacing at 1.5e9 is 128
    EXPECT_EQ(Caster::cast(&m, far, 2.0f, 3.14159265f, inf), inf);
    EXPECT_EQ(Caster::cast(&m, far, 2.0f, 0.0f, 1e3f), 1e3f);  // never reaches the grid
    float out[3];
    Caster::scan(&m, far, 2.0f, 0.0f, 3, 1e-9f, inf, 0, 3, out);
    EXPECT_EQ(out[1], r);
    // a pose that is not finite reads 0
    EXPECT_EQ(Caster::cast(&m, NAN, 2.0f, 0.0f, 5.0f), 0.0f);
    EXPECT_EQ(Caster::cast(&m, 2.0f, 2.0f, INFINITY, 5.0f), 0.0f);
    Caster::scan(&m, 2.0f, -INFINITY, 0.0f, 3, 1.0f, 5.0f, 0, 3, out);
    EXPECT_TRUE(out[0] == 0 && out[1] == 0 && out[2] == 0);
}

TEST(Bresenham, ScansFromSensorsNearTheLimitsOfTheVectorSetUp) {
    // Start cells just inside and outside 2^30 cells from the origin, where
    // the vector set-up hands over to the beam-by-beam one, and sensors on
    // and beside a map with every kind of beam.
    std::mt19937 rng(13);
    long beams = 0, hits = 0;
    for (const float far : {1073741800.0f, 1073741824.0f, 1073741900.0f, 2.0e9f, 46000.0f}) {
        Map<float> m;
        random_map(m, rng, 64, 48);
        m.scale = 1.0f;
        compare_scans(m, rng, 40, beams, hits, far);
        if (HasFatalFailure()) return;
    }
    EXPECT_GT(hits, 0);
}

#ifdef SORVAT_SIMD
TEST(Bresenham, VectorDirectionsMatchScalarDirections) {
    // The lanes' beam directions equal sincos_of's bit for bit, for fans of
    // every size and headings small, large, at the quadrant boundaries, and
    // not finite (NaN for NaN).
    if (!sorvat::simd::in_lanes()) GTEST_SKIP() << "no scan lanes on this target";
    std::mt19937 rng(23);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    const float inf = INFINITY;
    std::vector<float> thetas = {0.0f, -0.0f, 1.5707964f, -1.5707964f, 3.1415927f, 4.712389f, 1e6f, -3e7f,
                                 inf, -inf, NAN, 1e-30f, 7.85398163e-1f};
    for (int k = 0; k < 400; ++k) thetas.push_back((unit(rng) - 0.5f) * (k % 4 == 0 ? 2e4f : 20.0f));
    constexpr int C = Caster::WalkQueue::CAPACITY, P = Caster::WalkQueue::PAD;
    long compared = 0;
    for (const float theta : thetas) {
        for (const int beams : {1, 2, 7, 1080}) {
            const float fov = beams == 1 ? 0.0f : unit(rng) * 6.3f;
            const float base = Caster::beam_base(theta, fov);
            const float step = beams == 1 ? 0.0f : Caster::beam_step(beams, fov);
            for (int g = 0; g < beams; g += C) {
                const int count = std::min(C, beams - g);
                float c[C + P], s[C + P], c_ref[C + P], s_ref[C + P];
                sorvat::simd::directions(theta, base, step, beams, g, count, c, s);
                Caster::directions(theta, base, step, beams, g, count, c_ref, s_ref);
                // the same bits, or both NaN (whose sign and payload may differ)
                const auto same = [](float a, float b) {
                    return std::memcmp(&a, &b, 4) == 0 || (std::isnan(a) && std::isnan(b));
                };
                for (int j = 0; j < count; ++j, ++compared) {
                    ASSERT_TRUE(same(c[j], c_ref[j])) << theta << " beam " << g + j << ": " << c[j] << " " << c_ref[j];
                    ASSERT_TRUE(same(s[j], s_ref[j])) << theta << " beam " << g + j << ": " << s[j] << " " << s_ref[j];
                }
            }
        }
    }
    EXPECT_GT(compared, 400000);
}

TEST(Bresenham, VectorSetUpMatchesBeamByBeamSetUp) {
    // Every entry the vector lanes set up equals the scalar set-up's, field
    // by field; entries handed over are set up beam by beam.
    if (!sorvat::simd::in_lanes()) GTEST_SKIP() << "no scan lanes on this target";
    std::mt19937 rng(17);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    long compared = 0, handed_over = 0;
    for (int trial = 0; trial < 300; ++trial) {
        Map<float> m;
        random_map(m, rng, 1 + int(rng() % 400), 1 + int(rng() % 400));
        const float span = (m.width + m.height) * m.scale;
        const float x = m.origin_x + (unit(rng) * 1.4f - 0.2f) * m.width * m.scale;
        const float y = m.origin_y + (unit(rng) * 1.4f - 0.2f) * m.height * m.scale;
        const auto st = Caster::start(&m, x, y);
        const float rmax = trial % 5 == 0 ? unit(rng) * 1e5f * m.scale : unit(rng) * span;
        constexpr int N = Caster::WalkQueue::CAPACITY;
        float c[N], s[N], out[N];
        for (int e = 0; e < N; ++e) {
            const float a = (unit(rng) - 0.5f) * 7;
            c[e] = cosf(a);
            s[e] = sinf(a);
        }
        int32_t x1[N], y1[N];
        Caster::WalkQueue vec, ref;
        ASSERT_TRUE(sorvat::simd::lines_fit(m.width, m.height, st.x0, st.y0));
        sorvat::simd::prepare_lines(m.width, m.height, m.scale, st.rx, st.ry, st.x0, st.y0, rmax, c, s, N, x1, y1,
                                    vec);
        for (int e = 0; e < N; ++e) {
            ASSERT_EQ(x1[e], Caster::end_cell_x(&m, st, c[e], rmax));
            ASSERT_EQ(y1[e], Caster::end_cell_y(&m, st, s[e], rmax));
            if (vec.hit_k[e] == Caster::WalkQueue::SET_UP_HERE) {
                ++handed_over;
                continue;
            }
            Caster::set_up(&m, st, c[e], s[e], x1[e], y1[e], rmax, out[e], ref, e);
            ASSERT_EQ(vec.hit_k[e], ref.hit_k[e]) << "entry " << e;
            ASSERT_EQ(vec.k[e] < vec.k_end[e], ref.k[e] < ref.k_end[e]) << "entry " << e;
            if (ref.k[e] >= ref.k_end[e]) continue;
            const int32_t* a[] = {vec.k, vec.k_end, vec.m_hi, vec.m_lo, vec.base, vec.major, vec.minor};
            const int32_t* b[] = {ref.k, ref.k_end, ref.m_hi, ref.m_lo, ref.base, ref.major, ref.minor};
            for (int f = 0; f < 7; ++f) ASSERT_EQ(a[f][e], b[f][e]) << "entry " << e << " field " << f;
            ++compared;
        }
    }
    EXPECT_GT(compared, 10000);
    EXPECT_GT(handed_over, 100);
}
#endif
