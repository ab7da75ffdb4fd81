// The SCSI completion of a function-0 reply frame: status mapping, sense
// data, residuals, and the hand-back of the frame.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/driver/io/io_fixture.h"

namespace zsim::iotest {
namespace {

// A Context is the record's physical address shifted right by one: 0x00200000 >> 1.
constexpr uint32_t kContext = 0x00100000;     // record 0x00200000
// The frame's address shifted right by one with bit 31 set, which tells a reply frame from a plain
// Context: 0x700001E0 >> 1 is 0x380000F0. Frames are 96 bytes apart, so frame 5 starts at 0x1E0.
constexpr uint32_t kReplyValue = 0xB80000F0;  // reply frame 5 at 0x700001E0
constexpr uint32_t kReplyLow = 0x700001E0;
constexpr uint32_t kLength = 512;

// The fields from `code` to `transfer_count` are what the controller and the request supply; those
// from `srb_status` to `sense_copied` are the expected outcome. Rows are filled by position, so a
// new field must not be put between the existing ones.
struct CompletionCase {
    const char* name;
    uint8_t code;
    uint8_t detail;
    bool disable_autosense;
    uint8_t status_flags;
    uint32_t residual;
    uint32_t sense_length;
    uint8_t sense_buffer_length;
    uint32_t transfer_count;
    uint8_t srb_status;
    uint8_t scsi_status;
    uint32_t data_transfer_length;
    // The smallest of the reported sense length, the caller's buffer and the 52 bytes the block
    // holds, or 0 when nothing may be copied.
    size_t sense_copied;
    bool null_sense_buffer = false;
};

class CompletionTest : public IoTest32, public ::testing::WithParamInterface<CompletionCase> {};

TEST_P(CompletionTest, MapsTheReply) {
    const CompletionCase& c = GetParam();
    void* buffer = Contiguous(kDataPhys, kLength);
    Request& request = NewRequest(kRecordPhys, 0x28, kLength, buffer, SRB_FLAGS_DATA_IN);
    // 255 bytes is the most an 8-bit buffer length can name. The filler 0xEE lies outside the
    // pattern 0x70 to 0xA3 written below, so copied and untouched bytes can't be confused.
    std::vector<uint8_t> sense(255, 0xEE);
    request.srb->SenseInfoBuffer = c.null_sense_buffer ? nullptr : sense.data();
    request.srb->SenseInfoBufferLength = c.sense_buffer_length;
    if (c.disable_autosense) {
        request.srb->SrbFlags |= SRB_FLAGS_DISABLE_AUTOSENSE;
    }
    ASSERT_EQ(Start(request), TRUE);

    // Plays the controller's part once the request is posted: flags at byte 2, residual at 4,
    // sense length at 8 and sense data from 16.
    uint8_t* block = request.record->StatusBlock;
    block[2] = c.status_flags;
    std::memcpy(block + 4, &c.residual, 4);
    std::memcpy(block + 8, &c.sense_length, 4);
    for (uint8_t i = 0; i < 52; i++) {
        block[16 + i] = (uint8_t)(0x70 + i);
    }
    FillReply(5, 0, c.code, 0, kContext, c.detail, c.transfer_count);
    device_.script_outbound({kReplyValue});

    EXPECT_EQ(Interrupt(), FALSE);
    ASSERT_EQ(Completions().size(), 1u);
    EXPECT_EQ(Completions()[0].srb, request.srb);
    EXPECT_EQ(Completions()[0].srb_status, c.srb_status);
    EXPECT_EQ(Completions()[0].scsi_status, c.scsi_status);
    EXPECT_EQ(Completions()[0].data_transfer_length, c.data_transfer_length);
    // Checks the whole buffer, so a copy that runs past the allowed length fails as surely as one
    // that is too short.
    for (size_t i = 0; i < sense.size(); i++) {
        ASSERT_EQ(sense[i], i < c.sense_copied ? 0x70 + i : 0xEE) << "sense byte " << i;
    }
    // However the request ended, its frame goes back to the controller exactly once.
    EXPECT_EQ(device_.lent_frames(), std::vector<uint32_t>{kReplyLow});
    EXPECT_EQ(ext_->DroppedControllerValues, 0u);
}

constexpr uint8_t kSense = 0x02, kOverrun = 0x04, kResidual = 0x08;

// Status 0x84 is the error 0x04 with the autosense-valid bit 0x80; disabling autosense drops that
// bit but not the copy. Either residual bit turns the status into 0x12, yet only kResidual
// shortens the length: 512 - 24 = 488, or 256 - 24 = 232 after a transfer count. A residual of 513
// gives 0 rather than wrapping, and a transfer count of 4096 is held to the 512 requested. Code
// 0x02 reports SCSI status 0x08 whatever the detail says.
INSTANTIATE_TEST_SUITE_P(
    Codes, CompletionTest,
    ::testing::Values(
        CompletionCase{"Success", 0x00, 0, false, 0, 0, 0, 32, 0, 0x01, 0x00, kLength, 0},
        CompletionCase{"CheckConditionWithSense", 0x00, 0x02, false, kSense, 0, 18, 32, 0, 0x84, 0x02,
                       kLength, 18},
        CompletionCase{"AutosenseDisabledStillCopies", 0x00, 0x02, true, kSense, 0, 18, 32, 0, 0x04, 0x02,
                       kLength, 18},
        CompletionCase{"SenseBufferShorter", 0x00, 0x02, false, kSense, 0, 18, 14, 0, 0x84, 0x02, kLength,
                       14},
        CompletionCase{"SenseLengthBeyondBlock", 0x00, 0x02, false, kSense, 0, 200, 255, 0, 0x84, 0x02,
                       kLength, 52},
        CompletionCase{"SenseLengthWithoutItsFlag", 0x00, 0x02, false, kOverrun, 0, 18, 32, 0, 0x12, 0x02,
                       kLength, 0},
        CompletionCase{"NullSenseBuffer", 0x00, 0x02, false, kSense, 0, 18, 32, 0, 0x84, 0x02, kLength, 0,
                       true},
        CompletionCase{"AlternateSuccess", 0x21, 0, false, 0, 0, 0, 32, 0, 0x01, 0x00, kLength, 0},
        CompletionCase{"AlternateError", 0x21, 0x18, true, 0, 0, 0, 32, 0, 0x04, 0x18, kLength, 0},
        CompletionCase{"InvalidRequest", 0x01, 0, false, 0, 0, 0, 32, 0, 0x06, 0x00, kLength, 0},
        CompletionCase{"DeviceBusy", 0x02, 0, false, 0, 0, 0, 32, 0, 0x0A, 0x08, kLength, 0},
        CompletionCase{"DeviceBusyWithDetail", 0x02, 0x02, false, 0, 0, 0, 32, 0, 0x8A, 0x08, kLength, 0},
        CompletionCase{"SelectionTimeout", 0x22, 0x02, true, 0, 0, 0, 32, 0, 0x0A, 0x02, kLength, 0},
        CompletionCase{"DataOverrun", 0x23, 0, false, 0, 0, 0, 32, 0, 0x12, 0x00, kLength, 0},
        CompletionCase{"TransferCount", 0x24, 0, false, 0, 0, 0, 32, 256, 0x01, 0x00, 256, 0},
        CompletionCase{"TransferCountBeyondRequest", 0x24, 0, false, 0, 0, 0, 32, 4096, 0x01, 0x00, kLength,
                       0},
        CompletionCase{"OtherCode", 0x55, 0, false, 0, 0, 0, 32, 0, 0x04, 0x00, kLength, 0},
        CompletionCase{"Residual", 0x00, 0x02, false, kSense | kResidual, 24, 18, 32, 0, 0x12, 0x02, 488, 18},
        CompletionCase{"ResidualAfterTransferCount", 0x24, 0, false, kResidual, 24, 0, 32, 256, 0x12, 0x00,
                       232, 0},
        CompletionCase{"OverrunAlone", 0x00, 0, false, kOverrun, 24, 0, 32, 0, 0x12, 0x00, kLength, 0},
        CompletionCase{"BothResidualBits", 0x00, 0, false, kOverrun | kResidual, 24, 0, 32, 0, 0x12, 0x00,
                       488, 0},
        CompletionCase{"ResidualBeyondLength", 0x00, 0, false, kResidual, 513, 0, 32, 0, 0x12, 0x00, 0, 0}),
    [](const ::testing::TestParamInfo<CompletionCase>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace zsim::iotest
