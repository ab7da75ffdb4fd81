// The SCSI command frame builder. This file writes no trace lines.

#include "io/scsi_frame.h"

#include <string.h>

#include "controller/message_formats.h"
#include "controller/messaging_unit.h"
#include "io/request_tracking.h"

namespace {

// The eight opcodes that take the read/write path.
constexpr UCHAR kScsiOpRead6 = 0x08;
constexpr UCHAR kScsiOpWrite6 = 0x0A;
constexpr UCHAR kScsiOpRead10 = 0x28;
constexpr UCHAR kScsiOpWrite10 = 0x2A;
constexpr UCHAR kScsiOpRead12 = 0xA8;
constexpr UCHAR kScsiOpWrite12 = 0xAA;
constexpr UCHAR kScsiOpRead16 = 0x88;
constexpr UCHAR kScsiOpWrite16 = 0x8A;

// Frame words cleared when an inline list is abandoned: two words from 0x30
// with 32-bit elements, three words from 0x34 with 64-bit elements.
constexpr ULONG kAbandonClearOffset32 = 0x30;
constexpr ULONG kAbandonClearWords32 = 2;
constexpr ULONG kAbandonClearOffset64 = 0x34;
constexpr ULONG kAbandonClearWords64 = 3;

// Width-dependent figures of the adapter's element format.
struct ElementWidth {
    BOOLEAN Sg64;
    ULONG Size;
    ULONG InlineCapacity;
    ULONG ListCapacity;
};

ElementWidth WidthOf(const DeviceExtension* Adapter) {
    ElementWidth Width;
    Width.Sg64 = Adapter->Use64BitSgl ? TRUE : FALSE;
    Width.Size = Width.Sg64 ? sizeof(SgElement64) : sizeof(SgElement32);
    Width.InlineCapacity = Width.Sg64 ? SG_INLINE_MAX64 : SG_INLINE_MAX32;
    Width.ListCapacity = Width.Sg64 ? SG_BY_REFERENCE_MAX64 : SG_BY_REFERENCE_MAX32;
    return Width;
}

BOOLEAN IsReadWriteOpcode(UCHAR Opcode) {
    switch (Opcode) {
        case kScsiOpRead6:
        case kScsiOpWrite6:
        case kScsiOpRead10:
        case kScsiOpWrite10:
        case kScsiOpRead12:
        case kScsiOpWrite12:
        case kScsiOpRead16:
        case kScsiOpWrite16:
            return TRUE;
        default:
            return FALSE;
    }
}

// Physical address of driver memory inside the request record.
PHYSICAL_ADDRESS RecordPhysical(DeviceExtension* Adapter, PVOID Va) {
    ULONG Unused = 0;
    return StorPortGetPhysicalAddress(Adapter, NULL, Va, &Unused);
}

// Sixteen bytes, stored with one unaligned vector store: the frame lies 0x18
// bytes into a record whose alignment the port driver does not promise.
typedef ULONG64 FrameChunk __attribute__((vector_size(16), aligned(1), may_alias));
constexpr ULONG kChunksPerPass = 4;
static_assert(MESSAGE_FRAME_SIZE % (sizeof(FrameChunk) * kChunksPerPass) == 0, "whole passes");

// Clears the 512 bytes of a frame with 16-byte stores. A plain memset of the
// frame becomes a string store (rep stos) in optimised builds, which costs
// several times as much for a block this small; the empty asm hides the
// offset from the compiler so that it cannot turn the loop back into one.
VOID ClearFrame(PUCHAR Frame) {
    const FrameChunk Zero = {0, 0};
    for (ULONG Offset = 0; Offset < MESSAGE_FRAME_SIZE; Offset += sizeof(FrameChunk) * kChunksPerPass) {
        __asm__("" : "+r"(Offset));
        FrameChunk* Chunk = (FrameChunk*)(Frame + Offset);
        Chunk[0] = Zero;
        Chunk[1] = Zero;
        Chunk[2] = Zero;
        Chunk[3] = Zero;
    }
}

VOID WriteFrameWord(PUCHAR Frame, ULONG Offset, ULONG Value) {
    memcpy(Frame + Offset, &Value, sizeof(Value));
}

// Result of describing the data buffer with a list of elements.
enum ListOutcome { ListBuilt, ListFull, ListBadLength };

// Writes one element per physically contiguous piece of the data buffer, from
// List on, each cut to the bytes still to describe; the lengths add up to
// DataTransferLength. Stops with ListFull when one more element than Capacity
// would be needed (the elements written so far stay), and with ListBadLength
// when a translation reports no contiguous byte. *Count is the number written.
ListOutcome DescribeBuffer(DeviceExtension* Adapter, PSCSI_REQUEST_BLOCK Srb, PUCHAR List,
                           const ElementWidth& Width, ULONG Capacity, ULONG FlagWord, ULONG* Count) {
    ULONG Written = 0;
    ULONG Remaining = Srb->DataTransferLength;
    PUCHAR Cursor = (PUCHAR)Srb->DataBuffer;
    do {
        if (Written == Capacity) {
            *Count = Written;
            return ListFull;
        }
        ULONG Length = 0;
        PHYSICAL_ADDRESS Address = StorPortGetPhysicalAddress(Adapter, Srb, Cursor, &Length);
        if (Length == 0) {
            *Count = Written;
            return ListBadLength;
        }
        if (Length > Remaining) {
            Length = Remaining;
        }
        // At most 590 elements of at most 12 bytes: the 32-bit product cannot wrap.
        // NOLINTNEXTLINE(bugprone-implicit-widening-of-multiplication-result)
        WriteSgElement(List + Written * Width.Size, Width.Sg64, SgFlagsLength(FlagWord, Length), Address);
        Written += 1;
        Remaining -= Length;
        Cursor += Length;
    } while (Remaining != 0);
    *Count = Written;
    return ListBuilt;
}

// Result of an inline attempt.
enum InlineOutcome { InlineBuilt, InlineAbandoned, InlineRefused };

// Describes the buffer with elements from frame offset 0x28 on, followed by
// a terminator unless the list fills the inline capacity. Gives up, with the
// elements written so far left in place, when one more element than the
// capacity would be needed.
InlineOutcome BuildInlineList(DeviceExtension* Adapter, PSCSI_REQUEST_BLOCK Srb, PUCHAR Frame,
                              const ElementWidth& Width, ULONG FlagWord) {
    PUCHAR List = Frame + SCSI_FRAME_SG_AREA_OFFSET;
    ULONG Count = 0;
    switch (DescribeBuffer(Adapter, Srb, List, Width, Width.InlineCapacity, FlagWord, &Count)) {
        case ListFull:
            return InlineAbandoned;
        case ListBadLength:
            return InlineRefused;
        case ListBuilt:
            break;
    }
    if (Count < Width.InlineCapacity) {
        // Count is below the inline capacity (59 elements): the product cannot wrap.
        // NOLINTNEXTLINE(bugprone-implicit-widening-of-multiplication-result)
        memset(List + Count * Width.Size, 0, Width.Size);  // terminator
    }
    return InlineBuilt;
}

// Describes the buffer with a list after the frame's header, from record
// offset 0x4C on. Returns SRB_STATUS_PENDING when built.
UCHAR BuildByReferenceList(DeviceExtension* Adapter, PSCSI_REQUEST_BLOCK Srb, RequestExtension* Record,
                           const ElementWidth& Width, ULONG FlagWord) {
    PUCHAR Frame = Record->MessageFrame;
    PUCHAR List = (PUCHAR)Record + REQUEST_EXTENSION_LIST_OFFSET;
    PHYSICAL_ADDRESS ListAddress = RecordPhysical(Adapter, List);
    WriteFrameWord(Frame, SCSI_FRAME_SG_AREA_OFFSET + offsetof(SgListHeader, AddressLow),
                   ListAddress.LowPart);
    if (Width.Sg64) {
        WriteFrameWord(Frame, SCSI_FRAME_SG_AREA_OFFSET + offsetof(SgListHeader, AddressHigh),
                       (ULONG)ListAddress.HighPart);
    }

    ULONG Count = 0;
    if (DescribeBuffer(Adapter, Srb, List, Width, Width.ListCapacity, FlagWord, &Count) != ListBuilt) {
        return SRB_STATUS_SELECTION_TIMEOUT;  // more pieces than the list holds, or a bad translation
    }
    WriteFrameWord(Frame, SCSI_FRAME_SG_AREA_OFFSET + offsetof(SgListHeader, CountFlags),
                   SgListHeaderCount(Count, Width.Sg64));
    return SRB_STATUS_PENDING;
}

// The single element of any command outside the eight read/write opcodes:
// the whole transfer must be physically contiguous.
UCHAR BuildSingleElement(DeviceExtension* Adapter, PSCSI_REQUEST_BLOCK Srb, PUCHAR Frame,
                         const ElementWidth& Width, ULONG FlagWord) {
    if (Srb->DataTransferLength == 0) {
        return SRB_STATUS_PENDING;
    }
    ULONG Length = 0;
    PHYSICAL_ADDRESS Address = StorPortGetPhysicalAddress(Adapter, Srb, Srb->DataBuffer, &Length);
    if (Length < Srb->DataTransferLength) {
        return SRB_STATUS_DATA_OVERRUN;
    }
    WriteSgElement(Frame + SCSI_FRAME_SG_AREA_OFFSET, Width.Sg64,
                   SgFlagsLength(FlagWord, Srb->DataTransferLength), Address);
    return SRB_STATUS_PENDING;
}

// The list of a read or write: inline below the threshold, by reference at
// or above it or when the inline list runs out of room.
UCHAR BuildReadWriteList(DeviceExtension* Adapter, PSCSI_REQUEST_BLOCK Srb, RequestExtension* Record,
                         const ElementWidth& Width, ULONG FlagWord, BOOLEAN* ByReference) {
    if (Srb->DataTransferLength == 0) {
        return SRB_STATUS_DATA_OVERRUN;
    }
    ULONG Threshold = Width.Sg64 ? SCSI_BY_REFERENCE_THRESHOLD64 : SCSI_BY_REFERENCE_THRESHOLD32;
    PUCHAR Frame = Record->MessageFrame;
    if (Srb->DataTransferLength < Threshold) {
        InlineOutcome Outcome = BuildInlineList(Adapter, Srb, Frame, Width, FlagWord);
        if (Outcome == InlineBuilt) {
            return SRB_STATUS_PENDING;
        }
        if (Outcome == InlineRefused) {
            return SRB_STATUS_SELECTION_TIMEOUT;
        }
        if (Width.Sg64) {
            memset(Frame + kAbandonClearOffset64, 0, kAbandonClearWords64 * sizeof(ULONG));
        } else {
            memset(Frame + kAbandonClearOffset32, 0, kAbandonClearWords32 * sizeof(ULONG));
        }
    }
    *ByReference = TRUE;
    return BuildByReferenceList(Adapter, Srb, Record, Width, FlagWord);
}

}  // namespace

UCHAR BuildScsiFrame(DeviceExtension* Adapter, PSCSI_REQUEST_BLOCK Srb) {
    RequestExtension* Record = (RequestExtension*)Srb->SrbExtension;

    // The controller may still write a record whose request a bus reset
    // completed; it cannot take a new frame until that completion arrives.
    if (RecordHeldAcrossReset(Adapter, Record)) {
        Adapter->BusyAnswers += 1;
        return SRB_STATUS_BUSY;
    }

    PUCHAR Frame = Record->MessageFrame;
    ScsiIoFrame* Io = (ScsiIoFrame*)Frame;
    ClearFrame(Frame);
    Record->Owner = Srb;

    // The record must lie in the address window of the controller's 32-bit
    // values, at an even address, for its Context to lead back to it.
    PHYSICAL_ADDRESS RecordAddress = RecordPhysical(Adapter, Record);
    if ((ULONG)RecordAddress.HighPart != Adapter->UncachedPhysHigh || (RecordAddress.LowPart & 1u) != 0) {
        return SRB_STATUS_SELECTION_TIMEOUT;
    }
    ULONG Context = ContextFromRecordLow(RecordAddress.LowPart);
    Io->Context = Context;

    ULONG Flags = 0;
    ULONG FlagWord = 0;
    if ((Srb->SrbFlags & SRB_FLAGS_DATA_IN) != 0) {
        Flags = IO_FLAG_DATA_IN;
    } else if ((Srb->SrbFlags & SRB_FLAGS_DATA_OUT) != 0) {
        Flags = IO_FLAG_DATA_OUT;
        FlagWord = SG_DATA_OUT;
    }
    if ((Srb->SrbFlags & SRB_FLAGS_QUEUE_ACTION_ENABLE) != 0) {
        if (Srb->QueueAction == SRB_HEAD_OF_QUEUE_TAG_REQUEST) {
            Flags |= IO_FLAG_HEAD_OF_QUEUE;
        } else if (Srb->QueueAction == SRB_ORDERED_QUEUE_TAG_REQUEST) {
            Flags |= IO_FLAG_ORDERED;
        }
    }
    ElementWidth Width = WidthOf(Adapter);
    if (Width.Sg64) {
        Flags |= IO_FLAG_SG64;
        FlagWord |= SG_ADDRESS64;
    }
    Io->Flags = Flags;

    Io->Target = Srb->TargetId;
    Io->MsgFunction = MSG_SCSI_IO;
    Io->ControlByte = SCSI_IO_CONTROL_BYTE;
    Io->DataLength = Srb->DataTransferLength;
    Io->StatusAddress = RecordPhysical(Adapter, Record->StatusBlock).LowPart;

    if (Srb->CdbLength > SCSI_MAX_CDB_LENGTH) {
        return SRB_STATUS_MESSAGE_REJECTED;
    }
    Io->CdbLength = Srb->CdbLength;
    memcpy(Io->Cdb, Srb->Cdb, Srb->CdbLength);

    // An element's byte count shares its word with the flag byte: a length
    // that reaches into the flags would turn into other flags (a list by
    // reference, a direction) for the controller.
    if (Srb->DataTransferLength >= SG_LENGTH_LIMIT) {
        return SRB_STATUS_INVALID_REQUEST;
    }

    BOOLEAN ByReference = FALSE;
    UCHAR Status;
    if (IsReadWriteOpcode(Srb->Cdb[0])) {
        Status = BuildReadWriteList(Adapter, Srb, Record, Width, FlagWord, &ByReference);
    } else {
        Status = BuildSingleElement(Adapter, Srb, Frame, Width, FlagWord);
    }
    if (Status != SRB_STATUS_PENDING) {
        return Status;
    }

    ULONG Posted = RecordPhysical(Adapter, Frame).LowPart;
    if (ByReference) {
        Posted |= POST_SG_BY_REFERENCE;
    }
    MarkRequestOutstanding(Adapter, Record, Context, REQUEST_KIND_SCSI_IO);
    PostInboundFrame(Adapter, Posted);
    return SRB_STATUS_PENDING;
}
