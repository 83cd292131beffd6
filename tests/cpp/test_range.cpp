// The grid-clipped beam walk against the cell-by-cell definition.
#include <gtest/gtest.h>

#include <random>

#include <sorvat/range/bresenham.h>

using sorvat::map::Map;
using Caster = sorvat::range::Bresenham<float>;

TEST(Bresenham, ClippedWalkMatchesStepwiseWalk) {
    std::mt19937 rng(42);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    long beams = 0, hits = 0;
    for (int trial = 0; trial < 40; ++trial) {
        const int w = 1 + int(rng() % 60), h = 1 + int(rng() % 60);
        Map<float> m;
        m.resize(w, h);
        m.scale = 0.05f + unit(rng);
        m.origin_x = (unit(rng) - 0.5f) * 10;
        m.origin_y = (unit(rng) - 0.5f) * 10;
        const float density = unit(rng) * 0.2f;
        for (int k = 0; k < w * h; ++k) m.cells[k].occ_state = unit(rng) < density ? 1 : -1;
        const float span_x = w * m.scale, span_y = h * m.scale;
        for (int b = 0; b < 2000; ++b) {
            // sensors on, near and far off the grid; ranges short and long
            const float x = m.origin_x + (unit(rng) * 3 - 1) * span_x;
            const float y = m.origin_y + (unit(rng) * 3 - 1) * span_y;
            const float angle = (unit(rng) - 0.5f) * 20;
            const float rmax = unit(rng) * 2 * (span_x + span_y);
            const float fast = Caster::cast(&m, x, y, angle, rmax);
            const float ref = Caster::cast_stepwise(&m, x, y, angle, rmax);
            ASSERT_EQ(fast, ref) << "trial " << trial << " beam " << b;
            ++beams;
            hits += ref != rmax;
        }
    }
    EXPECT_GT(hits, beams / 10);
}

TEST(Bresenham, AxisAlignedAndDiagonalBeams) {
    Map<float> m;
    m.resize(20, 20);
    m.scale = 1.0f;
    for (int k = 0; k < 400; ++k) m.cells[k].occ_state = -1;
    m.at(13, 10).occ_state = 1;
    m.at(13, 13).occ_state = 0;
    EXPECT_EQ(Caster::cast(&m, 10, 10, 0.0f, 9.0f), 3.0f);
    EXPECT_EQ(Caster::cast(&m, 10, 10, 0.785398163f, 9.0f), sqrtf(18.0f));
    EXPECT_EQ(Caster::cast(&m, 10, 10, 3.14159265f, 9.0f), 9.0f);
    EXPECT_EQ(Caster::cast(&m, 13, 10, 1.0f, 9.0f), 0.0f);
    EXPECT_EQ(Caster::cast(&m, -5, 10, 0.0f, 30.0f), 18.0f);  // enters the grid from off it
}
