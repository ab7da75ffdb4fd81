// Injected faults: what each kind does to the completion, one-shot arming,
// rates drawn from the seed, and late completions posted through the model.
#include <gtest/gtest.h>

#include "sim/controller/controller_model.h"
#include "tests/disks/disk_fixture.h"

namespace zsim::test {
namespace {

using Bytes = std::vector<uint8_t>;

// Arms faults on the fixture's firmware, sends it SCSI commands and compares the outcome, status
// bytes, host buffer and counters with worked values. SetUp gives targets 0 and 5 a disk and puts
// a known pattern at the start of disk 0, so a read shows exactly how much data moved. Completions
// that a fault keeps back stay in the firmware until release_held posts them through a model, and
// drain then collects them from the outbound queue. The rate test builds firmware objects of its
// own so that runs differ in nothing but the seed.
constexpr uint32_t kOutboundQueue = 0x44;
constexpr uint32_t kEmpty = 0xFFFFFFFF;
const Bytes kRead8{0x28, 0, 0, 0, 0, 0, 0, 0x00, 0x08, 0};  // 8 blocks from LBA 0
const Bytes kTestUnitReady{0x00, 0, 0, 0, 0, 0};

class FaultTest : public DiskTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(firmware.add_disk(0, kGiB));
        ASSERT_TRUE(firmware.add_disk(5, kGiB));
        ASSERT_TRUE(firmware.write_medium(0, 0, pattern(4096, 3)));
    }
    std::vector<uint32_t> drain(ControllerModel& model) {
        std::vector<uint32_t> values;
        // The loop ends on the empty marker, so it relies on a read taking its value off the
        // queue.
        for (uint32_t v = model.read32(kOutboundQueue); v != kEmpty; v = model.read32(kOutboundQueue))
            values.push_back(v);
        return values;
    }
};

TEST_F(FaultTest, ShortTransferMovesHalfAndReportsTheResidual) {
    firmware.inject_once(FaultKind::ShortTransfer);
    EXPECT_EQ(none(0, kTestUnitReady).outcome.kind, CompletionKind::FastSuccess)
        << "waits for a data command";

    Ran r = in(0, kRead8, 4096);
    ASSERT_EQ(r.outcome.kind, CompletionKind::Reply);
    EXPECT_EQ(r.outcome.completion_code, 0x00);
    EXPECT_EQ(r.outcome.scsi_status, 0x00);
    // Bytes 4 to 7 hold the moved byte count, low byte first: 00 08 00 00 is 0x800, or 2048 of the
    // 4096 requested.
    EXPECT_EQ(status_head(r.outcome), (Bytes{0, 0, 0x08, 0, 0x00, 0x08, 0x00, 0x00} + zeros(0x22 - 8)));
    EXPECT_EQ(Bytes(r.host.begin(), r.host.begin() + 2048), pattern(2048, 3));
    // The second half must still hold the 0xEE fill; zeros here would mean the fault had written
    // past the 2048 bytes it reports.
    EXPECT_EQ(Bytes(r.host.begin() + 2048, r.host.end()), Bytes(2048, 0xEE));

    EXPECT_EQ(in(0, kRead8, 4096).outcome.kind, CompletionKind::FastSuccess) << "one shot only";
    EXPECT_EQ(firmware.counters().faults[size_t(FaultKind::ShortTransfer)], 1u);
}

TEST_F(FaultTest, ShortWriteStoresOnlyWhatMoved) {
    firmware.inject_once(FaultKind::ShortTransfer);
    // Four blocks at LBA 0x100 are 2048 bytes, so the halved transfer moves 1024. That LBA lies
    // clear of the pattern from SetUp, which is why the unwritten half reads back as zeros.
    Ran r = out(0, {0x2A, 0, 0, 0, 0x01, 0x00, 0, 0x00, 0x04, 0}, pattern(2048, 8));
    EXPECT_EQ(fmt::load32(&status_head(r.outcome)[4]), 1024u);
    Bytes medium(2048);
    ASSERT_TRUE(firmware.read_medium(0, 0x100 * 512, medium));
    EXPECT_EQ(medium, pattern(1024, 8) + zeros(1024));
    EXPECT_EQ(firmware.counters().bytes_written, 1024u);
}

TEST_F(FaultTest, OverrunAndRecoveredErrorOnTheSuccessPath) {
    firmware.inject_once(FaultKind::Overrun);
    Ran overrun = in(0, kRead8, 4096);
    ASSERT_EQ(overrun.outcome.kind, CompletionKind::Reply);
    EXPECT_EQ(status_head(overrun.outcome), (Bytes{0, 0, 0x04, 0} + zeros(0x22 - 4)));
    EXPECT_EQ(overrun.host, pattern(4096, 3));

    firmware.inject_once(FaultKind::RecoveredError);
    Ran recovered = in(0, kRead8, 4096);
    ASSERT_EQ(recovered.outcome.kind, CompletionKind::Reply);
    EXPECT_EQ(recovered.outcome.completion_code, 0x00);
    EXPECT_EQ(recovered.outcome.scsi_status, 0x00);
    // The 16-byte header carries the sense length, 18, in byte 8, and the sense data follows it:
    // 16 + 18 gives the 0x22 bytes compared. Sense byte 2 is the key, 1 for a recovered error.
    EXPECT_EQ(status_head(recovered.outcome),
              (Bytes{0, 0, 0x02, 0, 0, 0, 0, 0, 18, 0, 0, 0, 0, 0, 0, 0} +
               Bytes{0x70, 0x00, 0x01, 0x00, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0x18, 0x00, 0, 0, 0, 0}));
    EXPECT_EQ(recovered.host, pattern(4096, 3));
}

TEST_F(FaultTest, SuccessPathFaultsWaitForACommandThatSucceeds) {
    firmware.inject_once(FaultKind::RecoveredError);
    // The opcode 0xC0 fails with sense key 5. Offset 0x12 is byte 2 of the sense data that starts
    // at 0x10. The armed fault survives this failure and strikes the next command, whose key is 1.
    Ran error = in(0, {0xC0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0);
    EXPECT_EQ(status_head(error.outcome)[0x12], 0x05) << "the error's own sense, not the injected one";
    Ran next = none(0, kTestUnitReady);
    EXPECT_EQ(status_head(next.outcome)[0x12], 0x01);
}

TEST_F(FaultTest, HoldDuplicateAndDropThroughTheModel) {
    ControllerModel model(mem, sink);
    firmware.inject_once(FaultKind::Hold);
    firmware.inject_once(FaultKind::Duplicate);
    firmware.inject_once(FaultKind::Drop);

    EXPECT_EQ(none(0, kTestUnitReady).outcome.kind, CompletionKind::None);         // held
    EXPECT_EQ(none(5, kTestUnitReady).outcome.kind, CompletionKind::FastSuccess);  // duplicated later
    EXPECT_EQ(in(0, kRead8, 4096).outcome.kind, CompletionKind::None);             // dropped
    // Two are waiting: the held completion and the second copy of the duplicated one. The dropped
    // completion is not kept, so it can't be released later.
    EXPECT_EQ(firmware.held_count(), 2u);

    EXPECT_EQ(drain(model), std::vector<uint32_t>{});
    EXPECT_EQ(firmware.release_held(model), 2u);
    // Release follows the order in which the completions were kept: the one for target 0, then the
    // copy for target 5.
    EXPECT_EQ(drain(model), (std::vector<uint32_t>{0x00012340, 0x00012345}));
    EXPECT_EQ(firmware.release_held(model), 0u);
    EXPECT_TRUE(sink.seen.empty());
}

TEST_F(FaultTest, HeldCompletionsSkipCommandsThatNeedAReply) {
    firmware.inject_once(FaultKind::Hold);
    // Block 0x200000 times 512 bytes is 1 GiB, the first block past the disk's end. The error
    // needs a reply, so Hold stays armed for the command after it.
    Ran error = in(0, {0x28, 0, 0x00, 0x20, 0x00, 0x00, 0, 0x00, 0x01, 0}, 512);
    EXPECT_EQ(error.outcome.kind, CompletionKind::Reply);
    EXPECT_EQ(none(0, kTestUnitReady).outcome.kind, CompletionKind::None);
    EXPECT_EQ(firmware.held_count(), 1u);
}

TEST_F(FaultTest, OneShotForATarget) {
    firmware.inject_once(FaultKind::Drop, 5);
    EXPECT_EQ(none(0, kTestUnitReady).outcome.kind, CompletionKind::FastSuccess);
    EXPECT_EQ(none(5, kTestUnitReady).outcome.kind, CompletionKind::None);
    EXPECT_EQ(none(5, kTestUnitReady).outcome.kind, CompletionKind::FastSuccess);
}

// Which commands a rate hits depends only on the seed.
TEST_F(FaultTest, RatesAreDrawnFromTheSeed) {
    auto run_with_seed = [&](uint64_t seed) {
        DiskFirmware fw(seed);
        EXPECT_TRUE(fw.add_disk(0, kGiB));
        fw.set_fault_rate(FaultKind::Drop, 0.5);
        std::string hits;
        for (int i = 0; i < 64; ++i) {
            DecodedScsiFrame frame;
            frame.cdb_length = 6;
            hits += fw.scsi(frame, dma).kind == CompletionKind::None ? 'x' : '.';
        }
        return hits;
    };
    const std::string first = run_with_seed(7);
    EXPECT_EQ(run_with_seed(7), first);
    EXPECT_NE(run_with_seed(8), first);
    size_t dropped = std::count(first.begin(), first.end(), 'x');
    // A rate of 0.5 over 64 commands centres on 32 drops. The bounds are wide, and the fixed seed
    // gives the same count on every run.
    EXPECT_GT(dropped, 16u);
    EXPECT_LT(dropped, 48u);

    firmware.set_fault_rate(FaultKind::Drop, 1.0);
    EXPECT_EQ(none(0, kTestUnitReady).outcome.kind, CompletionKind::None);
    firmware.clear_faults();
    EXPECT_EQ(none(0, kTestUnitReady).outcome.kind, CompletionKind::FastSuccess);
}

}  // namespace
}  // namespace zsim::test
