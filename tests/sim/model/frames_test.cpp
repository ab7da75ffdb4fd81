// Request frames fetched by DMA from literal bytes: every form the controller
// accepts, and the breaches that keep a frame from being executed.
#include "tests/sim/model/model_fixture.h"

namespace zsim::test {
namespace {

// A request record at 0x00200000: frame at +0x18, status block at +0x1C6C,
// Context 0x00100000.
constexpr uint64_t kRecord = 0x00200000;
constexpr uint64_t kFrame = 0x00200018;
constexpr size_t kRecordSize = 0x1CB8;

// READ(10) of 0x1000 bytes for target 5 into two pieces, inline 32-bit list.
const std::vector<uint8_t> kReadFrame = {
    0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x10, 0x00,  // Target 5, SCSI I/O, Context 0x00100000
    0x0A, 0x40, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00,  // CdbLength 10, 0x40, Flags DATA_IN
    0x28, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00,  // CDB
    0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  //
    0x00, 0x10, 0x00, 0x00, 0x6C, 0x1C, 0x20, 0x00,  // DataLength 0x1000, StatusAddress 0x00201C6C
    0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x30, 0x00,  // 0x800 bytes at 0x00300000
    0x00, 0x08, 0x00, 0x00, 0x00, 0x04, 0x50, 0x00,  // 0x800 bytes at 0x00500400
};                                                   // terminator and the rest of the 512 bytes: zero

class FrameTest : public ModelTest {
protected:
    void SetUp() override {
        ModelTest::SetUp();
        map(kRecord, kRecordSize, "record");
        map(0x00300000, 0x800, "data-a");
        map(0x00500000, 0x1000, "data-b");
        map(0x00010000, 96 * 4, "replies");
    }
    void put_frame(const std::vector<uint8_t>& bytes, uint64_t frame = kFrame) { put(frame, bytes); }
};

TEST_F(FrameTest, InlineList32IsDecodedAndDataMovesToHost) {
    put_frame(kReadFrame);
    handler.data_in.assign(0x800, 0xA5);
    handler.data_in.resize(0x1000, 0x5A);
    model->write32(kInboundQueue, 0x00200018);

    ASSERT_EQ(handler.scsi_frames.size(), 1u);
    const DecodedScsiFrame& f = handler.scsi_frames[0];
    EXPECT_EQ(f.address, 0x00200018u);
    EXPECT_EQ(f.target, 5);
    EXPECT_EQ(f.context, 0x00100000u);
    EXPECT_EQ(f.cdb_length, 10);
    EXPECT_EQ(f.cdb, (std::array<uint8_t, 16>{0x28, 0, 0, 0, 0, 0x10, 0, 0, 0x08, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(f.flags, 0x02u);
    EXPECT_EQ(f.data_length, 0x1000u);
    EXPECT_EQ(f.status_address, 0x00201C6Cu);
    ASSERT_EQ(f.elements.size(), 2u);
    EXPECT_EQ(f.elements[0].address, 0x00300000u);
    EXPECT_EQ(f.elements[0].length, 0x800u);
    EXPECT_EQ(f.elements[1].address, 0x00500400u);
    EXPECT_EQ(f.elements[1].length, 0x800u);

    EXPECT_TRUE(handler.transfer.ok);
    EXPECT_EQ(handler.transfer.bytes, 0x1000u);
    EXPECT_EQ(get(0x00300000, 0x800), std::vector<uint8_t>(0x800, 0xA5));
    EXPECT_EQ(get(0x00500000, 0x400), std::vector<uint8_t>(0x400, 0x00));  // before the piece: untouched
    EXPECT_EQ(get(0x00500400, 0x800), std::vector<uint8_t>(0x800, 0x5A));
    EXPECT_EQ(drain_outbound(), (std::vector<uint32_t>{0x00100000}));
    EXPECT_TRUE(sink.seen.empty());
}

// A frame whose bytes lie in two pieces of memory, physically side by side:
// read in place it cannot be, so it is fetched whole, and decodes the same.
TEST(FrameAcrossRunsTest, FrameInTwoPiecesIsFetchedWhole) {
    PhysicalMemory mem;
    CapturingSink sink;
    VirtualClock clock;
    CapturingHandler handler;
    ControllerModel model(mem, sink, &clock);
    model.set_frame_handler(&handler);
    mem.map_contiguous(kRecord, 0x100, "record-a");  // the frame's first 0xE8 bytes
    mem.map_contiguous(kRecord + 0x100, kRecordSize - 0x100, "record-b");
    mem.map_contiguous(0x00300000, 0x800, "data-a");
    mem.map_contiguous(0x00500000, 0x1000, "data-b");
    ASSERT_TRUE(mem.dma_write(kFrame, kReadFrame.data(), kReadFrame.size()));
    ASSERT_EQ(mem.dma_view(kFrame, 512), nullptr);

    model.write32(kInboundQueue, 0x00200018);
    ASSERT_EQ(handler.scsi_frames.size(), 1u);
    const DecodedScsiFrame& f = handler.scsi_frames[0];
    EXPECT_EQ(f.context, 0x00100000u);
    EXPECT_EQ(f.data_length, 0x1000u);
    ASSERT_EQ(f.elements.size(), 2u);
    EXPECT_EQ(f.elements[1].address, 0x00500400u);
    EXPECT_EQ(model.read32(kOutboundQueue), 0x00100000u);
    EXPECT_TRUE(sink.seen.empty());

    // A stray byte in the second piece, past the terminator, is seen there too.
    const uint8_t stray = 0x01;
    ASSERT_TRUE(mem.dma_write(kFrame + 0x1F0, &stray, 1));
    model.write32(kInboundQueue, 0x00200018);
    EXPECT_EQ(handler.scsi_frames.size(), 1u);
    EXPECT_EQ(sink.rules(), (std::vector<std::string>{"bytes after the list are not zero"}));
}

TEST_F(FrameTest, InlineList64DataOutReadsBuffersAboveFourGiB) {
    map(0x200000000, 0x800, "high-a");
    map(0x200001000, 0x400, "high-b");
    put(0x200000000, std::vector<uint8_t>(0x800, 0x11));
    put(0x200001000, std::vector<uint8_t>(0x400, 0x22));
    put_frame({
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,  // Target 0, Context 0x00100000
        0x06, 0x40, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00,  // CdbLength 6, Flags DATA_OUT | SG64
        0x0A, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00,  // WRITE(6)
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  //
        0x00, 0x0C, 0x00, 0x00, 0x6C, 0x1C, 0x20, 0x00,  // DataLength 0xC00
        0x00, 0x08, 0x00, 0x30, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00,  // 0x800 at 0x2_0000_0000
        0x00, 0x04, 0x00, 0x30, 0x00, 0x10, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00,  // 0x400 at 0x2_0000_1000
    });
    model->write32(kInboundQueue, 0x00200018);

    ASSERT_EQ(handler.scsi_frames.size(), 1u);
    const DecodedScsiFrame& f = handler.scsi_frames[0];
    ASSERT_EQ(f.elements.size(), 2u);
    EXPECT_EQ(f.elements[0].address, 0x200000000u);
    EXPECT_EQ(f.elements[0].flags, 0x30000000u);
    EXPECT_EQ(f.elements[1].address, 0x200001000u);
    std::vector<uint8_t> expected(0x800, 0x11);
    expected.resize(0xC00, 0x22);
    EXPECT_EQ(handler.data_out_seen, expected);
    EXPECT_TRUE(sink.seen.empty());
}

struct ByReferenceCase {
    const char* name;
    uint8_t flags;
    std::vector<uint8_t> header_and_list;  // from frame offset 0x28
    uint32_t element_flags;
};

class ByReferenceTest : public FrameTest, public ::testing::WithParamInterface<ByReferenceCase> {};

TEST_P(ByReferenceTest, ListIsFetchedFromItsAddress) {
    std::vector<uint8_t> frame(kReadFrame.begin(), kReadFrame.begin() + 0x28);
    frame[0x0C] = GetParam().flags;
    frame.insert(frame.end(), GetParam().header_and_list.begin(), GetParam().header_and_list.end());
    put_frame(frame);
    model->write32(kInboundQueue, 0x00200019);

    ASSERT_EQ(handler.scsi_frames.size(), 1u) << (sink.seen.empty() ? "" : sink.seen[0].first);
    const DecodedScsiFrame& f = handler.scsi_frames[0];
    EXPECT_TRUE(f.list.by_reference);
    EXPECT_EQ(f.list.list_address, 0x0020004Cu);
    EXPECT_EQ(f.list.count, 2u);
    ASSERT_EQ(f.elements.size(), 2u);
    EXPECT_EQ(f.elements[0].address, 0x00300000u);
    EXPECT_EQ(f.elements[1].address, 0x00500400u);
    EXPECT_EQ(f.elements[1].flags, GetParam().element_flags);
    EXPECT_EQ(drain_outbound(), (std::vector<uint32_t>{0x00100000}));
    EXPECT_TRUE(sink.seen.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Frames, ByReferenceTest,
    ::testing::Values(
        ByReferenceCase{"Elements32",
                        0x02,
                        {0x02, 0x00, 0x00, 0x40, 0x4C, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00,  // header
                         0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x30, 0x00,                          //
                         0x00, 0x08, 0x00, 0x00, 0x00, 0x04, 0x50, 0x00},
                        0x00000000},
        ByReferenceCase{"Elements64",
                        0x06,
                        {0x02, 0x00, 0x00, 0x50, 0x4C, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00,  // header
                         0x00, 0x08, 0x00, 0x10, 0x00, 0x00, 0x30, 0x00, 0x00, 0x00, 0x00, 0x00,  //
                         0x00, 0x08, 0x00, 0x10, 0x00, 0x04, 0x50, 0x00, 0x00, 0x00, 0x00, 0x00},
                        0x10000000}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(FrameTest, HighHalfFromInboundMessage0AppliesToFrameListAndStatusBlock) {
    map(0x100200000, kRecordSize, "record-high");
    std::vector<uint8_t> frame(kReadFrame.begin(), kReadFrame.begin() + 0x28);
    frame.insert(frame.end(),
                 {0x02, 0x00, 0x00, 0x40, 0x4C, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08,
                  0x00, 0x00, 0x00, 0x00, 0x30, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x04, 0x50, 0x00});
    put_frame(frame, 0x100200018);
    model->write32(kInboundMessage0, 1);
    model->write32(kInboundQueue, 0x00200019);

    ASSERT_EQ(handler.scsi_frames.size(), 1u) << (sink.seen.empty() ? "" : sink.seen[0].first);
    const DecodedScsiFrame& f = handler.scsi_frames[0];
    EXPECT_EQ(f.address, 0x100200018u);
    EXPECT_EQ(f.list.list_address, 0x10020004Cu);
    EXPECT_EQ(f.status_address, 0x100201C6Cu);
    EXPECT_EQ(f.elements[0].address, 0x00300000u);  // data elements are not windowed
    EXPECT_EQ(drain_outbound(), (std::vector<uint32_t>{0x00100000}));
    EXPECT_TRUE(sink.seen.empty());
}

// The handler's transfers: through the frame's own list, through the same
// list with another length, and through a list of its own. Only the first
// may walk the elements checked at post time; the others are fetched and
// checked afresh, and their bytes go where their own list says.
class TransferringHandler : public FrameHandler {
public:
    ScsiOutcome scsi(const DecodedScsiFrame& frame, DmaAccess& dma) override {
        const std::vector<uint8_t> frame_data(0x1000, 0xA5);
        own = dma.to_host(frame.list, frame.data_length, frame_data);
        short_length = dma.to_host(frame.list, frame.data_length - 1, frame_data);
        SgListSource other;
        const uint8_t element[8] = {0x10, 0x00, 0x00, 0x00,
                                    0x00, 0x01, 0x50, 0x00};  // 16 bytes at 0x00500100
        std::copy(std::begin(element), std::end(element), other.inline_area.begin());
        const std::vector<uint8_t> other_data(0x10, 0x3C);
        elsewhere = dma.to_host(other, 0x10, other_data);
        const DecodedScsiFrame copy = frame;
        copied = dma.to_host(copy.list, copy.data_length, frame_data);
        return ScsiOutcome{};
    }
    PassThroughOutcome pass_through(const DecodedPassThroughFrame&, DmaAccess&) override { return {}; }
    SgTransfer own, short_length, elsewhere, copied;
};

TEST_F(FrameTest, TransfersOutsideTheFramesOwnListAreCheckedOnTheirOwn) {
    TransferringHandler transferring;
    model->set_frame_handler(&transferring);
    put_frame(kReadFrame);
    model->write32(kInboundQueue, 0x00200018);

    EXPECT_TRUE(transferring.own.ok);
    EXPECT_EQ(transferring.own.bytes, 0x1000u);
    EXPECT_FALSE(transferring.short_length.ok);
    EXPECT_TRUE(transferring.elsewhere.ok);
    EXPECT_EQ(transferring.elsewhere.bytes, 0x10u);
    EXPECT_TRUE(transferring.copied.ok);
    EXPECT_EQ(transferring.copied.bytes, 0x1000u);
    EXPECT_EQ(sink.rules(), std::vector<std::string>{"element lengths do not add up to DataLength"});
    EXPECT_EQ(get(0x00300000, 0x800), std::vector<uint8_t>(0x800, 0xA5));
    EXPECT_EQ(get(0x00500400, 0x800), std::vector<uint8_t>(0x800, 0xA5));
    EXPECT_EQ(get(0x00500100, 0x10), std::vector<uint8_t>(0x10, 0x3C));
    EXPECT_EQ(get(0x00500110, 0x10), std::vector<uint8_t>(0x10, 0x00));
}

// ---- Breaches: the frame is reported and not executed ----

struct Patch {
    size_t offset;
    std::vector<uint8_t> bytes;
};

struct BreachCase {
    const char* name;
    std::vector<Patch> patches;  // applied to kReadFrame
    uint32_t posted;
    const char* rule;
};

class ScsiBreachTest : public FrameTest, public ::testing::WithParamInterface<BreachCase> {};

TEST_P(ScsiBreachTest, FrameIsReportedAndDropped) {
    std::vector<uint8_t> frame = kReadFrame;
    frame.resize(512, 0);
    for (const Patch& p : GetParam().patches)
        std::copy(p.bytes.begin(), p.bytes.end(), frame.begin() + p.offset);
    put_frame(frame);
    model->write32(kInboundQueue, GetParam().posted);

    EXPECT_EQ(sink.rules(), std::vector<std::string>{GetParam().rule});
    EXPECT_TRUE(handler.scsi_frames.empty());
    EXPECT_TRUE(drain_outbound().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Frames, ScsiBreachTest,
    ::testing::Values(
        BreachCase{"NoFrameAtAddress", {}, 0x00700018, "posted value designates no frame"},
        BreachCase{"UnknownFunction", {{0x03, {0x07}}}, 0x00200018, "unknown message function"},
        BreachCase{"MarkerByte", {{0x09, {0x00}}}, 0x00200018, "malformed frame header"},
        BreachCase{"CdbLength17", {{0x08, {0x11}}}, 0x00200018, "CDB length exceeds 16"},
        BreachCase{"StaleCdbByte", {{0x1F, {0x01}}}, 0x00200018, "CDB bytes beyond CdbLength not zero"},
        BreachCase{"BothDirections", {{0x0C, {0x03}}}, 0x00200018, "invalid frame flags"},
        BreachCase{"UnknownFlag", {{0x0D, {0x01}}}, 0x00200018, "invalid frame flags"},
        BreachCase{
            "PostedByReferenceWithInlineList", {}, 0x00200019, "by-reference flag disagrees with list"},
        BreachCase{"ListHeaderPostedWithoutFlag",
                   {{0x28, {0x02, 0x00, 0x00, 0x40, 0x4C, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00}}},
                   0x00200018,
                   "by-reference flag disagrees with list"},
        BreachCase{"DataOutFlagOnRead", {{0x2B, {0x20}}}, 0x00200018, "element flags disagree with frame"},
        // The reserved bits 24..27 and 31 and the header flag, on either element.
        BreachCase{
            "ReservedBitsOnFirstElement", {{0x2B, {0x8F}}}, 0x00200018, "element flags disagree with frame"},
        BreachCase{"ReservedBit24", {{0x33, {0x01}}}, 0x00200018, "element flags disagree with frame"},
        BreachCase{"ReservedBit27", {{0x33, {0x08}}}, 0x00200018, "element flags disagree with frame"},
        BreachCase{"ReservedBit31", {{0x33, {0x80}}}, 0x00200018, "element flags disagree with frame"},
        BreachCase{
            "HeaderFlagOnSecondElement", {{0x33, {0x40}}}, 0x00200018, "element flags disagree with frame"},
        BreachCase{
            "Address64FlagOn32BitElement", {{0x33, {0x10}}}, 0x00200018, "element flags disagree with frame"},
        BreachCase{"LengthsShortOfDataLength",
                   {{0x20, {0x00, 0x12}}},
                   0x00200018,
                   "element lengths do not add up to DataLength"},
        BreachCase{"ElementNotDma",
                   {{0x34, {0x00, 0x00, 0x70, 0x00}}},
                   0x00200018,
                   "element address is not DMA memory"},
        BreachCase{
            "StaleByteAfterTerminator", {{0x1FF, {0x01}}}, 0x00200018, "bytes after the list are not zero"},
        BreachCase{"StaleByteRightAfterTerminator",
                   {{0x40, {0x01}}},
                   0x00200018,
                   "bytes after the list are not zero"},
        BreachCase{"StaleByteMidArea", {{0x123, {0x80}}}, 0x00200018, "bytes after the list are not zero"},
        // The wide terminator's high address word is part of it: a byte there
        // makes the slot an element (without SG_ADDRESS64), not the end.
        BreachCase{"WideTerminatorWithHighAddressByte",
                   {{0x0C, {0x06}},
                    {0x28, {0x00, 0x08, 0x00, 0x10, 0x00, 0x00, 0x30, 0x00, 0x00, 0x00, 0x00, 0x00,
                            0x00, 0x08, 0x00, 0x10, 0x00, 0x04, 0x50, 0x00, 0x00, 0x00, 0x00, 0x00,
                            0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}}},
                   0x00200018,
                   "element flags disagree with frame"},
        BreachCase{"ContextOfAnotherRecord",
                   {{0x04, {0x00, 0x00, 0x11, 0x00}}},
                   0x00200018,
                   "Context does not designate the frame's record"},
        BreachCase{"StatusBlockNotDma",
                   {{0x24, {0x00, 0x00, 0x70, 0x00}}},
                   0x00200018,
                   "status block address is not DMA memory"},
        BreachCase{"StatusBlockElsewhereInRecord",
                   {{0x24, {0x00, 0x10, 0x20, 0x00}}},
                   0x00200018,
                   "status block not in the frame's record"},
        BreachCase{"ByReferenceCount591",
                   {{0x28, {0x4F, 0x02, 0x00, 0x40, 0x4C, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00}}},
                   0x00200019,
                   "element count exceeds list"},
        BreachCase{"ByReference64Count296",
                   {{0x0C, {0x06}},
                    {0x28, {0x28, 0x01, 0x00, 0x50, 0x4C, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00}}},
                   0x00200019,
                   "element count exceeds list"},
        BreachCase{"ByReferenceHeaderWidthDisagrees",
                   {{0x28, {0x02, 0x00, 0x00, 0x50, 0x4C, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00}}},
                   0x00200019,
                   "list header disagrees with frame"},
        BreachCase{"ByReferenceListAway",
                   {{0x28, {0x02, 0x00, 0x00, 0x40, 0x00, 0x10, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00}}},
                   0x00200019,
                   "by-reference list not at frame offset 0x34"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// ---- The zero tail of an inline list ----

// A READ(10) of `count` 32-bit elements of 0x200 bytes each, one after the
// other in data-a, and a byte of 0x01 at `stray` (0: none).
std::vector<uint8_t> FrameOfElements(unsigned count, size_t stray) {
    std::vector<uint8_t> frame(kReadFrame.begin(), kReadFrame.begin() + 0x28);
    frame.resize(512, 0);
    const uint32_t length = 0x200 * count;
    std::memcpy(frame.data() + 0x20, &length, sizeof length);
    frame[0x18] = uint8_t(count);  // READ(10) transfer length, in blocks
    for (unsigned i = 0; i < count; ++i) {
        const uint32_t element[2] = {0x200, 0x00300000 + 0x200 * i};
        std::memcpy(frame.data() + 0x28 + 8 * i, element, sizeof element);
    }
    if (stray != 0) frame[stray] = 0x01;
    return frame;
}

struct TailCase {
    unsigned elements;
    size_t stray;  // frame offset of a stray byte; 0: the tail is clean
};

class InlineTailTest : public FrameTest, public ::testing::WithParamInterface<TailCase> {};

// The tail is checked from the byte after the terminator to the frame's end,
// whichever chunk of the frame that first byte falls in.
TEST_P(InlineTailTest, EveryByteAfterTheTerminatorCounts) {
    const TailCase c = GetParam();
    put_frame(FrameOfElements(c.elements, c.stray));
    model->write32(kInboundQueue, 0x00200018);

    if (c.stray == 0) {
        EXPECT_TRUE(sink.seen.empty());
        ASSERT_EQ(handler.scsi_frames.size(), 1u);
        EXPECT_EQ(handler.scsi_frames[0].elements.size(), c.elements);
        EXPECT_EQ(drain_outbound(), (std::vector<uint32_t>{0x00100000}));
    } else {
        EXPECT_EQ(sink.rules(), std::vector<std::string>{"bytes after the list are not zero"});
        EXPECT_TRUE(handler.scsi_frames.empty());
        EXPECT_TRUE(drain_outbound().empty());
    }
}

// Terminators end at 0x38 (one element), 0x40, 0x48, 0x50; the frame's
// 32-byte chunks start at 0x20, 0x40, 0x60.
INSTANTIATE_TEST_SUITE_P(
    Frames, InlineTailTest,
    ::testing::Values(TailCase{1, 0}, TailCase{1, 0x38}, TailCase{1, 0x3F}, TailCase{1, 0x40},
                      TailCase{1, 0x5F}, TailCase{1, 0x60}, TailCase{1, 0x1E0}, TailCase{1, 0x1FF},
                      TailCase{2, 0}, TailCase{2, 0x40}, TailCase{2, 0x1FF}, TailCase{3, 0},
                      TailCase{3, 0x48}, TailCase{3, 0x5F}, TailCase{3, 0x60}, TailCase{4, 0},
                      TailCase{4, 0x50}, TailCase{4, 0x1FF}),
    [](const auto& param_info) {
        return std::to_string(param_info.param.elements) + "Elements" +
               (param_info.param.stray ? "StrayAt" + std::to_string(param_info.param.stray) : "Clean");
    });

// A record mapped short of its status block: the status block in its place
// in the record is still looked for in DMA memory, and not found.
TEST(ShortRecordTest, StatusBlockInItsPlaceButNotMappedIsReported) {
    PhysicalMemory mem;
    CapturingSink sink;
    VirtualClock clock;
    CapturingHandler handler;
    ControllerModel model(mem, sink, &clock);
    model.set_frame_handler(&handler);
    mem.map_contiguous(kRecord, 0x1C6C + 0x20, "record cut short");
    mem.map_contiguous(0x00300000, 0x800, "data-a");
    mem.map_contiguous(0x00500000, 0x1000, "data-b");
    std::vector<uint8_t> frame = kReadFrame;
    frame.resize(512, 0);
    ASSERT_TRUE(mem.dma_write(kFrame, frame.data(), frame.size()));
    model.write32(kInboundQueue, 0x00200018);

    EXPECT_EQ(sink.rules(), std::vector<std::string>{"status block address is not DMA memory"});
    EXPECT_TRUE(handler.scsi_frames.empty());
}

// ---- Pass-through ----

// Opcode 0x01 with one parameter byte 00, 512 bytes in, at 0x0060001F.
const std::vector<uint8_t> kPassThrough32 = {
    0x00, 0x00, 0x02, 0x03, 0x00, 0x00, 0x10, 0x00,  // Direction in, pass-through, Context 0x00100000
    0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // CommandBlock 01 01 00
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  //
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  //
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  //
    0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // DataLength 512
    0x00, 0x02, 0x00, 0x00, 0x1F, 0x00, 0x60, 0x00,  // element
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // terminator
};

TEST_F(FrameTest, PassThroughIsDecodedInBothWidthsAndAnsweredWithFunction3Reply) {
    map(0x00600000, 0x400, "pt-data");
    std::vector<uint8_t> wide = kPassThrough32;
    wide.resize(0x30);
    wide.insert(wide.end(), {0x00, 0x02, 0x00, 0x10, 0x1F, 0x00, 0x60, 0x00, 0x00, 0x00, 0x00, 0x00,
                             0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
    handler.pass_through_outcome = {CompletionKind::Reply, 0x01, 0x90};
    model->write32(kOutboundQueue, 0x00010000);
    model->write32(kOutboundQueue, 0x00010060);

    for (const auto& bytes : {kPassThrough32, wide}) {
        put_frame(bytes);
        model->write32(kInboundQueue, 0x00200018);
    }
    ASSERT_EQ(handler.pass_through_frames.size(), 2u) << (sink.seen.empty() ? "" : sink.seen[0].first);
    for (const DecodedPassThroughFrame& f : handler.pass_through_frames) {
        EXPECT_EQ(f.direction, 0x02);
        EXPECT_EQ(f.opcode, 0x01);
        EXPECT_EQ(f.param_length, 1);
        EXPECT_EQ(f.data_length, 512u);
        EXPECT_EQ(f.element.address, 0x0060001Fu);
        EXPECT_EQ(f.element.length, 0x200u);
    }
    EXPECT_FALSE(handler.pass_through_frames[0].list.sg64);
    EXPECT_TRUE(handler.pass_through_frames[1].list.sg64);

    EXPECT_EQ(drain_outbound(), (std::vector<uint32_t>{0x80008000, 0x80008030}));
    std::vector<uint8_t> reply = {0x00, 0x01, 0x00, 0x03, 0x00, 0x00, 0x10, 0x00, 0x90};
    reply.resize(96, 0);
    EXPECT_EQ(get(0x00010000, 96), reply);
    EXPECT_EQ(get(0x00010060, 96), reply);
    EXPECT_TRUE(sink.seen.empty());
}

TEST_F(FrameTest, PassThroughBreachesAreReportedAndDropped) {
    map(0x00600000, 0x400, "pt-data");
    model->write32(kOutboundQueue, 0x00010000);
    const BreachCase cases[] = {
        {"NoTerminator", {{0x38, {0x01}}}, 0x00200018, "pass-through element has no terminator"},
        {"PostedByReference", {}, 0x00200019, "by-reference flag on a frame without a list"},
        {"UnknownDirection", {{0x02, {0x03}}}, 0x00200018, "malformed frame header"},
        {"ParamLengthOverflowsRoom", {{0x09, {0x1F}}}, 0x00200018, "command block longer than its room"},
        {"ElementShorterThanDataLength",
         {{0x31, {0x01}}},
         0x00200018,
         "element lengths do not add up to DataLength"},
        {"DataOutFlagOnInbound", {{0x33, {0x20}}}, 0x00200018, "element flags disagree with frame"},
    };
    for (const BreachCase& c : cases) {
        SCOPED_TRACE(c.name);
        sink.seen.clear();
        std::vector<uint8_t> frame = kPassThrough32;
        for (const Patch& p : c.patches) std::copy(p.bytes.begin(), p.bytes.end(), frame.begin() + p.offset);
        put_frame(frame);
        model->write32(kInboundQueue, c.posted);
        EXPECT_EQ(sink.rules(), std::vector<std::string>{c.rule});
    }
    EXPECT_TRUE(handler.pass_through_frames.empty());
    EXPECT_TRUE(drain_outbound().empty());
}

TEST_F(FrameTest, DefaultHandlerCompletesScsiFastAndAnswersPassThrough) {
    model->set_frame_handler(nullptr);
    map(0x00400000, kRecordSize, "record-2");
    map(0x00600000, 0x400, "pt-data");
    std::vector<uint8_t> pt = kPassThrough32;
    pt[0x06] = 0x20;  // Context 0x00200000: record at 0x00400000
    put(0x00400018, pt);
    put_frame(kReadFrame);
    model->write32(kOutboundQueue, 0x00010000);

    model->write32(kInboundQueue, 0x00200018);
    model->write32(kInboundQueue, 0x00400018);
    EXPECT_EQ(drain_outbound(), (std::vector<uint32_t>{0x00100000, 0x80008000}));
    std::vector<uint8_t> reply = {0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x20, 0x00};
    reply.resize(96, 0);
    EXPECT_EQ(get(0x00010000, 96), reply);
    EXPECT_TRUE(sink.seen.empty());
}

TEST_F(FrameTest, ScsiReplyWritesStatusBlockThenReplyFrame) {
    put_frame(kReadFrame);
    handler.scsi_outcome.kind = CompletionKind::Reply;
    handler.scsi_outcome.completion_code = 0x24;
    handler.scsi_outcome.scsi_status = 0x02;
    handler.scsi_outcome.transfer_count = 0x800;
    std::array<uint8_t, 68> status{};
    status[0x02] = 0x02;  // sense valid
    status[0x08] = 18;
    status[0x10] = 0x70;
    handler.scsi_outcome.status_block = status;
    model->write32(kOutboundQueue, 0x00010060);
    model->write32(kInboundQueue, 0x00200018);

    EXPECT_EQ(drain_outbound(), (std::vector<uint32_t>{0x80008030}));
    std::vector<uint8_t> reply = {0x00, 0x24, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                  0x02, 0x00, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00};
    reply.resize(96, 0);
    EXPECT_EQ(get(0x00010060, 96), reply);
    std::vector<uint8_t> block = {0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x12,
                                  0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x70};
    block.resize(68, 0);
    EXPECT_EQ(get(0x00201C6C, 68), block);
}

// ---- The scatter/gather walker on literal lists ----

class WalkerTest : public ModelTest {
protected:
    void SetUp() override {
        ModelTest::SetUp();
        map(0x00300000, 0x100, "a");
        map(0x00500000, 0x800, "b");
        map(0x00400000, 0x100, "list");
    }
    SgListSource by_reference(uint64_t address, uint32_t count, bool sg64 = false) {
        SgListSource s;
        s.by_reference = true;
        s.list_address = address;
        s.count = count;
        s.sg64 = sg64;
        return s;
    }
    SgListSource inline_list(std::initializer_list<uint8_t> bytes, bool sg64) {
        SgListSource s;
        s.sg64 = sg64;
        std::copy(bytes.begin(), bytes.end(), s.inline_area.begin());
        return s;
    }
    DmaAccess dma{mem, sink};
};

TEST_F(WalkerTest, ByReferenceListMovesBytesAcrossPieces) {
    put(0x00400000, {0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x30, 0x00,    // 0x100 at 0x00300000
                     0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x50, 0x00,    // 0x80 at 0x00500000
                     0x80, 0x00, 0x00, 0x00, 0x00, 0x04, 0x50, 0x00});  // 0x80 at 0x00500400
    std::vector<uint8_t> data(0x120, 0x3C);  // shorter than DataLength: a short transfer
    SgTransfer t = dma.to_host(by_reference(0x00400000, 3), 0x200, data);
    EXPECT_TRUE(t.ok);
    EXPECT_EQ(t.bytes, 0x120u);
    EXPECT_EQ(get(0x00300000, 0x100), std::vector<uint8_t>(0x100, 0x3C));
    EXPECT_EQ(get(0x00500000, 0x20), std::vector<uint8_t>(0x20, 0x3C));
    EXPECT_EQ(get(0x00500020, 0x60), std::vector<uint8_t>(0x60, 0x00));
    EXPECT_TRUE(sink.seen.empty());

    std::vector<uint8_t> back(0x200, 0xFF);
    t = dma.from_host(by_reference(0x00400000, 3), 0x200, back);
    EXPECT_TRUE(t.ok);
    EXPECT_EQ(t.bytes, 0x200u);
    EXPECT_EQ(back[0x11F], 0x3C);
    EXPECT_EQ(back[0x120], 0x00);
}

TEST_F(WalkerTest, BrokenListsAreReportedAndNothingMoves) {
    put(0x00400000, {0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x30, 0x00,    // 0x100 at 0x00300000
                     0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x50, 0x00,    // 0x100 at 0x00500000
                     0x00, 0x01, 0x00, 0x80, 0x00, 0x00, 0x30, 0x00});  // bit 31 set
    struct Case {
        const char* name;
        SgListSource list;
        uint32_t data_length;
        const char* rule;
    };
    const Case cases[] = {
        {"Count591", by_reference(0x00400000, 591), 0x200, "element count exceeds list"},
        {"Count296Wide", by_reference(0x00400000, 296, true), 0x200, "element count exceeds list"},
        {"CountZero", by_reference(0x00400000, 0), 0, "empty by-reference list"},
        {"ListNotDma", by_reference(0x00700000, 2), 0x200, "list address is not DMA memory"},
        {"ListRunsOffItsMemory", by_reference(0x000400F8, 2), 0x200, "list address is not DMA memory"},
        {"LengthsExceedDataLength", by_reference(0x00400000, 2), 0x1FF,
         "element lengths do not add up to DataLength"},
        {"SecondElementNotDma",
         inline_list(
             {0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x30, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x70, 0x00},
             false),
         0x200, "element address is not DMA memory"},
        {"ElementRunsPastItsMemory", inline_list({0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x30, 0x00}, false),
         0x101, "element address is not DMA memory"},
        {"WideElementWithoutAddress64Flag",
         inline_list({0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x30, 0x00, 0x00, 0x00, 0x00, 0x00}, true), 0x100,
         "element flags disagree with frame"},
        {"ReservedBitInlineElement", inline_list({0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x30, 0x00}, false),
         0x100, "element flags disagree with frame"},
        {"ReservedBitByReferenceElement", by_reference(0x00400010, 1), 0x100,
         "element flags disagree with frame"},
    };
    const std::vector<uint8_t> data(0x200, 0x77);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sink.seen.clear();
        SgTransfer t = dma.to_host(c.list, c.data_length, data);
        EXPECT_FALSE(t.ok);
        EXPECT_EQ(t.bytes, 0u);
        EXPECT_EQ(sink.rules(), std::vector<std::string>{c.rule});
        EXPECT_EQ(get(0x00300000, 0x100), std::vector<uint8_t>(0x100, 0x00));
    }
}

TEST_F(WalkerTest, InlineListOf59ElementsNeedsNoTerminator) {
    SgListSource s;
    for (size_t i = 0; i < 59; ++i) {
        const uint8_t entry[8] = {0x04, 0x00, 0x00, 0x00, uint8_t(i * 4), 0x00, 0x30, 0x00};  // 4 bytes each
        std::copy(entry, entry + 8, s.inline_area.begin() + i * 8);
    }
    SgElementList elements;
    ASSERT_TRUE(dma.elements(s, 59 * 4, elements));
    EXPECT_EQ(elements.size(), 59u);
    EXPECT_EQ(elements.back().address, 0x003000E8u);
    EXPECT_TRUE(sink.seen.empty());
}

}  // namespace
}  // namespace zsim::test
