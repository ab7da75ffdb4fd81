// Identification, capacity, mode pages, LUN list, sense and the answers for
// missing disks, checked byte for byte against what a disk stack expects.
#include <gtest/gtest.h>

#include "tests/sim/disks/disk_fixture.h"

namespace zsim::test {
namespace {

using Bytes = std::vector<uint8_t>;

// Sends single CDBs to a 1 GiB disk at target 3 and compares the returned data, completion kind
// and status block with literal bytes. A command that fills the host buffer exactly ends as
// FastSuccess, without a status block to check; a residual, an overrun or an error comes as a
// Reply with one. For that reason many cases make the allocation length and the host buffer the
// same size. The cases share no disk state, but within a case the order can matter, as with stored
// sense and serial numbers.
class ScsiCommandsTest : public DiskTest {
protected:
    // 1 GiB is 0x200000 blocks of 512 bytes, so the last LBA is 0x1FFFFF. The range limits in the
    // cases below are built on these two numbers.
    void SetUp() override { ASSERT_TRUE(firmware.add_disk(3, kGiB)); }
};

// Fixed-format ILLEGAL REQUEST sense with `asc`, as the status block holds it.
Bytes illegal_request_block(uint8_t asc) {
    // The 16-byte header has flag 0x02, sense valid, and the sense length 18 in byte 8. The
    // fixed-format sense follows with key 5 in its byte 2 and the ASC in its byte 12.
    return Bytes{0x00, 0x00, 0x02, 0x00, 0, 0, 0, 0, 18, 0, 0, 0, 0, 0, 0, 0} +
           Bytes{0x70, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x0A, 0x00,
                 0x00, 0x00, 0x00, asc,  0x00, 0,    0,    0,    0};
}

TEST_F(ScsiCommandsTest, StandardInquiryIsDirectAccessWithTheVendorStrings) {
    Ran r = in(3, {0x12, 0x00, 0x00, 0x00, 36, 0x00}, 36);
    EXPECT_EQ(r.outcome.kind, CompletionKind::FastSuccess);
    // Byte 4 counts the bytes after itself: 36 - 5 = 31 = 0x1F. The text fills fixed columns of 8,
    // 16 and 4 characters, so its padding spaces are part of the answer.
    Bytes expected =
        Bytes{0x00, 0x00, 0x05, 0x02, 0x1F, 0x00, 0x00, 0x02} + ascii("ZETRO   VIRTUAL DISK    1.0 ");
    EXPECT_EQ(r.host, expected);
}

struct AllocationCase {
    const char* name;
    // The length written into the CDB, while `host` is the size of the buffer really offered; the
    // two differ in most cases.
    uint16_t allocation;
    uint32_t host;
    CompletionKind kind;
    uint8_t flags;
    uint32_t residual;
    // Bytes that reach the host: the smallest of the 36 bytes of inquiry data, the allocation
    // length and the buffer.
    size_t moved;
};

class InquiryAllocationTest : public ScsiCommandsTest,
                              public ::testing::WithParamInterface<AllocationCase> {};

// The allocation length cuts the data; whatever of the host's buffer stays
// unused is a residual, a buffer smaller than the data an overrun.
TEST_P(InquiryAllocationTest, TruncatesAndReportsTheRest) {
    const AllocationCase& c = GetParam();
    Ran r = in(3, {0x12, 0x00, 0x00, uint8_t(c.allocation >> 8), uint8_t(c.allocation), 0x00}, c.host);
    ASSERT_EQ(r.outcome.kind, c.kind);
    // The flags and the residual live in the status block, so they are checked only for a Reply.
    if (c.kind == CompletionKind::Reply) {
        EXPECT_EQ(r.outcome.completion_code, 0x00);
        EXPECT_EQ(r.outcome.scsi_status, 0x00);
        Bytes head = status_head(r.outcome);
        EXPECT_EQ(head[2], c.flags);
        EXPECT_EQ(fmt::load32(&head[4]), c.residual);
    }
    Bytes inquiry =
        Bytes{0x00, 0x00, 0x05, 0x02, 0x1F, 0x00, 0x00, 0x02} + ascii("ZETRO   VIRTUAL DISK    1.0 ");
    EXPECT_TRUE(std::equal(inquiry.begin(), inquiry.begin() + c.moved, r.host.begin()));
    for (size_t i = c.moved; i < r.host.size(); ++i) ASSERT_EQ(r.host[i], 0xEE) << "byte " << i;
}

// BufferOf255 moves 36 bytes and leaves 255 - 36 = 219. AllocationOf5 moves 5 of 96 and leaves 91.
// An allocation of 8 with a buffer of 8 leaves nothing and completes fast, even though the data
// was cut. With 255 allowed but room for 16, the 36 bytes do not fit: an overrun, flag 0x04, with
// residual 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, InquiryAllocationTest,
    ::testing::Values(AllocationCase{"BufferOf255", 255, 255, CompletionKind::Reply, 0x08, 219, 36},
                      AllocationCase{"AllocationOf5", 5, 96, CompletionKind::Reply, 0x08, 91, 5},
                      AllocationCase{"AllocationEqualsBuffer", 8, 8, CompletionKind::FastSuccess, 0, 0, 8},
                      AllocationCase{"BufferSmallerThanData", 255, 16, CompletionKind::Reply, 0x04, 0, 16}),
    CaseName());

TEST_F(ScsiCommandsTest, VitalProductDataPages) {
    // Bytes 2 and 3 of a page give the length after the 4-byte header. Page 0x00 lists the 3
    // supported pages. Page 0x80 holds the 12-character serial, in which 03 is the target. Page
    // 0x83 holds 0x18 = 24 bytes: a 4-byte descriptor header and a 20-byte identifier, made of the
    // 8-column vendor and the same serial.
    struct Case {
        uint8_t page;
        Bytes expected;
    } cases[] = {
        {0x00, {0x00, 0x00, 0x00, 0x03, 0x00, 0x80, 0x83}},
        {0x80, Bytes{0x00, 0x80, 0x00, 0x0C} + ascii("ZVD030000001")},
        {0x83, Bytes{0x00, 0x83, 0x00, 0x18, 0x02, 0x01, 0x00, 0x14} + ascii("ZETRO   ZVD030000001")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.page));
        uint32_t length = uint32_t(c.expected.size());
        Ran r = in(3, {0x12, 0x01, c.page, 0x00, uint8_t(length), 0x00}, length);
        EXPECT_EQ(r.outcome.kind, CompletionKind::FastSuccess);
        EXPECT_EQ(r.host, c.expected);
    }
}

TEST_F(ScsiCommandsTest, ReadCapacityOfOneGibibyte) {
    Ran ten = in(3, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8);
    EXPECT_EQ(ten.outcome.kind, CompletionKind::FastSuccess);
    EXPECT_EQ(ten.host, (Bytes{0x00, 0x1F, 0xFF, 0xFF, 0x00, 0x00, 0x02, 0x00}));

    // Service action 0x10 of opcode 0x9E is READ CAPACITY (16), which returns the LBA in 8 bytes.
    // The allocation length of 32 covers the whole answer.
    Ran sixteen = in(3, {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}, 32);
    EXPECT_EQ(sixteen.outcome.kind, CompletionKind::FastSuccess);
    EXPECT_EQ(sixteen.host,
              (Bytes{0x00, 0x00, 0x00, 0x00, 0x00, 0x1F, 0xFF, 0xFF, 0x00, 0x00, 0x02, 0x00} + zeros(20)));
}

TEST_F(ScsiCommandsTest, ReadCapacity10SaturatesPastTwoTebibytes) {
    // 4 TiB is 2^33 blocks, so the last LBA is 0x1FFFFFFFF and does not fit the 32 bits of READ
    // CAPACITY (10). That command answers 0xFFFFFFFF, which tells the host to ask with the 16-byte
    // form.
    ASSERT_TRUE(firmware.add_disk(4, 4 * 1024 * kGiB));  // sparse: costs nothing
    Ran ten = in(4, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8);
    EXPECT_EQ(ten.host, (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x02, 0x00}));
    Ran sixteen = in(4, {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 12, 0, 0}, 12);
    EXPECT_EQ(sixteen.host, (Bytes{0x00, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x02, 0x00}));
}

// The header's device-specific byte says DPOFUA (0x10): the disk honours FUA.
TEST_F(ScsiCommandsTest, ModeSensePages) {
    // The block descriptor: 0x200000 blocks in the first four bytes, and the block length 0x200 in
    // the last three.
    const Bytes descriptor{0x00, 0x20, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00};
    // 0x12 = 18 bytes follow the two-byte page header, 20 in all. Bit 0x04 is WCE, write cache
    // enabled.
    const Bytes caching = Bytes{0x08, 0x12, 0x04} + zeros(17);
    const Bytes exceptions = Bytes{0x1C, 0x0A, 0x08} + zeros(9);
    // The mode data length leaves out its own field. Six-byte form: 4 + 8 + 20 + 12 = 44, less 1
    // is 0x2B. Ten-byte form: 8 + 8 + 20 = 36, less 2 is 0x22. Bit 0x08 in CDB byte 1 drops the
    // descriptor. The top two bits of CDB byte 2 pick the kind of values: 0x48 is page 0x08 with
    // changeable values, whose all-zero mask says that nothing can be changed.
    struct Case {
        const char* name;
        Bytes cdb;
        Bytes expected;
    } cases[] = {
        {"six all pages",
         {0x1A, 0x00, 0x3F, 0x00, 44, 0x00},
         Bytes{0x2B, 0x00, 0x10, 0x08} + descriptor + caching + exceptions},
        {"six all subpages",
         {0x1A, 0x00, 0x3F, 0xFF, 44, 0x00},
         Bytes{0x2B, 0x00, 0x10, 0x08} + descriptor + caching + exceptions},
        {"six exceptions without descriptor",
         {0x1A, 0x08, 0x1C, 0x00, 16, 0x00},
         Bytes{0x0F, 0x00, 0x10, 0x00} + exceptions},
        {"ten caching without descriptor",
         {0x5A, 0x08, 0x08, 0, 0, 0, 0, 0x00, 28, 0},
         Bytes{0x00, 0x1A, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00} + caching},
        {"ten caching with descriptor",
         {0x5A, 0x00, 0x08, 0, 0, 0, 0, 0x00, 36, 0},
         Bytes{0x00, 0x22, 0x00, 0x10, 0x00, 0x00, 0x00, 0x08} + descriptor + caching},
        {"six changeable caching",
         {0x1A, 0x08, 0x48, 0x00, 24, 0x00},
         Bytes{0x17, 0x00, 0x10, 0x00, 0x08, 0x12} + zeros(18)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Ran r = in(3, c.cdb, uint32_t(c.expected.size()));
        EXPECT_EQ(r.outcome.kind, CompletionKind::FastSuccess);
        EXPECT_EQ(r.host, c.expected);
    }
}

TEST_F(ScsiCommandsTest, ReportLunsListsLunZero) {
    Ran r = in(3, {0xA0, 0x00, 0x00, 0, 0, 0, 0x00, 0x00, 0x00, 16, 0, 0}, 16);
    EXPECT_EQ(r.outcome.kind, CompletionKind::FastSuccess);
    // A list length of 8, four reserved bytes, then one 8-byte entry for LUN 0.
    EXPECT_EQ(r.host, (Bytes{0x00, 0x00, 0x00, 0x08, 0, 0, 0, 0} + zeros(8)));
}

TEST_F(ScsiCommandsTest, CommandsWithoutDataCompleteFast) {
    // The 16-byte commands end exactly at the end of the disk: 0x1FFFF0 + 0x10 = 0x200000. A range
    // check that is one block too strict fails here.
    const Bytes cdbs[] = {
        {0x00, 0, 0, 0, 0, 0},              // TEST UNIT READY
        {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0},  // SYNCHRONIZE CACHE (10), whole disk
        {0x91, 0, 0, 0, 0, 0, 0, 0x1F, 0xFF, 0xF0, 0, 0, 0, 0x10, 0,
         0},                                // SYNCHRONIZE CACHE (16), last 16 blocks
        {0x2F, 0, 0, 0, 0, 0, 0, 0, 8, 0},  // VERIFY (10)
        {0x8F, 0, 0, 0, 0, 0, 0, 0x1F, 0xFF, 0xFF, 0, 0, 0, 1, 0, 0},  // VERIFY (16), last block
    };
    for (const Bytes& cdb : cdbs) {
        // The cast makes the trace print a number; a uint8_t would print as a character.
        SCOPED_TRACE(int(cdb[0]));
        Ran r = none(3, cdb);
        EXPECT_EQ(r.outcome.kind, CompletionKind::FastSuccess);
    }
}

struct ErrorCase {
    const char* name;
    Bytes cdb;
    uint8_t asc;
};

class CheckConditionTest : public ScsiCommandsTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(CheckConditionTest, AnswersIllegalRequestWithFixedSense) {
    const ErrorCase& c = GetParam();
    // Each case gets the same 512-byte buffer, whatever length its CDB asks for, so that a
    // transfer made in spite of the error would show in it.
    Ran r = in(3, c.cdb, 512);
    ASSERT_EQ(r.outcome.kind, CompletionKind::Reply);
    EXPECT_EQ(r.outcome.completion_code, 0x00);
    EXPECT_EQ(r.outcome.scsi_status, 0x02);
    EXPECT_EQ(status_head(r.outcome), illegal_request_block(c.asc));
    EXPECT_EQ(r.host, Bytes(512, 0xEE)) << "no data moves on an error";
}

// The ASCs are 0x20 unknown opcode, 0x21 LBA out of range, 0x24 invalid field in the CDB and 0x39
// saved values not supported. Read10PastEnd starts on the last block and asks for two. Two cases
// aim at overflow: Read16HugeLba adds 1 to 2^64 - 1, and Read12HugeLength adds 0xFFFFFFFF to LBA
// 1, sums that wrap to 0 in 64 and 32 bits. SyncCachePastEnd has a count of 0, yet its start at
// 0x200000 is still refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, CheckConditionTest,
    ::testing::Values(
        ErrorCase{"UnknownOpcode", {0xC0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0x20},
        ErrorCase{"Read10PastEnd", {0x28, 0, 0x00, 0x1F, 0xFF, 0xFF, 0, 0x00, 0x02, 0}, 0x21},
        ErrorCase{"Read16AtCapacity", {0x88, 0, 0, 0, 0, 0, 0, 0x20, 0, 0, 0, 0, 0, 1, 0, 0}, 0x21},
        ErrorCase{"Read16HugeLba",
                  {0x88, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 1, 0, 0},
                  0x21},
        ErrorCase{"Read12HugeLength", {0xA8, 0, 0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0}, 0x21},
        ErrorCase{"SyncCachePastEnd", {0x35, 0, 0x00, 0x20, 0x00, 0x00, 0, 0, 0, 0}, 0x21},
        ErrorCase{"InquiryPageWithoutEvpd", {0x12, 0x00, 0x80, 0x00, 0xFF, 0x00}, 0x24},
        ErrorCase{"InquiryUnknownPage", {0x12, 0x01, 0x81, 0x00, 0xFF, 0x00}, 0x24},
        ErrorCase{"ModeSenseUnknownPage", {0x1A, 0x00, 0x01, 0x00, 0xFF, 0x00}, 0x24},
        ErrorCase{"ModeSenseSavedValues", {0x1A, 0x00, 0xC8, 0x00, 0xFF, 0x00}, 0x39},
        ErrorCase{"ServiceActionInUnknown", {0x9E, 0x11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}, 0x24},
        ErrorCase{"VerifyByteCheck", {0x2F, 0x02, 0, 0, 0, 0, 0, 0, 1, 0}, 0x24},
        ErrorCase{"CdbShorterThanItsFormat", {0x28, 0, 0, 0, 0, 0}, 0x24}),
    CaseName());

TEST_F(ScsiCommandsTest, RequestSenseReturnsTheLastErrorOnce) {
    const Bytes request_sense{0x03, 0x00, 0x00, 0x00, 18, 0x00};
    Ran before = in(3, request_sense, 18);
    // With no error stored the answer is still a full 18-byte sense block, with key 0, NO SENSE.
    EXPECT_EQ(before.host, (Bytes{0x70, 0x00, 0x00, 0x00, 0, 0, 0, 0x0A} + zeros(10)));

    // The failed read already delivers this sense in its own completion, which is ignored here;
    // the disk keeps a copy for REQUEST SENSE.
    in(3, {0x28, 0, 0x00, 0x20, 0x00, 0x00, 0, 0x00, 0x01, 0}, 512);  // LBA out of range
    Ran after = in(3, request_sense, 18);
    EXPECT_EQ(after.outcome.kind, CompletionKind::FastSuccess);
    EXPECT_EQ(after.host, (Bytes{0x70, 0x00, 0x05, 0x00, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0x21, 0x00, 0, 0, 0, 0}));

    // Reading the sense cleared it, so the key and the ASC are back to 0.
    Ran again = in(3, request_sense, 18);
    EXPECT_EQ(again.host[2], 0x00);
    EXPECT_EQ(again.host[12], 0x00);
}

TEST_F(ScsiCommandsTest, TargetWithoutDiskTimesOutSelection) {
    // Target 0 is a valid number without a disk and 63 is the last valid one; 64 and 200 lie
    // beyond the range that add_disk accepts. They must all get the same answer.
    for (uint8_t target : {uint8_t(0), uint8_t(63), uint8_t(64), uint8_t(200)}) {
        SCOPED_TRACE(int(target));
        Ran r = in(target, {0x12, 0x00, 0x00, 0x00, 36, 0x00}, 36);
        ASSERT_EQ(r.outcome.kind, CompletionKind::Reply);
        EXPECT_EQ(r.outcome.completion_code, 0x22);
        // No target answered, so there is no SCSI status to report; the completion code alone
        // carries the failure.
        EXPECT_EQ(r.outcome.scsi_status, 0x00);
        EXPECT_EQ(status_head(r.outcome), zeros(0x22)) << "a whole, clean status block";
        EXPECT_EQ(r.host, Bytes(36, 0xEE));
    }
    EXPECT_EQ(firmware.counters().no_disk, 4u);
}

TEST_F(ScsiCommandsTest, DiskCanBeRemovedAndAddedAgainWithANewSerial) {
    ASSERT_TRUE(firmware.remove_disk(3));
    EXPECT_EQ(none(3, {0x00, 0, 0, 0, 0, 0}).outcome.completion_code, 0x22);
    ASSERT_TRUE(firmware.add_disk(3, 2 * kGiB));
    Ran serial = in(3, {0x12, 0x01, 0x80, 0x00, 16, 0x00}, 16);
    // The target digits stay 03 but the running number goes from 1 to 2, so a host can tell the
    // new disk from the one that was removed.
    EXPECT_EQ(serial.host, (Bytes{0x00, 0x80, 0x00, 0x0C} + ascii("ZVD030000002")));
    // 2 GiB is 0x400000 blocks, so the last LBA is 0x3FFFFF: the new size, with nothing kept from
    // the old disk.
    EXPECT_EQ(in(3, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8).host,
              (Bytes{0x00, 0x3F, 0xFF, 0xFF, 0x00, 0x00, 0x02, 0x00}));
}

TEST_F(ScsiCommandsTest, AddDiskRefusesBadRequests) {
    EXPECT_FALSE(firmware.add_disk(3, kGiB)) << "target already has a disk";
    EXPECT_FALSE(firmware.add_disk(64, kGiB));
    EXPECT_FALSE(firmware.add_disk(5, 0));
    // 100 bytes over is not a multiple of the 512-byte block.
    EXPECT_FALSE(firmware.add_disk(5, kGiB + 100));
    EXPECT_FALSE(firmware.add_disk(5, kGiB, std::string(65, 'A')));
    EXPECT_FALSE(firmware.add_disk(5, kGiB, "bad\nserial"));
    // Target 5 was refused four times above and still accepts a disk, so a refused request leaves
    // nothing behind.
    EXPECT_TRUE(firmware.add_disk(5, kGiB, "SN-0005"));
    EXPECT_EQ(firmware.serial(5), "SN-0005");
    EXPECT_FALSE(firmware.remove_disk(6));
}

}  // namespace
}  // namespace zsim::test
