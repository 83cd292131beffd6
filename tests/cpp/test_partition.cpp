// Static partition of batch indices, the worker threads that share them, and
// the division of a GPU thread's number by a launch's divisor.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include <sorvat/batch/host.h>

using sorvat::batch::Chunk;
using sorvat::batch::static_chunk;

namespace {

std::vector<std::pair<size_t, size_t>> chunks(size_t n, size_t workers) {
    std::vector<std::pair<size_t, size_t>> out;
    for (size_t w = 0; w < workers; ++w) {
        const Chunk c = static_chunk(n, workers, w);
        out.emplace_back(c.begin, c.count);
    }
    return out;
}

}  // namespace

TEST(StaticChunk, TenIndicesFourWorkers) {
    // 0-2, 3-5, 6-7, 8-9
    const std::vector<std::pair<size_t, size_t>> want = {{0, 3}, {3, 3}, {6, 2}, {8, 2}};
    EXPECT_EQ(chunks(10, 4), want);
}

TEST(StaticChunk, ThreeIndicesEightWorkers) {
    const auto got = chunks(3, 8);
    for (size_t w = 0; w < 3; ++w) EXPECT_EQ(got[w], std::make_pair(w, size_t(1)));
    for (size_t w = 3; w < 8; ++w) EXPECT_EQ(got[w].second, 0u);
}

TEST(StaticChunk, CoversEveryIndexOnceInOrder) {
    for (size_t n : {0, 1, 2, 7, 64, 1000, 1001})
        for (size_t p : {1, 2, 3, 4, 8, 13}) {
            size_t next = 0;
            for (size_t w = 0; w < p; ++w) {
                const Chunk c = static_chunk(n, p, w);
                EXPECT_EQ(c.begin, next);
                next += c.count;
            }
            EXPECT_EQ(next, n);
        }
}

// Parts are static chunks by part number, whichever thread runs them.
TEST(ForEachPart, PartsAreStaticChunksWhoeverRunsThem) {
    for (int threads : {1, 2, 4}) {
        sorvat::batch::threads::set_num_threads(threads);
        std::mutex mu;
        std::vector<std::vector<size_t>> seen(4);
        sorvat::batch::for_each_part(10, 4, [&](size_t w, size_t begin, size_t end) {
            std::lock_guard<std::mutex> lock(mu);
            for (size_t i = begin; i < end; ++i) seen.at(w).push_back(i);
        });
        const std::vector<std::vector<size_t>> want = {{0, 1, 2}, {3, 4, 5}, {6, 7}, {8, 9}};
        EXPECT_EQ(seen, want) << threads << " threads";
    }
}

TEST(ForEachChunk, SmallWorkRunsOnTheCallerAndEmptyRunsNothing) {
    sorvat::batch::threads::set_num_threads(4);
    int calls = 0;
    const auto caller = std::this_thread::get_id();
    sorvat::batch::for_each_chunk(100, 64, [&](size_t w, size_t begin, size_t end) {
        ++calls;
        EXPECT_EQ(w, 0u);
        EXPECT_EQ(begin, 0u);
        EXPECT_EQ(end, 100u);
        EXPECT_EQ(std::this_thread::get_id(), caller);
    });
    EXPECT_EQ(calls, 1);
    sorvat::batch::for_each_chunk(0, 1, [&](size_t, size_t, size_t) { ++calls; });
    EXPECT_EQ(calls, 1);
}

// Jobs of random sizes from several threads at once: every chunk of every job
// runs exactly once, on at most helpers + 1 threads, and no chunk of one job
// is run by another job's function.
TEST(Pool, EveryChunkRunsOnceUnderConcurrentCallers) {
    using sorvat::batch::threads::Pool;
    constexpr int CALLERS = 4, JOBS = 3000;
    std::atomic<long> wrong{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < CALLERS; ++t)
        callers.emplace_back([&, t] {
            std::mt19937 rng(t);
            for (int j = 0; j < JOBS; ++j) {
                const size_t chunks = 1 + rng() % 64;
                const int helpers = int(rng() % 4);
                std::vector<std::atomic<int>> runs(chunks);
                std::mutex mu;
                std::set<std::thread::id> who;
                Pool::get().run(chunks, helpers, [&](size_t c) {
                    if (c >= chunks) {
                        ++wrong;
                        return;
                    }
                    runs[c].fetch_add(1);
                    std::lock_guard<std::mutex> lock(mu);
                    who.insert(std::this_thread::get_id());
                });
                for (size_t c = 0; c < chunks; ++c)
                    if (runs[c].load() != 1) ++wrong;
                if (who.size() > size_t(helpers) + 1) ++wrong;
            }
        });
    for (std::thread& c : callers) c.join();
    EXPECT_EQ(wrong.load(), 0);
}

// After fork the child has none of the parent's helpers; its jobs must still
// run (on new helpers) instead of waiting for threads that are gone.
TEST(Pool, ForkedChildRunsJobs) {
    using sorvat::batch::threads::Pool;
    sorvat::batch::threads::set_num_threads(2);
    std::atomic<int> sum{0};
    Pool::get().run(64, 1, [&](size_t c) { sum += int(c); });
    ASSERT_EQ(sum.load(), 64 * 63 / 2);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(20);  // a hang ends the child with SIGALRM
        std::atomic<int> s{0};
        for (int j = 0; j < 200; ++j) Pool::get().run(64, 1, [&](size_t c) { s += int(c); });
        _exit(s.load() == 200 * (64 * 63 / 2) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Lowering and raising the thread count while jobs run: helpers leave and
// new ones start between jobs, and every chunk of every job runs once.
TEST(Pool, HelpersLeaveWhileJobsRun) {
    using sorvat::batch::threads::Pool;
    std::atomic<bool> stop{false};
    std::thread toggler([&] {
        for (int k = 0; !stop.load(); ++k) {
            sorvat::batch::threads::set_num_threads(k % 2 ? 1 : 5);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    std::atomic<int> wrong{0};
    for (int j = 0; j < 3000; ++j) {
        const size_t chunks = 1 + size_t(j % 37);
        std::vector<std::atomic<int>> runs(chunks);
        Pool::get().run(chunks, sorvat::batch::threads::num_threads() - 1,
                        [&](size_t c) { runs[c].fetch_add(1); });
        for (size_t c = 0; c < chunks; ++c)
            if (runs[c].load() != 1) ++wrong;
    }
    stop = true;
    toggler.join();
    EXPECT_EQ(wrong.load(), 0);
    sorvat::batch::threads::set_num_threads(2);
}

// DivideBy gives n / d exactly for every 32-bit n: edges, multiples and
// random numerators, for small, power-of-two, odd and huge divisors.
TEST(DivideBy, IsExactForEveryThirtyTwoBitNumerator) {
    std::mt19937 rng(7);
    std::vector<uint32_t> divisors{1, 2, 3, 5, 7, 64, 641, 1080, 1081, 4095, 65535, 65536, 1u << 20, 2147483647u,
                                   2147483648u};
    for (int k = 0; k < 200; ++k) divisors.push_back(1 + rng() % 100000);
    for (uint32_t d : divisors) {
        const sorvat::batch::DivideBy by = sorvat::batch::DivideBy::of(d);
        std::vector<uint32_t> numerators{0, 1, d - 1, d, d + 1, UINT32_MAX, UINT32_MAX - 1, UINT32_MAX / d * d,
                                         UINT32_MAX / d * d - 1};
        for (int j = 0; j < 2000; ++j) numerators.push_back(rng());
        for (uint32_t m = 1; m < 64; ++m) numerators.push_back(uint32_t(uint64_t(d) * m * 65521u % 4294967296u));
        for (uint32_t n : numerators) ASSERT_EQ(by(n), n / d) << n << " / " << d;
    }
}
