// The parallel relaxation body of the distance field, iterated on the host.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include <sorvat/map/distance.h>

using sorvat::map::Map;

namespace {

// A free w x h map with scale s and obstacles at the given cells.
Map<float> make_map(int w, int h, float s, const std::vector<std::pair<int, int>>& obstacles) {
    Map<float> m;
    m.resize(w, h);
    m.scale = s;
    for (int k = 0; k < w * h; ++k) m.cells[k].occ_state = -1;
    for (auto [i, j] : obstacles) m.at(i, j).occ_state = 1;
    return m;
}

// Seeds the field and runs width + height relaxation passes, cell by cell.
void relax(Map<float>& m, float max_d) {
    sorvat::map::seed_dist(m, max_d);
    for (int pass = 0; pass < m.width + m.height; ++pass)
        for (int t = 0; t < m.width * m.height; ++t)
            sorvat::map::jacobi_cell(m.cells, m.width, m.height, m.scale, t);
}

// Octile distance to the nearest obstacle, straight from its definition.
double octile(const Map<float>& m, int i, int j, const std::vector<std::pair<int, int>>& obstacles) {
    double best = INFINITY;
    for (auto [a, b] : obstacles) {
        const int dx = std::abs(a - i), dy = std::abs(b - j);
        const int lo = std::min(dx, dy), hi = std::max(dx, dy);
        best = std::min(best, m.scale * ((hi - lo) + 1.4142135 * lo));
    }
    return best;
}

}  // namespace

TEST(Relaxation, SingleObstacleGivesOctileDistances) {
    Map<float> m = make_map(11, 11, 1.0f, {{5, 5}});
    relax(m, 100.0f);
    const float diag = 1.4142135f;
    EXPECT_EQ(m.at(5, 5).occ_dist, 0.0f);
    EXPECT_EQ(m.at(6, 5).occ_dist, 1.0f);
    EXPECT_EQ(m.at(5, 4).occ_dist, 1.0f);
    EXPECT_EQ(m.at(6, 6).occ_dist, diag);
    EXPECT_EQ(m.at(6, 4).occ_dist, diag);  // the host sweep gives 2 here
    EXPECT_EQ(m.at(4, 6).occ_dist, diag);
    EXPECT_EQ(m.at(8, 2).occ_dist, (diag + diag) + diag);  // accumulated in float
}

TEST(Relaxation, MatchesOctileDefinitionAndBoundsTheSweep) {
    std::mt19937 rng(7);
    for (int trial = 0; trial < 5; ++trial) {
        const int w = 9 + trial * 5, h = 17 - trial * 2;
        std::vector<std::pair<int, int>> obstacles;
        for (int k = 0; k < 4; ++k) obstacles.emplace_back(rng() % w, rng() % h);
        Map<float> a = make_map(w, h, 0.05f, obstacles);
        Map<float> b = make_map(w, h, 0.05f, obstacles);
        relax(a, 10.0f);
        sorvat::map::update_dist(b, 10.0f);
        for (int j = 0; j < h; ++j)
            for (int i = 0; i < w; ++i) {
                EXPECT_NEAR(a.at(i, j).occ_dist, octile(a, i, j, obstacles), 1e-5);
                EXPECT_LE(a.at(i, j).occ_dist, b.at(i, j).occ_dist);
            }
    }
}

TEST(Relaxation, CapAndNoObstacle) {
    Map<float> m = make_map(6, 4, 1.0f, {{2, 1}});
    relax(m, 0.5f);
    for (int k = 0; k < 24; ++k) EXPECT_EQ(m.cells[k].occ_dist, k == 1 * 6 + 2 ? 0.0f : 0.5f);
    Map<float> empty = make_map(5, 3, 1.0f, {});
    relax(empty, 7.0f);
    for (int k = 0; k < 15; ++k) EXPECT_EQ(empty.cells[k].occ_dist, 7.0f);
}
