// Fetching and checking request frames by DMA. Each decoder reads the bytes
// the host posted, reports every breach of the formats through the DMA
// engine's ViolationSink and returns nullopt for a frame the controller must
// not execute.
#pragma once

#include <cstdint>
#include <optional>

#include "sim/controller/dma_access.h"
#include "sim/controller/frame_handler.h"

namespace zsim {

struct DecodeOptions {
    uint32_t high_half = 0;           // InboundMessage0: high half of every 32-bit address
    bool check_record_layout = true;  // frame, Context and status block placed as in a request record
    // The caller has found the whole request record around the frame (the
    // frame at 0x18 into it, the status block at 0x1C6C) in DMA memory: a
    // status block in its place there needs no look of its own.
    bool record_is_dma_memory = false;
};

struct DecodedEventControl {
    uint64_t address = 0;
    uint8_t enable = 0;
    uint32_t context = 0;
};

// `address` is the frame's full physical address, `posted` the InboundQueue
// value (bit 0: by-reference list).
std::optional<DecodedScsiFrame> decode_scsi_frame(DmaAccess& dma, uint64_t address, uint32_t posted,
                                                  DecodeOptions options);
// The same checks on the 512 bytes of the frame at `address`, which the
// caller has read (in place or into a buffer of its own): fills in `frame`
// and says whether the controller may execute it. Each byte is read once.
// Lets the model decode into a frame it reuses (a decoded frame carries room
// for the longest list).
bool check_scsi_frame(DmaAccess& dma, uint64_t address, uint32_t posted, DecodeOptions options,
                      const uint8_t* bytes, DecodedScsiFrame& frame);
std::optional<DecodedPassThroughFrame> decode_pass_through_frame(DmaAccess& dma, uint64_t address,
                                                                 const DecodeOptions& options);
std::optional<DecodedEventControl> decode_event_control(DmaAccess& dma, uint64_t address);

}  // namespace zsim
