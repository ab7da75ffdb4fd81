/*
 * Fetches a posted request frame into a local buffer with one fixed-size read, then decodes and
 * checks that copy, so the fields and the checks see the same bytes. The pass-through and
 * event-control checks are written out here, while the SCSI decoder leaves its checks to the
 * inline check_scsi_frame, which also serves callers that hold the bytes already. A decoder gives
 * up at the first check that fails, and a partly filled frame never reaches the caller.
 */
#include "sim/model/frame_decoder.h"

#include <algorithm>
#include <cstring>

namespace zsim {

namespace {

constexpr const char* kNoFrame = "posted value designates no frame";

}  // namespace

std::optional<DecodedScsiFrame> decode_scsi_frame(DmaAccess& dma, uint64_t address, uint32_t posted,
                                                  DecodeOptions options) {
    std::array<uint8_t, fmt::kScsiFrameSize> bytes{};
    if (!dma.read(address, bytes, kNoFrame)) return std::nullopt;
    // Built inside the optional, so that the check fills the returned object directly and the
    // frame, with its room for a long element list, is not copied out of a local.
    std::optional<DecodedScsiFrame> f(std::in_place);
    if (!check_scsi_frame(dma, address, posted, options, bytes.data(), *f, dma.memory().cached_runs()))
        return std::nullopt;
    return f;
}

std::optional<DecodedPassThroughFrame> decode_pass_through_frame(DmaAccess& dma, uint64_t address,
                                                                 const DecodeOptions& options) {
    DecodedPassThroughFrame f;
    f.address = address;
    if (!dma.read(address, f.bytes, kNoFrame)) return std::nullopt;
    const uint8_t* b = f.bytes.data();
    f.direction = b[fmt::kFrameSelector];
    f.context = fmt::load32(b + fmt::kFrameContext);
    f.opcode = b[fmt::kPassThroughOpcode];
    f.param_length = b[fmt::kPassThroughParamLength];
    // The block starts at the opcode, so its first two bytes repeat opcode and param_length and
    // the parameters follow from index 2.
    std::memcpy(f.command_block.data(), b + fmt::kPassThroughCommandBlock, fmt::kPassThroughCommandBlockSize);
    f.data_length = fmt::load32(b + fmt::kPassThroughDataLength);

    const bool direction_known = f.direction == fmt::kPtDirectionNone ||
                                 f.direction == fmt::kPtDirectionOut || f.direction == fmt::kPtDirectionIn;
    if (b[fmt::kFrameByte0] != 0 || b[fmt::kFrameByte1] != 0 || !direction_known ||
        !all_zero(b + fmt::kPassThroughReserved2C, 4)) {
        dma.violation(detail::kMalformedHeader, "pass-through frame at " + hex(address) +
                                                    ": bytes 0..1 and 0x2C..0x2F "
                                                    "must be 0, Direction 0, 1 or 2 (is " +
                                                    std::to_string(f.direction) + ")");
        return std::nullopt;
    }
    // The 2 counts the opcode and length bytes ahead of the parameters: ParamLength 30 just fills
    // the 32 bytes, 31 is refused.
    if (size_t(f.param_length) + 2 > fmt::kPassThroughCommandBlockSize) {
        dma.violation("command block longer than its room", "ParamLength " + std::to_string(f.param_length));
        return std::nullopt;
    }

    const uint8_t* element = b + fmt::kPassThroughElement;
    f.list.sg64 = fmt::load32(element + fmt::kSgElementFlagsLength) & fmt::kSgAddress64;
    f.list.data_out = f.direction == fmt::kPtDirectionOut;
    const size_t width = f.list.sg64 ? fmt::kSgElement64Size : fmt::kSgElement32Size;
    // The terminator is a second, all-zero element of the same width. A 64-bit element at 0x30 has
    // it at 0x3C..0x47, which ends exactly at the 0x48 bytes fetched; a 32-bit one has it at
    // 0x38..0x3F.
    if (!all_zero(element + width, width)) {
        dma.violation("pass-through element has no terminator", "frame at " + hex(address));
        return std::nullopt;
    }
    std::memcpy(f.list.inline_area.data(), element, 2 * width);
    f.list.inline_used = 2 * width;  // the rest of the area is this decoder's own zeros
    SgElementList elements;
    if (!dma.elements(f.list, f.data_length, elements)) return std::nullopt;
    // With an empty list, element keeps its default value.
    if (!elements.empty()) f.element = elements.front();

    // For example, a frame at 0x1018 belongs to the record at 0x1000, so with a high half of 0 its
    // Context must be 0x800.
    if (options.check_record_layout &&
        !detail::context_matches_record(address, f.context, options.high_half)) {
        dma.violation("Context does not designate the frame's record",
                      "Context " + hex(f.context) + ", frame at " + hex(address));
        return std::nullopt;
    }
    return f;
}

std::optional<DecodedEventControl> decode_event_control(DmaAccess& dma, uint64_t address) {
    std::array<uint8_t, fmt::kFrameHeaderSize> b{};
    if (!dma.read(address, b, kNoFrame)) return std::nullopt;
    DecodedEventControl f;
    f.address = address;
    f.enable = b[fmt::kFrameSelector];
    f.context = fmt::load32(b.data() + fmt::kFrameContext);
    // Enable is a plain 0 or 1, and Context must be the fixed value 1 rather than one derived from
    // a record address.
    if (b[fmt::kFrameByte0] != 0 || b[fmt::kFrameByte1] != 0 || f.enable > 1 ||
        f.context != fmt::kEventControlContext) {
        dma.violation("malformed event-control frame", "frame at " + hex(address) + ": Enable " +
                                                           std::to_string(f.enable) + ", Context " +
                                                           hex(f.context));
        return std::nullopt;
    }
    return f;
}

}  // namespace zsim
