// The tasks' bodies on small hand-worked cases: progress along a square
// centre line, the race after a step (across the start line, laps,
// collisions, run-away states, truncation), the action forms, the
// observation rows, start poses, the scan noise; the navigation task's
// reward, ends, observation row and restarts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include <sorvat/simd.h>
#include <sorvat/tasks/navigation.h>
#include <sorvat/tasks/race.h>

namespace {

using namespace sorvat::tasks;

// A 10 m square, counter-clockwise from the origin: lap 40 m.
struct Square {
    float line[8] = {0, 0, 10, 0, 10, 10, 0, 10};
    float seg[8] = {10, 0, 0, 10, -10, 0, 0, -10};
    float len[4] = {10, 10, 10, 10};
    float len2[4] = {100, 100, 100, 100};
    double arc[4] = {0, 10, 20, 30};
    int64_t candidates[4] = {0, 1, 2, 3};  // one block listing every segment
    uint8_t full[1] = {0};

    // off_grid: no blocks, so every position compares every segment
    CentreLine view(bool off_grid) const {
        return {line, seg, len, len2, arc, candidates, full, 4, 4, -5.0f, -5.0f, 20.0f,
                off_grid ? 0.0f : 1.0f, off_grid ? 0.0f : 1.0f};
    }
};

TEST(CentreLine, ProgressIsTheArcLengthOfTheNearestPoint) {
    const Square square;
    for (bool off_grid : {true, false}) {
        const CentreLine line = square.view(off_grid);
        EXPECT_DOUBLE_EQ(line.progress(5.0f, -1.0f), 5.0);
        EXPECT_DOUBLE_EQ(line.progress(11.0f, 5.0f), 15.0);
        EXPECT_DOUBLE_EQ(line.progress(5.0f, 9.0f), 25.0);  // the top side, not the bottom one
        EXPECT_DOUBLE_EQ(line.progress(-0.5f, 2.5f), 37.5);
        EXPECT_DOUBLE_EQ(line.progress(0.0f, 0.0f), 0.0);  // a tie: the first segment's (0, not 40)
        EXPECT_TRUE(std::isnan(line.progress(NAN, 1.0f)));
        // near the top side, but the last progress was on the bottom one: within reach of it, the bottom
        EXPECT_DOUBLE_EQ(line.progress_near(5.0f, 9.0f, 4.0, 3.0, 40.0), 5.0);
        EXPECT_DOUBLE_EQ(line.progress_near(5.0f, 9.0f, 4.0, 30.0, 40.0), 25.0);  // the whole loop in reach
        EXPECT_DOUBLE_EQ(line.progress_near(9.0f, 1.0f, 39.5, 2.0, 40.0), 9.0);  // across the start, ahead
        EXPECT_DOUBLE_EQ(line.progress_near(-1.0f, 9.0f, 1.0, 2.0, 40.0), 31.0);  // across the start, behind
    }
}

TEST(CentreLine, PosesAlongTheLine) {
    const Square square;
    const CentreLine line = square.view(true);
    float pose[3];
    line.pose_at(15.0, 40.0, pose);  // halfway up the right side, facing up
    EXPECT_EQ(pose[0], 10.0f);
    EXPECT_EQ(pose[1], 5.0f);
    EXPECT_FLOAT_EQ(pose[2], float(M_PI / 2));
    line.pose_at(-5.0, 40.0, pose);  // 5 m before the start: the left side, facing down
    EXPECT_EQ(pose[0], 0.0f);
    EXPECT_EQ(pose[1], 5.0f);
    EXPECT_FLOAT_EQ(pose[2], float(-M_PI / 2));
    line.pose_at(45.0, 40.0, pose);  // past a whole lap
    EXPECT_EQ(pose[0], 5.0f);
    EXPECT_EQ(pose[1], 0.0f);
    EXPECT_EQ(pose[2], 0.0f);
}

// Two cars sharing the square track: a race that restarts together lines up
// gap apart; a car that restarts alone keeps gap from the other.
TEST(Race, StartsLineUpAndKeepTheirGap) {
    const Square square;
    RaceRules rules{};
    rules.line = square.view(false);
    rules.lap = 40.0;
    std::vector<float> states(14, 0.0f), poses(6, 0.0f);
    RaceCars cars{};
    cars.states = states.data();
    uint64_t state[2] = {12345, 0};
    TaskStream stream{state};
    const bool both[2] = {true, true}, second[2] = {false, true};
    for (int draw = 0; draw < 20; ++draw) {
        race_draw_starts(rules, cars, both, 0, 2, 3.0, stream, poses.data());
        const double lead = rules.line.progress(poses[0], poses[1]);
        const double behind = rules.line.progress(poses[3], poses[4]);
        EXPECT_NEAR(python_mod(lead - behind, 40.0), 3.0, 1e-5);

        states[0] = 5.0f, states[1] = -0.1f;  // the first car goes on at 5 m
        race_draw_starts(rules, cars, second, 0, 2, 15.0, stream, poses.data());
        const double s = rules.line.progress(poses[3], poses[4]);
        EXPECT_GE(s, 20.0 - 1e-5);
        EXPECT_LE(s, 30.0 + 1e-5);
    }
    EXPECT_GT(state[1], 20u);  // the draws came from the stream
}

struct RaceFixture : ::testing::Test {
    Square square;
    RaceRules rules{};
    std::vector<float> states = std::vector<float>(7, 0.0f), scan = {1.0f, 7.0f};
    bool hits[1] = {false};
    double last[1] = {0}, time[1] = {0}, travelled[1] = {0}, lap_start[1] = {0}, finished[1] = {0};
    int64_t laps[1] = {0}, steps[1] = {0}, steer_count[1] = {0};
    float lap_time[1] = {0}, steer_queue[2] = {0, 0};
    uint64_t noisy[1] = {0};
    float obs_low[6] = {0, 0, -1, -0.4f, -8, -1.5f}, obs_high[6] = {6, 6, 3, 0.4f, 8, 1.5f};
    RaceCars cars{};

    void SetUp() override {
        rules.line = square.view(false);
        rules.lap = 40.0;
        rules.dt = 0.5;
        rules.reach = 5.0;
        rules.step = 0.5f;
        rules.progress_reward = 2.0;
        rules.collision_penalty = 10.0;
        const float low[4] = {-5, -0.4f, -8, -1.5f}, high[4] = {20, 0.4f, 8, 1.5f};
        for (int k = 0; k < 4; ++k) rules.runaway_low[k] = low[k], rules.runaway_high[k] = high[k];
        rules.obs_low = obs_low;
        rules.obs_high = obs_high;
        for (int k = 0; k < GYM_COLUMNS; ++k) rules.gym_low[k] = -100.0f, rules.gym_high[k] = 100.0f;
        rules.limit = 3;
        rules.beams = 2;
        rules.car = {-0.4f, 0.4f, -3.2f, 3.2f, -5.0f, 20.0f, -9.51f, 9.51f, 7.319f};
        rules.noise = {0.0f, 0.0f, 6.0f, 5.0f};
        cars = {states.data(), hits, scan.data(), last, time, travelled, lap_start, laps, lap_time, finished, steps,
                steer_queue, steer_count, noisy};
    }
    void place(float x, float y) { states[0] = x, states[1] = y; }
};

TEST_F(RaceFixture, ProgressAcrossTheStartLineLapsAndRewards) {
    last[0] = 39.0;
    place(1.0f, -0.1f);  // forward across the start line: 2 m
    RaceOutcome o = race_after_step(rules, cars, 0);
    EXPECT_EQ(o.progress, 2.0f);
    EXPECT_EQ(o.reward, 4.0f);
    EXPECT_EQ(time[0], 0.5);
    EXPECT_EQ(travelled[0], 2.0);
    EXPECT_FALSE(o.terminated || o.truncated || o.collided || o.runaway);

    place(0.5f, -0.1f);  // backward half a metre
    o = race_after_step(rules, cars, 0);
    EXPECT_EQ(o.progress, -0.5f);
    EXPECT_EQ(o.reward, -1.0f);

    travelled[0] = 39.5;  // one more metre completes the first lap
    lap_start[0] = 0.25;
    place(1.5f, -0.1f);
    o = race_after_step(rules, cars, 0);
    EXPECT_EQ(laps[0], 1);
    EXPECT_EQ(o.lap_time, 1.25f);  // time 1.5 minus the lap's start
    EXPECT_EQ(lap_start[0], 1.5);
    EXPECT_TRUE(o.truncated);  // the third step of a three-step episode
    EXPECT_EQ(steps[0], 3);

    last[0] = 4.0;  // nearest the top side, 21 m on: beyond reach, so progress along the bottom side
    rules.reach = 3.0;
    place(5.0f, 9.0f);
    o = race_after_step(rules, cars, 0);
    EXPECT_EQ(o.progress, 1.0f);
    EXPECT_EQ(last[0], 5.0);
}

TEST_F(RaceFixture, CollisionsAndRunAwayStatesEndTheEpisode) {
    place(1.0f, -0.1f);
    last[0] = 0.0;
    hits[0] = true;
    RaceOutcome o = race_after_step(rules, cars, 0);
    EXPECT_EQ(o.reward, 2.0f * 1.0f - 10.0f);
    EXPECT_TRUE(o.terminated && o.collided && !o.runaway && !o.truncated);

    hits[0] = false;
    states[5] = 9.0f;  // yaw rate beyond its bound
    o = race_after_step(rules, cars, 0);
    EXPECT_EQ(o.reward, -10.0f);
    EXPECT_TRUE(o.terminated && o.runaway && !o.truncated);  // (ended, so not truncated at the limit)

    states[5] = NAN;
    o = race_after_step(rules, cars, 0);
    EXPECT_TRUE(o.runaway);
}

TEST_F(RaceFixture, TheGymControllerDelaysSteeringAndLimitsAcceleration) {
    rules.form = ActionForm::F1TENTH;
    states[3] = 5.0f;  // 5 m/s, steering 0
    const float action[2] = {0.3f, 10.0f};
    float in[2];
    race_inputs(rules, cars, 0, action, in);  // steering target still 2 steps away
    EXPECT_EQ(in[0], 0.0f);
    EXPECT_FLOAT_EQ(in[1], 10.0f * 9.51f / 20.0f * 5.0f);
    race_inputs(rules, cars, 0, action, in);
    EXPECT_EQ(in[0], 0.0f);
    race_inputs(rules, cars, 0, action, in);  // now the first target arrives: full rate toward it
    EXPECT_EQ(in[0], 3.2f);
    states[4] = 0.3f;
    race_inputs(rules, cars, 0, action, in);  // within 1e-4 rad: no rate
    EXPECT_EQ(in[0], 0.0f);

    states[3] = 10.0f;  // above v_switch the acceleration falls as acc_max v_switch / v
    const float faster[2] = {0.3f, 20.0f};
    race_inputs(rules, cars, 0, faster, in);
    EXPECT_FLOAT_EQ(in[1], 9.51f * 7.319f / 10.0f);

    states[3] = -1.0f;  // going backward: a fifth of the gains, braking with -v_min's
    const float stop[2] = {0.3f, 0.0f}, back[2] = {0.3f, -3.0f};
    race_inputs(rules, cars, 0, stop, in);
    EXPECT_FLOAT_EQ(in[1], 2.0f * 9.51f / 20.0f * 1.0f);
    race_inputs(rules, cars, 0, back, in);
    EXPECT_FLOAT_EQ(in[1], 2.0f * 9.51f / 5.0f * -2.0f);

    race_restart(rules, cars, 0, states.data());  // the queue empties with a restart
    EXPECT_EQ(steer_count[0], 0);
    EXPECT_EQ(steer_queue[0], 0.0f);
}

TEST_F(RaceFixture, TargetsAreReachedWithinTheStep) {
    rules.form = ActionForm::TARGETS;
    states[3] = 3.0f;
    states[4] = 0.1f;
    const float action[2] = {0.2f, 4.0f}, far[2] = {-1.0f, 30.0f};
    float in[2];
    race_inputs(rules, cars, 0, action, in);
    EXPECT_FLOAT_EQ(in[0], 0.2f);  // 0.1 rad in 0.5 s
    EXPECT_FLOAT_EQ(in[1], 4.755f);  // 10 a_max / v_max times 1 m/s
    race_inputs(rules, cars, 0, far, in);  // held to the angle, speed, rate and acceleration limits
    EXPECT_FLOAT_EQ(in[0], (-0.4f - 0.1f) / 0.5f);
    EXPECT_EQ(in[1], 9.51f);
}

TEST_F(RaceFixture, ObservationRowsHoldTheirBounds) {
    states = {1.0f, 2.0f, 7.0f, 2.0f, 0.5f, 1.0f, 0.5f};
    float row[6];
    rules.noise.observe(scan.data(), row, 2, 0, 0, noisy[0]);
    race_flat_row(rules, cars, 0, row);
    const float want[6] = {1.0f, 7.0f, 2.0f, 0.4f, 1.0f, 0.5f};  // finite: the scan as read, the state held
    for (int k = 0; k < 6; ++k) EXPECT_EQ(row[k], want[k]) << k;

    states[6] = -INFINITY;  // not finite: every value as nan_to_num, then held
    scan[0] = NAN;
    rules.noise.observe(scan.data(), row, 2, 0, 0, noisy[0]);
    race_flat_row(rules, cars, 0, row);
    const float held[6] = {0.0f, 6.0f, 2.0f, 0.4f, 1.0f, -1.5f};
    for (int k = 0; k < 6; ++k) EXPECT_EQ(row[k], held[k]) << k;

    states[6] = 0.5f;
    scan[0] = 1.0f;
    hits[0] = true;
    time[0] = 1.5;
    laps[0] = 1;
    float scans[2], columns[GYM_COLUMNS];
    rules.noise.observe(scan.data(), scans, 2, 0, 0, noisy[0]);
    race_gym_row(rules, cars, 0, scans, columns, 1);
    EXPECT_EQ(scans[1], 6.0f);
    EXPECT_EQ(columns[POSES_X], 1.0f);
    EXPECT_NEAR(columns[POSES_THETA], 7.0 - 2 * M_PI, 1e-6);
    EXPECT_NEAR(columns[LINEAR_VELS_X], 2 * std::cos(0.5), 1e-6);
    EXPECT_NEAR(columns[LINEAR_VELS_Y], 2 * std::sin(0.5), 1e-6);
    EXPECT_EQ(columns[ANG_VELS_Z], 1.0f);
    EXPECT_EQ(columns[COLLISIONS], 1.0f);
    EXPECT_EQ(columns[LAP_TIMES], 1.5f);
    EXPECT_EQ(columns[LAP_COUNTS], 1.0f);
    laps[0] = 2, finished[0] = 1.25;  // after the second lap the gym's clock stands still
    race_gym_row(rules, cars, 0, scans, columns, 1);
    EXPECT_EQ(columns[LAP_TIMES], 1.25f);
}

struct NavigationFixture : ::testing::Test {
    NavigationRules rules{};
    float states[3] = {0, 0, 0}, scan[2] = {1.0f, 2.0f}, goal[2] = {3, 4}, velocity[2] = {0, 0},
          prev[1] = {5.5f};
    bool hits[1] = {false}, needs[1] = {true};
    int64_t steps[1] = {0};
    uint64_t noisy[1] = {0};
    float obs_low[7] = {0, 0, 0, -1, -1, -0.5f, -2}, obs_high[7] = {6, 6, 50, 1, 1, 1.5f, 2};
    NavigationRobots robots{};

    void SetUp() override {
        rules.goal_radius = 0.3f;
        rules.min_goal_distance = 1.5f;
        rules.progress_reward = 1.0f;
        rules.goal_reward = 10.0;
        rules.collision_penalty = 10.0;
        rules.limit = 2;
        rules.beams = 2;
        rules.input_low[0] = -0.5f, rules.input_low[1] = -2.0f;
        rules.input_high[0] = 1.5f, rules.input_high[1] = 2.0f;
        rules.obs_low = obs_low;
        rules.obs_high = obs_high;
        robots = {states, hits, scan, goal, velocity, prev, steps, needs, noisy};
    }
};

TEST_F(NavigationFixture, RewardsAndEnds) {
    const float input[2] = {3.0f, -1.0f};
    NavigationOutcome o = navigation_after_step(rules, robots, 0, input);
    EXPECT_EQ(o.reward, 0.5f);  // half a metre nearer the goal 5 m away
    EXPECT_EQ(prev[0], 5.0f);
    EXPECT_EQ(velocity[0], 1.5f);  // the inputs as the model clamps them
    EXPECT_EQ(velocity[1], -1.0f);
    EXPECT_FALSE(o.terminated || o.truncated || o.reached || o.collided || o.runaway);

    states[0] = 2.9f, states[1] = 4.0f;  // within the goal's radius, on the second and last step
    o = navigation_after_step(rules, robots, 0, input);
    EXPECT_TRUE(o.reached && o.terminated && !o.truncated);
    EXPECT_FLOAT_EQ(o.reward, 5.0f - 0.1f + 10.0f);

    hits[0] = true;  // a collision there: no arrival
    o = navigation_after_step(rules, robots, 0, input);
    EXPECT_TRUE(o.collided && o.terminated && !o.reached);
    EXPECT_FLOAT_EQ(o.reward, -10.0f);

    hits[0] = false;
    states[2] = NAN;
    o = navigation_after_step(rules, robots, 0, input);
    EXPECT_TRUE(o.runaway && o.terminated);
    EXPECT_EQ(o.reward, -10.0f);

    rules.normalized = true;  // [-1, 1] onto the box
    rules.action_low[0] = -0.5f, rules.action_half_span[0] = 1.0f;
    rules.action_low[1] = -2.0f, rules.action_half_span[1] = 2.0f;
    const float given[2] = {0.0f, 1.0f};
    float mapped[2];
    navigation_inputs(rules, given, mapped);
    EXPECT_EQ(mapped[0], 0.5f);
    EXPECT_EQ(mapped[1], 2.0f);
}

TEST_F(NavigationFixture, ObservationRowsAndRestarts) {
    velocity[0] = 1.0f, velocity[1] = -0.25f;
    float row[7] = {1.0f, 2.0f};
    navigation_row(rules, robots, 0, row);
    const float want[7] = {1.0f, 2.0f, 5.0f, 0.6f, 0.8f, 1.0f, -0.25f};  // the goal 3-4-5 ahead and to the left
    for (int k = 0; k < 7; ++k) EXPECT_NEAR(row[k], want[k], 1e-6) << k;

    const float free[8] = {0, 0, 1, 0, 5, 0, 0, 5};
    uint64_t state[2] = {99, 0};
    TaskStream stream{state};
    const float pose[3] = {0.5f, 0.0f, 0.25f};
    float start[3];
    for (int k = 0; k < 20; ++k) {
        navigation_restart(rules, robots, 0, free, 4, pose, stream, start);
        EXPECT_EQ(start[2], 0.25f);
        EXPECT_GE(prev[0], 1.5f);  // a goal at least min_goal_distance away: (5, 0) or (0, 5)
        EXPECT_TRUE((goal[0] == 5.0f && goal[1] == 0.0f) || (goal[0] == 0.0f && goal[1] == 5.0f));
        EXPECT_TRUE(steps[0] == 0 && !needs[0] && velocity[0] == 0.0f);
    }
    rules.min_goal_distance = 100.0f;  // none far enough: the 21st draw
    const uint64_t before = state[1];
    navigation_restart(rules, robots, 0, free, 4, nullptr, stream, start);
    EXPECT_EQ(state[1] - before, 2u + 21u);  // the start and its heading, then 21 goals
}

TEST(ScanNoise, IsAFunctionOfKeyCarAndCount) {
    const ScanNoise noise{0.5f, 0.1f, 6.0f, 5.0f};
    const int beams = 20001;
    std::vector<float> a(beams, 3.0f), b(beams, 3.0f), c(beams, 3.0f), d(beams, 3.0f);
    noise.apply(a.data(), beams, ScanNoise::seed_of(7, 1, 4));
    noise.apply(b.data(), beams, ScanNoise::seed_of(7, 1, 4));
    noise.apply(c.data(), beams, ScanNoise::seed_of(7, 2, 4));
    noise.apply(d.data(), beams, ScanNoise::seed_of(7, 1, 5));
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    EXPECT_NE(a, d);
    double sum = 0, squares = 0;
    int dropped = 0, kept = 0;
    for (float v : a) {
        ASSERT_TRUE(v >= 0.0f && v <= 6.0f);
        if (v == 5.0f) {
            ++dropped;
            continue;
        }
        sum += v - 3.0;
        squares += (v - 3.0) * (v - 3.0);
        ++kept;
    }
    EXPECT_NEAR(double(dropped) / beams, 0.1, 0.01);
    EXPECT_NEAR(sum / kept, 0.0, 0.02);
    EXPECT_NEAR(std::sqrt(squares / kept), 0.5, 0.02);
    const ScanNoise off{0.0f, 0.0f, 6.0f, 5.0f};
    EXPECT_FALSE(off.active());
}

#if SORVAT_SIMD
// The range noise of whole pairs in vector lanes (the environments' fast
// path) gives the task's own loop's bits.
TEST(ScanNoise, VectorLanesGiveTheLoopsBits) {
    if (!sorvat::simd::in_lanes()) GTEST_SKIP() << "this target runs no vector lanes";
    const ScanNoise noise{0.5f, 0.0f, 6.0f, 5.0f};
    const int beams = 1081;
    std::vector<float> loop(beams), lanes(beams);
    for (int b = 0; b < beams; ++b) loop[b] = lanes[b] = 0.005f * float(b);
    const uint32_t seed = ScanNoise::seed_of(3, 9, 2);
    noise.apply(loop.data(), beams, seed);
    const float sigma[2] = {0.5f, 0.5f}, low[2] = {0.0f, 0.0f}, high[2] = {6.0f, 6.0f};
    const size_t done = sorvat::simd::perturb_pairs(lanes.data(), 0, beams / 2, nullptr, sigma, low, high, seed);
    noise.apply(lanes.data(), beams, seed, int32_t(done));
    EXPECT_GT(done, 0u);
    for (int b = 0; b < beams; ++b) ASSERT_EQ(loop[b], lanes[b]) << b;
}
#endif

}  // namespace
