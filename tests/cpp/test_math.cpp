// The shared sine, cosine, tangent and arctangent against double-precision
// references over millions of random arguments (sine and cosine over the whole
// float range), and their special values.
#include <cfloat>
#include <cmath>
#include <cstring>
#include <vector>
#include <random>

#include <gtest/gtest.h>

#include <sorvat/math.h>
#include <sorvat/simd.h>

namespace {

// |got - exact| in units of the spacing of floats at exact.
double ulps(float got, double exact) {
    const float e = std::fabs(float(exact));
    return std::fabs(double(got) - exact) / (double(std::nextafter(e, INFINITY)) - double(e));
}

TEST(SharedMath, SineAndCosineWithinTwoUlps) {
    std::mt19937 rng(7);
    for (float range : {1.0f, 10.0f, 1e3f, 1e5f, 1e6f}) {
        std::uniform_real_distribution<float> angle(-range, range);
        double worst = 0;
        for (int k = 0; k < 1000000; ++k) {
            const float x = angle(rng);
            const sorvat::SinCos sc = sorvat::sincos_of(x);
            worst = std::max({worst, ulps(sc.sin, std::sin(double(x))), ulps(sc.cos, std::cos(double(x)))});
        }
        EXPECT_LE(worst, 2.0) << "angles up to " << range;
    }
}

TEST(SharedMath, SineAndCosineWithinTwoUlpsForEveryFiniteFloat) {
    // every exponent up to the largest float, both signs, with the short
    // reduction's last exponents and the exact one's first side by side
    std::mt19937 rng(9);
    std::uniform_int_distribution<uint32_t> mantissa(0, 0x7fffff);
    for (int e = -10; e <= 127; ++e) {
        double worst = 0;
        float at = 0;
        for (int k = 0; k < 20000; ++k) {
            const uint32_t bits = uint32_t(e + 127) << 23 | mantissa(rng) | (k % 2 ? 0x80000000u : 0u);
            float x;
            std::memcpy(&x, &bits, sizeof x);
            const sorvat::SinCos sc = sorvat::sincos_of(x);
            const double u = std::max(ulps(sc.sin, std::sin(double(x))), ulps(sc.cos, std::cos(double(x))));
            if (u > worst) {
                worst = u;
                at = x;
            }
        }
        EXPECT_LE(worst, 2.0) << "exponent " << e << ", at " << at;
    }
    // the largest floats, and the neighbours of the switch between reductions
    const float edge = sorvat::SINCOS_FAR_K * 1.5707963f;  // about where the exact reduction takes over
    for (float x : {FLT_MAX, -FLT_MAX, std::nextafter(FLT_MAX, 0.0f), edge, std::nextafter(edge, INFINITY),
                    -edge, 823549.0f, 823550.0f, 823551.0f, 1.07e9f, 1e20f, 3.3e7f, 6.7e7f}) {
        const sorvat::SinCos sc = sorvat::sincos_of(x);
        EXPECT_LE(ulps(sc.sin, std::sin(double(x))), 2.0) << x;
        EXPECT_LE(ulps(sc.cos, std::cos(double(x))), 2.0) << x;
    }
}

TEST(SharedMath, LogarithmWithinTwoUlps) {
    // every float exponent of (0, 1] and beyond, and the uniforms the noise takes
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> mantissa(1.0f, 2.0f);
    double worst = 0;
    for (int e = -126; e < 20; ++e)
        for (int k = 0; k < 20000; ++k) {
            const float x = std::ldexp(mantissa(rng), e);
            worst = std::max(worst, ulps(sorvat::log_of(x), std::log(double(x))));
        }
    for (uint32_t u = 1; u <= (1u << 24); u += 7) {
        const float x = float(u) * 5.9604644775390625e-8f;
        worst = std::max(worst, ulps(sorvat::log_of(x), std::log(double(x))));
    }
    EXPECT_LE(worst, 2.0);
    EXPECT_EQ(sorvat::log_of(1.0f), 0.0f);
}

TEST(SharedMath, SpecialValues) {
    EXPECT_EQ(sorvat::sincos_of(0.0f).sin, 0.0f);
    EXPECT_FALSE(std::signbit(sorvat::sincos_of(0.0f).sin));
    EXPECT_TRUE(std::signbit(sorvat::sincos_of(-0.0f).sin));
    EXPECT_EQ(sorvat::sincos_of(-0.0f).cos, 1.0f);
    EXPECT_TRUE(std::signbit(sorvat::tan_of(-0.0f)));
    EXPECT_FALSE(std::signbit(sorvat::tan_of(0.0f)));
    EXPECT_EQ(sorvat::sincos_of(0.0f).cos, 1.0f);
    EXPECT_EQ(sorvat::sincos_of(float(M_PI_2)).sin, 1.0f);
    EXPECT_EQ(sorvat::sincos_of(float(M_PI)).cos, -1.0f);
    for (float x : {NAN, INFINITY, -INFINITY}) {
        EXPECT_TRUE(std::isnan(sorvat::sincos_of(x).sin));
        EXPECT_TRUE(std::isnan(sorvat::sincos_of(x).cos));
    }
    EXPECT_EQ(sorvat::atan2_of(0.0f, 1.0f), 0.0f);
    EXPECT_TRUE(std::signbit(sorvat::atan2_of(-0.0f, 1.0f)));
    EXPECT_FLOAT_EQ(sorvat::atan2_of(0.0f, -0.0f), float(M_PI));
    EXPECT_FLOAT_EQ(sorvat::atan2_of(-0.0f, -1.0f), -float(M_PI));
    EXPECT_FLOAT_EQ(sorvat::atan2_of(1.0f, 0.0f), float(M_PI_2));
    EXPECT_FLOAT_EQ(sorvat::atan2_of(-1.0f, -0.0f), -float(M_PI_2));
    EXPECT_FLOAT_EQ(sorvat::atan2_of(INFINITY, -INFINITY), float(3 * M_PI_4));
    EXPECT_EQ(sorvat::atan2_of(-1.0f, INFINITY), 0.0f);
    EXPECT_TRUE(std::isnan(sorvat::atan2_of(NAN, 1.0f)));
    EXPECT_TRUE(std::isnan(sorvat::atan2_of(1.0f, NAN)));
}

TEST(SharedMath, TangentAndArctangentWithinFourUlps) {
    std::mt19937 rng(8);
    std::uniform_real_distribution<float> steer(-1.5f, 1.5f), side(-3.0f, 3.0f);
    double worst_tan = 0, worst_atan = 0;
    for (int k = 0; k < 1000000; ++k) {
        const float x = steer(rng), y = side(rng), z = side(rng);
        worst_tan = std::max(worst_tan, ulps(sorvat::tan_of(x), std::tan(double(x))));
        worst_atan = std::max(worst_atan, ulps(sorvat::atan2_of(y, z), std::atan2(double(y), double(z))));
    }
    EXPECT_LE(worst_tan, 4.0);
    EXPECT_LE(worst_atan, 4.0);
}

}  // namespace

#ifdef SORVAT_SIMD
TEST(SharedMath, LanesComputeTheScalarBits) {
    // The vector lanes' sine, cosine and arctangent equal the scalar ones bit
    // for bit (NaN for NaN), over wide ranges, quadrant boundaries, zeros of
    // both signs, subnormals and infinities.
    if (!sorvat::simd::in_lanes()) GTEST_SKIP() << "no vector lanes on this target";
    std::mt19937 rng(31);
    std::vector<float> x, y;
    const float specials[] = {0.0f, -0.0f, 1e-40f, -1e-40f, 1.0f, -1.0f, 0.785398f, 1.5707964f, 3.1415927f,
                              -3.1415927f, 1e6f, -4e7f, INFINITY, -INFINITY, NAN, 0.41421357f, 2.4142137f,
                              823549.6f, 823550.4f, -823550.4f, 1e20f, -3.4e38f, FLT_MAX};
    for (float a : specials)
        for (float b : specials) {
            x.push_back(a);
            y.push_back(b);
        }
    std::uniform_real_distribution<float> wide(-1e4f, 1e4f), narrow(-4.0f, 4.0f), huge(-3e38f, 3e38f);
    for (int k = 0; k < 200000; ++k) {
        // now and then one lane beyond the short reduction, among short ones
        x.push_back(k % 3 == 0 ? (k % 51 == 0 ? huge(rng) : wide(rng)) : narrow(rng));
        y.push_back(k % 5 == 0 ? wide(rng) : narrow(rng));
    }
    while (x.size() % 16 != 0) {
        x.push_back(0.5f);
        y.push_back(0.25f);
    }
    const int n = int(x.size());
    std::vector<float> s(n), c(n), a(n);
    sorvat::simd::lane_math(x.data(), y.data(), n, s.data(), c.data(), a.data());
    const auto same = [](float p, float q) { return std::memcmp(&p, &q, 4) == 0 || (std::isnan(p) && std::isnan(q)); };
    for (int k = 0; k < n; ++k) {
        const sorvat::SinCos sc = sorvat::sincos_of(x[k]);
        ASSERT_TRUE(same(s[k], sc.sin)) << "sin " << x[k];
        ASSERT_TRUE(same(c[k], sc.cos)) << "cos " << x[k];
        ASSERT_TRUE(same(a[k], sorvat::atan2_of(y[k], x[k]))) << "atan2 " << y[k] << " " << x[k];
    }
}
#endif
