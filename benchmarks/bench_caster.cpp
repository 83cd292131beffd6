// Per-core cost of the range casters on one map, side by side: the jumping
// scan (what get_range runs per simulator; vector lanes where built with
// Highway), the same scan with the portable scalar walk, the jumping walk one
// beam at a time (what a GPU thread runs), and the on-grid walk without the
// skip field (the caster before the skip field). Single thread, minimum of
// repeated runs.
//
// Build and run (after scripts/setup.sh; without -DSORVAT_USE_HIGHWAY for the
// portable build):
//   g++ -O3 -march=native -std=c++17 -DSORVAT_USE_HIGHWAY -I include benchmarks/bench_caster.cpp -lhwy
//       -o build/bench_caster       (one command)
//   build/bench_caster maps/floor_plan.png 0.05 10
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include <sorvat/map/load_image.h>
#include <sorvat/range/bresenham.h>

using Caster = sorvat::range::Bresenham<float>;
#ifdef SORVAT_SIMD
static const char* vector_walk = sorvat::simd::in_lanes() ? "vector walk" : "no vector walk on this processor";
#else
static const char* vector_walk = "no vector walk in this build";
#endif

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s MAP RESOLUTION RMAX [POSES]\n", argv[0]);
        return 2;
    }
    const float res = std::strtof(argv[2], nullptr), rmax = std::strtof(argv[3], nullptr);
    const int poses = argc > 4 ? std::atoi(argv[4]) : 256;
    const int beams = 1080;
    const float fov = 270.0f * 3.14159265f / 180.0f;
    sorvat::map::LoadStatus status;
    auto t0 = std::chrono::steady_clock::now();
    sorvat::map::Map<float>* m = sorvat::map::load_image<float>(argv[1], res, 0.0f, 0.0f, {}, &status);
    auto t1 = std::chrono::steady_clock::now();
    if (!m) {
        std::fprintf(stderr, "cannot load %s\n", argv[1]);
        return 1;
    }
    auto s0 = std::chrono::steady_clock::now();
    sorvat::map::update_skip(*m);
    auto s1 = std::chrono::steady_clock::now();

    std::mt19937 rng(1);
    std::vector<float> px, py, pt;
    while (int(px.size()) < poses) {
        const int i = int(rng() % m->width), j = int(rng() % m->height);
        if (m->at(i, j).occ_state >= 0) continue;
        px.push_back(i * res);
        py.push_back(j * res);
        pt.push_back(std::uniform_real_distribution<float>(-3.14f, 3.14f)(rng));
    }
    std::vector<float> out(size_t(poses) * beams), ref(out.size());
    auto time = [&](auto&& fn) {
        double best = 1e30;
        for (int rep = 0; rep < 7; ++rep) {
            auto a = std::chrono::steady_clock::now();
            fn();
            auto b = std::chrono::steady_clock::now();
            best = std::min(best, std::chrono::duration<double, std::nano>(b - a).count());
        }
        return best / (double(poses) * beams);
    };
    const double scan = time([&] {
        for (int p = 0; p < poses; ++p)
            Caster::scan(m, px[p], py[p], pt[p], beams, fov, rmax, 0, beams, &out[size_t(p) * beams]);
    });
    const double portable = time([&] {
        for (int p = 0; p < poses; ++p)
            Caster::scan(m, px[p], py[p], pt[p], beams, fov, rmax, 0, beams, &out[size_t(p) * beams], true);
    });
    const double single = time([&] {
        for (int p = 0; p < poses; ++p)
            for (int k = 0; k < beams; ++k)
                ref[size_t(p) * beams + k] =
                    Caster::cast(m, px[p], py[p], Caster::beam_angle(pt[p], k, beams, fov), rmax);
    });
    const double clipped = time([&] {
        for (int p = 0; p < poses; ++p)
            for (int k = 0; k < beams; ++k)
                ref[size_t(p) * beams + k] =
                    Caster::cast_clipped(m, px[p], py[p], Caster::beam_angle(pt[p], k, beams, fov), rmax);
    });
    const double setup = time([&] {
        for (int p = 0; p < poses; ++p)
            Caster::scan(m, px[p], py[p], pt[p], beams, fov, 0.0f, 0, beams, &out[size_t(p) * beams]);
    });
    for (int p = 0; p < poses; ++p)
        Caster::scan(m, px[p], py[p], pt[p], beams, fov, rmax, 0, beams, &out[size_t(p) * beams]);
    size_t differ = 0;
    for (size_t k = 0; k < out.size(); ++k) differ += out[k] != ref[k];
    std::printf("%s: %d x %d cells, load %.1f ms, skip field %.2f ms\n", argv[1], m->width, m->height,
                std::chrono::duration<double, std::milli>(t1 - t0).count(),
                std::chrono::duration<double, std::milli>(s1 - s0).count());
    std::printf("ns per ray, one core: scan %.2f (%.1f Mrays/s; %s), portable scan %.2f, one beam at a time %.2f, "
                "without skip field %.2f, set-up alone %.2f; %zu differing\n",
                scan, 1e3 / scan, vector_walk, portable, single, clipped, setup, differ);
    return differ != 0;
}
