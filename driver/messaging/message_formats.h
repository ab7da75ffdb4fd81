// Byte formats exchanged with the controller by DMA and through the two queue
// registers: the request message frames, the scatter/gather elements and list
// header, the reply frame, the status block, the Context token and the values
// of InboundQueue and OutboundQueue.
//
// All multi-byte fields are little-endian, which is the host order on x86-64.
// A field named Reserved is zero when the driver writes the structure and is
// not interpreted when it reads one.
#pragma once

#include "driver/messaging/registers.h"
#include "driver/request_extension.h"
#include "driver/shared_area.h"
#include "platform/c_library.h"
#include "platform/compiler.h"

static_assert(ZETRO_LITTLE_ENDIAN, "the formats are little-endian, as the host");

// ---------------------------------------------------------------------------
// Message functions (byte 3 of every request frame).

#define MSG_SCSI_IO 0u
#define MSG_EVENT_CONTROL 2u
#define MSG_PASS_THROUGH 3u

// Flags of a MSG_SCSI_IO frame.
#define IO_FLAG_DATA_OUT 0x01u
#define IO_FLAG_DATA_IN 0x02u
#define IO_FLAG_SG64 0x04u
#define IO_FLAG_HEAD_OF_QUEUE 0x08u
#define IO_FLAG_ORDERED 0x10u

// Byte 9 of a MSG_SCSI_IO frame always holds this value.
#define SCSI_IO_CONTROL_BYTE 0x40u

// Direction of a MSG_PASS_THROUGH frame.
#define PT_DIRECTION_NONE 0x00u
#define PT_DIRECTION_OUT 0x01u
#define PT_DIRECTION_IN 0x02u

// The Context position of a MSG_EVENT_CONTROL frame holds this constant.
#define EVENT_CONTROL_CONTEXT 1u
#define EVENT_CONTROL_ON 1u
#define EVENT_CONTROL_OFF 0u

// ---------------------------------------------------------------------------
// Scatter/gather: flag bits of FlagsLength, given as values of the whole word.

#define SG_ADDRESS64 0x10000000u
#define SG_DATA_OUT 0x20000000u
#define SG_LIST_BY_REFERENCE 0x40000000u
#define SG_FLAGS_SHIFT 24u
#define SG_LENGTH_LIMIT 0x1000000u  // a byte count must stay below this

// Inline list: from frame offset 0x28 to the end of the 512-byte frame.
#define SCSI_FRAME_SG_AREA_OFFSET 0x28u
#define SCSI_FRAME_SG_AREA_SIZE 472u
#define SG_INLINE_MAX32 59u  // fill the area exactly; no terminator
#define SG_INLINE_MAX64 30u  // end at frame offset 0x190
// By-reference list: header at 0x28, elements from 0x34 on into the record.
#define SCSI_FRAME_BY_REFERENCE_LIST_OFFSET 0x34u
#define SG_BY_REFERENCE_MAX32 590u
#define SG_BY_REFERENCE_MAX64 295u

// Posting: bit 0 of the value written to InboundQueue.
#define POST_SG_BY_REFERENCE 0x1u

// ---------------------------------------------------------------------------
// Outbound queue values.

#define OUTBOUND_QUEUE_EMPTY 0xFFFFFFFFu
#define OUTBOUND_REPLY_FRAME 0x80000000u

// ---------------------------------------------------------------------------
// Reply frame.

#define REPLY_FLAG_EVENT 0x80u
#define REPLY_FUNCTION_SCSI_IO 0u
#define REPLY_FUNCTION_EVENT 2u
#define REPLY_FUNCTION_PASS_THROUGH 3u
#define REPLY_EVENT_DATA_OFFSET 0x08u
#define REPLY_EVENT_DATA_SIZE 32u

// Status block flags.
#define STATUS_SENSE_VALID 0x02u
#define STATUS_OVERRUN 0x04u
#define STATUS_RESIDUAL_VALID 0x08u
#define STATUS_SENSE_DATA_SIZE 52u

// Pass-through frame extent.
#define PT_FRAME_CLEAR_BYTES 0x3Cu  // the builder clears bytes 0x00..0x3B
#define PT_FRAME_SIZE32 64u
#define PT_FRAME_SIZE64 72u
#define PT_COMMAND_BLOCK_SIZE 32u
#define PT_DATA_ELEMENT_OFFSET 0x30u

#pragma pack(push, 1)

// Common header of every request frame (bytes 0..7). Byte 2 is the target of
// a SCSI frame, the direction of a pass-through frame and the enable byte of
// an event-control frame.
typedef struct _MessageFrameHeader {
    UCHAR Reserved00[2];
    union {
        UCHAR Target;
        UCHAR Direction;
        UCHAR Enable;
    };
    UCHAR MsgFunction;
    ULONG Context;
} MessageFrameHeader;

typedef struct _SgElement32 {
    ULONG FlagsLength;
    ULONG Address;
} SgElement32;

typedef struct _SgElement64 {
    ULONG FlagsLength;
    ULONG AddressLow;
    ULONG AddressHigh;
} SgElement64;

// Takes the first element position of SgArea; the list itself follows at
// frame offset 0x34.
typedef struct _SgListHeader {
    ULONG CountFlags;   // element count | SG_LIST_BY_REFERENCE (| SG_ADDRESS64)
    ULONG AddressLow;   // low half of the list's physical address
    ULONG AddressHigh;  // 64-bit elements: high half; 32-bit elements: zero
} SgListHeader;

typedef struct _ScsiIoFrame {
    UCHAR Reserved00[2];
    UCHAR Target;
    UCHAR MsgFunction;  // MSG_SCSI_IO
    ULONG Context;
    UCHAR CdbLength;
    UCHAR ControlByte;  // SCSI_IO_CONTROL_BYTE
    UCHAR Reserved0A[2];
    ULONG Flags;  // IO_FLAG_*
    UCHAR Cdb[16];
    ULONG DataLength;
    ULONG StatusAddress;  // low half of the status block's physical address
    UCHAR SgArea[SCSI_FRAME_SG_AREA_SIZE];
} ScsiIoFrame;

typedef struct _PassThroughFrame {
    UCHAR Reserved00[2];
    UCHAR Direction;    // PT_DIRECTION_*
    UCHAR MsgFunction;  // MSG_PASS_THROUGH
    ULONG Context;
    UCHAR CommandBlock[PT_COMMAND_BLOCK_SIZE];  // Opcode, ParamLength, Params
    ULONG DataLength;
    ULONG Reserved2C;
    UCHAR SgArea[2 * sizeof(SgElement64)];  // one data element and its terminator
} PassThroughFrame;

typedef struct _EventControlFrame {
    UCHAR Reserved00[2];
    UCHAR Enable;       // EVENT_CONTROL_ON or EVENT_CONTROL_OFF
    UCHAR MsgFunction;  // MSG_EVENT_CONTROL
    ULONG Context;      // EVENT_CONTROL_CONTEXT
} EventControlFrame;

// A request frame in its 512 bytes, in any of its forms.
typedef union _MessageFrame {
    MessageFrameHeader Header;
    ScsiIoFrame ScsiIo;
    PassThroughFrame PassThrough;
    EventControlFrame EventControl;
    UCHAR Bytes[MESSAGE_FRAME_SIZE];
} MessageFrame;

// Written by the controller into a lent reply frame. For an event, the 32
// bytes from REPLY_EVENT_DATA_OFFSET are the event record, DetailStatus
// being its first byte (the event code).
typedef struct _ReplyFrame {
    UCHAR ReplyFlags;  // REPLY_FLAG_EVENT
    UCHAR CompletionCode;
    UCHAR Reserved02;
    UCHAR ReplyFunction;  // REPLY_FUNCTION_*
    ULONG Context;
    UCHAR DetailStatus;
    UCHAR Reserved09[3];
    ULONG TransferCount;
    UCHAR Reserved10[REPLY_FRAME_SIZE - 0x10];
} ReplyFrame;

// Written by the controller into the request record for a SCSI command.
typedef struct _StatusBlock {
    UCHAR Reserved00[2];
    UCHAR StatusFlags;  // STATUS_*
    UCHAR Reserved03;
    ULONG Residual;
    ULONG SenseLength;
    ULONG Reserved0C;
    UCHAR SenseData[STATUS_SENSE_DATA_SIZE];
} StatusBlock;

#pragma pack(pop)

static_assert(sizeof(MessageFrameHeader) == 8, "frame header");
static_assert(offsetof(MessageFrameHeader, Target) == 0x02, "header byte 2");
static_assert(offsetof(MessageFrameHeader, Direction) == 0x02, "header byte 2");
static_assert(offsetof(MessageFrameHeader, Enable) == 0x02, "header byte 2");
static_assert(offsetof(MessageFrameHeader, MsgFunction) == 0x03, "MsgFunction");
static_assert(offsetof(MessageFrameHeader, Context) == 0x04, "Context");

static_assert(sizeof(SgElement32) == 8, "SgElement32");
static_assert(offsetof(SgElement32, Address) == 0x04, "SgElement32.Address");
static_assert(sizeof(SgElement64) == 12, "SgElement64");
static_assert(offsetof(SgElement64, AddressLow) == 0x04, "SgElement64.AddressLow");
static_assert(offsetof(SgElement64, AddressHigh) == 0x08, "SgElement64.AddressHigh");
static_assert(sizeof(SgListHeader) == 12, "SgListHeader");
static_assert(offsetof(SgListHeader, AddressLow) == 0x04, "SgListHeader.AddressLow");
static_assert(offsetof(SgListHeader, AddressHigh) == 0x08, "SgListHeader.AddressHigh");

static_assert(sizeof(ScsiIoFrame) == MESSAGE_FRAME_SIZE, "SCSI frame is 512 bytes");
static_assert(offsetof(ScsiIoFrame, Target) == 0x02, "Target");
static_assert(offsetof(ScsiIoFrame, MsgFunction) == 0x03, "MsgFunction");
static_assert(offsetof(ScsiIoFrame, Context) == 0x04, "Context");
static_assert(offsetof(ScsiIoFrame, CdbLength) == 0x08, "CdbLength");
static_assert(offsetof(ScsiIoFrame, ControlByte) == 0x09, "byte 9");
static_assert(offsetof(ScsiIoFrame, Flags) == 0x0C, "Flags");
static_assert(offsetof(ScsiIoFrame, Cdb) == 0x10, "Cdb");
static_assert(offsetof(ScsiIoFrame, DataLength) == 0x20, "DataLength");
static_assert(offsetof(ScsiIoFrame, StatusAddress) == 0x24, "StatusAddress");
static_assert(offsetof(ScsiIoFrame, SgArea) == SCSI_FRAME_SG_AREA_OFFSET, "SgArea");
static_assert(SCSI_FRAME_SG_AREA_OFFSET + SG_INLINE_MAX32 * sizeof(SgElement32) == MESSAGE_FRAME_SIZE,
              "59 inline 32-bit elements fill the frame");
static_assert(SCSI_FRAME_SG_AREA_OFFSET + SG_INLINE_MAX64 * sizeof(SgElement64) == 0x190,
              "30 inline 64-bit elements end at 0x190");
static_assert(SCSI_FRAME_SG_AREA_OFFSET + sizeof(SgListHeader) == SCSI_FRAME_BY_REFERENCE_LIST_OFFSET,
              "the by-reference list follows its header");
static_assert(REQUEST_EXTENSION_FRAME_OFFSET + SCSI_FRAME_BY_REFERENCE_LIST_OFFSET ==
                  REQUEST_EXTENSION_LIST_OFFSET,
              "list at record offset 0x4C");
static_assert(SG_BY_REFERENCE_MAX32 * sizeof(SgElement32) == BY_REFERENCE_LIST_MAX_BYTES, "590 elements");
static_assert(SG_BY_REFERENCE_MAX64 * sizeof(SgElement64) <= BY_REFERENCE_LIST_MAX_BYTES, "295 elements");

static_assert(sizeof(PassThroughFrame) == PT_FRAME_SIZE64, "pass-through frame with 64-bit elements");
static_assert(offsetof(PassThroughFrame, Direction) == 0x02, "Direction");
static_assert(offsetof(PassThroughFrame, MsgFunction) == 0x03, "MsgFunction");
static_assert(offsetof(PassThroughFrame, Context) == 0x04, "Context");
static_assert(offsetof(PassThroughFrame, CommandBlock) == 0x08, "CommandBlock");
static_assert(offsetof(PassThroughFrame, DataLength) == 0x28, "DataLength");
static_assert(offsetof(PassThroughFrame, Reserved2C) == 0x2C, "reserved word");
static_assert(offsetof(PassThroughFrame, SgArea) == PT_DATA_ELEMENT_OFFSET, "data element");
static_assert(PT_DATA_ELEMENT_OFFSET + 2 * sizeof(SgElement32) == PT_FRAME_SIZE32, "64 bytes, 32-bit");
static_assert(PT_DATA_ELEMENT_OFFSET + 2 * sizeof(SgElement64) == PT_FRAME_SIZE64, "72 bytes, 64-bit");

static_assert(sizeof(EventControlFrame) == 8, "event-control frame");
static_assert(offsetof(EventControlFrame, Enable) == 0x02, "Enable");
static_assert(offsetof(EventControlFrame, MsgFunction) == 0x03, "MsgFunction");
static_assert(offsetof(EventControlFrame, Context) == 0x04, "Context");
static_assert(sizeof(EventControlFrame) <= MESSAGE_SLOT_SIZE, "fits its slot");

static_assert(sizeof(MessageFrame) == MESSAGE_FRAME_SIZE, "MessageFrame");
static_assert(sizeof(MessageFrame) <= sizeof(((RequestExtension*)0)->MessageFrame), "fits the record");

static_assert(sizeof(ReplyFrame) == REPLY_FRAME_SIZE, "reply frame is 96 bytes");
static_assert(offsetof(ReplyFrame, ReplyFlags) == 0x00, "ReplyFlags");
static_assert(offsetof(ReplyFrame, CompletionCode) == 0x01, "CompletionCode");
static_assert(offsetof(ReplyFrame, ReplyFunction) == 0x03, "ReplyFunction");
static_assert(offsetof(ReplyFrame, Context) == 0x04, "Context");
static_assert(offsetof(ReplyFrame, DetailStatus) == REPLY_EVENT_DATA_OFFSET, "DetailStatus, event data");
static_assert(offsetof(ReplyFrame, TransferCount) == 0x0C, "TransferCount");
static_assert(REPLY_EVENT_DATA_OFFSET + REPLY_EVENT_DATA_SIZE <= REPLY_FRAME_SIZE, "event data inside");
static_assert(REPLY_EVENT_DATA_SIZE == EVENT_DATA_SIZE, "event record size");

static_assert(sizeof(StatusBlock) == STATUS_BLOCK_SIZE, "status block is 68 bytes");
static_assert(offsetof(StatusBlock, StatusFlags) == 0x02, "StatusFlags");
static_assert(offsetof(StatusBlock, Residual) == 0x04, "Residual");
static_assert(offsetof(StatusBlock, SenseLength) == 0x08, "SenseLength");
static_assert(offsetof(StatusBlock, SenseData) == 0x10, "SenseData");

// ---------------------------------------------------------------------------
// Encoding and decoding of the 32-bit values exchanged with the controller.
// Every 32-bit address is the low half of a physical address whose high half
// is UncachedPhysHigh.

// The Context of a request record from the low half of its physical address.
static inline ULONG ContextFromRecordLow(ULONG RecordPhysLow) {
    return RecordPhysLow >> 1;
}

// TRUE when an outbound value (other than OUTBOUND_QUEUE_EMPTY) designates a
// filled reply frame rather than a Context.
static inline BOOLEAN IsReplyFrameValue(ULONG OutboundValue) {
    return (OutboundValue & OUTBOUND_REPLY_FRAME) != 0;
}

// The low half of a reply frame's physical address from an outbound value
// with OUTBOUND_REPLY_FRAME set: shifted left by one, kept to 32 bits. The
// same value lends the frame again.
static inline ULONG ReplyFrameLowFromOutbound(ULONG OutboundValue) {
    return (ULONG)(OutboundValue << 1);
}

// FlagsLength of a scatter/gather element: flag word (SG_*) | byte count.
static inline ULONG SgFlagsLength(ULONG FlagWord, ULONG ByteCount) {
    return FlagWord | ByteCount;
}

// Writes one scatter/gather element of the adapter's width at Position,
// which need not be aligned: an SgElement64 with both address halves, or an
// SgElement32 with the low half. Used by every frame builder.
static inline VOID WriteSgElement(PUCHAR Position, BOOLEAN Sg64, ULONG FlagsLength,
                                  PHYSICAL_ADDRESS Address) {
    if (Sg64) {
        SgElement64 Element;
        Element.FlagsLength = FlagsLength;
        Element.AddressLow = Address.LowPart;
        Element.AddressHigh = (ULONG)Address.HighPart;
        memcpy(Position, &Element, sizeof(Element));
    } else {
        SgElement32 Element;
        Element.FlagsLength = FlagsLength;
        Element.Address = Address.LowPart;
        memcpy(Position, &Element, sizeof(Element));
    }
}

// CountFlags of a by-reference list header.
static inline ULONG SgListHeaderCount(ULONG ElementCount, BOOLEAN Sg64) {
    return ElementCount | SG_LIST_BY_REFERENCE | (Sg64 ? SG_ADDRESS64 : 0u);
}
