// The SCSI frame builder, seen through ZetroStartIo: frame bytes in the
// request record, the value posted to InboundQueue, and refusals.

#include <gtest/gtest.h>

#include <array>
#include <iterator>
#include <string>
#include <vector>

#include "tests/driver/io/io_fixture.h"

namespace zsim::iotest {
namespace {

// Checks how a SCSI request becomes a message frame and which requests are turned away instead. A
// test maps its data at chosen physical addresses, places a request record, starts the request and
// then compares the device's log, the request's status and the raw frame words. Much of it turns
// on whether the scatter list stays inside the frame or is passed by reference. The adapter must
// be configured before a request is made: IoTest32 does so in SetUp, while tests that vary the
// address width call Configure themselves.
constexpr uint32_t kPostedFrame = 0x00200018;  // record 0x00200000 + 0x18
constexpr uint32_t kScsiRead10 = 0x28;
constexpr uint32_t kScsiWrite10 = 0x2A;
constexpr uint32_t kScsiInquiry = 0x12;

// Googletest accepts only letters, digits and underscores in these names and needs them unique
// within a suite, which binds the name field of the case tables.
template <typename Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& param) {
    return param.param.name;
}

class ScsiFrameTest : public IoTest32 {
protected:
    // Starts the request and expects it to be posted, left pending.
    void ExpectPosted(Request& request, uint32_t posted) {
        // Start also returns TRUE for requests refused on the spot, so the post, the empty
        // completion list and the pending status are what show acceptance.
        EXPECT_EQ(Start(request), TRUE);
        EXPECT_EQ(device_.posts(), std::vector<uint32_t>{posted});
        EXPECT_TRUE(Completions().empty());
        EXPECT_EQ(request.srb->SrbStatus, SRB_STATUS_PENDING);
        EXPECT_EQ(request.record->Owner, request.srb);
    }
};

// TEST UNIT READY moves no data: the header alone, the rest of the frame zero.
class HeaderOnlyTest : public IoTest, public ::testing::WithParamInterface<bool> {};

TEST_P(HeaderOnlyTest, TestUnitReady) {
    const bool sg64 = GetParam();
    Configure(sg64);
    // An ASSERT that fails inside Configure only leaves Configure; without this check the test
    // would go on with an adapter that is null or half set up.
    ASSERT_FALSE(HasFatalFailure());
    // The 64-bit run moves the record by 0x10000 so that the Context, half the record's physical
    // address, changes too: 0x00210000 / 2 = 0x00108000, stored low byte first as 00 80 10 00.
    Request& request = NewRequest(kRecordPhys + (sg64 ? 0x10000 : 0), 0x00);
    request.srb->CdbLength = 6;
    EXPECT_EQ(Start(request), TRUE);
    EXPECT_EQ(device_.posts(), std::vector<uint32_t>{sg64 ? 0x00210018u : 0x00200018u});
    EXPECT_TRUE(Completions().empty());
    EXPECT_EQ(request.srb->SrbStatus, SRB_STATUS_PENDING);
    EXPECT_EQ(request.record->Owner, request.srb);

    const uint8_t flags = sg64 ? 0x04 : 0x00;
    // Context 0x00100000 or 0x00108000; StatusAddress 0x00201C6C or 0x00211C6C.
    const uint8_t context1 = sg64 ? 0x80 : 0x00;
    const uint8_t status2 = sg64 ? 0x21 : 0x20;
    const std::array<uint8_t, 0x28> expected = {
        0x00, 0x00, 0x03, 0x00, 0x00,  context1, 0x10,    0x00,  // target 3, function 0, Context
        0x06, 0x40, 0x00, 0x00, flags, 0x00,     0x00,    0x00,  // CdbLength, 0x40, Flags
        0x00, 0x00, 0x00, 0x00, 0x00,  0x00,     0x00,    0x00,  // CDB
        0x00, 0x00, 0x00, 0x00, 0x00,  0x00,     0x00,    0x00,  //
        0x00, 0x00, 0x00, 0x00, 0x6C,  0x1C,     status2, 0x00,  // DataLength 0, StatusAddress
    };
    EXPECT_EQ(std::vector<uint8_t>(request.frame(), request.frame() + 0x28),
              std::vector<uint8_t>(expected.begin(), expected.end()));
    EXPECT_EQ(std::vector<uint8_t>(request.frame() + 0x28, request.frame() + 512),
              std::vector<uint8_t>(472, 0));
}

INSTANTIATE_TEST_SUITE_P(Widths, HeaderOnlyTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) {
                             return std::string(param.param ? "Sg64" : "Sg32");
                         });

TEST_F(ScsiFrameTest, InquiryInOneContiguousPiece) {
    void* buffer = Contiguous(kDataPhys, 36);
    Request& request = NewRequest(kRecordPhys, kScsiInquiry, 36, buffer, SRB_FLAGS_DATA_IN);
    request.srb->CdbLength = 6;
    request.srb->Cdb[4] = 36;
    ExpectPosted(request, kPostedFrame);
    const uint8_t* frame = request.frame();
    EXPECT_EQ(Word(frame, 0x0C), 0x02u);
    EXPECT_EQ(std::vector<uint8_t>(frame + 0x10, frame + 0x20),
              (std::vector<uint8_t>{0x12, 0, 0, 0, 36, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(Word(frame, 0x20), 36u);
    EXPECT_EQ(Word(frame, 0x28), 0x00000024u);
    EXPECT_EQ(Word(frame, 0x2C), 0x00400000u);
    EXPECT_EQ(std::vector<uint8_t>(frame + 0x30, frame + 512), std::vector<uint8_t>(512 - 0x30, 0));
}

TEST_F(ScsiFrameTest, WriteInTwoPiecesInline) {
    void* buffer = Scattered(kDataPhys, 2, 4096);
    Request& request = NewRequest(kRecordPhys, kScsiWrite10, 8192, buffer, SRB_FLAGS_DATA_OUT);
    ExpectPosted(request, kPostedFrame);
    const uint8_t* frame = request.frame();
    EXPECT_EQ(Word(frame, 0x0C), 0x01u);
    EXPECT_EQ(Word(frame, 0x20), 8192u);
    const std::vector<uint32_t> list = {Word(frame, 0x28), Word(frame, 0x2C), Word(frame, 0x30),
                                        Word(frame, 0x34), Word(frame, 0x38), Word(frame, 0x3C)};
    // An element is a length word and an address: 0x20001000 is 0x20000000 for data going out plus
    // 0x1000 = 4096 bytes. The second piece lies 0x10000 further on, and a zero pair ends the
    // list.
    EXPECT_EQ(list, (std::vector<uint32_t>{0x20001000, 0x00400000, 0x20001000, 0x00410000, 0, 0}));
}

// Only the eight read and write opcodes take a list of pieces: any other
// command's data must be one contiguous piece, and a buffer in two is
// refused as an overrun before anything is posted.
struct OpcodeCase {
    const char* name;
    uint8_t opcode;
    bool list;
};

class OpcodeTest : public IoTest32, public ::testing::WithParamInterface<OpcodeCase> {};

TEST_P(OpcodeTest, TwoPiecesOnlyForReadsAndWrites) {
    const OpcodeCase& c = GetParam();
    void* buffer = Scattered(kDataPhys, 2, 4096);
    // DATA_IN is set for the write opcodes as well: direction comes from SrbFlags and not from the
    // opcode, so the elements below lack 0x20000000 even for Write10.
    Request& request = NewRequest(kRecordPhys, c.opcode, 8192, buffer, SRB_FLAGS_DATA_IN);
    EXPECT_EQ(Start(request), TRUE);
    if (c.list) {
        EXPECT_EQ(device_.posts(), std::vector<uint32_t>{kPostedFrame});
        EXPECT_TRUE(Completions().empty());
        const uint8_t* frame = request.frame();
        const std::vector<uint32_t> list = {Word(frame, 0x28), Word(frame, 0x2C), Word(frame, 0x30),
                                            Word(frame, 0x34), Word(frame, 0x38), Word(frame, 0x3C)};
        EXPECT_EQ(list, (std::vector<uint32_t>{0x00001000, 0x00400000, 0x00001000, 0x00410000, 0, 0}));
    } else {
        EXPECT_TRUE(device_.posts().empty());
        ASSERT_EQ(Completions().size(), 1u);
        EXPECT_EQ(Completions()[0].srb_status, SRB_STATUS_DATA_OVERRUN);
    }
}

// Each read and write pair is bracketed by the opcodes just below, between and above it, such as
// 0x27, 0x29 and 0x2B around 0x28 and 0x2A, so a range or mask check that is too wide fails here.
INSTANTIATE_TEST_SUITE_P(
    Opcodes, OpcodeTest,
    ::testing::Values(OpcodeCase{"Read6", 0x08, true}, OpcodeCase{"Write6", 0x0A, true},
                      OpcodeCase{"Read10", 0x28, true}, OpcodeCase{"Write10", 0x2A, true},
                      OpcodeCase{"Read12", 0xA8, true}, OpcodeCase{"Write12", 0xAA, true},
                      OpcodeCase{"Read16", 0x88, true}, OpcodeCase{"Write16", 0x8A, true},
                      OpcodeCase{"Below6", 0x07, false}, OpcodeCase{"Between6", 0x09, false},
                      OpcodeCase{"Above6", 0x0B, false}, OpcodeCase{"Below10", 0x27, false},
                      OpcodeCase{"Between10", 0x29, false}, OpcodeCase{"Above10", 0x2B, false},
                      OpcodeCase{"Below12", 0xA7, false}, OpcodeCase{"Between12", 0xA9, false},
                      OpcodeCase{"Above12", 0xAB, false}, OpcodeCase{"Below16", 0x87, false},
                      OpcodeCase{"Between16", 0x89, false}, OpcodeCase{"Above16", 0x8B, false}),
    CaseName<OpcodeCase>);

// Sixty elements of 8 bytes take 480 bytes, 8 more than the 472 the frame has from 0x28 on. The
// list therefore goes by reference although 60 * 512 = 30720 bytes is far below the length
// threshold of 0x38000.
TEST_F(ScsiFrameTest, SixtyPiecesAbandonTheInlineList) {
    void* buffer = Scattered(kDataPhys, 60, 512);
    Request& request = NewRequest(kRecordPhys, kScsiRead10, 60 * 512, buffer, SRB_FLAGS_DATA_IN);
    ExpectPosted(request, kPostedFrame | 1);
    const uint8_t* frame = request.frame();
    // 0x4000003C is 0x40000000 for the reference plus 0x3C = 60 elements. The next word is the
    // list's address, record + 0x4C, which is frame offset 0x34 since the frame begins at record +
    // 0x18.
    EXPECT_EQ(Word(frame, 0x28), 0x4000003Cu);
    EXPECT_EQ(Word(frame, 0x2C), 0x0020004Cu);
    EXPECT_EQ(Word(frame, 0x30), 0u);
    // The list starts inside the frame and runs past its 512 bytes: element 59 sits at 0x34 + 472
    // = 0x20C. These reads rely on the record going on behind the frame.
    for (uint32_t i = 0; i < 60; i++) {
        EXPECT_EQ(Word(frame, 0x34 + 8 * i), 0x00000200u) << i;
        EXPECT_EQ(Word(frame, 0x38 + 8 * i), 0x00400000u + 0x10000u * i) << i;
    }
}

// The status block, the list and the frame are placed by the record's one
// translation only where its contiguous run reaches over them; past it, each
// is translated on its own. Every part gets an address of its own here, so
// that the frame shows which one the builder used.
TEST_F(ScsiFrameTest, RecordPartsFromOneTranslationOnlyWhereItReaches) {
    struct Case {
        const char* name;
        uint32_t contiguous;  // what the record's translation reports
        uint32_t status;      // StatusAddress expected
        uint32_t list;        // list address expected
        uint32_t posted;
    };
    const Case cases[] = {
        // The whole record: every part follows from it.
        {"WholeRecord", 7352, 0x00201C6C, 0x0020004C, 0x00200019},
        // The frame and the list room, not the status block.
        {"UpToTheStatusBlock", 0x1C6C, 0x00501C6C, 0x0020004C, 0x00200019},
        // The frame's first bytes only: each part on its own.
        {"FrameHeaderOnly", 0x40, 0x00501C6C, 0x0060004C, 0x00700019},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Nothing is completed between rounds, so earlier requests stay pending and each round
        // needs a record and a buffer of its own. Sixty pieces span 0x3C0000, well inside the step
        // of 0x1000000.
        void* buffer = Scattered(kDataPhys + 0x1000000 * (&c - cases), 60, 512);
        Request& request = NewRequest(kRecordPhys + 0x10000 * (&c - cases), kScsiRead10, 60 * 512, buffer,
                                      SRB_FLAGS_DATA_IN);
        uint8_t* record = reinterpret_cast<uint8_t*>(request.record);
        // Every round reports the record at 0x00200000 whatever its real place, so only the
        // contiguous length changes the result. The frame ends at record + 0x218 and the list room
        // at 0x4C + 4720 = 0x12BC: a run of 0x1C6C covers both and stops where the status block
        // begins, while 0x40 covers neither.
        adapter_->override_translation(record, 0x00200000, c.contiguous);
        adapter_->override_translation(record + 0x1C6C, 0x00501C6C, 68);
        adapter_->override_translation(record + 0x4C, 0x0060004C, 4720);
        adapter_->override_translation(record + 0x18, 0x00700018, 512);
        device_.clear();
        EXPECT_EQ(Start(request), TRUE);
        EXPECT_EQ(device_.posts(), std::vector<uint32_t>{c.posted});
        EXPECT_EQ(Word(request.frame(), 0x24), c.status);
        EXPECT_EQ(Word(request.frame(), 0x2C), c.list);
    }
}

// One contiguous buffer around the by-reference thresholds of both widths;
// 64-bit buffers above 4 GiB show the high halves.
struct ThresholdCase {
    const char* name;
    bool sg64;
    uint32_t length;
    uint64_t data_phys;
    uint32_t posted;
    std::vector<uint32_t> words;  // frame words from 0x28 on
};

class ThresholdTest : public IoTest, public ::testing::WithParamInterface<ThresholdCase> {};

TEST_P(ThresholdTest, ChoosesTheList) {
    const ThresholdCase& c = GetParam();
    Configure(c.sg64);
    ASSERT_FALSE(HasFatalFailure());
    void* buffer = Contiguous(c.data_phys, c.length);
    Request& request = NewRequest(kRecordPhys, kScsiRead10, c.length, buffer, SRB_FLAGS_DATA_IN);
    EXPECT_EQ(Start(request), TRUE);
    EXPECT_EQ(device_.posts(), std::vector<uint32_t>{c.posted});
    std::vector<uint32_t> words;
    for (size_t i = 0; i < c.words.size(); i++) {
        words.push_back(Word(request.frame(), 0x28 + 4 * i));
    }
    EXPECT_EQ(words, c.words);
}

// Length alone can force a reference: one contiguous piece goes that way from 0x38000 on, or from
// 0x20000 with 64-bit elements. 0x1001FFFF is 0x10000000 for a 64-bit address plus the length, and
// 0x123400000 splits into 0x23400000 and 0x1. A reference takes three words, such as 0x40000001
// for one element, the list's address and a zero; the list follows them.
INSTANTIATE_TEST_SUITE_P(
    Thresholds, ThresholdTest,
    ::testing::Values(
        ThresholdCase{"Inline32", false, 0x37FFF, kDataPhys, kPostedFrame, {0x00037FFF, 0x00400000, 0, 0}},
        ThresholdCase{"ByReference32",
                      false,
                      0x38000,
                      kDataPhys,
                      kPostedFrame | 1,
                      {0x40000001, 0x0020004C, 0, 0x00038000, 0x00400000}},
        ThresholdCase{
            "Inline64", true, 0x1FFFF, 0x123400000, kPostedFrame, {0x1001FFFF, 0x23400000, 0x1, 0, 0, 0}},
        ThresholdCase{"ByReference64",
                      true,
                      0x20000,
                      0x123400000,
                      kPostedFrame | 1,
                      {0x50000001, 0x0020004C, 0, 0x10020000, 0x23400000, 0x1}}),
    CaseName<ThresholdCase>);

// Transfers of many 256-byte pieces, below the threshold: how many fit
// inline, how many by reference.
struct PiecesCase {
    const char* name;
    bool sg64;
    uint32_t pieces;
    uint8_t status;  // SRB_STATUS_PENDING when posted
    bool by_reference;
};

class PiecesTest : public IoTest, public ::testing::WithParamInterface<PiecesCase> {};

TEST_P(PiecesTest, FitsOrIsRefused) {
    const PiecesCase& c = GetParam();
    Configure(c.sg64);
    ASSERT_FALSE(HasFatalFailure());
    constexpr uint32_t kPiece = 256;
    void* buffer = Scattered(kDataPhys, c.pieces, kPiece);
    Request& request = NewRequest(kRecordPhys, kScsiWrite10, c.pieces * kPiece, buffer, SRB_FLAGS_DATA_OUT);
    EXPECT_EQ(Start(request), TRUE);
    if (c.status != SRB_STATUS_PENDING) {
        EXPECT_TRUE(device_.posts().empty());
        ASSERT_EQ(Completions().size(), 1u);
        EXPECT_EQ(Completions()[0].srb_status, c.status);
        return;
    }
    ASSERT_EQ(device_.posts(), std::vector<uint32_t>{kPostedFrame | (c.by_reference ? 1u : 0u)});
    const uint8_t* frame = request.frame();
    // A 64-bit element adds a word for the high half of the address, hence 12 bytes instead of 8,
    // and sets 0x10000000 beside the data-out bit and the length 0x100.
    const uint32_t size = c.sg64 ? 12 : 8;
    const uint32_t flags = c.sg64 ? 0x30000100 : 0x20000100;
    // The reference takes 12 bytes at 0x28 in both widths, which puts the first listed element at
    // 0x34.
    const size_t first = c.by_reference ? 0x34 : 0x28;
    if (c.by_reference) {
        EXPECT_EQ(Word(frame, 0x28), (c.sg64 ? 0x50000000u : 0x40000000u) | c.pieces);
        EXPECT_EQ(Word(frame, 0x2C), 0x0020004Cu);
    }
    for (uint32_t i = 0; i < c.pieces; i++) {
        ASSERT_EQ(Word(frame, first + size * i), flags) << i;
        ASSERT_EQ(Word(frame, first + size * i + 4), 0x00400000u + 0x10000u * i) << i;
        if (c.sg64) {
            ASSERT_EQ(Word(frame, first + size * i + 8), 0u) << i;
        }
    }
    // Past the list: the terminator and zeros, up to the end of the frame.
    const size_t end = first + size * c.pieces;
    // Long lists end beyond the frame, where 512 - end would wrap round. With 58 inline elements
    // end is 0x28 + 464 = 504 and eight zero bytes remain; with 59 it is exactly 512, leaving no
    // room for a terminator.
    if (end < 512) {
        EXPECT_EQ(std::vector<uint8_t>(frame + end, frame + 512), std::vector<uint8_t>(512 - end, 0));
    }
}

// For 32-bit elements the limits match the room: 59 * 8 = 472 bytes inline and 590 * 8 = 4720 by
// reference. The 64-bit limits are tighter than the element size demands, as 295 * 12 is only
// 3540. Totals stay below the length thresholds, 591 * 256 = 151296 against 0x38000 = 229376, so
// the piece count alone decides.
INSTANTIATE_TEST_SUITE_P(
    Pieces, PiecesTest,
    ::testing::Values(PiecesCase{"Inline58", false, 58, SRB_STATUS_PENDING, false},
                      PiecesCase{"Inline59", false, 59, SRB_STATUS_PENDING, false},
                      PiecesCase{"Inline30x64", true, 30, SRB_STATUS_PENDING, false},
                      PiecesCase{"ByReference31x64", true, 31, SRB_STATUS_PENDING, true},
                      PiecesCase{"ByReference590", false, 590, SRB_STATUS_PENDING, true},
                      PiecesCase{"Refused591", false, 591, SRB_STATUS_SELECTION_TIMEOUT, false},
                      PiecesCase{"ByReference295x64", true, 295, SRB_STATUS_PENDING, true},
                      PiecesCase{"Refused296x64", true, 296, SRB_STATUS_SELECTION_TIMEOUT, false}),
    CaseName<PiecesCase>);

TEST_F(ScsiFrameTest, FlagsFromDirectionAndQueueTag) {
    struct Case {
        uint32_t srb_flags;
        uint8_t queue_action;
        uint32_t flags;
    };
    // The queue action counts only with QUEUE_ACTION_ENABLE: 0x21, head of queue, gives 0x08 and
    // 0x22, ordered, gives 0x10, while 0x20, simple, adds nothing. With both direction flags set,
    // data in wins and the result is 0x02.
    const Case cases[] = {
        {SRB_FLAGS_QUEUE_ACTION_ENABLE, 0x21, 0x08},
        {SRB_FLAGS_QUEUE_ACTION_ENABLE, 0x22, 0x10},
        {SRB_FLAGS_QUEUE_ACTION_ENABLE, 0x20, 0x00},
        {0, 0x21, 0x00},
        {0, 0x22, 0x00},
        {SRB_FLAGS_QUEUE_ACTION_ENABLE | SRB_FLAGS_DATA_OUT, 0x22, 0x11},
        {SRB_FLAGS_DATA_IN | SRB_FLAGS_DATA_OUT, 0x20, 0x02},
    };
    void* buffer = Contiguous(kDataPhys, 512);
    uint64_t record = kRecordPhys;
    for (const Case& c : cases) {
        // Packs both inputs into one number for the failure message: enable bit 0x02 with action
        // 0x21 gives 0x221, printed as 545.
        SCOPED_TRACE(c.srb_flags * 0x100 + c.queue_action);
        Request& request = NewRequest(record, 0x2F /* VERIFY */, 512, buffer, c.srb_flags);
        request.srb->QueueAction = c.queue_action;
        // Earlier requests are still pending, so each needs its own record; 0x4000 is more than
        // the 7352 bytes one takes.
        record += 0x4000;
        ASSERT_EQ(Start(request), TRUE);
        EXPECT_EQ(Word(request.frame(), 0x0C), c.flags);
        // Only a pure data-out request marks its element.
        EXPECT_EQ(Word(request.frame(), 0x28), (c.flags & 0x01) ? 0x20000200u : 0x00000200u);
    }
    EXPECT_EQ(device_.posts().size(), std::size(cases));
}

TEST_F(ScsiFrameTest, SixteenCdbBytesAreCopied) {
    Request& request = NewRequest(kRecordPhys, 0x00);
    request.srb->CdbLength = 16;
    for (uint8_t i = 0; i < 16; i++) {
        request.srb->Cdb[i] = (uint8_t)(0xA0 + i);
    }
    // The request has no data, and a read or write opcode of length zero would be refused before
    // any frame was posted.
    request.srb->Cdb[0] = 0x85;  // not a read/write opcode
    ExpectPosted(request, kPostedFrame);
    EXPECT_EQ(request.frame()[0x08], 16);
    EXPECT_EQ(std::vector<uint8_t>(request.frame() + 0x10, request.frame() + 0x20),
              (std::vector<uint8_t>{0x85, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB,
                                    0xAC, 0xAD, 0xAE, 0xAF}));
}

// Refusals, in the order the builder checks them; nothing reaches the
// controller.
struct RefusalCase {
    const char* name;
    uint64_t record_phys;
    uint8_t cdb_length;
    uint8_t opcode;
    uint32_t length;
    uint32_t pieces;     // pieces of the buffer; 0: no buffer
    uint32_t piece;      // bytes per piece
    int zero_piece;      // piece whose translation reports length 0, or -1
    uint32_t first_run;  // contiguous length of the first piece, 0: as mapped
    uint8_t status;
};

class RefusalTest : public IoTest32, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusalTest, CompletesAtOnce) {
    const RefusalCase& c = GetParam();
    uint8_t* buffer = c.pieces ? static_cast<uint8_t*>(Scattered(kDataPhys, c.pieces, c.piece)) : nullptr;
    if (c.zero_piece >= 0) {
        OverrideContiguous(buffer + c.piece * c.zero_piece, 0);
    }
    if (c.first_run != 0) {
        OverrideContiguous(buffer, c.first_run);
    }
    Request& request = NewRequest(c.record_phys, c.opcode, c.length, buffer, SRB_FLAGS_DATA_IN);
    request.srb->CdbLength = c.cdb_length;
    EXPECT_EQ(Start(request), TRUE);
    // Stricter than an empty posts(): not one register may be touched, reads included.
    EXPECT_TRUE(device_.accesses().empty());
    ASSERT_EQ(Completions().size(), 1u);
    EXPECT_EQ(Completions()[0].srb, request.srb);
    EXPECT_EQ(Completions()[0].srb_status, c.status);
}

// Cases that break two rules pin the order of the checks: an odd record with a 17-byte CDB reports
// 0x0A for the record, and a 17-byte CDB on a zero-length read reports 0x0D, not the overrun 0x12.
// 56 pieces of 4096 make 0x38000 bytes, so piece 10 fails in a by-reference list, whereas 8 pieces
// of 256 fail inline. The 36-byte INQUIRY is refused because its first run reports 20. Length
// 0x1000000 needs a 25th bit, which would run into the element's flag byte.
INSTANTIATE_TEST_SUITE_P(
    Refusals, RefusalTest,
    ::testing::Values(
        RefusalCase{"OddRecord", 0x00200001, 10, 0x28, 512, 2, 256, -1, 0, 0x0A},
        RefusalCase{"OddRecordBeforeLongCdb", 0x00200001, 17, 0x28, 512, 2, 256, -1, 0, 0x0A},
        RefusalCase{"HighRecord", 0x100200000, 10, 0x28, 512, 2, 256, -1, 0, 0x0A},
        RefusalCase{"HighRecordBeforeLongCdb", 0x100200000, 17, 0x00, 0, 0, 0, -1, 0, 0x0A},
        RefusalCase{"Cdb17", kRecordPhys, 17, 0x00, 0, 0, 0, -1, 0, 0x0D},
        RefusalCase{"Cdb17BeforeZeroLengthRead", kRecordPhys, 17, 0x28, 0, 0, 0, -1, 0, 0x0D},
        RefusalCase{"ReadOfLengthZero", kRecordPhys, 10, 0x28, 0, 0, 0, -1, 0, 0x12},
        RefusalCase{"ZeroLengthMidInlineList", kRecordPhys, 10, 0x28, 2048, 8, 256, 3, 0, 0x0A},
        RefusalCase{"ZeroLengthMidByReferenceList", kRecordPhys, 10, 0x28, 0x38000, 56, 4096, 10, 0, 0x0A},
        RefusalCase{"InquiryFirstRunShort", kRecordPhys, 6, 0x12, 36, 1, 256, -1, 20, 0x12},
        RefusalCase{"InquiryAcrossPieces", kRecordPhys, 6, 0x12, 512, 2, 256, -1, 0, 0x12},
        RefusalCase{"LengthBeyondElementCount", kRecordPhys, 10, 0x28, 0x1000000, 0, 0, -1, 0, 0x06}),
    CaseName<RefusalCase>);

}  // namespace
}  // namespace zsim::iotest
