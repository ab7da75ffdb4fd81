// Where the controller carries out what HwStartIo posts. With requesters on
// several threads (full duplex) the port driver lets it do so once the
// start-I/O lock is let go, as the hardware does after its doorbell, so
// that one command's work does not hold up the next start; with one
// requester, and with the bench's fast paths off, at the doorbell, inside
// HwStartIo.
#include <cstring>
#include <vector>

#include "sim/fast_paths.h"
#include "sim/thread_context.h"
#include "tests/scenario/request_path_fixture.h"

namespace zsim::scenario {
namespace {

// Notes, for every SCSI command, whether it was carried out inside
// HwStartIo on this thread, and hands it on to the disks.
class WhereCarriedOut : public FrameHandler {
public:
    explicit WhereCarriedOut(FrameHandler& disks) : disks_(disks) {}
    ScsiOutcome scsi(const DecodedScsiFrame& frame, DmaAccess& dma) override {
        inside_start_io.push_back(CurrentThread().start_io != nullptr);
        return disks_.scsi(frame, dma);
    }
    PassThroughOutcome pass_through(const DecodedPassThroughFrame& frame, DmaAccess& dma) override {
        return disks_.pass_through(frame, dma);
    }
    std::vector<bool> inside_start_io;

private:
    FrameHandler& disks_;
};

// The controller keeps no logs, as in a long run: only then may it queue
// what is posted.
class PostsAfterStartIoTest : public RequestPathBench, public ::testing::WithParamInterface<bool> {
protected:
    PostsAfterStartIoTest() : RequestPathBench(ControllerConfig{.keep_logs = false}) {}
};

TEST_P(PostsAfterStartIoTest, CarriedOutAfterHwStartIoOnlyWithConcurrentStarts) {
    const bool concurrent = GetParam();
    Bring(true, false);
    adapter_->set_concurrent_starts(concurrent);
    WhereCarriedOut where(disks_);
    model_.set_frame_handler(&where);

    constexpr uint32_t kBytes = 4096;
    const std::vector<uint8_t> data = Pattern(kBytes, 5);
    auto* buffer = static_cast<uint8_t*>(Buffer(0x00800000, kBytes, 1024, "buffer"));
    std::memcpy(buffer, data.data(), kBytes);
    EXPECT_EQ(Transfer(kWrite10, 16, buffer, kBytes), SRB_STATUS_SUCCESS);
    std::memset(buffer, 0, kBytes);
    EXPECT_EQ(Transfer(kRead10, 16, buffer, kBytes), SRB_STATUS_SUCCESS);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + kBytes), data);

    const bool after = concurrent && FastPaths();
    EXPECT_EQ(where.inside_start_io, (std::vector<bool>{!after, !after}));
    EXPECT_TRUE(verifier().violations().empty());
}

INSTANTIATE_TEST_SUITE_P(Starts, PostsAfterStartIoTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) {
                             return param.param ? std::string("Concurrent") : std::string("OneRequester");
                         });

}  // namespace
}  // namespace zsim::scenario
