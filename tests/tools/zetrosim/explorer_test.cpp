// The full-duplex interleaving explorer: its schedules replay exactly from a
// seed, differ between seeds, and a sweep of seeds with bus resets, hostile
// controller values and faults finds every check holding; after the faults
// stop, the driver comes back and holds nothing.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "tools/zetrosim/full_duplex.h"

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

TEST(Explorer, LostAndHeldCompletionsLeaveNothingHeldOnceTheFaultsStop) {
    ExploreOptions options;
    options.fault_rates[static_cast<size_t>(FaultKind::Drop)] = 0.2;
    options.fault_rates[static_cast<size_t>(FaultKind::Hold)] = 0.1;
    options.submitters = 3;
    options.depth = 3;
    uint64_t recoveries = 0;
    for (uint64_t seed = 1; seed <= 8; ++seed) {
        options.seed = seed;
        const RunReport report = ExploreFullDuplex(options);
        ASSERT_TRUE(report.failures.empty()) << "seed " << seed << "\n" << Failures(report);
        // Each slot's write and read, and both pass-throughs, after the faults stopped.
        EXPECT_EQ(report.liveness_requests, 3u * 3u * 2u + 2u) << "seed " << seed;
        EXPECT_LE(report.liveness_ns, 60'000'000'000ull) << "seed " << seed;
        recoveries += report.recoveries;
    }
    EXPECT_GT(recoveries, 0u) << "no seed made the driver recover the controller";
}

TEST(Explorer, LivenessNamesWhatStaysHeld) {
    // A port driver that hands a BUSY answer back at once: once the faults
    // stop, a request on a record whose Context the driver still holds ends
    // BUSY, and the check says what the driver held.
    ExploreOptions options;
    options.fault_rates[static_cast<size_t>(FaultKind::Drop)] = 0.3;
    options.busy_retries = 0;
    bool caught = false;
    for (uint64_t seed = 1; seed <= 10 && !caught; ++seed) {
        options.seed = seed;
        const RunReport report = ExploreFullDuplex(options);
        for (const std::string& failure : report.failures) {
            caught =
                caught || (failure.rfind("liveness: slot ", 0) == 0 &&
                           failure.find("ended with status 0x05 (BUSY) after the faults stopped; the driver "
                                        "holds ") != std::string::npos &&
                           failure.find(" held table slots") != std::string::npos);
        }
    }
    EXPECT_TRUE(caught);
}

// Configurations at the edges of what explore accepts: each runs to its end
// with every check holding.
struct EdgeCase {
    const char* name;
    ExploreOptions options;
};

void PrintTo(const EdgeCase& edge, std::ostream* out) {
    *out << edge.name;
}

class ExplorerEdges : public ::testing::TestWithParam<EdgeCase> {};

TEST_P(ExplorerEdges, RunsToItsEndAndHolds) {
    const RunReport report = ExploreFullDuplex(GetParam().options);
    ASSERT_TRUE(report.failures.empty()) << Failures(report);
    EXPECT_EQ(report.interleavings, GetParam().options.phases);
    // One record per slot, kept for the whole run, whatever the resets.
    EXPECT_EQ(report.records, GetParam().options.submitters * GetParam().options.depth + 2);
}

ExploreOptions Edge(unsigned submitters, unsigned depth, unsigned requests, unsigned phases,
                    double reset_rate) {
    ExploreOptions options;
    options.submitters = submitters;
    options.depth = depth;
    options.requests = requests;
    options.phases = phases;
    options.reset_rate = reset_rate;
    return options;
}

INSTANTIATE_TEST_SUITE_P(Options, ExplorerEdges,
                         ::testing::Values(EdgeCase{"MostResets", Edge(2, 2, 100, 2, 1.0)},
                                           EdgeCase{"LargestSubmittersAndDepth", Edge(8, 16, 40, 2, 0.05)}),
                         [](const ::testing::TestParamInfo<EdgeCase>& param_info) {
                             return std::string(param_info.param.name);
                         });

// Every BUSY answer after a reset used to take a fresh record, one every
// 8 KiB from the first, until one landed on a data buffer (an exception and
// an abort, after minutes at 8 submitters of depth 16). Records are a fixed
// pool now: one held by the controller is answered BUSY and the port driver
// retries it.
TEST(Explorer, ManyResetsKeepTheRecordsOfTheSlots) {
    const RunReport report = ExploreFullDuplex(Edge(4, 4, 200, 3, 0.5));
    ASSERT_TRUE(report.failures.empty()) << Failures(report);
    EXPECT_EQ(report.records, 4u * 4u + 2u);
}

}  // namespace
}  // namespace zsim::explore
