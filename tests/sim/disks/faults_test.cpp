// Injected faults: what each kind does to the completion, one-shot arming,
// and rates and delays drawn from the seed. What the model makes of the
// timing faults is in through_model_test.cpp.
#include <gtest/gtest.h>

#include <set>

#include "tests/sim/disks/disk_fixture.h"

namespace zsim::test {
namespace {

using Bytes = std::vector<uint8_t>;

// The cases arm a fault on the simulated disk firmware, send CDBs through the fixture's in, out
// and none helpers, then check the outcome, the status block, the host bytes and the firmware's
// counters. SetUp puts 1 GiB disks at targets 0 and 5 and a known 4096-byte pattern at the start
// of disk 0, which is what kRead8 returns. An armed one-shot stays pending until a command comes
// that it can act on, so the order of arming and sending inside a case is part of what it tests.
// Rates apply to commands without arming, until they are cleared.
const Bytes kRead8{0x28, 0, 0, 0, 0, 0, 0, 0x00, 0x08, 0};  // 8 blocks from LBA 0
const Bytes kTestUnitReady{0x00, 0, 0, 0, 0, 0};

class FaultTest : public DiskTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(firmware.add_disk(0, kGiB));
        ASSERT_TRUE(firmware.add_disk(5, kGiB));
        ASSERT_TRUE(firmware.write_medium(0, 0, pattern(4096, 3)));
    }
};

TEST_F(FaultTest, ShortTransferMovesHalfAndReportsTheResidual) {
    firmware.inject_once(FaultKind::ShortTransfer);
    // TEST UNIT READY moves no data, so there is nothing to shorten: it completes normally and the
    // fault stays armed for the read below.
    EXPECT_EQ(none(0, kTestUnitReady).outcome.kind, CompletionKind::FastSuccess)
        << "waits for a data command";

    Ran r = in(0, kRead8, 4096);
    ASSERT_EQ(r.outcome.kind, CompletionKind::Reply);
    EXPECT_EQ(r.outcome.completion_code, 0x00);
    EXPECT_EQ(r.outcome.scsi_status, 0x00);
    // Byte 2 is 0x08, residual valid, and bytes 4 to 7 hold the residual in little-endian order:
    // 4096 asked, 2048 moved, 2048 = 0x0800 left. The block is 0x22 = 34 bytes, a 16-byte header
    // and 18 bytes of sense, here all zero.
    EXPECT_EQ(status_head(r.outcome), (Bytes{0, 0, 0x08, 0, 0x00, 0x08, 0x00, 0x00} + zeros(0x22 - 8)));
    EXPECT_EQ(Bytes(r.host.begin(), r.host.begin() + 2048), pattern(2048, 3));
    // The host buffer starts out filled with 0xEE, so bytes that still hold it were not touched by
    // the transfer.
    EXPECT_EQ(Bytes(r.host.begin() + 2048, r.host.end()), Bytes(2048, 0xEE));

    EXPECT_EQ(in(0, kRead8, 4096).outcome.kind, CompletionKind::FastSuccess) << "one shot only";
    EXPECT_EQ(firmware.counters().faults[size_t(FaultKind::ShortTransfer)], 1u);
}

TEST_F(FaultTest, ShortWriteStoresOnlyWhatMoved) {
    firmware.inject_once(FaultKind::ShortTransfer);
    // WRITE(10) of 4 blocks at LBA 0x100: 2048 bytes offered, 1024 moved, 1024 left as residual.
    Ran r = out(0, {0x2A, 0, 0, 0, 0x01, 0x00, 0, 0x00, 0x04, 0}, pattern(2048, 8));
    EXPECT_EQ(fmt::load32(&status_head(r.outcome)[4]), 1024u);
    Bytes medium(2048);
    ASSERT_TRUE(firmware.read_medium(0, 0x100 * 512, medium));
    // SetUp wrote only the first 4096 bytes of the disk, so the half that did not move reads back
    // as zeros.
    EXPECT_EQ(medium, pattern(1024, 8) + zeros(1024));
    // The counter follows the bytes that moved, not the length in the CDB.
    EXPECT_EQ(firmware.counters().bytes_written, 1024u);
}

TEST_F(FaultTest, OverrunAndRecoveredErrorOnTheSuccessPath) {
    firmware.inject_once(FaultKind::Overrun);
    Ran overrun = in(0, kRead8, 4096);
    ASSERT_EQ(overrun.outcome.kind, CompletionKind::Reply);
    // Only the overrun flag 0x04 is set and the residual stays 0; the next check shows that the
    // full 4096 bytes still arrived.
    EXPECT_EQ(status_head(overrun.outcome), (Bytes{0, 0, 0x04, 0} + zeros(0x22 - 4)));
    EXPECT_EQ(overrun.host, pattern(4096, 3));

    firmware.inject_once(FaultKind::RecoveredError);
    Ran recovered = in(0, kRead8, 4096);
    ASSERT_EQ(recovered.outcome.kind, CompletionKind::Reply);
    EXPECT_EQ(recovered.outcome.completion_code, 0x00);
    EXPECT_EQ(recovered.outcome.scsi_status, 0x00);
    // Flag 0x02 marks the sense as valid and byte 8 gives its length, 18. The sense has key 1,
    // RECOVERED ERROR, and ASC 0x18, while the SCSI status stays GOOD, so a host sees the fault
    // only if it looks at the sense.
    EXPECT_EQ(status_head(recovered.outcome),
              (Bytes{0, 0, 0x02, 0, 0, 0, 0, 0, 18, 0, 0, 0, 0, 0, 0, 0} +
               Bytes{0x70, 0x00, 0x01, 0x00, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0x18, 0x00, 0, 0, 0, 0}));
    EXPECT_EQ(recovered.host, pattern(4096, 3));
}

TEST_F(FaultTest, SuccessPathFaultsWaitForACommandThatSucceeds) {
    firmware.inject_once(FaultKind::RecoveredError);
    // Opcode 0xC0 is unknown and fails with its own sense, which leaves the injected fault armed.
    // Index 0x12 is the 16-byte header plus sense byte 2, the sense key.
    Ran error = in(0, {0xC0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0);
    EXPECT_EQ(status_head(error.outcome)[0x12], 0x05) << "the error's own sense, not the injected one";
    Ran next = none(0, kTestUnitReady);
    EXPECT_EQ(status_head(next.outcome)[0x12], 0x01);
}

// The timing faults leave the completion as it is and say when it comes.
TEST_F(FaultTest, TimingFaultsMarkTheCompletionForTheModel) {
    const Bytes kReadPastEnd{0x28, 0, 0x00, 0x20, 0x00,
                             0x00, 0, 0x00, 0x01, 0};  // LBA 0x200000 of a 1 GiB disk
    // One-shots queue up, also two of the same kind, and each command below takes the oldest. They
    // name no target, so the command to target 5 takes the Duplicate. Reordering either list
    // changes which outcome gets which fault.
    firmware.inject_once(FaultKind::Hold);
    firmware.inject_once(FaultKind::Hold);
    firmware.inject_once(FaultKind::Duplicate);
    firmware.inject_delay(5000);
    firmware.inject_once(FaultKind::Drop);

    const ScsiOutcome held_fast = none(0, kTestUnitReady).outcome;
    // LBA 0x200000 is the first block past the end, so this command fails. Unlike RecoveredError,
    // the timing faults act on failing commands too.
    const ScsiOutcome held_error = in(0, kReadPastEnd, 512).outcome;
    const ScsiOutcome duplicated = none(5, kTestUnitReady).outcome;
    const ScsiOutcome delayed = in(0, kReadPastEnd, 512).outcome;
    const ScsiOutcome dropped = none(0, kTestUnitReady).outcome;
    const ScsiOutcome plain = none(0, kTestUnitReady).outcome;

    struct Expect {
        const char* name;
        // The references bind to the outcomes above, which live until the end of the case.
        const ScsiOutcome& outcome;
        CompletionKind kind;
        bool hold, duplicate;
        uint64_t delay_ns;
    };
    const Expect expects[] = {
        {"HeldFast", held_fast, CompletionKind::FastSuccess, true, false, 0},
        {"HeldError", held_error, CompletionKind::Reply, true, false, 0},
        {"Duplicated", duplicated, CompletionKind::FastSuccess, false, true, 0},
        {"Delayed", delayed, CompletionKind::Reply, false, false, 5000},
        {"Dropped", dropped, CompletionKind::None, false, false, 0},
        {"Plain", plain, CompletionKind::FastSuccess, false, false, 0},
    };
    for (const Expect& e : expects) {
        SCOPED_TRACE(e.name);
        EXPECT_EQ(e.outcome.kind, e.kind);
        EXPECT_EQ(e.outcome.hold, e.hold);
        EXPECT_EQ(e.outcome.duplicate, e.duplicate);
        EXPECT_EQ(e.outcome.delay_ns, e.delay_ns);
    }
    EXPECT_EQ(status_head(held_error).at(0x12), 0x05) << "a held error keeps its sense";
    // Both held completions, the fast one and the error reply, are still counted here because
    // nothing in the case releases them.
    EXPECT_EQ(firmware.held_count(), 2u);
    const DiskCounters counters = firmware.counters();
    EXPECT_EQ(counters.faults[size_t(FaultKind::Hold)], 2u);
    EXPECT_EQ(counters.faults[size_t(FaultKind::Duplicate)], 1u);
    EXPECT_EQ(counters.faults[size_t(FaultKind::Delay)], 1u);
    EXPECT_EQ(counters.faults[size_t(FaultKind::Drop)], 1u);
}

TEST_F(FaultTest, UnarmedDelaysAreDrawnFromTheRange) {
    firmware.set_delay_range(1003, 1000);  // either order
    firmware.set_fault_rate(FaultKind::Delay, 1.0);
    std::set<uint64_t> delays;
    // Nothing is armed; the rate of 1.0 alone delays each command. The set must equal all four
    // values, so both bounds are inclusive. With 64 even draws, the chance of missing one of four
    // values is about 4 * 0.75^64, or 4 in 100 million.
    for (int i = 0; i < 64; ++i) delays.insert(none(0, kTestUnitReady).outcome.delay_ns);
    EXPECT_EQ(delays, (std::set<uint64_t>{1000, 1001, 1002, 1003}));
}

TEST_F(FaultTest, OneShotForATarget) {
    firmware.inject_once(FaultKind::Drop, 5);
    // The command to target 0 neither suffers the fault nor uses it up; the first command to
    // target 5 does.
    EXPECT_EQ(none(0, kTestUnitReady).outcome.kind, CompletionKind::FastSuccess);
    EXPECT_EQ(none(5, kTestUnitReady).outcome.kind, CompletionKind::None);
    EXPECT_EQ(none(5, kTestUnitReady).outcome.kind, CompletionKind::FastSuccess);
}

// Which commands a rate hits depends only on the seed.
TEST_F(FaultTest, RatesAreDrawnFromTheSeed) {
    auto run_with_seed = [&](uint64_t seed) {
        // A fresh firmware for each run starts its draws from the seed, so nothing drawn by an
        // earlier run shifts the pattern.
        DiskFirmware fw(seed);
        EXPECT_TRUE(fw.add_disk(0, kGiB));
        fw.set_fault_rate(FaultKind::Drop, 0.5);
        std::string hits;
        for (int i = 0; i < 64; ++i) {
            DecodedScsiFrame frame;
            frame.cdb_length = 6;
            // One character per command makes the comparison cover which commands were hit, not
            // just how many.
            hits += fw.scsi(frame, dma).kind == CompletionKind::None ? 'x' : '.';
        }
        return hits;
    };
    const std::string first = run_with_seed(7);
    EXPECT_EQ(run_with_seed(7), first);
    EXPECT_NE(run_with_seed(8), first);
    size_t dropped = std::count(first.begin(), first.end(), 'x');
    // At a rate of 0.5, 64 commands should lose 32, with a standard deviation of 4. The bounds lie
    // four deviations away on either side.
    EXPECT_GT(dropped, 16u);
    EXPECT_LT(dropped, 48u);

    firmware.set_fault_rate(FaultKind::Drop, 1.0);
    EXPECT_EQ(none(0, kTestUnitReady).outcome.kind, CompletionKind::None);
    // Clearing resets rates as well: at 1.0 the next command would otherwise be dropped too.
    firmware.clear_faults();
    EXPECT_EQ(none(0, kTestUnitReady).outcome.kind, CompletionKind::FastSuccess);
}

}  // namespace
}  // namespace zsim::test
