// Fetching and checking request frames by DMA. Each decoder reads the bytes
// the host posted, reports every breach of the formats through the DMA
// engine's ViolationSink and returns nullopt for a frame the controller must
// not execute.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "sim/model/dma_access.h"
#include "sim/model/frame_handler.h"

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
// Inline (below), so that the controller model checks a posted frame
// without a call of its own. `runs`: the calling thread's cached runs of
// dma.memory(), which the elements are looked up in.
bool check_scsi_frame(DmaAccess& dma, uint64_t address, uint32_t posted, DecodeOptions options,
                      const uint8_t* bytes, DecodedScsiFrame& frame, const PhysicalMemory::CachedRuns& runs);
std::optional<DecodedPassThroughFrame> decode_pass_through_frame(DmaAccess& dma, uint64_t address,
                                                                 const DecodeOptions& options);
std::optional<DecodedEventControl> decode_event_control(DmaAccess& dma, uint64_t address);

namespace detail {

inline constexpr const char* kMalformedHeader = "malformed frame header";

static_assert(fmt::kScsiCdbMax == 16, "a CDB field is two 64-bit words");

// The bits of a little-endian word that hold its bytes from `first` on.
constexpr uint64_t bytes_from(unsigned first) {
    return first >= 8 ? 0 : ~uint64_t(0) << (8 * first);
}

// True when every byte of the 16-byte CDB field past `length` (at most 16) is zero.
inline bool cdb_tail_zero(const uint8_t* cdb, unsigned length) {
    uint64_t low = 0;
    uint64_t high = 0;
    std::memcpy(&low, cdb, sizeof low);
    std::memcpy(&high, cdb + sizeof low, sizeof high);
    return ((low & bytes_from(length)) | (high & bytes_from(length > 8 ? length - 8 : 0))) == 0;
}

// Bytes 0..1 and 0x0A..0x0B of a SCSI frame zero and byte 9 the marker, in
// two words: the frame's first eight bytes and its next eight.
inline bool header_bytes_good(const uint8_t* b) {
    static_assert(
        fmt::kFrameByte0 == 0 && fmt::kFrameByte1 == 1 && fmt::kScsiMarker == 9 && fmt::kScsiReserved0A == 10,
        "the checked header bytes lie in the first two words");
    constexpr uint64_t kFirstMask = 0xFFFF;       // bytes 0 and 1
    constexpr uint64_t kSecondMask = 0xFFFFFF00;  // bytes 9, 0x0A and 0x0B
    constexpr uint64_t kSecondWant = uint64_t(fmt::kScsiMarkerValue) << 8;
    return (fmt::load64(b) & kFirstMask) == 0 && (fmt::load64(b + 8) & kSecondMask) == kSecondWant;
}

// A frame lives 0x18 bytes into its request record, and the record's address
// halved is the Context.
inline bool context_matches_record(uint64_t frame_address, uint32_t context, uint32_t high_half) {
    if (frame_address < fmt::kRecordFrameOffset) return false;
    uint64_t record = frame_address - fmt::kRecordFrameOffset;
    return (record >> 32) == high_half && (record & 1) == 0 && uint32_t(record) >> 1 == context;
}

}  // namespace detail

[[gnu::always_inline]] inline bool check_scsi_frame(DmaAccess& dma, uint64_t address, uint32_t posted,
                                                    DecodeOptions options, const uint8_t* b,
                                                    DecodedScsiFrame& f,
                                                    const PhysicalMemory::CachedRuns& runs) {
    f.address = address;
    f.posted_value = posted;

    f.target = b[fmt::kFrameSelector];
    f.context = fmt::load32(b + fmt::kFrameContext);
    f.cdb_length = b[fmt::kScsiCdbLength];
    f.flags = fmt::load32(b + fmt::kScsiFlags);
    f.data_length = fmt::load32(b + fmt::kScsiDataLength);
    f.status_address_low = fmt::load32(b + fmt::kScsiStatusAddress);
    f.status_address = fmt::windowed(options.high_half, f.status_address_low);
    std::memcpy(f.cdb.data(), b + fmt::kScsiCdb, fmt::kScsiCdbMax);

    if (!detail::header_bytes_good(b)) {
        return refuse(dma, detail::kMalformedHeader, [address] {
            return "SCSI frame at " + hex(address) +
                   ": bytes 0..1 and 0x0A..0x0B must be 0, "
                   "byte 9 must be 0x40";
        });
    }
    if (f.cdb_length > fmt::kScsiCdbMax) {
        return refuse(dma, "CDB length exceeds 16",
                      [&f] { return "CdbLength " + std::to_string(f.cdb_length); });
    }
    if (!detail::cdb_tail_zero(f.cdb.data(), f.cdb_length)) {
        return refuse(dma, "CDB bytes beyond CdbLength not zero",
                      [&f] { return "CdbLength " + std::to_string(f.cdb_length); });
    }
    const bool both_directions = (f.flags & fmt::kIoFlagDataOut) && (f.flags & fmt::kIoFlagDataIn);
    const bool both_tags = (f.flags & fmt::kIoFlagHeadOfQueue) && (f.flags & fmt::kIoFlagOrdered);
    if ((f.flags & ~fmt::kIoFlagsKnown) || both_directions || both_tags) {
        return refuse(dma, "invalid frame flags", [&f] { return "Flags " + hex(f.flags); });
    }

    f.list.sg64 = f.flags & fmt::kIoFlagSg64;
    f.list.data_out = f.data_out();
    f.list.by_reference = false;
    f.list.list_address = 0;
    f.list.count = 0;
    const uint32_t header = fmt::load32(b + fmt::kSgHeaderCount);
    const bool posted_by_reference = posted & fmt::kPostSgByReference;
    if (posted_by_reference != bool(header & fmt::kSgListByReference)) {
        return refuse(dma, "by-reference flag disagrees with list", [posted, header] {
            return "posted " + hex(posted) + ", first SG word " + hex(header);
        });
    }
    if (posted_by_reference) {
        const uint32_t expected_flags = fmt::kSgListByReference | (f.list.sg64 ? fmt::kSgAddress64 : 0);
        const uint32_t high = fmt::load32(b + fmt::kSgHeaderAddressHigh);
        if ((header & ~fmt::kSgLengthMask) != expected_flags || (!f.list.sg64 && high != 0)) {
            return refuse(dma, "list header disagrees with frame", [header, high, &f] {
                return "header " + hex(header) + ", high word " + hex(high) + ", Flags " + hex(f.flags);
            });
        }
        f.list.by_reference = true;
        f.list.count = header & fmt::kSgLengthMask;
        const uint32_t low = fmt::load32(b + fmt::kSgHeaderAddressLow);
        f.list.list_address =
            f.list.sg64 ? (uint64_t(high) << 32 | low) : fmt::windowed(options.high_half, low);
        if (options.check_record_layout && f.list.list_address != address + fmt::kSgHeaderListStart) {
            return refuse(dma, "by-reference list not at frame offset 0x34", [address, &f] {
                return "list at " + hex(f.list.list_address) + ", frame at " + hex(address);
            });
        }
        if (!dma.elements(f.list, f.data_length, f.elements)) return false;
    } else {
        // Checked in the fetched frame; the list keeps its elements and
        // terminator, and the zero tail only counts as zero.
        size_t used = 0;
        const bool listed = f.list.sg64
                                ? dma.inline_elements_of<true>(f.list, b + fmt::kScsiSgArea, f.data_length,
                                                               f.elements, &used, runs)
                                : dma.inline_elements_of<false>(f.list, b + fmt::kScsiSgArea, f.data_length,
                                                                f.elements, &used, runs);
        if (!listed) return false;
        // A short list (one wide element, or up to three wide elements or
        // five narrow ones, and the terminator) in a copy of fixed length
        // rather than one of its own: the bytes past `used` are the zeros just
        // checked, and count for nothing anyway.
        constexpr size_t kShortList = 32;
        constexpr size_t kLongerList = 48;
        static_assert(kLongerList <= fmt::kScsiSgAreaSize, "a short list lies in the SG area");
        if (used <= kShortList) {
            std::memcpy(f.list.inline_area.data(), b + fmt::kScsiSgArea, kShortList);
        } else if (used <= kLongerList) {
            std::memcpy(f.list.inline_area.data(), b + fmt::kScsiSgArea, kLongerList);
        } else {
            std::memcpy(f.list.inline_area.data(), b + fmt::kScsiSgArea, used);
        }
        f.list.inline_used = used;
    }

    const bool status_in_record =
        f.status_address == address - fmt::kRecordFrameOffset + fmt::kRecordStatusBlockOffset;
    if (!(options.record_is_dma_memory && status_in_record) &&
        !dma.is_dma_memory(f.status_address, fmt::kStatusBlockSize)) {
        return refuse(dma, "status block address is not DMA memory", [&f] {
            return "StatusAddress " + hex(f.status_address_low) + " -> " + hex(f.status_address);
        });
    }
    if (options.check_record_layout) {
        if (!detail::context_matches_record(address, f.context, options.high_half)) {
            return refuse(dma, "Context does not designate the frame's record", [address, &f] {
                return "Context " + hex(f.context) + ", frame at " + hex(address);
            });
        }
        if (!status_in_record) {
            return refuse(dma, "status block not in the frame's record", [address, &f] {
                return "status block at " + hex(f.status_address) + ", frame at " + hex(address);
            });
        }
    }
    return true;
}

}  // namespace zsim
