// Encoding and decoding of the values exchanged with the controller. The
// layouts themselves are checked at compile time next to their structures.

#include <gtest/gtest.h>

#include <cstring>

#include "driver/messaging/message_formats.h"

namespace {

TEST(OutboundValue, ReplyFrameValueShiftsToTheFrameLowHalf) {
    EXPECT_TRUE(IsReplyFrameValue(0x80001234u));
    EXPECT_EQ(ReplyFrameLowFromOutbound(0x80001234u), 0x00002468u);
    // Bit 31 falls away; bit 30 becomes the top bit of the address.
    EXPECT_EQ(ReplyFrameLowFromOutbound(0xC0000030u), 0x80000060u);
}

TEST(OutboundValue, ContextIsTheRecordsLowHalfHalved) {
    EXPECT_FALSE(IsReplyFrameValue(0x00001234u));
    EXPECT_EQ(ContextFromRecordLow(0x2468u), 0x1234u);
    // The top of the window: bit 31 of a Context is never set.
    EXPECT_EQ(ContextFromRecordLow(0xFFFFFFFEu), 0x7FFFFFFFu);
}

TEST(ScatterGatherWords, FlagsLengthOfOnePage) {
    EXPECT_EQ(SgFlagsLength(SG_DATA_OUT, 4096), 0x20001000u);
    EXPECT_EQ(SgFlagsLength(SG_DATA_OUT | SG_ADDRESS64, 4096), 0x30001000u);
    EXPECT_EQ(SgFlagsLength(0, 4096), 0x00001000u);
    EXPECT_EQ(SgFlagsLength(SG_ADDRESS64, 4096), 0x10001000u);
}

TEST(ScatterGatherWords, ListHeaderCount) {
    EXPECT_EQ(SgListHeaderCount(100, FALSE), 0x40000064u);
    EXPECT_EQ(SgListHeaderCount(100, TRUE), 0x50000064u);
}

}  // namespace
