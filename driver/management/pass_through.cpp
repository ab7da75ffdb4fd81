// Controller pass-through: the frame builder on the start-I/O path and the
// completion on the interrupt path. This file writes no trace lines; the
// late link-state probe writes its own.
//
// Nothing in the request's buffer is trusted: every offset the builder or
// the completion reads or writes is checked against DataTransferLength
// first, and a request whose command block or data area does not fit is
// refused before anything is posted.

#include "driver/management/pass_through.h"

#include "driver/discovery/link_state.h"
#include "driver/io/request_tracking.h"
#include "driver/management/management.h"
#include "driver/messaging/message_formats.h"
#include "driver/messaging/messaging_unit.h"
#include "platform/c_library.h"

namespace {

// Where an opcode's DataLength comes from.
enum LengthSource : UCHAR {
    LengthNone,      // no data
    LengthFixed,     // the table's FixedLength
    LengthParams16,  // little-endian Params bytes 0..1
    LengthParams32,  // little-endian Params bytes 0..3
};

// Data path of an opcode.
enum DataPath : UCHAR {
    PathDirect,          // the controller moves the data area itself
    PathBounceIn,        // host to controller: data area copied into the bounce buffer first
    PathBounceCopyBack,  // controller to host: bounce buffer copied to the data area at completion
};

struct OpcodeEntry {
    UCHAR Opcode;
    UCHAR Direction;  // PT_DIRECTION_*
    LengthSource Source;
    DataPath Path;
    ULONG FixedLength;
};

constexpr ULONG kParams16Bytes = 2;
constexpr ULONG kParams32Bytes = 4;

const OpcodeEntry kOpcodeTable[] = {
    {PT_OPCODE_IDENTIFY, PT_DIRECTION_IN, LengthFixed, PathDirect, PT_IDENTIFY_LENGTH},
    {PT_OPCODE_FIRMWARE_FIRST, PT_DIRECTION_OUT, LengthParams32, PathBounceIn, 0},
    {PT_OPCODE_FIRMWARE_NEXT, PT_DIRECTION_OUT, LengthParams32, PathBounceIn, 0},
    {PT_OPCODE_FIRMWARE_LAST, PT_DIRECTION_OUT, LengthParams32, PathBounceIn, 0},
    {PT_OPCODE_STATUS, PT_DIRECTION_IN, LengthFixed, PathDirect, PT_STATUS_LENGTH},
    {PT_OPCODE_CONFIG_WRITE, PT_DIRECTION_OUT, LengthFixed, PathDirect, PT_CONFIG_PAGE_LENGTH},
    {PT_OPCODE_CONFIG_READ, PT_DIRECTION_IN, LengthFixed, PathDirect, PT_CONFIG_PAGE_LENGTH},
    {PT_OPCODE_LOG_READ, PT_DIRECTION_IN, LengthParams16, PathBounceCopyBack, 0},
    {PT_OPCODE_LOG_WRITE, PT_DIRECTION_OUT, LengthParams16, PathBounceIn, 0},
};

// Opcodes outside the table: no direction, no data, direct.
const OpcodeEntry kUnknownOpcode = {0, PT_DIRECTION_NONE, LengthNone, PathDirect, 0};

// The two controller models whose identify data gets the link fill-in.
const char kLinkModelA[PT_MODEL_LENGTH + 1] = "Kesta 9";
const char kLinkModelB[PT_MODEL_LENGTH + 1] = "M14R-QT";

static_assert(BOUNCE_BUFFER_SIZE < SG_LENGTH_LIMIT, "a bounce transfer fits an element's byte count");
static_assert(PT_IDENTIFY_LENGTH < SG_LENGTH_LIMIT && PT_CONFIG_PAGE_LENGTH < SG_LENGTH_LIMIT,
              "fixed lengths fit an element's byte count");

const OpcodeEntry& LookUpOpcode(UCHAR Opcode) {
    for (const OpcodeEntry& Entry : kOpcodeTable) {
        if (Entry.Opcode == Opcode) {
            return Entry;
        }
    }
    return kUnknownOpcode;
}

BOOLEAN IsBouncePath(const OpcodeEntry& Entry) {
    return Entry.Path != PathDirect;
}

// Bytes of Params the opcode reads for its length.
ULONG LengthBytes(const OpcodeEntry& Entry) {
    switch (Entry.Source) {
        case LengthParams16:
            return kParams16Bytes;
        case LengthParams32:
            return kParams32Bytes;
        default:
            return 0;
    }
}

// DataLength of the opcode; the Params bytes it reads lie inside the buffer.
ULONG DataLengthOf(const OpcodeEntry& Entry, const UCHAR* Params) {
    switch (Entry.Source) {
        case LengthFixed:
            return Entry.FixedLength;
        case LengthParams16:
            return (ULONG)Params[0] | (ULONG)Params[1] << 8;
        case LengthParams32:
            return (ULONG)Params[0] | (ULONG)Params[1] << 8 | (ULONG)Params[2] << 16 | (ULONG)Params[3] << 24;
        default:
            return 0;
    }
}

// Offset of the data area in a request buffer with P parameter bytes.
ULONG DataAreaOffset(UCHAR ParamLength) {
    return PT_REQUEST_PARAMS_OFFSET + ParamLength;
}

// TRUE when [Offset, Offset + Length) lies inside a buffer of BufferLength
// bytes; computed in 64 bits so that no sum wraps.
BOOLEAN InsideBuffer(ULONG BufferLength, ULONG Offset, ULONG Length) {
    return (ULONGLONG)Offset + Length <= BufferLength;
}

// The ReturnCode of a completion: CompletionCode and DetailStatus each taken
// as a signed byte widened to 32 bits, DetailStatus shifted into bits 16..31.
ULONG ReturnCodeOf(UCHAR CompletionCode, UCHAR DetailStatus) {
    ULONG Low = (ULONG)(LONG)(int8_t)CompletionCode;
    ULONG High = (ULONG)(LONG)(int8_t)DetailStatus;
    return Low | (High << 16);
}

// Run by StorPortSynchronizeAccess with the interrupt routine excluded: takes
// the bounce buffer unless it is taken. Context points at the BOOLEAN told
// whether it was.
BOOLEAN ClaimBounceSynchronized(PVOID HwDeviceExtension, PVOID Context) {
    DeviceExtension* Adapter = (DeviceExtension*)HwDeviceExtension;
    if (!Adapter->BounceBusy) {
        Adapter->BounceBusy = TRUE;
        *(BOOLEAN*)Context = TRUE;
    }
    return TRUE;
}

// What the builder takes from the caller's buffer, copied once and checked
// there: the header, the command block (opcode, parameter length and the
// parameters that fit in the buffer) and what follows from them.
struct CheckedRequest {
    PassThroughRequest Request;
    UCHAR CommandBlock[PT_MAX_PARAM_LENGTH + 2];
    const OpcodeEntry* Entry;
    ULONG DataOffset;
    ULONG DataLength;
};

// The request-buffer checks that come before the frame is touched. Returns
// SRB_STATUS_PENDING when the request may be built, with *Checked filled;
// nothing after it reads the header or the command block from the buffer.
UCHAR CheckRequestBuffer(DeviceExtension* Adapter, PSCSI_REQUEST_BLOCK Srb, CheckedRequest* Checked) {
    const UCHAR* Buffer = (const UCHAR*)Srb->DataBuffer;
    ULONG BufferLength = Srb->DataTransferLength;

    if (BufferLength < sizeof(PassThroughRequest)) {
        return SRB_STATUS_INVALID_REQUEST;
    }
    PassThroughRequest& Request = Checked->Request;
    memcpy(&Request, Buffer, sizeof(Request));
    if (Request.ParamLength > PT_MAX_PARAM_LENGTH) {
        return SRB_STATUS_INVALID_REQUEST;
    }
    ULONG Offset = DataAreaOffset(Request.ParamLength);
    if (Offset > BufferLength) {
        return SRB_STATUS_INVALID_REQUEST;
    }
    // The parameters lie inside the buffer now: Offset covers them.
    Checked->CommandBlock[0] = Request.Opcode;
    Checked->CommandBlock[1] = Request.ParamLength;
    memcpy(Checked->CommandBlock + 2, Buffer + PT_REQUEST_PARAMS_OFFSET, Request.ParamLength);

    const OpcodeEntry& Found = LookUpOpcode(Request.Opcode);
    if (!InsideBuffer(BufferLength, PT_REQUEST_PARAMS_OFFSET, LengthBytes(Found))) {
        return SRB_STATUS_INVALID_REQUEST;
    }
    // A length read from parameters the caller did not declare is read from
    // the buffer, once, here.
    UCHAR LengthParams[kParams32Bytes] = {};
    memcpy(LengthParams, Buffer + PT_REQUEST_PARAMS_OFFSET, LengthBytes(Found));
    ULONG Length = DataLengthOf(Found, LengthParams);
    if (!InsideBuffer(BufferLength, Offset, Length)) {
        return SRB_STATUS_INVALID_REQUEST;
    }
    if (IsBouncePath(Found)) {
        // Dump mode has no bounce buffer.
        if (Adapter->RequestCount != NORMAL_REQUEST_COUNT || Adapter->BounceBuffer == NULL) {
            return SRB_STATUS_INVALID_REQUEST;
        }
        if (Length > BOUNCE_BUFFER_SIZE) {
            return SRB_STATUS_INVALID_REQUEST;
        }
    }

    Checked->Entry = &Found;
    Checked->DataOffset = Offset;
    Checked->DataLength = Length;
    return SRB_STATUS_PENDING;
}

}  // namespace

UCHAR BuildPassThroughFrame(DeviceExtension* Adapter, PSCSI_REQUEST_BLOCK Srb) {
    CheckedRequest Checked;
    UCHAR Status = CheckRequestBuffer(Adapter, Srb, &Checked);
    if (Status != SRB_STATUS_PENDING) {
        return Status;
    }
    const OpcodeEntry* Entry = Checked.Entry;
    ULONG DataOffset = Checked.DataOffset;
    ULONG DataLength = Checked.DataLength;

    // The record must lie in the address window of the controller's 32-bit
    // values, at an even address, for its Context to lead back to it.
    RequestExtension* Record = (RequestExtension*)Srb->SrbExtension;
    ULONG Unused = 0;
    ULONG RecordContiguous = 0;
    PHYSICAL_ADDRESS RecordAddress = StorPortGetPhysicalAddress(Adapter, NULL, Record, &RecordContiguous);
    BOOLEAN InWindow =
        (ULONG)RecordAddress.HighPart == Adapter->UncachedPhysHigh && (RecordAddress.LowPart & 1u) == 0;
    ULONG Context = ContextFromRecordLow(RecordAddress.LowPart);

    // Before a byte of the record is written: the controller may still write
    // a record whose Context it holds, and a Context is posted once at a time.
    ULONG Slot = OUTSTANDING_NO_SLOT;
    if (InWindow) {
        Status = ReserveOutstandingSlot(Adapter, Context, &Slot);
        if (Status != SRB_STATUS_PENDING) {
            return Status;
        }
    }

    PUCHAR Buffer = (PUCHAR)Srb->DataBuffer;
    PUCHAR Frame = Record->MessageFrame;
    PassThroughFrame* Pt = (PassThroughFrame*)Frame;
    memset(Frame, 0, PT_FRAME_CLEAR_BYTES);
    Record->Owner = Srb;
    if (!InWindow) {
        return SRB_STATUS_SELECTION_TIMEOUT;
    }

    BOOLEAN Sg64 = Adapter->Use64BitSgl ? TRUE : FALSE;
    ULONG FlagWord = Sg64 ? SG_ADDRESS64 : 0u;
    if (Entry->Direction == PT_DIRECTION_OUT) {
        FlagWord |= SG_DATA_OUT;
    }

    PHYSICAL_ADDRESS ElementAddress;
    UCHAR SlotFlags = 0;
    if (!IsBouncePath(*Entry)) {
        if (DataLength == 0) {
            // Nothing moves: the element only names where the data area begins.
            PHYSICAL_ADDRESS BufferAddress = StorPortGetPhysicalAddress(Adapter, Srb, Buffer, &Unused);
            ElementAddress.QuadPart = BufferAddress.QuadPart + DataOffset;
        } else {
            // The controller moves the data area with one element: it must be
            // physically contiguous over the whole transfer.
            ULONG Contiguous = 0;
            ElementAddress = StorPortGetPhysicalAddress(Adapter, Srb, Buffer + DataOffset, &Contiguous);
            if (Contiguous < DataLength) {
                return SRB_STATUS_DATA_OVERRUN;
            }
        }
    } else {
        BOOLEAN Claimed = FALSE;
        StorPortSynchronizeAccess(Adapter, ClaimBounceSynchronized, &Claimed);
        if (!Claimed) {
            Adapter->BusyAnswers += 1;
            return SRB_STATUS_BUSY;
        }
        SlotFlags = SLOT_HOLDS_BOUNCE;
        if (Entry->Path == PathBounceIn) {
            memcpy(Adapter->BounceBuffer, Buffer + DataOffset, DataLength);
        }
        ElementAddress = StorPortGetPhysicalAddress(Adapter, NULL, Adapter->BounceBuffer, &Unused);
    }

    Pt->Direction = Entry->Direction;
    Pt->MsgFunction = MSG_PASS_THROUGH;
    Pt->Context = Context;
    Pt->DataLength = DataLength;
    WriteSgElement(Pt->SgArea, Sg64, SgFlagsLength(FlagWord, DataLength), ElementAddress);
    // The terminator: the clear covers it with 32-bit elements, not all of
    // it with 64-bit ones.
    ULONG ElementSize = Sg64 ? sizeof(SgElement64) : sizeof(SgElement32);
    memset(Pt->SgArea + ElementSize, 0, ElementSize);

    // The command block goes last, from the checked copy; ParamLength is at
    // most 30, so it stays inside its 32 bytes of room.
    memcpy(Pt->CommandBlock, Checked.CommandBlock, (ULONG)Checked.Request.ParamLength + 2);

    // The frame's address follows from the record's where the record's
    // contiguous run covers the frame; else it is translated on its own.
    PHYSICAL_ADDRESS FrameAddress;
    if (REQUEST_EXTENSION_FRAME_OFFSET + MESSAGE_FRAME_SIZE <= RecordContiguous) {
        FrameAddress.QuadPart = RecordAddress.QuadPart + REQUEST_EXTENSION_FRAME_OFFSET;
    } else {
        FrameAddress = StorPortGetPhysicalAddress(Adapter, NULL, Frame, &Unused);
    }
    FillOutstandingSlot(Adapter, Slot, Record, Context, REQUEST_KIND_PASS_THROUGH, Srb->PathId, SlotFlags);
    PostInboundFrame(Adapter, FrameAddress.LowPart);
    return SRB_STATUS_PENDING;
}

// Interrupt path, at the adapter's interrupt level. Assumes Reply is one of
// this adapter's reply frames with ReplyFunction 3, lent back by the caller
// after this returns.
VOID CompletePassThrough(DeviceExtension* Adapter, const ReplyFrame* Frame) {
    UCHAR SlotFlags = 0;
    RequestExtension* Record =
        ClaimOutstandingRecord(Adapter, Frame->Context, REQUEST_KIND_PASS_THROUGH, &SlotFlags);
    if (Record == NULL) {
        return;
    }
    PSCSI_REQUEST_BLOCK Srb = Record->Owner;
    PUCHAR Buffer = (PUCHAR)Srb->DataBuffer;
    ULONG BufferLength = Srb->DataTransferLength;
    BOOLEAN HeldBounce = (SlotFlags & SLOT_HOLDS_BOUNCE) != 0 ? TRUE : FALSE;

    // The builder accepted this buffer, so it holds the whole header; checked
    // again all the same, as the record is reached from a controller value.
    if (Buffer == NULL || BufferLength < sizeof(PassThroughRequest)) {
        if (HeldBounce) {
            Adapter->BounceBusy = FALSE;
        }
        Srb->SrbStatus = SRB_STATUS_SUCCESS;
        StorPortNotification(RequestComplete, Adapter, Srb);
        return;
    }
    PassThroughRequest Request;
    memcpy(&Request, Buffer, sizeof(Request));
    Request.Control.ReturnCode = ReturnCodeOf(Frame->CompletionCode, Frame->DetailStatus);
    memcpy(Buffer, &Request, sizeof(Request));

    ULONG DataOffset = DataAreaOffset(Request.ParamLength);
    if (Request.Opcode == PT_OPCODE_LOG_READ && HeldBounce) {
        // Copied whatever the controller reported. The length is the one the
        // frame carried, bounded again by what exists.
        ULONG Length = ((const PassThroughFrame*)Record->MessageFrame)->DataLength;
        if (Length <= BOUNCE_BUFFER_SIZE && InsideBuffer(BufferLength, DataOffset, Length)) {
            memcpy(Buffer + DataOffset, Adapter->BounceBuffer, Length);
        }
    }
    // Released only after the copy-back: the start-I/O path claims a free
    // buffer only.
    if (HeldBounce) {
        Adapter->BounceBusy = FALSE;
    }

    if (Request.Opcode == PT_OPCODE_IDENTIFY && BufferLength > PT_REQUEST_PARAMS_OFFSET &&
        Buffer[PT_REQUEST_PARAMS_OFFSET] == 0 &&
        InsideBuffer(BufferLength, PT_MODEL_OFFSET, PT_MODEL_LENGTH) &&
        (memcmp(Buffer + PT_MODEL_OFFSET, kLinkModelA, PT_MODEL_LENGTH) == 0 ||
         memcmp(Buffer + PT_MODEL_OFFSET, kLinkModelB, PT_MODEL_LENGTH) == 0)) {
        if (Adapter->LinkCtrlSts == 0) {
            Adapter->LinkCtrlSts = ProbeUpstreamLink(Adapter->BusNumber);
        }
        ULONG Link = Adapter->LinkCtrlSts;
        if (Link != 0 && InsideBuffer(BufferLength, DataOffset + PT_LINK_WIDTH_DATA_OFFSET, 1)) {
            Buffer[DataOffset + PT_LINK_SPEED_DATA_OFFSET] =
                (UCHAR)((Link >> PT_LINK_SPEED_SHIFT) & PT_LINK_FIELD_MASK);
            Buffer[DataOffset + PT_LINK_WIDTH_DATA_OFFSET] =
                (UCHAR)((Link >> PT_LINK_WIDTH_SHIFT) & PT_LINK_FIELD_MASK);
        }
    }

    Srb->SrbStatus = SRB_STATUS_SUCCESS;
    StorPortNotification(RequestComplete, Adapter, Srb);
}
