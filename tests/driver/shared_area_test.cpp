// Carving of the shared DMA area into the adapter record's address tables.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "driver/adapter_record.h"
#include "driver/shared_area.h"

namespace {

// The adapter record is large; keep it off the stack, zero-filled as the port
// driver hands it over.
std::unique_ptr<DeviceExtension> ZeroRecord() {
    // The dump-mode test relies on this zero fill: an address table entry that carving did not
    // touch must still read as null.
    auto record = std::make_unique<DeviceExtension>();
    std::memset(record.get(), 0, sizeof(DeviceExtension));
    return record;
}

// Offsets are taken from the record's own UncachedBase, so that field must be set first, and
// `address` must point into the same area.
ptrdiff_t Offset(const DeviceExtension& record, const void* address) {
    return static_cast<const uint8_t*>(address) - static_cast<const uint8_t*>(record.UncachedBase);
}

TEST(CarveSharedAreaTest, NormalModeOffsets) {
    // This form of make_unique zero-fills the array, which the last check of the test depends on.
    auto area = std::make_unique<uint8_t[]>(318080);
    auto record = ZeroRecord();
    record->UncachedBase = area.get();
    record->RequestCount = 512;
    CarveSharedArea(record.get(), TRUE);

    // The tables run from index 0 up to and including RequestCount, so 512 requests give 513 reply
    // frames of 96 bytes. The slots therefore start at 513 * 96 = 49248.
    EXPECT_EQ(Offset(*record, record->ReplyFrameVa[0]), 0);
    EXPECT_EQ(Offset(*record, record->ReplyFrameVa[1]), 96);
    EXPECT_EQ(Offset(*record, record->ReplyFrameVa[512]), 49152);
    EXPECT_EQ(Offset(*record, record->SlotVa[0]), 49248);
    EXPECT_EQ(Offset(*record, record->SlotVa[1]), 49760);
    EXPECT_EQ(Offset(*record, record->SlotVa[512]), 311392);
    EXPECT_EQ(Offset(*record, record->EventDataVa[0]), 311488);
    EXPECT_EQ(Offset(*record, record->EventDataVa[1]), 311520);
    EXPECT_EQ(Offset(*record, record->EventDataVa[32]), 312512);
    // The 33 event records of 32 bytes take 1056 bytes: 311488 + 1056 = 312544.
    EXPECT_EQ(Offset(*record, record->BounceBuffer), 312544);
    EXPECT_EQ(318080 - Offset(*record, record->BounceBuffer), 5536);  // the bounce buffer runs to the end
    // Checking every neighbouring pair catches a wrong stride in the middle of a table, which the
    // end points above would miss.
    for (int i = 1; i <= 512; ++i) {
        ASSERT_EQ(Offset(*record, record->ReplyFrameVa[i]) - Offset(*record, record->ReplyFrameVa[i - 1]), 96)
            << "reply frame " << i;
        ASSERT_EQ(Offset(*record, record->SlotVa[i]) - Offset(*record, record->SlotVa[i - 1]), 512)
            << "slot " << i;
    }
    // Only addresses are computed: nothing is written into the area.
    EXPECT_TRUE(std::all_of(area.get(), area.get() + 318080, [](uint8_t b) { return b == 0; }));
}

// With 16 requests there are 17 frames, the last at 16 * 96 = 1536 and ending at 1632, within the
// 1664 bytes of the area.
TEST(CarveSharedAreaTest, DumpModeFillsTheReplyFramesOnly) {
    auto area = std::make_unique<uint8_t[]>(1664);
    auto record = ZeroRecord();
    record->UncachedBase = area.get();
    record->RequestCount = 16;
    CarveSharedArea(record.get(), FALSE);

    EXPECT_EQ(Offset(*record, record->ReplyFrameVa[0]), 0);
    EXPECT_EQ(Offset(*record, record->ReplyFrameVa[16]), 1536);
    // The entry just past RequestCount stays null, so carving stopped at the count and did not
    // fill the whole table.
    EXPECT_EQ(record->ReplyFrameVa[17], nullptr);
    // The loop covers the full range used in normal mode, not just the first 17 entries, so a
    // stray write further up is caught too.
    for (int i = 0; i <= 512; ++i) {
        ASSERT_EQ(record->SlotVa[i], nullptr) << "slot " << i;
    }
    for (int i = 0; i <= 32; ++i) {
        ASSERT_EQ(record->EventDataVa[i], nullptr) << "event record " << i;
    }
    EXPECT_EQ(record->BounceBuffer, nullptr);
}

}  // namespace
