// Two adapters side by side on one machine, each with its own controller:
// each driver instance keeps its outstanding requests in its own adapter
// record, so a value one controller posts is looked up only among the
// requests of that adapter.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "sim/model/frames.h"
#include "tests/scenario/request_path_fixture.h"

namespace zsim::scenario {
namespace {

// The second adapter: another function, its own registers, shared area and
// request records (the first record at 0x28000000, Context 0x14000000).
constexpr uint64_t kSecondRegisters = 0xFEC00000;
constexpr uint64_t kSecondSharedArea = 0x18000000;
constexpr uint64_t kSecondRecords = 0x28000000;
constexpr uint32_t kSecondFirstContext = 0x14000000;

class TwoAdaptersTest : public RequestPathBench {
protected:
    void BringSecond() {
        second_model_.set_frame_handler(&second_disks_);
        ASSERT_TRUE(second_disks_.add_disk(0, kDiskBytes));
        AdapterOptions options;
        options.device = &second_model_;
        options.pci_device = 1;
        options.register_physical = kSecondRegisters;
        options.shared_area_physical = kSecondSharedArea;
        options.request_physical = kSecondRecords;
        second_ = &OfferAdapter(options);
        ASSERT_EQ(second_->find_adapter(), static_cast<ULONG>(SP_RETURN_FOUND));
        second_ext_ = second_->record<DeviceExtension>();
        ASSERT_EQ(second_->initialize(), TRUE);
        second_->service_interrupts();
        ASSERT_EQ(second_model_.outbound_pending(), 0u);
    }

    ControllerModel second_model_{machine().memory(), verifier(), &machine().clock()};
    DiskFirmware second_disks_{11};
    Adapter* second_ = nullptr;
    DeviceExtension* second_ext_ = nullptr;
};

// Adapter 1's completion value reaches adapter 0's outbound queue: adapter
// 0's driver finds it in none of its slots and drops it, unread, counted and
// logged, its own posted request untouched; adapter 1's request stays
// outstanding until its own controller hands the value back, and then
// completes with its data.
TEST_F(TwoAdaptersTest, AContextOfAnotherAdapterIsDroppedNotCompleted) {
    Bring(true, false);
    ASSERT_FALSE(HasFatalFailure());
    BringSecond();
    ASSERT_FALSE(HasFatalFailure());
    const std::vector<uint8_t> pattern = Pattern(4096, 0x3C);
    ASSERT_TRUE(second_disks_.write_medium(0, 8 * kBlock, pattern));

    // A READ(10) of 4 KiB at block 8 through adapter 1, completed by its
    // controller at once: the Context waits in adapter 1's outbound queue.
    auto* buffer = static_cast<uint8_t*>(Buffer(0x2C0000000, 4096, 0, "adapter 1 read buffer"));
    std::memset(buffer, 0xEE, 4096);
    SCSI_REQUEST_BLOCK& srb = second_->new_request().srb;
    srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
    srb.CdbLength = 10;
    srb.Cdb[0] = kRead10;
    srb.Cdb[5] = 8;
    srb.Cdb[8] = 8;
    srb.SrbFlags = SRB_FLAGS_DATA_IN;
    srb.DataTransferLength = 4096;
    srb.DataBuffer = buffer;
    ASSERT_EQ(second_->start(&srb), TRUE);
    ASSERT_TRUE(second_->interrupt_asserted());
    const uint32_t context = second_model_.read32(fmt::kRegOutboundQueue);
    ASSERT_EQ(context, kSecondFirstContext);
    EXPECT_FALSE(second_->interrupt_asserted());

    // Adapter 0 has a request of its own posted (its firmware holds the
    // completion) when the stray value arrives.
    disks_.inject_once(FaultKind::Hold);
    auto* own_buffer = static_cast<uint8_t*>(Buffer(0x240000000, 4096, 0, "adapter 0 read buffer"));
    SCSI_REQUEST_BLOCK& own = StartTransfer(kRead10, 16, own_buffer, 4096);
    ASSERT_EQ(model_.outbound_pending(), 0u);

    const ULONG dropped_before = ext_->DroppedControllerValues;
    const uint64_t first_completions = adapter_->completion_count();
    model_.push_outbound(context);
    EXPECT_EQ(adapter_->service_interrupts(), 1u);
    EXPECT_EQ(ext_->DroppedControllerValues, dropped_before + 1);
    EXPECT_EQ(adapter_->completion_count(), first_completions);
    EXPECT_EQ(adapter_->error_log().size(), 1u);
    EXPECT_EQ(adapter_->outstanding(), std::vector<SCSI_REQUEST_BLOCK*>{&own});
    EXPECT_EQ(second_->outstanding(), std::vector<SCSI_REQUEST_BLOCK*>{&srb});
    EXPECT_EQ(second_->completion_count(), 0u);

    // Adapter 0's own completion still completes its own request.
    EXPECT_EQ(disks_.release_held(model_), 1u);
    EXPECT_EQ(adapter_->service_interrupts(), 1u);
    ASSERT_EQ(adapter_->completion_count(), first_completions + 1);
    EXPECT_EQ(adapter_->completions().back().srb, &own);
    EXPECT_EQ(adapter_->completions().back().srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(ext_->DroppedControllerValues, dropped_before + 1);

    second_model_.push_outbound(context);
    EXPECT_EQ(second_->service_interrupts(), 1u);
    ASSERT_EQ(second_->completions().size(), 1u);
    EXPECT_EQ(second_->completions()[0].srb, &srb);
    EXPECT_EQ(second_->completions()[0].srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(buffer, pattern.data(), pattern.size()), 0);
    EXPECT_EQ(second_ext_->DroppedControllerValues, 0u);
    EXPECT_TRUE(second_->error_log().empty());
    EXPECT_TRUE(second_->outstanding().empty());
}

}  // namespace
}  // namespace zsim::scenario
