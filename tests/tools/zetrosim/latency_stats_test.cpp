// Latency figures as fio gives them: exact extremes, mean and deviation,
// percentiles from the log-linear histogram within its error.

#include "tools/zetrosim/latency_stats.h"

#include <gtest/gtest.h>

#include <cmath>

namespace zsim::cli {
namespace {

TEST(LatencyStats, FiguresOfAKnownSet) {
    LatencyStats stats;
    constexpr uint64_t kCount = 100000;
    for (uint64_t ns = 1; ns <= kCount; ++ns) {
        stats.add(ns * 10);  // 10 ns .. 1 ms, evenly
    }
    EXPECT_EQ(stats.count(), kCount);
    EXPECT_EQ(stats.min(), 10u);
    EXPECT_EQ(stats.max(), kCount * 10);
    EXPECT_DOUBLE_EQ(stats.mean(), 500005.0);
    EXPECT_NEAR(stats.stddev(), 288676.58, 0.01);  // sample deviation, as fio: 10 * sqrt(n (n + 1) / 12)
    for (double percent : {1.0, 50.0, 90.0, 99.0, 99.9}) {
        const double exact = percent / 100.0 * kCount * 10;
        EXPECT_NEAR(static_cast<double>(stats.percentile(percent)), exact, exact / 64) << percent;
    }
    EXPECT_NEAR(stats.share(0, 100'000), 0.1, 0.002);  // below 100 us: a tenth
}

TEST(LatencyStats, EveryValueFallsInTheBucketThatHoldsIt) {
    for (uint64_t ns : {0ull, 1ull, 127ull, 128ull, 129ull, 1000ull, 123456789ull, 10'000'000'000ull}) {
        const unsigned bucket = LatencyStats::Bucket(ns);
        EXPECT_LE(LatencyStats::BucketStart(bucket), ns) << ns;
        EXPECT_GT(LatencyStats::BucketStart(bucket + 1), ns) << ns;
    }
}

TEST(LatencyStats, EmptyStatsReportZeros) {
    const LatencyStats stats;
    EXPECT_EQ(stats.min(), 0u);
    EXPECT_EQ(stats.percentile(99), 0u);
    EXPECT_EQ(stats.share(0, UINT64_MAX), 0.0);
}

}  // namespace
}  // namespace zsim::cli
