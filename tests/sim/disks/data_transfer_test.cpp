// Reads and writes through every list layout, the LBA and length fields of
// each CDB form, lengths that disagree with the buffer, sparse storage,
// counters, and a host list that breaks the DMA rules.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/sim/disks/disk_fixture.h"

namespace zsim::test {
namespace {

using Bytes = std::vector<uint8_t>;

class DataTransferTest : public DiskTest {
protected:
    void SetUp() override { ASSERT_TRUE(firmware.add_disk(0, kGiB)); }
    Bytes medium(uint64_t offset, size_t length) {
        Bytes b(length);
        EXPECT_TRUE(firmware.read_medium(0, offset, b));
        return b;
    }
};

class LayoutTest : public DataTransferTest, public ::testing::WithParamInterface<Layout> {};

// Three and a half KiB of pieces of 1000 bytes: elements that cut blocks.
TEST_P(LayoutTest, WriteThenReadBackThroughScatteredBuffers) {
    const Bytes data = pattern(7 * 512, 0x31);
    Command write = command(0, {0x2A, 0, 0x00, 0x00, 0x10, 0x00, 0, 0x00, 0x07, 0}, Dir::Out, 7 * 512);
    write.out = data;
    write.layout = GetParam();
    write.piece = 1000;
    EXPECT_EQ(run(write).outcome.kind, CompletionKind::FastSuccess);
    EXPECT_EQ(medium(0x1000 * 512, 7 * 512), data);

    Command read = command(0, {0x28, 0, 0x00, 0x00, 0x10, 0x00, 0, 0x00, 0x07, 0}, Dir::In, 7 * 512);
    read.layout = GetParam();
    read.piece = 1000;
    Ran r = run(read);
    EXPECT_EQ(r.outcome.kind, CompletionKind::FastSuccess);
    EXPECT_EQ(r.host, data);
    EXPECT_TRUE(sink.seen.empty());
}

INSTANTIATE_TEST_SUITE_P(Layouts, LayoutTest,
                         ::testing::Values(Layout{false, false, "Inline32"}, Layout{true, false, "Inline64"},
                                           Layout{false, true, "ByReference32"},
                                           Layout{true, true, "ByReference64"}),
                         CaseName());

// Every form places the same two blocks at LBA 0x012345 (READ(6) and
// WRITE(6) have 21 bits of LBA and 0 meaning 256 blocks).
TEST_F(DataTransferTest, EachCdbFormAddressesTheSameBlocks) {
    struct Case {
        const char* name;
        Bytes write;
        Bytes read;
    } cases[] = {
        {"6", {0x0A, 0x01, 0x23, 0x45, 0x02, 0x00}, {0x08, 0x01, 0x23, 0x45, 0x02, 0x00}},
        {"10",
         {0x2A, 0, 0x00, 0x01, 0x23, 0x45, 0, 0x00, 0x02, 0},
         {0x28, 0, 0x00, 0x01, 0x23, 0x45, 0, 0x00, 0x02, 0}},
        {"12",
         {0xAA, 0, 0x00, 0x01, 0x23, 0x45, 0x00, 0x00, 0x00, 0x02, 0, 0},
         {0xA8, 0, 0x00, 0x01, 0x23, 0x45, 0x00, 0x00, 0x00, 0x02, 0, 0}},
        {"16",
         {0x8A, 0, 0, 0, 0, 0, 0x00, 0x01, 0x23, 0x45, 0x00, 0x00, 0x00, 0x02, 0, 0},
         {0x88, 0, 0, 0, 0, 0, 0x00, 0x01, 0x23, 0x45, 0x00, 0x00, 0x00, 0x02, 0, 0}},
    };
    uint8_t seed = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes data = pattern(1024, seed++);
        EXPECT_EQ(out(0, c.write, data).outcome.kind, CompletionKind::FastSuccess);
        EXPECT_EQ(medium(0x012345ull * 512, 1024), data);
        EXPECT_EQ(medium(0x012344ull * 512, 512), zeros(512)) << "block before untouched";
        EXPECT_EQ(medium(0x012347ull * 512, 512), zeros(512)) << "block after untouched";
        EXPECT_EQ(in(0, c.read, 1024).host, data);
    }
}

TEST_F(DataTransferTest, Read6LengthZeroMeans256Blocks) {
    Ran r = in(0, {0x08, 0x00, 0x00, 0x00, 0x00, 0x00}, 256 * 512);
    EXPECT_EQ(r.outcome.kind, CompletionKind::FastSuccess);
    EXPECT_EQ(r.host, zeros(256 * 512));
}

TEST_F(DataTransferTest, TransferLengthThatDisagreesWithTheBuffer) {
    ASSERT_TRUE(firmware.write_medium(0, 0, pattern(2048, 9)));

    // The CDB asks for less than the buffer: the rest is a residual.
    Ran less = in(0, {0x28, 0, 0, 0, 0, 0, 0, 0x00, 0x01, 0}, 1536);
    ASSERT_EQ(less.outcome.kind, CompletionKind::Reply);
    EXPECT_EQ(less.outcome.completion_code, 0x00);
    EXPECT_EQ(less.outcome.scsi_status, 0x00);
    EXPECT_EQ(status_head(less.outcome), (Bytes{0, 0, 0x08, 0, 0x00, 0x04, 0x00, 0x00} + zeros(0x22 - 8)));
    EXPECT_EQ(Bytes(less.host.begin(), less.host.begin() + 512), pattern(512, 9));
    EXPECT_EQ(Bytes(less.host.begin() + 512, less.host.end()), Bytes(1024, 0xEE));

    // The CDB asks for more: the buffer's worth moves, flagged as an overrun.
    Ran more = in(0, {0x28, 0, 0, 0, 0, 0, 0, 0x00, 0x04, 0}, 1024);
    ASSERT_EQ(more.outcome.kind, CompletionKind::Reply);
    EXPECT_EQ(status_head(more.outcome), (Bytes{0, 0, 0x04, 0} + zeros(0x22 - 4)));
    EXPECT_EQ(more.host, pattern(1024, 9));

    // A write that offers less than the CDB asks writes only what came.
    Ran short_write = out(0, {0x2A, 0, 0, 0, 0, 0x10, 0, 0x00, 0x02, 0}, pattern(512, 4));
    EXPECT_EQ(status_head(short_write.outcome)[2], 0x04);
    EXPECT_EQ(medium(0x10 * 512, 1024), pattern(512, 4) + zeros(512));

    // A read in a frame whose direction is host-to-device moves nothing.
    Command wrong = command(0, {0x28, 0, 0, 0, 0, 0, 0, 0x00, 0x01, 0}, Dir::Out, 512);
    wrong.out = zeros(512);
    Ran w = run(wrong);
    EXPECT_EQ(status_head(w.outcome)[2], 0x04);
    EXPECT_EQ(firmware.counters().bytes_read, 512u + 1024u);
}

TEST_F(DataTransferTest, OneGibibyteDiskIsSparse) {
    EXPECT_EQ(firmware.stored_bytes(0), 0u);
    EXPECT_EQ(in(0, {0x28, 0, 0x00, 0x1F, 0xFF, 0xF8, 0, 0x00, 0x08, 0}, 4096).host, zeros(4096));
    EXPECT_EQ(firmware.stored_bytes(0), 0u) << "reads store nothing";
    out(0, {0x2A, 0, 0x00, 0x10, 0x00, 0x00, 0, 0x00, 0x10, 0}, zeros(8192));
    EXPECT_EQ(firmware.stored_bytes(0), 0u) << "zeros over unwritten blocks store nothing";

    // The last block, and one block straddling no chunk boundary: 2 chunks.
    out(0, {0x2A, 0, 0x00, 0x1F, 0xFF, 0xFF, 0, 0x00, 0x01, 0}, pattern(512, 5));
    out(0, {0x2A, 0, 0x00, 0x00, 0x00, 0x03, 0, 0x00, 0x01, 0}, pattern(512, 6));
    EXPECT_EQ(firmware.stored_bytes(0), 8192u);
    EXPECT_EQ(medium(kGiB - 512, 512), pattern(512, 5));
    EXPECT_EQ(medium(3 * 512, 512), pattern(512, 6));
    EXPECT_EQ(medium(2 * 512, 512), zeros(512));
}

TEST_F(DataTransferTest, CountersByOpcodeAndBytes) {
    out(0, {0x2A, 0, 0, 0, 0, 0, 0, 0x00, 0x02, 0}, pattern(1024, 1));
    in(0, {0x28, 0, 0, 0, 0, 0, 0, 0x00, 0x01, 0}, 512);
    in(0, {0x88, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0, 0}, 512);
    in(0, {0x12, 0, 0, 0, 36, 0}, 36);
    in(0, {0xC0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0);
    DiskCounters c = firmware.counters();
    EXPECT_EQ(c.commands[0x2A], 1u);
    EXPECT_EQ(c.commands[0x28], 1u);
    EXPECT_EQ(c.commands[0x88], 1u);
    EXPECT_EQ(c.commands[0x12], 1u);
    EXPECT_EQ(c.commands[0xC0], 1u);
    EXPECT_EQ(c.check_conditions, 1u);
    EXPECT_EQ(c.bytes_written, 1024u);
    EXPECT_EQ(c.bytes_read, 1024u) << "INQUIRY data is not medium data";
}

TEST_F(DataTransferTest, ListOutsideDmaMemoryGetsNoCompletion) {
    DecodedScsiFrame frame;
    frame.target = 0;
    frame.cdb_length = 10;
    frame.cdb = {0x28, 0, 0, 0, 0, 0, 0, 0x00, 0x01, 0};
    frame.flags = fmt::kIoFlagDataIn;
    frame.data_length = 512;
    const uint8_t element[8] = {0x00, 0x02, 0x00, 0x00,
                                0x00, 0x00, 0x70, 0x00};  // 512 bytes at 0x700000, unmapped
    std::copy(std::begin(element), std::end(element), frame.list.inline_area.begin());
    ScsiOutcome o = firmware.scsi(frame, dma);
    EXPECT_EQ(o.kind, CompletionKind::None);
    ASSERT_EQ(sink.seen.size(), 1u);
    EXPECT_EQ(sink.seen[0].first, "element address is not DMA memory");
    EXPECT_EQ(firmware.counters().bytes_read, 0u);
}

// A device change while commands run: no command may see a half-made disk.
TEST_F(DataTransferTest, ConcurrencyAddAndRemoveWhileCommandsRun) {
    std::atomic<bool> stop{false};
    std::thread changer([&] {
        while (!stop) {
            firmware.add_disk(1, kGiB);
            firmware.remove_disk(1);
        }
    });
    for (int i = 0; i < 300; ++i) {
        Ran r = in(1, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8);
        if (r.outcome.kind == CompletionKind::FastSuccess)
            EXPECT_EQ(r.host, (Bytes{0x00, 0x1F, 0xFF, 0xFF, 0x00, 0x00, 0x02, 0x00}));
        else
            EXPECT_EQ(r.outcome.completion_code, 0x22);
    }
    stop = true;
    changer.join();
}

}  // namespace
}  // namespace zsim::test
