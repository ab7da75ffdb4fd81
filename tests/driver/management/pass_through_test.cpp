// Controller pass-through on the bench: the frames the controller fetches
// for each opcode and element width, the refusals, the bounce buffer's single
// owner, and the completion with its return code, copy-back and identify
// fix-up.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/driver/management/management_fixture.h"

namespace zsim::test {
namespace {

constexpr uint8_t kPassThroughFunction = 3;

class PassThroughTest : public ManagementBench {
protected:
    // The frame as the firmware fetched it for the last command.
    std::array<uint8_t, 0x48> LastFrame() {
        auto commands = firmware_.commands();
        EXPECT_FALSE(commands.empty());
        return commands.empty() ? std::array<uint8_t, 0x48>{} : commands.back().frame;
    }

    // A request buffer of exactly `length` bytes holding as much of the
    // command block as fits.
    SCSI_REQUEST_BLOCK& RawRequest(uint64_t physical, uint32_t length, uint8_t opcode,
                                   const std::vector<uint8_t>& params, uint8_t param_length) {
        uint8_t* buffer = Buffer(physical, length, 0x5A);
        std::memset(buffer, 0, std::min<uint32_t>(length, 28));
        std::memset(buffer + 0x14, 0xA5, 4);  // ReturnCode, to see that it stays
        SCSI_REQUEST_BLOCK& srb = ControlRequest(buffer, length, kCtlPassThrough);
        if (length > 0x1C) buffer[0x1C] = opcode;
        if (length > 0x1D) buffer[0x1D] = param_length;
        for (size_t i = 0; i < params.size() && 0x1E + i < length; ++i) buffer[0x1E + i] = params[i];
        return srb;
    }
};

// ---------------------------------------------------------------------------
// The opcode table, with both element widths.

struct OpcodeCase {
    const char* name;
    uint8_t opcode;
    std::vector<uint8_t> params;
    uint32_t data_area;  // bytes of data area in the request
    uint8_t direction;
    uint32_t data_length;
    uint32_t flags_length32;
    uint32_t flags_length64;
    bool bounce;
    bool copied_in;
};

const OpcodeCase kOpcodeCases[] = {
    {"Identify", 0x01, {0x00}, 512, 0x02, 512, 0x00000200, 0x10000200, false, false},
    {"FirmwareFirst", 0x94, {0x00, 0x10, 0x00, 0x00}, 4096, 0x01, 4096, 0x20001000, 0x30001000, true, true},
    {"FirmwareNext", 0x95, {0x10, 0x00, 0x00, 0x00}, 16, 0x01, 16, 0x20000010, 0x30000010, true, true},
    {"FirmwareLast", 0x96, {0x00, 0x02, 0x00, 0x00}, 512, 0x01, 512, 0x20000200, 0x30000200, true, true},
    {"Status", 0xA8, {}, 7, 0x02, 7, 0x00000007, 0x10000007, false, false},
    {"ConfigWrite", 0xB1, {}, 512, 0x01, 512, 0x20000200, 0x30000200, false, false},
    {"ConfigRead", 0xB2, {}, 512, 0x02, 512, 0x00000200, 0x10000200, false, false},
    {"LogRead", 0xCA, {0x00, 0x02}, 512, 0x02, 512, 0x00000200, 0x10000200, true, false},
    {"LogWrite", 0xCB, {0x00, 0x02}, 512, 0x01, 512, 0x20000200, 0x30000200, true, true},
    {"NotInTable", 0x55, {}, 0, 0x00, 0, 0x00000000, 0x10000000, false, false},
};

class OpcodeTable : public PassThroughTest,
                    public ::testing::WithParamInterface<std::tuple<bool, OpcodeCase>> {};

TEST_P(OpcodeTable, FrameAsTheControllerFetchesIt) {
    const bool sg64 = std::get<0>(GetParam());
    const OpcodeCase& c = std::get<1>(GetParam());
    Start({.sg64 = sg64});
    // 64-bit elements carry a data area above 4 GiB.
    const uint64_t buffer_phys = sg64 ? kBufferHighPhys : kBufferPhys;
    SCSI_REQUEST_BLOCK& srb = PassThrough(buffer_phys, c.opcode, c.params, c.data_area, 0xA5);
    // A record left dirty by an earlier request.
    std::memset(const_cast<uint8_t*>(Frame(srb)), 0xFF, 0x48);

    Run(srb);

    EXPECT_EQ(CompletionsOf(srb), std::vector<UCHAR>{0x01});
    ASSERT_EQ(PostsSinceStart(kPassThroughFunction).size(), 1u);
    EXPECT_EQ(PostsSinceStart(kPassThroughFunction)[0].value, 0x20000018u);
    const auto frame = LastFrame();
    EXPECT_EQ(frame[0], 0);
    EXPECT_EQ(frame[1], 0);
    EXPECT_EQ(frame[2], c.direction);
    EXPECT_EQ(frame[3], 3);
    EXPECT_EQ(Load32(&frame[0x04]), 0x10000000u);
    EXPECT_EQ(frame[0x08], c.opcode);
    EXPECT_EQ(frame[0x09], c.params.size());
    EXPECT_TRUE(std::equal(c.params.begin(), c.params.end(), frame.begin() + 0x0A));
    EXPECT_EQ(Load32(&frame[0x28]), c.data_length);
    EXPECT_EQ(Load32(&frame[0x2C]), 0u);
    EXPECT_EQ(Load32(&frame[0x30]), sg64 ? c.flags_length64 : c.flags_length32);

    // Direct: the data area at buffer + 30 + P; bounce: the bounce buffer.
    const uint32_t direct_low = (sg64 ? 0x2345001Eu : 0x0030001Eu) + static_cast<uint32_t>(c.params.size());
    EXPECT_EQ(Load32(&frame[0x34]), c.bounce ? 0x0016F8E0u : direct_low);
    const size_t terminator = sg64 ? 0x3C : 0x38;
    if (sg64) {
        EXPECT_EQ(Load32(&frame[0x38]), c.bounce ? 0u : 1u);
    }
    for (size_t i = terminator; i < terminator + (sg64 ? 12 : 8); ++i) {
        EXPECT_EQ(frame[i], 0) << "terminator byte " << i;
    }

    const auto* bounce = static_cast<const uint8_t*>(ext()->BounceBuffer);
    if (c.copied_in) {
        EXPECT_EQ(std::vector<uint8_t>(bounce, bounce + c.data_length),
                  std::vector<uint8_t>(c.data_length, 0xA5));
    }
    if (!c.bounce) {
        EXPECT_EQ(bounce[0], 0) << "a direct-path request leaves the bounce buffer alone";
    }
    EXPECT_FALSE(ext()->BounceBusy);
}

INSTANTIATE_TEST_SUITE_P(BothWidths, OpcodeTable,
                         ::testing::Combine(::testing::Bool(), ::testing::ValuesIn(kOpcodeCases)),
                         [](const auto& param_info) {
                             return std::string(std::get<1>(param_info.param).name) +
                                    (std::get<0>(param_info.param) ? "_Sg64" : "_Sg32");
                         });

// Two frames byte for byte: identify with 32-bit elements, a firmware piece
// with 64-bit ones.
TEST_F(PassThroughTest, IdentifyFrameBytesSg32) {
    Start();
    SCSI_REQUEST_BLOCK& srb = PassThrough(kBufferPhys, 0x01, {0x00}, 512);
    Run(srb);
    const std::array<uint8_t, 0x40> expected = {
        0x00, 0x00, 0x02, 0x03, 0x00, 0x00, 0x00, 0x10,  // Direction in, function 3, Context
        0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // command block 01 01 00
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  //
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  //
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  //
        0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // DataLength 512
        0x00, 0x02, 0x00, 0x00, 0x1F, 0x00, 0x30, 0x00,  // element: 512 bytes at 0x0030001F
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // terminator
    };
    const auto frame = LastFrame();
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), frame.begin()));
}

TEST_F(PassThroughTest, FirmwarePieceFrameBytesSg64) {
    Start({.sg64 = true});
    SCSI_REQUEST_BLOCK& srb = PassThrough(kBufferHighPhys, 0x94, {0x00, 0x10, 0x00, 0x00}, 4096, 0x3C);
    Run(srb);
    const std::array<uint8_t, 0x48> expected = {
        0x00, 0x00, 0x01, 0x03, 0x00, 0x00, 0x00, 0x10,  // Direction out
        0x94, 0x04, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00,  // command block 94 04 00 10 00 00
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  //
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  //
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  //
        0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // DataLength 4096
        0x00, 0x10, 0x00, 0x30, 0xE0, 0xF8, 0x16, 0x00,  // element: out, 64-bit, at the bounce buffer
        0x00, 0x00, 0x00, 0x00,                          // its high half
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // terminator
        0x00, 0x00, 0x00, 0x00,
    };
    const auto frame = LastFrame();
    EXPECT_EQ(frame, expected);
    ASSERT_EQ(firmware_.pieces().size(), 1u);
    EXPECT_EQ(firmware_.pieces()[0], std::vector<uint8_t>(4096, 0x3C)) << "copied in before the post";
}

// ---------------------------------------------------------------------------
// The command block: P + 2 bytes copied, the rest of its room cleared.

TEST_F(PassThroughTest, CommandBlockCopiesOpcodeLengthAndParamsOnly) {
    Start();
    struct Case {
        uint8_t param_length;
        uint32_t element_address;  // the data area: buffer + 30 + P
    };
    const Case cases[] = {{0, 0x0030001E}, {5, 0x00310023}, {30, 0x0032003C}};
    uint64_t physical = kBufferPhys;
    for (const Case& c : cases) {
        SCOPED_TRACE("ParamLength " + std::to_string(c.param_length));
        std::vector<uint8_t> params(c.param_length);
        for (size_t i = 0; i < params.size(); ++i) params[i] = static_cast<uint8_t>(0xC1 + i);
        // An opcode outside the table: no data, and a data area of non-zero
        // bytes right after the parameters that must not reach the frame.
        SCSI_REQUEST_BLOCK& srb = PassThrough(physical, 0x77, params, 16, 0xEE);
        physical += 0x10000;
        // A record left dirty by an earlier request.
        std::memset(const_cast<uint8_t*>(Frame(srb)), 0xFF, 0x48);

        Run(srb);

        const auto frame = LastFrame();
        std::array<uint8_t, 32> expected{};
        expected[0] = 0x77;
        expected[1] = c.param_length;
        std::copy(params.begin(), params.end(), expected.begin() + 2);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), frame.begin() + 0x08));
        EXPECT_EQ(Load32(&frame[0x28]), 0u) << "DataLength survives the copy";
        EXPECT_EQ(Load32(&frame[0x30]), 0u);
        EXPECT_EQ(Load32(&frame[0x34]), c.element_address);
        EXPECT_EQ(Load32(&frame[0x38]), 0u);
        EXPECT_EQ(Load32(&frame[0x3C]), 0u);
        // Past the 32-bit frame nothing is written.
        EXPECT_EQ(Load32(Frame(srb) + 0x40), 0xFFFFFFFFu);
        EXPECT_EQ(CompletionsOf(srb), std::vector<UCHAR>{0x01});
    }
}

// ---------------------------------------------------------------------------
// Refusals: nothing is posted and the bounce buffer stays free.

struct RefusalCase {
    const char* name;
    uint32_t length;  // DataTransferLength, the buffer's exact size
    uint8_t opcode;
    uint8_t param_length;
    std::vector<uint8_t> params;
    bool dump;
    UCHAR status;
};

const RefusalCase kRefusals[] = {
    {"NoRoomForParamLength", 29, 0xA8, 0, {}, false, 0x06},
    {"ParamLengthAboveThirty", 30 + 31 + 7, 0xA8, 31, {}, false, 0x06},
    {"ParamsPastTheEnd", 35, 0xA8, 10, {}, false, 0x06},
    {"IdentifyDataShortByOne", 30 + 1 + 511, 0x01, 1, {0x00}, false, 0x06},
    {"StatusDataShortByOne", 30 + 6, 0xA8, 0, {}, false, 0x06},
    {"LengthBytesPastTheEnd", 31, 0x94, 0, {}, false, 0x06},
    {"PieceBeyondTheBuffer", 30 + 4 + 4095, 0x94, 4, {0x00, 0x10, 0x00, 0x00}, false, 0x06},
    {"PieceAboveBounceBuffer", 30 + 4 + 5537, 0x94, 4, {0xA1, 0x15, 0x00, 0x00}, false, 0x06},
    {"PieceLengthInItsThirdByte", 30 + 4, 0x94, 4, {0x00, 0x00, 0x01, 0x00}, false, 0x06},
    {"PieceLengthInItsFourthByte", 30 + 4, 0x94, 4, {0x00, 0x00, 0x00, 0x01}, false, 0x06},
    {"LogAboveBounceBuffer", 30 + 2 + 0xFFFF, 0xCB, 2, {0xFF, 0xFF}, false, 0x06},
    {"DumpModeFirmware", 30 + 4 + 16, 0x94, 4, {0x10, 0x00, 0x00, 0x00}, true, 0x06},
    {"DumpModeLogRead", 30 + 2 + 16, 0xCA, 2, {0x10, 0x00}, true, 0x06},
    {"DumpModeLogWrite", 30 + 2 + 16, 0xCB, 2, {0x10, 0x00}, true, 0x06},
};

class Refusal : public PassThroughTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(Refusal, CompletedAtOnceAndNothingPosted) {
    const RefusalCase& c = GetParam();
    Start({.dump = c.dump});
    SCSI_REQUEST_BLOCK& srb = RawRequest(kBufferPhys, c.length, c.opcode, c.params, c.param_length);

    adapter().start(&srb);

    EXPECT_EQ(CompletionsOf(srb), std::vector<UCHAR>{c.status});
    EXPECT_TRUE(PostsSinceStart(kPassThroughFunction).empty());
    EXPECT_FALSE(ext()->BounceBusy);
    EXPECT_EQ(ReturnCode(srb), 0xA5A5A5A5u) << "ReturnCode not written";
}

INSTANTIATE_TEST_SUITE_P(Lengths, Refusal, ::testing::ValuesIn(kRefusals),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(PassThroughTest, ExactLengthsAreAccepted) {
    Start();
    SCSI_REQUEST_BLOCK& identify = RawRequest(kBufferPhys, 30 + 1 + 512, 0x01, {0x00}, 1);
    Run(identify);
    SCSI_REQUEST_BLOCK& piece =
        RawRequest(kBufferPhys + 0x10000, 30 + 4 + 5536, 0x94, {0xA0, 0x15, 0x00, 0x00}, 4);
    Run(piece);

    // Lengths of zero, in buffers that end with the bytes that give them.
    SCSI_REQUEST_BLOCK& empty_log = RawRequest(kBufferPhys + 0x20000, 30 + 2, 0xCA, {0x00, 0x00}, 2);
    Run(empty_log);
    SCSI_REQUEST_BLOCK& empty_piece = RawRequest(kBufferPhys + 0x30000, 30 + 4, 0x94, {0, 0, 0, 0}, 4);
    Run(empty_piece);

    EXPECT_EQ(CompletionsOf(identify), std::vector<UCHAR>{0x01});
    EXPECT_EQ(CompletionsOf(piece), std::vector<UCHAR>{0x01});
    EXPECT_EQ(PostsSinceStart(kPassThroughFunction).size(), 4u);
    EXPECT_EQ(CompletionsOf(empty_log), std::vector<UCHAR>{0x01});
    EXPECT_EQ(CompletionsOf(empty_piece), std::vector<UCHAR>{0x01});
    EXPECT_EQ(ReturnCode(piece), 0u);
    ASSERT_EQ(firmware_.pieces().size(), 1u);
    EXPECT_EQ(firmware_.pieces()[0].size(), 5536u);
}

TEST_F(PassThroughTest, RecordOutsideTheWindowIsRefusedAndKeepsNoBounceBuffer) {
    Start();
    uint64_t physical = kBufferPhys;
    for (uint64_t record : {0x100000000ull, 0x20100001ull}) {
        SCOPED_TRACE(record);
        SCSI_REQUEST_BLOCK& srb = PassThrough(physical, 0x94, {0x10, 0, 0, 0}, 16, 0, record);
        physical += 0x10000;

        adapter().start(&srb);

        EXPECT_EQ(CompletionsOf(srb), std::vector<UCHAR>{0x0A});
        EXPECT_FALSE(ext()->BounceBusy);
    }
    EXPECT_TRUE(PostsSinceStart(kPassThroughFunction).empty());
}

// The direct path translates the data area itself: a buffer whose header
// lies in another page is fine, a data area across a page break is not.
TEST_F(PassThroughTest, DirectDataAreaMustBeContiguousFromItsOwnStart) {
    Start();
    auto* pages = static_cast<uint8_t*>(
        machine().memory().map_fragmented(0x2000, 0x1000, {0x00500000, 0x00700000}, "two pages"));
    struct Case {
        size_t buffer_offset;  // from the start of the first page
        std::vector<UCHAR> statuses;
        uint32_t element_address;
    };
    // Header from 0xFF0: the data area (offset 31) starts 15 bytes into the
    // second page. Header from 0xF9C: the data area starts 69 bytes before
    // the break.
    const Case cases[] = {{0xFF0, {0x01}, 0x0070000F}, {0xF9C, {0x12}, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.buffer_offset);
        uint8_t* buffer = pages + c.buffer_offset;
        std::memset(buffer, 0, 30 + 1 + 512);
        SCSI_REQUEST_BLOCK& srb = ControlRequest(buffer, 30 + 1 + 512, kCtlPassThrough);
        buffer[0x1C] = 0x01;
        buffer[0x1D] = 1;
        const size_t posts = PostsSinceStart(kPassThroughFunction).size();

        Run(srb);

        EXPECT_EQ(CompletionsOf(srb), c.statuses);
        if (c.statuses[0] == 0x01) {
            EXPECT_EQ(Load32(&LastFrame()[0x34]), c.element_address);
            EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer) + 0x2F, 7), "Kesta 9");
        } else {
            EXPECT_EQ(PostsSinceStart(kPassThroughFunction).size(), posts);
        }
    }
}

// ---------------------------------------------------------------------------
// The bounce buffer's single owner.

TEST_F(PassThroughTest, SecondBounceRequestIsBusyUntilTheFirstCompletes) {
    Start();
    SCSI_REQUEST_BLOCK& first = PassThrough(kBufferPhys, 0xCB, {0x10, 0x00}, 16, 0x11);
    SCSI_REQUEST_BLOCK& second = PassThrough(kBufferPhys + 0x10000, 0x94, {0x10, 0, 0, 0}, 16, 0x22);
    SCSI_REQUEST_BLOCK& direct = PassThrough(kBufferPhys + 0x20000, 0xA8, {}, 7);
    SCSI_REQUEST_BLOCK& third = PassThrough(kBufferPhys + 0x30000, 0x94, {0x10, 0, 0, 0}, 16, 0x33);

    adapter().start(&first);  // its completion waits for the interrupt routine
    adapter().start(&second);
    adapter().start(&direct);
    EXPECT_EQ(CompletionsOf(second), std::vector<UCHAR>{0x05});
    EXPECT_EQ(ext()->BusyAnswers, 1u);
    EXPECT_TRUE(ext()->BounceBusy);
    const auto* bounce = static_cast<const uint8_t*>(ext()->BounceBuffer);
    EXPECT_EQ(bounce[0], 0x11) << "the busy request left the owner's data alone";

    adapter().service_interrupts();
    EXPECT_EQ(CompletionsOf(first), std::vector<UCHAR>{0x01});
    EXPECT_EQ(CompletionsOf(direct), std::vector<UCHAR>{0x01});
    EXPECT_FALSE(ext()->BounceBusy);

    Run(third);
    EXPECT_EQ(CompletionsOf(third), std::vector<UCHAR>{0x01});
    EXPECT_EQ(PostsSinceStart(kPassThroughFunction).size(), 3u);
    ASSERT_EQ(firmware_.pieces().size(), 1u);
    EXPECT_EQ(firmware_.pieces()[0], std::vector<uint8_t>(16, 0x33));
}

// The firmware may end a bounce request with a bare success token instead
// of a reply: the request completes and the bounce buffer is free again.
class AnswersWithoutReply : public PassThroughFirmware {
public:
    PassThroughOutcome pass_through(const DecodedPassThroughFrame& frame, DmaAccess& dma) override {
        PassThroughOutcome outcome = PassThroughFirmware::pass_through(frame, dma);
        outcome.kind = CompletionKind::FastSuccess;
        return outcome;
    }
};

TEST_F(PassThroughTest, FastAnswerReleasesTheBounceBuffer) {
    Start();
    AnswersWithoutReply fast;
    model_.set_frame_handler(&fast);
    SCSI_REQUEST_BLOCK& first = PassThrough(kBufferPhys, 0xCB, {0x10, 0x00}, 16);
    Run(first);
    EXPECT_EQ(CompletionsOf(first), std::vector<UCHAR>{0x01});
    EXPECT_FALSE(ext()->BounceBusy);

    model_.set_frame_handler(&firmware_);
    SCSI_REQUEST_BLOCK& next = PassThrough(kBufferPhys + 0x10000, 0xCB, {0x10, 0x00}, 16);
    Run(next);
    EXPECT_EQ(CompletionsOf(next), std::vector<UCHAR>{0x01});
    EXPECT_EQ(PostsSinceStart(kPassThroughFunction).size(), 2u);
}

TEST_F(PassThroughTest, LateReplyAfterBusResetReleasesTheBounceBuffer) {
    Start();
    SCSI_REQUEST_BLOCK& first = PassThrough(kBufferPhys, 0xCB, {0x10, 0x00}, 16);
    SCSI_REQUEST_BLOCK& during = PassThrough(kBufferPhys + 0x10000, 0xCB, {0x10, 0x00}, 16);
    SCSI_REQUEST_BLOCK& after = PassThrough(kBufferPhys + 0x20000, 0xCB, {0x10, 0x00}, 16);

    adapter().start(&first);
    adapter().reset_bus(0);  // the port driver completes it; the controller still holds it
    adapter().start(&during);
    EXPECT_EQ(CompletionsOf(during), std::vector<UCHAR>{0x05});

    adapter().service_interrupts();  // the late reply: dropped, and the buffer freed
    EXPECT_EQ(CompletionsOf(first), std::vector<UCHAR>{0x0E});
    EXPECT_FALSE(ext()->BounceBusy);

    Run(after);
    EXPECT_EQ(CompletionsOf(after), std::vector<UCHAR>{0x01});
}

// ---------------------------------------------------------------------------
// Completion: ReturnCode, copy-back, identify fix-up.

struct ReturnCodeCase {
    uint8_t completion_code;
    uint8_t detail_status;
    uint32_t return_code;
};

TEST_F(PassThroughTest, ReturnCodeSignExtendsBothCodes) {
    Start();
    const ReturnCodeCase cases[] = {
        {0x00, 0x00, 0x00000000}, {0x01, 0x02, 0x00020001}, {0x01, 0x90, 0xFF900001},
        {0x85, 0x00, 0xFFFFFF85}, {0x85, 0x7F, 0xFFFFFF85}, {0x7F, 0x80, 0xFF80007F},
    };
    uint64_t physical = kBufferPhys;
    for (const ReturnCodeCase& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << int(c.completion_code) << "/" << int(c.detail_status));
        SCSI_REQUEST_BLOCK& srb = PassThrough(physical, 0xA8, {}, 7);
        physical += 0x10000;
        std::memset(Bytes(srb) + 0x14, 0xA5, 4);
        firmware_.override_next({CompletionKind::Reply, c.completion_code, c.detail_status});

        Run(srb);

        EXPECT_EQ(CompletionsOf(srb), std::vector<UCHAR>{0x01}) << "success whatever the controller said";
        EXPECT_EQ(ReturnCode(srb), c.return_code);
    }
}

TEST_F(PassThroughTest, LogReadIsCopiedBackAlsoOnError) {
    Start();
    std::vector<uint8_t> log(512);
    for (size_t i = 0; i < log.size(); ++i) log[i] = static_cast<uint8_t>(i * 7 + 3);
    firmware_.set_log(log);
    SCSI_REQUEST_BLOCK& srb = PassThrough(kBufferPhys, 0xCA, {0x00, 0x02}, 512 + 8, 0x00);
    firmware_.override_next({CompletionKind::Reply, 0x85, 0x12});

    Run(srb);

    EXPECT_EQ(CompletionsOf(srb), std::vector<UCHAR>{0x01});
    EXPECT_EQ(ReturnCode(srb), 0xFFFFFF85u);
    EXPECT_EQ(std::vector<uint8_t>(Bytes(srb) + 32, Bytes(srb) + 32 + 512), log);
    EXPECT_EQ(std::vector<uint8_t>(Bytes(srb) + 32 + 512, Bytes(srb) + 32 + 520), std::vector<uint8_t>(8, 0))
        << "no more than DataLength";
    EXPECT_FALSE(ext()->BounceBusy);
}

struct FixUpCase {
    const char* name;
    const char* model;
    uint8_t param0;
    uint32_t link;
    uint8_t speed;  // data area byte 0x60 after completion
    uint8_t width;  // data area byte 0x61
};

const FixUpCase kFixUps[] = {
    {"KestaWidth4", "Kesta 9", 0, 0x10410040, 1, 4},
    {"M14RWidth4", "M14R-QT", 0, 0x10410040, 1, 4},
    {"KestaWidth16", "Kesta 9", 0, 0x11020040, 2, 0},
    {"ParameterOne", "Kesta 9", 1, 0x10410040, 0xFF, 0xFF},  // as the controller returned them
    {"OtherModel", "Kesta 8", 0, 0x10410040, 0xFF, 0xFF},
};

class IdentifyFixUp : public PassThroughTest, public ::testing::WithParamInterface<FixUpCase> {};

TEST_P(IdentifyFixUp, LinkSpeedAndWidthForTheTwoModels) {
    const FixUpCase& c = GetParam();
    Start();
    firmware_.set_model(c.model);
    ext()->LinkCtrlSts = c.link;
    SCSI_REQUEST_BLOCK& srb = PassThrough(kBufferPhys, 0x01, {c.param0}, 512, 0xA5);

    Run(srb);

    EXPECT_EQ(CompletionsOf(srb), std::vector<UCHAR>{0x01});
    const uint8_t* data = Bytes(srb) + 31;
    EXPECT_EQ(data[0x60], c.speed);
    EXPECT_EQ(data[0x61], c.width);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data) + 16, 7), c.model);
    // Every other byte as the controller returned it.
    auto identify = firmware_.identify_data();
    identify[0x60] = c.speed;
    identify[0x61] = c.width;
    EXPECT_TRUE(std::equal(identify.begin(), identify.end(), data));
}

INSTANTIATE_TEST_SUITE_P(Models, IdentifyFixUp, ::testing::ValuesIn(kFixUps),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// With no link state from discovery, every match probes again until a value
// is obtained; from then on the value is reused without a probe.
TEST_F(PassThroughTest, LateProbeRetriedUntilItFindsTheLink) {
    Start();
    ASSERT_EQ(ext()->LinkCtrlSts, 0u);
    auto probes = [&] {
        int count = 0;
        for (const std::string& print : trace().prints()) count += print.rfind("pValue = ", 0) == 0;
        return count;
    };
    auto identify = [&](uint64_t physical) {
        SCSI_REQUEST_BLOCK& srb = PassThrough(physical, 0x01, {0x00}, 512);
        Run(srb);
        EXPECT_EQ(CompletionsOf(srb), std::vector<UCHAR>{0x01});
        return Bytes(srb) + 31;
    };
    trace().clear();

    const uint8_t* data = identify(kBufferPhys);
    EXPECT_EQ(probes(), 1) << "one read of the switch's identity";
    EXPECT_EQ(data[0x60], 0xFF) << "left as the controller returned it";
    EXPECT_EQ(data[0x61], 0xFF);
    identify(kBufferPhys + 0x10000);
    EXPECT_EQ(probes(), 2);

    // The switch above the adapter, and the bridge with the link above it.
    PciConfigSpace::Image switch_port(256, 0);
    const uint8_t switch_id[] = {0xB5, 0x10, 0x18, 0x85};
    std::memcpy(switch_port.data(), switch_id, 4);
    machine().pci().add_function({kAdapterBus - 1, 0, 0}, switch_port);
    PciConfigSpace::Image bridge(256, 0);
    bridge[0x34] = 0x40;
    bridge[0x40] = 0x10;  // PCI Express capability, last of the list
    bridge[0x50] = 0x40;  // Link Control 0x0040
    bridge[0x52] = 0x41;  // Link Status 0x1041: speed 1, width 4
    bridge[0x53] = 0x10;
    machine().pci().add_function({kAdapterBus - 2, 0, 0}, bridge);

    data = identify(kBufferPhys + 0x20000);
    EXPECT_EQ(ext()->LinkCtrlSts, 0x10410040u);
    EXPECT_EQ(data[0x60], 1);
    EXPECT_EQ(data[0x61], 4);

    const int before = probes();
    data = identify(kBufferPhys + 0x30000);
    EXPECT_EQ(probes(), before) << "a value once obtained is reused";
    EXPECT_EQ(data[0x61], 4);
}

// ---------------------------------------------------------------------------
// The firmware model behind it: a firmware image in pieces, the
// configuration page, and bad parameters.

TEST_F(PassThroughTest, FirmwareImageConfigPageAndBadParameters) {
    Start();
    uint64_t physical = kBufferPhys;
    auto run = [&](uint8_t opcode, std::vector<uint8_t> params, uint32_t data,
                   uint8_t fill) -> SCSI_REQUEST_BLOCK& {
        SCSI_REQUEST_BLOCK& srb = PassThrough(physical, opcode, params, data, fill);
        physical += 0x10000;
        Run(srb);
        EXPECT_EQ(CompletionsOf(srb), std::vector<UCHAR>{0x01});
        return srb;
    };

    EXPECT_EQ(ReturnCode(run(0x95, {0x08, 0, 0, 0}, 8, 0x01)), 0x00050001u) << "a piece before the first";
    run(0x94, {0x08, 0, 0, 0}, 8, 0x01);
    run(0x95, {0x04, 0, 0, 0}, 4, 0x02);
    EXPECT_EQ(firmware_.commits(), 0u);
    EXPECT_EQ(ReturnCode(run(0x96, {0x02, 0, 0, 0}, 2, 0x03)), 0u);
    EXPECT_EQ(firmware_.commits(), 1u);
    EXPECT_EQ(firmware_.committed_image(), (std::vector<uint8_t>{1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3}));

    run(0xB1, {}, 512, 0x6B);
    SCSI_REQUEST_BLOCK& page = run(0xB2, {}, 512, 0x00);
    EXPECT_EQ(std::vector<uint8_t>(Bytes(page) + 30, Bytes(page) + 30 + 512),
              std::vector<uint8_t>(512, 0x6B));

    EXPECT_EQ(ReturnCode(run(0x55, {}, 0, 0)), 0x00010001u) << "unknown opcode";
    firmware_.set_bad_parameter_codes(0x10, 0x33);
    EXPECT_EQ(ReturnCode(run(0x55, {}, 0, 0)), 0x00330010u) << "the test's own codes";
}

}  // namespace
}  // namespace zsim::test
