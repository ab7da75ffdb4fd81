// The firmware behind the controller model: frames posted through the
// InboundQueue, answers read from the OutboundQueue, reply frames and status
// blocks as the host finds them in its memory.
#include <gtest/gtest.h>

#include <vector>

#include "sim/disks/disk_firmware.h"
#include "sim/model/controller_model.h"
#include "tests/sim/disks/disk_fixture.h"

namespace zsim::test {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kInboundQueue = 0x40;
constexpr uint32_t kOutboundQueue = 0x44;
constexpr uint32_t kEmpty = 0xFFFFFFFF;
constexpr uint64_t kRecord = 0x00200000;  // frame at +0x18, status block at +0x1C6C, Context 0x00100000
constexpr uint64_t kReplyFrame = 0x00010000;
constexpr uint64_t kData = 0x00300000;

class ThroughModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(firmware.add_disk(2, 1ull << 30));
        mem.map_contiguous(kRecord, 0x1CB8, "record");
        mem.map_contiguous(kReplyFrame, 96, "reply");
        mem.map_contiguous(kData, 0x200, "data");
        model.set_frame_handler(&firmware);
        model.write32(kOutboundQueue, uint32_t(kReplyFrame));
    }
    // A data-in command of `length` bytes into kData, inline 32-bit list, in
    // the request record at `record` (Context record / 2).
    void post(uint8_t target, const Bytes& cdb, uint32_t length, uint64_t record = kRecord) {
        Bytes frame = {0x00, 0x00, target, 0x00, 0x00, 0x00, 0x10, 0x00, uint8_t(cdb.size()),
                       0x40, 0x00, 0x00,   0x02, 0x00, 0x00, 0x00};
        frame.insert(frame.end(), cdb.begin(), cdb.end());
        frame.resize(0x20, 0);
        const Bytes tail = {uint8_t(length), uint8_t(length >> 8), 0, 0, 0x6C, 0x1C, 0x20, 0x00,
                            uint8_t(length), uint8_t(length >> 8), 0, 0, 0x00, 0x00, 0x30, 0x00};
        frame.insert(frame.end(), tail.begin(), tail.end());
        if (length == 0) frame.resize(0x28);  // no data: no element
        frame.resize(512, 0);
        store_le32(frame, 0x04, uint32_t(record >> 1));      // Context
        store_le32(frame, 0x24, uint32_t(record + 0x1C6C));  // StatusAddress
        ASSERT_TRUE(mem.dma_write(record + 0x18, frame.data(), frame.size()));
        model.write32(kInboundQueue, uint32_t(record + 0x18));
    }
    static void store_le32(Bytes& bytes, size_t offset, uint32_t value) {
        for (size_t i = 0; i < 4; ++i) bytes[offset + i] = uint8_t(value >> (8 * i));
    }
    Bytes get(uint64_t physical, size_t length) {
        Bytes b(length);
        EXPECT_TRUE(mem.dma_read(physical, b.data(), length));
        return b;
    }
    std::vector<uint32_t> drain() {
        std::vector<uint32_t> values;
        for (uint32_t v = model.read32(kOutboundQueue); v != kEmpty; v = model.read32(kOutboundQueue))
            values.push_back(v);
        return values;
    }

    PhysicalMemory mem;
    KeepingSink sink;
    DiskFirmware firmware;
    ControllerModel model{mem, sink};
};

TEST_F(ThroughModelTest, GoodCommandIsAFastCompletionWithTheData) {
    post(2, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8);
    EXPECT_EQ(drain(), std::vector<uint32_t>{0x00100000});
    EXPECT_EQ(get(kData, 8), (Bytes{0x00, 0x1F, 0xFF, 0xFF, 0x00, 0x00, 0x02, 0x00}));
    EXPECT_TRUE(sink.seen.empty());
}

TEST_F(ThroughModelTest, CheckConditionIsAReplyWithSenseInTheStatusBlock) {
    post(2, {0x28, 0, 0x00, 0x20, 0x00, 0x00, 0, 0x00, 0x01, 0}, 0x200);
    EXPECT_EQ(drain(), std::vector<uint32_t>{0x80008000});
    EXPECT_EQ(get(kReplyFrame, 16), (Bytes{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x02, 0x00, 0x00,
                                           0x00, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ(get(kRecord + 0x1C6C, 0x22),
              (Bytes{0x00, 0x00, 0x02, 0x00, 0, 0, 0,    0, 18, 0, 0, 0,    0,    0, 0, 0, 0x70,
                     0x00, 0x05, 0x00, 0,    0, 0, 0x0A, 0, 0,  0, 0, 0x21, 0x00, 0, 0, 0, 0}));
    EXPECT_TRUE(sink.seen.empty());
}

TEST_F(ThroughModelTest, MissingDiskIsASelectionTimeoutReply) {
    Bytes stale(68, 0xCC);  // what an earlier request left in the record
    ASSERT_TRUE(mem.dma_write(kRecord + 0x1C6C, stale.data(), stale.size()));
    post(9, {0x00, 0, 0, 0, 0, 0}, 0);
    EXPECT_EQ(drain(), std::vector<uint32_t>{0x80008000});
    EXPECT_EQ(get(kReplyFrame, 12),
              (Bytes{0x00, 0x22, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ(get(kRecord + 0x1C6C + 2, 1), Bytes{0x00}) << "no stale flags left for the driver";
}

// ---- Timing faults, carried out by the model ----

constexpr uint64_t kSecondRecord = 0x00202000;  // Context 0x00101000
const Bytes kTestUnitReady{0x00, 0, 0, 0, 0, 0};
const Bytes kReadPastEnd{0x28, 0, 0x00, 0x20, 0x00, 0x00, 0, 0x00, 0x01, 0};  // LBA 0x200000 of a 1 GiB disk

// A late completion: the firmware finished the command (status block written)
// but answers only after a controller restart, with the error reply as it was.
TEST_F(ThroughModelTest, HeldErrorReplyComesAfterAResetAsItWas) {
    firmware.inject_once(FaultKind::Hold);
    post(2, kReadPastEnd, 0x200);
    EXPECT_EQ(drain(), std::vector<uint32_t>{});
    EXPECT_EQ(firmware.held_count(), 1u);
    EXPECT_EQ(get(kRecord + 0x1C6C, 0x22),
              (Bytes{0x00, 0x00, 0x02, 0x00, 0, 0, 0,    0, 18, 0, 0, 0,    0,    0, 0, 0, 0x70,
                     0x00, 0x05, 0x00, 0,    0, 0, 0x0A, 0, 0,  0, 0, 0x21, 0x00, 0, 0, 0, 0}));

    model.reset();
    model.write32(kOutboundQueue, uint32_t(kReplyFrame));
    EXPECT_EQ(firmware.release_held(model), 1u);
    EXPECT_EQ(firmware.held_count(), 0u);
    EXPECT_EQ(drain(), std::vector<uint32_t>{0x80008000});
    EXPECT_EQ(get(kReplyFrame, 16), (Bytes{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x02, 0x00, 0x00,
                                           0x00, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ(firmware.release_held(model), 0u);
    EXPECT_TRUE(sink.seen.empty());
}

TEST_F(ThroughModelTest, DuplicateAndDelayReachTheOutboundQueue) {
    mem.map_contiguous(kSecondRecord, 0x1CB8, "second record");
    firmware.inject_once(FaultKind::Duplicate);
    post(2, kTestUnitReady, 0);
    EXPECT_EQ(drain(), (std::vector<uint32_t>{0x00100000, 0x00100000}));

    // The first command is delayed past the second: they complete the other
    // way round.
    firmware.inject_delay(2000);
    post(2, kTestUnitReady, 0);
    post(2, kTestUnitReady, 0, kSecondRecord);
    EXPECT_EQ(drain(), std::vector<uint32_t>{0x00101000});
    model.advance(1999);
    EXPECT_EQ(drain(), std::vector<uint32_t>{});
    model.advance(2000);
    EXPECT_EQ(drain(), std::vector<uint32_t>{0x00100000});
    EXPECT_TRUE(sink.seen.empty());
}

}  // namespace
}  // namespace zsim::test
