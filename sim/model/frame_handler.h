// What the controller's firmware does with a command: the decoded forms of
// the SCSI and pass-through frames, the outcome a handler returns, and the
// handler interface behind which virtual disks and the pass-through firmware
// plug in.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "sim/model/dma_access.h"
#include "sim/model/frames.h"

namespace zsim {

struct DecodedScsiFrame {
    uint64_t address = 0;       // full physical address of the frame
    uint32_t posted_value = 0;  // the InboundQueue value as written
    uint8_t target = 0;
    uint32_t context = 0;
    uint8_t cdb_length = 0;
    std::array<uint8_t, fmt::kScsiCdbMax> cdb{};
    uint32_t flags = 0;  // IO_FLAG_* bits
    uint32_t data_length = 0;
    uint32_t status_address_low = 0;
    uint64_t status_address = 0;  // windowed with InboundMessage0
    SgListSource list;            // feed to DmaAccess::to_host / from_host
    SgElementList elements;       // the checked list, as fetched at post time

    bool data_in() const { return flags & fmt::kIoFlagDataIn; }
    bool data_out() const { return flags & fmt::kIoFlagDataOut; }
};

struct DecodedPassThroughFrame {
    uint64_t address = 0;
    uint8_t direction = 0;  // PT_DIRECTION_*
    uint32_t context = 0;
    uint8_t opcode = 0;
    uint8_t param_length = 0;
    std::array<uint8_t, fmt::kPassThroughCommandBlockSize> command_block{};  // frame bytes 0x08..0x27
    uint32_t data_length = 0;
    SgListSource list;  // one inline element of the width its flags say
    SgElement element;
    std::array<uint8_t, fmt::kPassThroughInterpreted> bytes{};
};

enum class CompletionKind {
    FastSuccess,  // Context posted to the outbound queue, no reply frame
    Reply,        // a reply frame filled and posted
    None,         // the command is swallowed (no completion at all)
};

// Timing of a completion, the same three fields on both outcomes (ignored
// when the kind is None); all off is a completion as a good firmware gives it.
//
// delay_ns   added to the model's completion latency for this command only.
//            Completions are delivered in order of due time, so different
//            delays reorder them.
// duplicate  the command is answered twice, one right after the other. A
//            fast completion posts its Context twice. A reply is written into
//            two lent reply frames and both values are posted (the second
//            waits for a frame like any reply); the status block is written
//            once, with the first. Two frames rather than one value twice: a
//            host that drops the stale copy still lends its frame back, and
//            a frame posted twice would then be lent twice.
//            (ControllerModel::duplicate_next_completion() is the other
//            fault: the very same value twice.)
// hold       the completion is kept by the model, whole, until
//            ControllerModel::release_held() delivers it as it was: a late
//            completion, for instance after a bus reset. The command has
//            finished: its status block is written when it is held, only the
//            posting waits. A held completion survives reset(); its delay is
//            not applied again at release.

struct ScsiOutcome {
    CompletionKind kind = CompletionKind::FastSuccess;
    uint8_t completion_code = 0;
    uint8_t scsi_status = 0;      // reply byte 8 (DetailStatus)
    uint32_t transfer_count = 0;  // reply bytes 0x0C..0x0F
    // Written at the frame's StatusAddress before the reply is posted.
    std::optional<std::array<uint8_t, fmt::kStatusBlockSize>> status_block;
    uint64_t delay_ns = 0;   // see "Timing of a completion"
    bool duplicate = false;  // see "Timing of a completion"
    bool hold = false;       // see "Timing of a completion"
};

struct PassThroughOutcome {
    CompletionKind kind = CompletionKind::Reply;
    uint8_t completion_code = 0;
    uint8_t detail_status = 0;
    uint64_t delay_ns = 0;   // see "Timing of a completion"
    bool duplicate = false;  // see "Timing of a completion"
    bool hold = false;       // see "Timing of a completion"
};

// Called by the controller model on whichever thread posted the frame: with
// its state lock held, or, for a SCSI frame queued inside a PostingScope
// (sim/device.h), without it and on several threads at once, so that a
// handler locks what it shares. A handler must not touch the model's
// registers. Data moves only through `dma`.
class FrameHandler {
public:
    virtual ~FrameHandler() = default;
    virtual ScsiOutcome scsi(const DecodedScsiFrame& frame, DmaAccess& dma) = 0;
    virtual PassThroughOutcome pass_through(const DecodedPassThroughFrame& frame, DmaAccess& dma) = 0;
};

// Moves no data: every SCSI command succeeds at once (fast completion), every
// pass-through command is answered by a function-3 reply with completion
// code 0.
class DefaultFrameHandler : public FrameHandler {
public:
    ScsiOutcome scsi(const DecodedScsiFrame&, DmaAccess&) override { return ScsiOutcome{}; }
    PassThroughOutcome pass_through(const DecodedPassThroughFrame&, DmaAccess&) override {
        return PassThroughOutcome{};
    }
};

}  // namespace zsim
