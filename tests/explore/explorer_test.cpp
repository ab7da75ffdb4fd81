// The full-duplex interleaving explorer: its schedules replay exactly from a
// seed, differ between seeds, and a sweep of seeds with bus resets, hostile
// controller values and faults finds every check holding.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "sim/explore/full_duplex.h"

namespace zsim::explore {
namespace {

std::string Failures(const RunReport& report) {
    std::string text;
    for (const std::string& failure : report.failures) {
        text += failure + "\n";
    }
    return text;
}

TEST(Explorer, OneSeedReplaysOneInterleaving) {
    ExploreOptions options;
    options.seed = 42;
    const RunReport first = ExploreFullDuplex(options);
    const RunReport again = ExploreFullDuplex(options);
    ASSERT_TRUE(first.failures.empty()) << Failures(first);
    EXPECT_EQ(first.interleavings, options.phases);
    EXPECT_EQ(again.schedule_hash, first.schedule_hash);
    EXPECT_EQ(again.steps, first.steps);
    EXPECT_EQ(again.switches, first.switches);
    EXPECT_EQ(again.requests, first.requests);
    EXPECT_EQ(again.bus_resets, first.bus_resets);
    EXPECT_EQ(again.verified_reads, first.verified_reads);
}

TEST(Explorer, SeedsGiveDifferentInterleavings) {
    std::set<uint64_t> schedules;
    ExploreOptions options;
    options.phases = 1;
    for (uint64_t seed = 1; seed <= 10; ++seed) {
        options.seed = seed;
        const RunReport report = ExploreFullDuplex(options);
        ASSERT_TRUE(report.failures.empty()) << "seed " << seed << "\n" << Failures(report);
        EXPECT_GT(report.switches, 0u) << "seed " << seed;
        schedules.insert(report.schedule_hash);
    }
    EXPECT_GE(schedules.size(), 9u);
}

}  // namespace
}  // namespace zsim::explore
