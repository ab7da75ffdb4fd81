// Encoding and decoding of the values exchanged with the controller. The
// layouts themselves are checked at compile time next to their structures.

#include <gtest/gtest.h>

#include <cstring>

#include "controller/message_formats.h"

namespace {

// Checks the value conversions against literal words: a posted outbound value shifts left by one
// to give an address, and a record's physical address is halved to give its Context. Encoding and
// decoding both use the pair 0x2468 and 0x1234, so the two directions confirm each other.
TEST(OutboundValue, ReplyFrameValueShiftsToTheFrameLowHalf) {
    EXPECT_TRUE(IsReplyFrameValue(0x80001234u));
    EXPECT_EQ(ReplyFrameLowFromOutbound(0x80001234u), 0x00002468u);
    // Bit 31 falls away; bit 30 becomes the top bit of the address.
    EXPECT_EQ(ReplyFrameLowFromOutbound(0xC0000030u), 0x80000060u);
}

TEST(OutboundValue, ContextDesignatesTheRecordInTheWindow) {
    EXPECT_FALSE(IsReplyFrameValue(0x00001234u));
    PHYSICAL_ADDRESS Low = RecordPhysicalFromContext(0x00001234u, 0);
    EXPECT_EQ(Low.QuadPart, 0x2468);
    // The second argument is the high address word, so 1 adds 0x100000000 to the shifted context.
    PHYSICAL_ADDRESS High = RecordPhysicalFromContext(0x00001234u, 1);
    EXPECT_EQ(High.QuadPart, 0x100002468LL);
    // This low half is taken as it stands, with no shift.
    EXPECT_EQ(PhysicalFromWindow(0x1234u, 1).QuadPart, 0x100001234LL);
}

struct RecordCase {
    const char* name;
    long long physical;
    bool accepted;
    ULONG context;
};

class ContextFromRecordTable : public ::testing::TestWithParam<RecordCase> {};

TEST_P(ContextFromRecordTable, AcceptsOnlyEvenRecordsBelow4GiB) {
    const RecordCase& Case = GetParam();
    PHYSICAL_ADDRESS Record;
    Record.QuadPart = Case.physical;
    // The sentinel shows that a refused record leaves the output untouched: the rejecting rows
    // expect it back.
    ULONG Context = 0xDEADBEEFu;
    EXPECT_EQ(ContextFromRecord(Record, &Context) != FALSE, Case.accepted);
    EXPECT_EQ(Context, Case.context);
}

INSTANTIATE_TEST_SUITE_P(Records, ContextFromRecordTable,
                         ::testing::Values(RecordCase{"Even", 0x2468, true, 0x1234u},
                                           RecordCase{"TopOfWindow", 0xFFFFFFFE, true, 0x7FFFFFFFu},
                                           RecordCase{"Odd", 0x2469, false, 0xDEADBEEFu},
                                           RecordCase{"At4GiB", 0x100000000LL, false, 0xDEADBEEFu},
                                           RecordCase{"Above4GiB", 0x100002468LL, false, 0xDEADBEEFu}),
                         [](const ::testing::TestParamInfo<RecordCase>& Param) { return Param.param.name; });

// 4096 is 0x1000 in the low bits; the data-out flag adds 0x20000000 and the 64-bit flag
// 0x10000000.
TEST(ScatterGatherWords, FlagsLengthOfOnePage) {
    EXPECT_EQ(SgFlagsLength(SG_DATA_OUT, 4096), 0x20001000u);
    EXPECT_EQ(SgFlagsLength(SG_DATA_OUT | SG_ADDRESS64, 4096), 0x30001000u);
    EXPECT_EQ(SgFlagsLength(0, 4096), 0x00001000u);
    EXPECT_EQ(SgFlagsLength(SG_ADDRESS64, 4096), 0x10001000u);
}

// 100 is 0x64 in the low bits under 0x40000000; the wide form adds 0x10000000.
TEST(ScatterGatherWords, ListHeaderCount) {
    EXPECT_EQ(SgListHeaderCount(100, FALSE), 0x40000064u);
    EXPECT_EQ(SgListHeaderCount(100, TRUE), 0x50000064u);
}

}  // namespace
