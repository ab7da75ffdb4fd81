// The controller firmware's answer to pass-through commands: identify data,
// a firmware image taken in pieces, a status block, a configuration page and
// a non-volatile log, each moved by DMA through the frame's single element.
//
// The model's own choices, which a test may rely on:
//   - Identify (0x01, in, 512 bytes): bytes 0..7 the firmware revision
//     "FW 3.10 ", bytes 8..15 the serial "ZS000001", bytes 16..39 the model
//     string, space-padded (set_model), bytes 0x60 and 0x61 0xFF (link speed
//     and width unknown to the controller), every other byte zero. The
//     parameters are not looked at.
//   - Firmware image (0x94 first piece, 0x95 next piece, 0x96 last piece and
//     commit; out; Params bytes 0..3 = piece length): the pieces are kept in
//     order; the last one commits their concatenation as the running image.
//     A 0x95 or 0x96 without a 0x94 before it is a sequence error.
//   - Status (0xA8, in, 7 bytes): the bytes set with set_status.
//   - Configuration page (0xB1 write, out; 0xB2 read, in; 512 bytes).
//   - Log (0xCB write, out; 0xCA read, in; Params bytes 0..1 = length): the
//     log holds kLogCapacity bytes; a write replaces its first `length`
//     bytes, a read returns them.
// Bad parameters (an unknown opcode, a direction or length that does not fit
// the opcode, a missing parameter, a sequence error, a log length beyond the
// log) are answered with a reply: completion code kBadParameterCompletion and
// one of the detail codes below, or the codes a test sets.
//
// Frame checks: the frame must carry one element of the adapter's width
// (when set_expected_width was given) followed by a terminator, without the
// by-reference flag, and with SG_DATA_OUT exactly for host-to-controller
// transfers. A breach goes to the DMA engine's violation sink and the frame
// gets no completion, as the controller model does for malformed frames.
//
// Thread-safe: the controller model calls in under its own lock; the test
// reads and configures the state from its own thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/model/frame_handler.h"
#include "sim/spin_lock.h"

namespace zsim {

class PassThroughFirmware : public FrameHandler {
public:
    static constexpr uint8_t kOpIdentify = 0x01;
    static constexpr uint8_t kOpFirmwareFirst = 0x94;
    static constexpr uint8_t kOpFirmwareNext = 0x95;
    static constexpr uint8_t kOpFirmwareLast = 0x96;
    static constexpr uint8_t kOpStatus = 0xA8;
    static constexpr uint8_t kOpConfigWrite = 0xB1;
    static constexpr uint8_t kOpConfigRead = 0xB2;
    static constexpr uint8_t kOpLogRead = 0xCA;
    static constexpr uint8_t kOpLogWrite = 0xCB;

    static constexpr size_t kIdentifySize = 512;
    static constexpr size_t kModelOffset = 16;
    static constexpr size_t kModelFieldSize = 24;
    static constexpr size_t kLinkSpeedOffset = 0x60;
    static constexpr size_t kLinkWidthOffset = 0x61;
    static constexpr uint8_t kLinkUnknown = 0xFF;
    static constexpr size_t kStatusSize = 7;
    static constexpr size_t kConfigPageSize = 512;
    static constexpr size_t kLogCapacity = 8192;
    static constexpr size_t kMaxImageSize = 4u << 20;

    // Codes of a reply to bad parameters, unless the test sets its own.
    static constexpr uint8_t kBadParameterCompletion = 0x01;
    static constexpr uint8_t kDetailUnknownOpcode = 0x01;
    static constexpr uint8_t kDetailBadDirection = 0x02;
    static constexpr uint8_t kDetailBadLength = 0x03;
    static constexpr uint8_t kDetailMissingParameter = 0x04;
    static constexpr uint8_t kDetailSequence = 0x05;
    static constexpr uint8_t kDetailLogRange = 0x06;

    // One command as the firmware received it.
    struct Command {
        uint8_t opcode = 0;
        std::vector<uint8_t> params;
        uint8_t direction = 0;
        uint32_t data_length = 0;
        uint64_t element_address = 0;
        std::array<uint8_t, fmt::kPassThroughInterpreted> frame{};  // the frame's bytes as fetched
    };

    PassThroughFirmware();

    // ---- FrameHandler ----
    // Every SCSI command succeeds at once; no data moves.
    ScsiOutcome scsi(const DecodedScsiFrame& frame, DmaAccess& dma) override;
    PassThroughOutcome pass_through(const DecodedPassThroughFrame& frame, DmaAccess& dma) override;
    // The same, for a handler that delegates to this one.
    PassThroughOutcome handle(const DecodedPassThroughFrame& frame, DmaAccess& dma);

    // ---- Configuration ----
    void set_model(const std::string& model);  // at most kModelFieldSize bytes
    void set_status(const std::array<uint8_t, kStatusSize>& status);
    void set_log(const std::vector<uint8_t>& contents);  // at most kLogCapacity bytes, rest zero
    // Both frame widths are accepted until this is called.
    void set_expected_width(bool sg64);
    // Codes of every later reply to bad parameters.
    void set_bad_parameter_codes(uint8_t completion_code, uint8_t detail_status);
    // The next command is carried out as usual, but its reply carries these
    // codes (or its completion is of this kind).
    void override_next(PassThroughOutcome outcome);

    // ---- Observation ----
    std::vector<Command> commands() const;
    std::vector<std::vector<uint8_t>> pieces() const;  // of the image begun by the last 0x94
    std::vector<uint8_t> committed_image() const;
    unsigned commits() const;
    std::array<uint8_t, kConfigPageSize> config_page() const;
    std::vector<uint8_t> log() const;
    std::array<uint8_t, kIdentifySize> identify_data() const;

private:
    PassThroughOutcome execute_locked(const DecodedPassThroughFrame& frame, DmaAccess& dma);
    PassThroughOutcome bad_locked(uint8_t detail) const;
    bool frame_ok(const DecodedPassThroughFrame& frame, DmaAccess& dma) const;
    std::array<uint8_t, kIdentifySize> identify_data_locked() const;

    // Taken at every command, under the controller model's own lock, and by
    // the configuration and observation calls of other threads: uncontended
    // almost always.
    mutable SpinLock lock_;
    std::string model_ = "Kesta 9";
    std::array<uint8_t, kStatusSize> status_{};
    std::array<uint8_t, kConfigPageSize> config_page_{};
    std::vector<uint8_t> log_;
    std::optional<bool> expected_sg64_;
    std::optional<std::pair<uint8_t, uint8_t>> bad_codes_;
    std::optional<PassThroughOutcome> override_;
    bool image_open_ = false;
    std::vector<std::vector<uint8_t>> pieces_;
    std::vector<uint8_t> image_;
    unsigned commits_ = 0;
    std::vector<Command> commands_;
};

}  // namespace zsim
