// Static partition of batch indices among workers.
#include <gtest/gtest.h>
#include <omp.h>

#include <mutex>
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

// The launcher hands each worker of the region exactly its static chunk.
TEST(ForEachChunk, WorkersGetTheirStaticChunks) {
    omp_set_dynamic(0);
    omp_set_num_threads(4);
    std::mutex mu;
    std::vector<std::vector<size_t>> seen(4);
    sorvat::batch::for_each_chunk(10, [&](size_t w, size_t begin, size_t end) {
        std::lock_guard<std::mutex> lock(mu);
        for (size_t i = begin; i < end; ++i) seen.at(w).push_back(i);
    });
    const std::vector<std::vector<size_t>> want = {{0, 1, 2}, {3, 4, 5}, {6, 7}, {8, 9}};
    EXPECT_EQ(seen, want);
}

TEST(ForEachChunk, SingleIndexRunsAsWorkerZeroAndEmptyRunsNothing) {
    int calls = 0;
    sorvat::batch::for_each_chunk(1, [&](size_t w, size_t begin, size_t end) {
        ++calls;
        EXPECT_EQ(w, 0u);
        EXPECT_EQ(begin, 0u);
        EXPECT_EQ(end, 1u);
        EXPECT_EQ(omp_get_num_threads(), 1);
    });
    EXPECT_EQ(calls, 1);
    sorvat::batch::for_each_chunk(0, [&](size_t, size_t, size_t) { ++calls; });
    EXPECT_EQ(calls, 1);
}
