// The controller's own reading of the bytes it exchanges with the host: the
// register map of the messaging unit, the request frames it fetches by DMA,
// the scatter/gather elements, the reply frames and the status block it
// writes. These definitions are kept apart from the driver's headers on
// purpose: the model decodes what the driver wrote with its own offsets, so a
// layout fault on either side shows up as a disagreement.
//
// Every multi-byte field is little-endian; the load/store helpers below make
// that explicit instead of relying on the host's byte order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zsim::fmt {

// ---- Messaging unit registers (offsets from the start of the range) ----
constexpr uint32_t kRegisterWindow = 0x1000;
constexpr uint32_t kRegInboundMessage0 = 0x10;    // write: high half of every 32-bit address
constexpr uint32_t kRegOutboundMessage0 = 0x18;   // read
constexpr uint32_t kRegOutboundIntStatus = 0x30;  // read/write: readiness
constexpr uint32_t kRegOutboundIntMask = 0x34;    // read/write
constexpr uint32_t kRegInboundQueue = 0x40;       // write: post a frame
constexpr uint32_t kRegOutboundQueue = 0x44;      // read: completion; write: lend a reply frame
constexpr uint32_t kRegHostState = 0xFF0;         // write

constexpr uint32_t kIntMaskOutboundQueue = 0x08;  // bit 3 of OutboundIntMask
constexpr uint32_t kIntMaskAll = 0x1F;
constexpr uint32_t kHostStateStopped = 1;
constexpr uint32_t kHostStateRunning = 2;

// ---- Queue values ----
constexpr uint32_t kPostSgByReference = 0x1;  // bit 0 of an InboundQueue value
constexpr uint32_t kOutboundReplyFrame = 0x80000000u;
constexpr uint32_t kOutboundQueueEmpty = 0xFFFFFFFFu;

// ---- Request frame, common header ----
constexpr size_t kFrameHeaderSize = 8;
constexpr size_t kFrameByte0 = 0x00;
constexpr size_t kFrameByte1 = 0x01;
constexpr size_t kFrameSelector = 0x02;  // Target, Direction or Enable
constexpr size_t kFrameFunction = 0x03;
constexpr size_t kFrameContext = 0x04;

constexpr uint8_t kFunctionScsiIo = 0;
constexpr uint8_t kFunctionEventControl = 2;
constexpr uint8_t kFunctionPassThrough = 3;

// ---- SCSI frame (512 bytes) ----
constexpr size_t kScsiFrameSize = 512;
constexpr size_t kScsiCdbLength = 0x08;
constexpr size_t kScsiMarker = 0x09;
constexpr uint8_t kScsiMarkerValue = 0x40;
constexpr size_t kScsiReserved0A = 0x0A;  // two bytes, zero
constexpr size_t kScsiFlags = 0x0C;
constexpr size_t kScsiCdb = 0x10;
constexpr size_t kScsiCdbMax = 16;
constexpr size_t kScsiDataLength = 0x20;
constexpr size_t kScsiStatusAddress = 0x24;
constexpr size_t kScsiSgArea = 0x28;
constexpr size_t kScsiSgAreaSize = kScsiFrameSize - kScsiSgArea;  // 472

constexpr uint32_t kIoFlagDataOut = 0x01;
constexpr uint32_t kIoFlagDataIn = 0x02;
constexpr uint32_t kIoFlagSg64 = 0x04;
constexpr uint32_t kIoFlagHeadOfQueue = 0x08;
constexpr uint32_t kIoFlagOrdered = 0x10;
constexpr uint32_t kIoFlagsKnown =
    kIoFlagDataOut | kIoFlagDataIn | kIoFlagSg64 | kIoFlagHeadOfQueue | kIoFlagOrdered;

// List header in the first element position of the SG area.
constexpr size_t kSgHeaderCount = 0x28;  // count | flags
constexpr size_t kSgHeaderAddressLow = 0x2C;
constexpr size_t kSgHeaderAddressHigh = 0x30;
constexpr size_t kSgHeaderListStart = 0x34;  // where the driver places the list, inside the frame

// ---- Scatter/gather elements ----
constexpr size_t kSgElement32Size = 8;
constexpr size_t kSgElement64Size = 12;
constexpr size_t kSgElementFlagsLength = 0x00;
constexpr size_t kSgElementAddressLow = 0x04;
constexpr size_t kSgElementAddressHigh = 0x08;

constexpr uint32_t kSgLengthMask = 0x00FFFFFF;
constexpr uint32_t kSgAddress64 = 0x10000000;
constexpr uint32_t kSgDataOut = 0x20000000;
constexpr uint32_t kSgListByReference = 0x40000000;
constexpr uint32_t kSgReservedBits = 0x8F000000;  // bits 24..27 and 31

constexpr uint32_t kInlineMax32 = 59;
constexpr uint32_t kInlineMax64 = 30;
constexpr uint32_t kByReferenceMax32 = 590;
constexpr uint32_t kByReferenceMax64 = 295;

// ---- Pass-through frame ----
constexpr size_t kPassThroughInterpreted = 0x48;  // bytes the controller reads
constexpr size_t kPassThroughCommandBlock = 0x08;
constexpr size_t kPassThroughCommandBlockSize = 32;
constexpr size_t kPassThroughOpcode = 0x08;
constexpr size_t kPassThroughParamLength = 0x09;
constexpr size_t kPassThroughParams = 0x0A;
constexpr size_t kPassThroughDataLength = 0x28;
constexpr size_t kPassThroughReserved2C = 0x2C;
constexpr size_t kPassThroughElement = 0x30;
constexpr uint8_t kPtDirectionNone = 0;
constexpr uint8_t kPtDirectionOut = 0x01;
constexpr uint8_t kPtDirectionIn = 0x02;

// ---- Event-control frame (8 bytes) ----
constexpr uint32_t kEventControlContext = 1;

// ---- Reply frame (96 bytes) ----
constexpr size_t kReplyFrameSize = 96;
constexpr size_t kReplyFlags = 0x00;
constexpr size_t kReplyCompletionCode = 0x01;
constexpr size_t kReplyFunction = 0x03;
constexpr size_t kReplyContext = 0x04;
constexpr size_t kReplyDetailStatus = 0x08;
constexpr size_t kReplyTransferCount = 0x0C;
constexpr size_t kReplyEventData = 0x08;
constexpr size_t kEventDataSize = 32;
constexpr uint8_t kReplyFlagEvent = 0x80;
constexpr uint8_t kReplyFunctionEvent = 2;
constexpr uint8_t kEventAckPattern[4] = {0xAA, 0xBB, 0xCC, 0xDD};

// ---- Status block (68 bytes) and the request record around the frame ----
constexpr size_t kStatusBlockSize = 68;
constexpr uint64_t kRecordFrameOffset = 0x18;
constexpr uint64_t kRecordStatusBlockOffset = 0x1C6C;

// ---- Little-endian helpers ----
inline uint32_t load32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void store32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}
inline uint64_t load64(const uint8_t* p) {
    return uint64_t(load32(p)) | uint64_t(load32(p + 4)) << 32;
}
inline uint16_t load16(const uint8_t* p) {
    return uint16_t(p[0] | p[1] << 8);
}

// A 32-bit value from the host in the address window whose high half the
// host gave through InboundMessage0.
inline uint64_t windowed(uint32_t high_half, uint32_t low) {
    return uint64_t(high_half) << 32 | low;
}

}  // namespace zsim::fmt
