// Reads and writes that move straight between the host and a stored chunk of
// the medium, and those that go through the firmware's reused work buffer:
// neighbouring bytes survive, what a work buffer held before never reaches
// the medium or the host, and a transfer that breaks a DMA rule changes
// nothing.
#include <gtest/gtest.h>

#include "tests/sim/disks/disk_fixture.h"

namespace zsim::test {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kChunk = 4096;
constexpr size_t kStoredSpan = 3 * kChunk;  // chunks 0..2 hold a pattern before every case
constexpr uint8_t kOldSeed = 0x40;
constexpr uint8_t kNewSeed = 0x91;

// A READ(10) or WRITE(10) CDB for `blocks` blocks at `lba` (both small).
Bytes cdb10(uint8_t opcode, uint16_t lba, uint8_t blocks) {
    return {opcode, 0, 0, 0, uint8_t(lba >> 8), uint8_t(lba), 0, 0, blocks, 0};
}

class InPlaceTest : public DiskTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(firmware.add_disk(0, kGiB));
        ASSERT_TRUE(firmware.write_medium(0, 0, pattern(kStoredSpan, kOldSeed)));
    }
    Bytes medium(uint64_t offset, size_t length) {
        Bytes b(length);
        EXPECT_TRUE(firmware.read_medium(0, offset, b));
        return b;
    }
    // The stored span as it should be after `data` was written at `offset`.
    static Bytes spliced(size_t offset, const Bytes& data) {
        Bytes expected = pattern(kStoredSpan, kOldSeed);
        std::copy(data.begin(), data.end(), expected.begin() + std::ptrdiff_t(offset));
        return expected;
    }
};

struct WriteCase {
    const char* name;
    uint16_t lba;
    uint8_t blocks;
    uint32_t piece;  // host buffer pieces
};

class InPlaceWriteTest : public InPlaceTest, public ::testing::WithParamInterface<WriteCase> {};

// Inside one stored chunk the data lands in place; across a chunk boundary it
// goes through the work buffer. Either way only the addressed blocks change,
// and a read of them returns exactly what was written.
TEST_P(InPlaceWriteTest, OnlyTheAddressedBlocksChange) {
    const WriteCase& c = GetParam();
    const size_t offset = size_t(c.lba) * 512;
    const Bytes data = pattern(size_t(c.blocks) * 512, kNewSeed);
    Command write = command(0, cdb10(0x2A, c.lba, c.blocks), Dir::Out, uint32_t(data.size()));
    write.out = data;
    write.piece = c.piece;
    EXPECT_EQ(run(write).outcome.kind, CompletionKind::FastSuccess);
    EXPECT_EQ(medium(0, kStoredSpan), spliced(offset, data));
    EXPECT_EQ(firmware.stored_bytes(0), kStoredSpan) << "no chunk added or lost";

    Command read = command(0, cdb10(0x28, c.lba, c.blocks), Dir::In, uint32_t(data.size()));
    read.piece = c.piece;
    EXPECT_EQ(run(read).host, data);
    EXPECT_TRUE(sink.seen.empty());
}

INSTANTIATE_TEST_SUITE_P(Ranges, InPlaceWriteTest,
                         ::testing::Values(WriteCase{"OneBlockMidChunk", 3, 1, 4096},
                                           WriteCase{"WholeChunkInOddPieces", 8, 8, 1000},
                                           WriteCase{"LastBlockOfAChunk", 15, 1, 4096},
                                           WriteCase{"AcrossABoundary", 6, 4, 4096},
                                           WriteCase{"AcrossTwoBoundaries", 7, 10, 1536}),
                         CaseName());

TEST_F(InPlaceTest, ZerosOverAStoredChunkAreStored) {
    EXPECT_EQ(out(0, cdb10(0x2A, 9, 2), zeros(1024)).outcome.kind, CompletionKind::FastSuccess);
    EXPECT_EQ(medium(0, kStoredSpan), spliced(9 * 512, zeros(1024)));
    EXPECT_EQ(firmware.stored_bytes(0), kStoredSpan);
}

// A short transfer into a stored chunk keeps the chunk's old bytes past what
// moved, in place and through the work buffer alike.
TEST_F(InPlaceTest, ShortWriteIntoStoredChunksKeepsTheRest) {
    struct Case {
        const char* name;
        uint16_t lba;
        uint8_t blocks;
    } cases[] = {{"in place", 8, 8}, {"across a boundary", 4, 8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(firmware.write_medium(0, 0, pattern(kStoredSpan, kOldSeed)));
        firmware.inject_once(FaultKind::ShortTransfer);
        Ran r = out(0, cdb10(0x2A, c.lba, c.blocks), pattern(size_t(c.blocks) * 512, kNewSeed));
        EXPECT_EQ(status_head(r.outcome)[2], 0x08) << "residual valid";
        EXPECT_EQ(fmt::load32(&status_head(r.outcome)[4]), 2048u);
        EXPECT_EQ(medium(0, kStoredSpan), spliced(size_t(c.lba) * 512, pattern(2048, kNewSeed)));
    }
}

// What the work buffer held from an earlier command is neither read back as
// medium data nor stored.
TEST_F(InPlaceTest, WorkBufferLeavesNothingBehind) {
    // Fills the work buffer with new data, across two boundaries.
    ASSERT_EQ(out(0, cdb10(0x2A, 4, 16), pattern(8192, kNewSeed)).outcome.kind, CompletionKind::FastSuccess);

    // A shortened write through the work buffer into unwritten chunks stores
    // only what moved: one chunk, the rest of it zeros.
    firmware.inject_once(FaultKind::ShortTransfer);
    out(0, cdb10(0x2A, 0x204, 8), pattern(4096, 0x22));
    EXPECT_EQ(medium(0x204 * 512 - 2048, 8192), zeros(2048) + pattern(2048, 0x22) + zeros(4096));
    EXPECT_EQ(firmware.stored_bytes(0), kStoredSpan + kChunk);

    // Unwritten chunks across a boundary read as zeros.
    EXPECT_EQ(in(0, cdb10(0x28, 0x104, 16), 8192).host, zeros(8192));

    // Zeros across unwritten chunks still store nothing.
    out(0, cdb10(0x2A, 0x304, 16), zeros(8192));
    EXPECT_EQ(firmware.stored_bytes(0), kStoredSpan + kChunk);
}

// A transfer larger than the work buffer keeps between commands, then small
// ones again.
TEST_F(InPlaceTest, LargeTransferThenSmallOnes) {
    constexpr uint32_t kLarge = 2u << 20;
    constexpr uint16_t kBlocks = kLarge / 512;
    const Bytes data = pattern(kLarge, kNewSeed);
    const Bytes write_cdb{0x2A, 0, 0, 0, 0x10, 0, 0, uint8_t(kBlocks >> 8), uint8_t(kBlocks), 0};
    const Bytes read_cdb{0x28, 0, 0, 0, 0x10, 0, 0, uint8_t(kBlocks >> 8), uint8_t(kBlocks), 0};
    Command write = command(0, write_cdb, Dir::Out, kLarge);
    write.out = data;
    write.piece = 1u << 20;
    EXPECT_EQ(run(write).outcome.kind, CompletionKind::FastSuccess);
    Command read = command(0, read_cdb, Dir::In, kLarge);
    read.piece = 1u << 20;
    EXPECT_EQ(run(read).host, data);

    EXPECT_EQ(in(0, cdb10(0x28, 0x1000, 2), 1024).host, Bytes(data.begin(), data.begin() + 1024));
    const Bytes old = pattern(kStoredSpan, kOldSeed);
    EXPECT_EQ(in(0, cdb10(0x28, 6, 4), 2048).host, Bytes(old.begin() + 3072, old.begin() + 5120));
}

// A host buffer outside DMA memory: no completion, and neither a stored chunk
// nor an unwritten one changes.
TEST_F(InPlaceTest, WriteFromOutsideDmaMemoryChangesNothing) {
    struct Case {
        const char* name;
        uint8_t lba;
    } cases[] = {{"stored chunk", 8}, {"unwritten chunk", 0x80}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sink.seen.clear();
        DecodedScsiFrame frame;
        frame.target = 0;
        frame.cdb_length = 10;
        frame.cdb = {0x2A, 0, 0, 0, 0, c.lba, 0, 0x00, 0x01, 0};
        frame.flags = fmt::kIoFlagDataOut;
        frame.data_length = 512;
        frame.list.data_out = true;
        const uint8_t element[8] = {0x00, 0x02, 0x00, 0x20,   // 512 bytes, data out
                                    0x00, 0x00, 0x70, 0x00};  // at 0x700000, unmapped
        std::copy(std::begin(element), std::end(element), frame.list.inline_area.begin());
        EXPECT_EQ(firmware.scsi(frame, dma).kind, CompletionKind::None);
        ASSERT_EQ(sink.seen.size(), 1u);
        EXPECT_EQ(sink.seen[0].first, "element address is not DMA memory");
    }
    EXPECT_EQ(medium(0, kStoredSpan), pattern(kStoredSpan, kOldSeed));
    EXPECT_EQ(firmware.stored_bytes(0), kStoredSpan);
    EXPECT_EQ(firmware.counters().bytes_written, 0u);
}

}  // namespace
}  // namespace zsim::test
