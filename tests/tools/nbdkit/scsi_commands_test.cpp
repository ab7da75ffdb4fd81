/*
 * Checks the two pure steps around a SCSI command: building the CDB bytes that go to the disk, and
 * turning the completion that comes back into an errno-style verdict. Both are table tests without
 * a running service, so exact bytes and status values can be fed in directly. The rule behind the
 * second half is that a completion counts as success only when the status allows it and the full
 * length was moved.
 */
#include "tools/nbdkit/scsi_commands.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

namespace zsim::nbd {
namespace {

using Bytes = std::vector<uint8_t>;

// Cuts the CDB to its stated length. Comparing the result as a vector therefore also checks
// whether the 10-byte or the 16-byte form was chosen.
Bytes Used(const Cdb& cdb) {
    return Bytes(cdb.bytes.begin(), cdb.bytes.begin() + cdb.length);
}

// The short form needs both a count that fits 16 bits and a range that ends within 2^32 blocks.
// From 0xFFFFFFF8, 8 blocks end exactly at 2^32 and still fit; 9 blocks reach one further and need
// 16 bytes, although the start address alone would fit. Address and count are stored high byte
// first, and FUA is bit 0x08 of byte 1.
TEST(ReadWriteCdb, SizeByLbaAndLength) {
    struct Case {
        const char* name;
        bool write;
        uint64_t lba;
        uint32_t blocks;
        bool fua;
        Bytes expected;
    } cases[] = {
        {.name = "read 10",
         .write = false,
         .lba = 0x01020304,
         .blocks = 8,
         .fua = false,
         .expected = {0x28, 0x00, 0x01, 0x02, 0x03, 0x04, 0x00, 0x00, 0x08, 0x00}},
        {.name = "write 10 with FUA",
         .write = true,
         .lba = 0x10,
         .blocks = 0x1C0,
         .fua = true,
         .expected = {0x2A, 0x08, 0x00, 0x00, 0x00, 0x10, 0x00, 0x01, 0xC0, 0x00}},
        {.name = "last blocks a 10-byte CDB reaches",
         .write = false,
         .lba = 0xFFFFFFF8,
         .blocks = 8,
         .fua = false,
         .expected = {0x28, 0x00, 0xFF, 0xFF, 0xFF, 0xF8, 0x00, 0x00, 0x08, 0x00}},
        {.name = "range crossing 2^32 blocks needs 16",
         .write = true,
         .lba = 0xFFFFFFF8,
         .blocks = 9,
         .fua = false,
         .expected = {0x8A, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xF8, 0x00, 0x00, 0x00, 0x09,
                      0x00, 0x00}},
        {.name = "count above 16 bits needs 16",
         .write = false,
         .lba = 0,
         .blocks = 0x10000,
         .fua = false,
         .expected = {0x88, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}},
        {.name = "write 16 with FUA",
         .write = true,
         .lba = 0x123456789A,
         .blocks = 1,
         .fua = true,
         .expected = {0x8A, 0x08, 0x00, 0x00, 0x00, 0x12, 0x34, 0x56, 0x78, 0x9A, 0x00, 0x00, 0x00, 0x01,
                      0x00, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Used(ReadWriteCdb(c.write, c.lba, c.blocks, c.fua)), c.expected);
    }
}

TEST(SynchronizeCacheCdb, WholeDisk) {
    // Address 0 with count 0 means from the first block to the end of the disk. The outer
    // parentheses are needed because the macro would otherwise split its arguments at the commas
    // inside the braces.
    EXPECT_EQ(Used(SynchronizeCacheCdb()), (Bytes{0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

// Builds fixed-format sense data: 0x70 marks the format, and byte 7 holds the number of bytes
// after it, 18 - 8 = 10. Descriptor format, used by one case below, puts key and codes in bytes 1
// to 3 instead.
Bytes FixedSense(uint8_t key, uint8_t asc, uint8_t ascq) {
    Bytes sense(18, 0);
    sense[0] = 0x70;
    sense[2] = key;
    sense[7] = 10;
    sense[12] = asc;
    sense[13] = ascq;
    return sense;
}

// Sense data counts only when the autosense bit is set in the SRB status: the case without the bit
// carries sense that would otherwise mean ENOSPC, yet must give EIO. The last code matters too, as
// key 7 with 0x27 is EPERM with qualifier 0 but ENOSPC with qualifier 7. A recovered error is
// success only if all 4096 bytes were moved.
TEST(JudgeCompletion, ErrorsNeverPassForData) {
    constexpr UCHAR kAutosense = SRB_STATUS_AUTOSENSE_VALID;
    struct Case {
        const char* name;
        UCHAR srb_status;
        uint32_t moved;
        Bytes sense;
        int error;
    } cases[] = {
        {.name = "success, all moved", .srb_status = 0x01, .moved = 4096, .sense = {}, .error = 0},
        {.name = "success but fewer bytes", .srb_status = 0x01, .moved = 2048, .sense = {}, .error = EIO},
        {.name = "short transfer", .srb_status = 0x12, .moved = 2048, .sense = {}, .error = EIO},
        {.name = "overrun", .srb_status = 0x12, .moved = 4096, .sense = {}, .error = EIO},
        {.name = "bus reset", .srb_status = 0x0E, .moved = 4096, .sense = {}, .error = EIO},
        {.name = "selection timeout", .srb_status = 0x0A, .moved = 0, .sense = {}, .error = EIO},
        {.name = "invalid request", .srb_status = 0x06, .moved = 0, .sense = {}, .error = EINVAL},
        {.name = "lba out of range",
         .srb_status = 0x04 | kAutosense,
         .moved = 0,
         .sense = FixedSense(0x5, 0x21, 0),
         .error = ENOSPC},
        {.name = "invalid field in cdb",
         .srb_status = 0x04 | kAutosense,
         .moved = 0,
         .sense = FixedSense(0x5, 0x24, 0),
         .error = EINVAL},
        {.name = "invalid opcode, descriptor sense",
         .srb_status = 0x04 | kAutosense,
         .moved = 0,
         .sense = {0x72, 0x05, 0x20, 0x00, 0, 0, 0, 0},
         .error = EINVAL},
        {.name = "medium error",
         .srb_status = 0x04 | kAutosense,
         .moved = 0,
         .sense = FixedSense(0x3, 0x11, 0),
         .error = EIO},
        {.name = "write protected",
         .srb_status = 0x04 | kAutosense,
         .moved = 0,
         .sense = FixedSense(0x7, 0x27, 0),
         .error = EPERM},
        {.name = "space allocation failed",
         .srb_status = 0x04 | kAutosense,
         .moved = 0,
         .sense = FixedSense(0x7, 0x27, 0x07),
         .error = ENOSPC},
        {.name = "recovered error with everything moved",
         .srb_status = 0x04 | kAutosense,
         .moved = 4096,
         .sense = FixedSense(0x1, 0x18, 0),
         .error = 0},
        {.name = "recovered error that moved less",
         .srb_status = 0x04 | kAutosense,
         .moved = 512,
         .sense = FixedSense(0x1, 0x18, 0),
         .error = EIO},
        {.name = "error without valid sense",
         .srb_status = 0x04,
         .moved = 4096,
         .sense = FixedSense(0x5, 0x21, 0),
         .error = EIO},
        {.name = "unknown sense format",
         .srb_status = 0x04 | kAutosense,
         .moved = 0,
         .sense = {0x7F, 5, 0x21},
         .error = EIO},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The SCSI status is derived from the expected result: 0 for cases that should succeed,
        // recovered error included, and 2, CHECK CONDITION, for the rest. The expected length is
        // 4096 throughout.
        const Verdict verdict = JudgeCompletion(c.srb_status, c.error == 0 ? 0 : 2, c.moved, 4096, c.sense);
        EXPECT_EQ(verdict.error, c.error);
        // The detail text is empty exactly when the verdict is success, so a failure always comes
        // with an explanation.
        EXPECT_EQ(verdict.detail.empty(), c.error == 0) << verdict.detail;
    }
}

TEST(JudgeCompletion, DetailNamesStatusAndCounts) {
    // The kind leaves out the byte counts and the detail adds them, so the kind stays the same for
    // short transfers of different lengths.
    const Verdict verdict = JudgeCompletion(0x12, 0, 2048, 4096, {});
    EXPECT_EQ(verdict.kind, "short transfer, SrbStatus DATA_OVERRUN");
    EXPECT_EQ(verdict.detail, "short transfer, SrbStatus DATA_OVERRUN, 2048 of 4096 bytes moved");
    // A command the bus reset ended moved nothing a client may use, whatever
    // its length field still says: it used to read "4096 of 4096 bytes moved".
    const Verdict reset = JudgeCompletion(0x0E, 0, 4096, 4096, {});
    EXPECT_EQ(reset.detail, "request failed, SCSI status 0x00, SrbStatus BUS_RESET");
}

}  // namespace
}  // namespace zsim::nbd
