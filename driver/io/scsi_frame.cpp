// The SCSI command frame builder. This file writes no trace lines.

#include "driver/io/scsi_frame.h"

#include "driver/io/completion.h"
#include "driver/io/request_tracking.h"
#include "driver/messaging/message_formats.h"
#include "driver/messaging/messaging_unit.h"
#include "platform/c_library.h"
#include "platform/compiler.h"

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

// The frame's direction flag and the elements' flag word for each value of
// the two direction bits of SrbFlags; data-in wins when both are set.
struct DirectionFlags {
    ULONG Flags;
    ULONG FlagWord;
};
constexpr ULONG kDirectionShift = 6;
static_assert(SRB_FLAGS_DATA_IN == 1u << kDirectionShift && SRB_FLAGS_DATA_OUT == 2u << kDirectionShift,
              "the direction bits are adjacent");
constexpr DirectionFlags kDirections[4] = {
    {0, 0}, {IO_FLAG_DATA_IN, 0}, {IO_FLAG_DATA_OUT, SG_DATA_OUT}, {IO_FLAG_DATA_IN, 0}};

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

// The record's one translation: its physical address and how many bytes
// from its start are physically contiguous.
struct RecordTranslation {
    PHYSICAL_ADDRESS Start;
    ULONG Contiguous;
};

// Physical address of the Length bytes at Offset in the record: derived from
// the record's own translation when its contiguous run covers them, else
// translated on their own.
PHYSICAL_ADDRESS RecordPartPhysical(DeviceExtension* Adapter, RequestExtension* Record,
                                    const RecordTranslation& Known, ULONG Offset, ULONG Length) {
    if (Offset + Length <= Known.Contiguous) {
        PHYSICAL_ADDRESS Address;
        Address.QuadPart = Known.Start.QuadPart + Offset;
        return Address;
    }
    return RecordPhysical(Adapter, (PUCHAR)Record + Offset);
}

// Sixteen bytes per store, stored unaligned: the frame lies 0x18 bytes into a
// record whose alignment the port driver does not promise.
constexpr ULONG kClearStoreSize = 16;
static_assert(MESSAGE_FRAME_SIZE % kClearStoreSize == 0, "whole stores");

// Clears the 512 bytes of a frame with 16-byte stores. A plain memset of the
// frame becomes a string store (rep stos) or a call in optimised builds,
// which costs several times as much for a block this small; the base passes
// through PlatformOpaquePointer before each store, so that the compiler
// cannot merge the stores back into one. Each store is one instruction.
VOID ClearFrame(PUCHAR Frame) {
    PUCHAR Base = Frame;
    PLATFORM_UNROLL_FULLY
    for (ULONG Offset = 0; Offset < MESSAGE_FRAME_SIZE; Offset += kClearStoreSize) {
        Base = PlatformOpaquePointer(Base);
        PlatformStoreZero16(Base + Offset);
    }
}

// Copies the first Length bytes (at most 16) of a request's 16-byte CDB into
// the frame's CDB field, whose other bytes stay zero.
VOID CopyCdb(PUCHAR To, const UCHAR* From, ULONG Length) {
    static_assert(SCSI_MAX_CDB_LENGTH == 16, "a CDB is one 16-byte block");
    PlatformCopyMasked16(To, From, Length);
}

VOID WriteFrameWord(PUCHAR Frame, ULONG Offset, ULONG Value) {
    memcpy(Frame + Offset, &Value, sizeof(Value));
}

// The translation of the start of the data buffer: its physical address and
// how many bytes from there are physically contiguous. Both builders begin
// with it; the frame builder makes it first, before anything else is live.
struct FirstPiece {
    PHYSICAL_ADDRESS Address;
    ULONG Length;
};

// Result of describing the data buffer with a list of elements.
enum ListOutcome { ListBuilt, ListFull, ListBadLength };

// How far a list has described the data buffer: the elements written, the
// bytes still to describe and where they start.
struct ListPosition {
    ULONG Written;
    ULONG Remaining;
    PUCHAR Cursor;
};

// Writes the element of the next piece of the data buffer, the physically
// contiguous run of Length bytes at Address, cut to the bytes still to
// describe, as element At->Written of List, and moves *At past it.
VOID AppendElement(PUCHAR List, const ElementWidth& Width, ULONG FlagWord, PHYSICAL_ADDRESS Address,
                   ULONG Length, ListPosition* At) {
    if (Length > At->Remaining) {
        Length = At->Remaining;
    }
    // At most 590 elements of at most 12 bytes: the 32-bit product cannot wrap.
    // NOLINTNEXTLINE(bugprone-implicit-widening-of-multiplication-result)
    WriteSgElement(List + At->Written * Width.Size, Width.Sg64, SgFlagsLength(FlagWord, Length), Address);
    At->Written += 1;
    At->Remaining -= Length;
    At->Cursor += Length;
}

// Writes one element per physically contiguous piece of the data buffer, from
// element At->Written of List on, each cut to the bytes still to describe;
// the lengths add up to DataTransferLength. Stops with ListFull when one more
// element than Capacity would be needed (the elements written so far stay),
// and with ListBadLength when a translation reports no contiguous byte. *At
// says how far it got.
ListOutcome DescribeBuffer(DeviceExtension* Adapter, PSCSI_REQUEST_BLOCK Srb, PUCHAR List,
                           const ElementWidth& Width, ULONG Capacity, ULONG FlagWord, ListPosition* At) {
    while (At->Remaining != 0) {
        if (At->Written == Capacity) {
            return ListFull;
        }
        ULONG Length = 0;
        PHYSICAL_ADDRESS Address = StorPortGetPhysicalAddress(Adapter, Srb, At->Cursor, &Length);
        if (Length == 0) {
            return ListBadLength;
        }
        AppendElement(List, Width, FlagWord, Address, Length, At);
    }
    return ListBuilt;
}

// Writes the by-reference list's address into the header, after the
// frame's first word: the list begins at record offset 0x4C.
VOID WriteListAddress(DeviceExtension* Adapter, RequestExtension* Record, const RecordTranslation& Known,
                      const ElementWidth& Width) {
    PUCHAR Frame = Record->MessageFrame;
    PHYSICAL_ADDRESS ListAddress = RecordPartPhysical(Adapter, Record, Known, REQUEST_EXTENSION_LIST_OFFSET,
                                                      BY_REFERENCE_LIST_MAX_BYTES);
    WriteFrameWord(Frame, SCSI_FRAME_SG_AREA_OFFSET + offsetof(SgListHeader, AddressLow),
                   ListAddress.LowPart);
    if (Width.Sg64) {
        WriteFrameWord(Frame, SCSI_FRAME_SG_AREA_OFFSET + offsetof(SgListHeader, AddressHigh),
                       (ULONG)ListAddress.HighPart);
    }
}

// An inline list given up at its capacity becomes the start of the
// by-reference list: the same buffer from the same start gives the same
// elements, so they move twelve bytes up, from frame offset 0x28 to 0x34,
// instead of being translated again. The words of the width table that the
// list does not cover are cleared (0x30 with 32-bit elements; with 64-bit
// ones the list's first element and the list address fill them).
VOID ReuseAbandonedInlineList(PUCHAR Frame, const ElementWidth& Width, ULONG Count) {
    // The two ranges overlap: the last word moves first.
    PUCHAR From = Frame + SCSI_FRAME_SG_AREA_OFFSET;
    PUCHAR To = From + sizeof(SgListHeader);
    ULONG Bytes = Count * Width.Size;
    for (; Bytes >= sizeof(ULONG64); Bytes -= sizeof(ULONG64)) {
        ULONG64 Word;
        memcpy(&Word, From + Bytes - sizeof(Word), sizeof(Word));
        memcpy(To + Bytes - sizeof(Word), &Word, sizeof(Word));
    }
    if (Bytes != 0) {  // a multiple of four: what an odd count of 12-byte elements leaves
        ULONG Word;
        memcpy(&Word, From, sizeof(Word));
        memcpy(To, &Word, sizeof(Word));
    }
    ULONG Offset = Width.Sg64 ? kAbandonClearOffset64 : kAbandonClearOffset32;
    ULONG End = Offset + (Width.Sg64 ? kAbandonClearWords64 : kAbandonClearWords32) * sizeof(ULONG);
    ULONG ListStart = SCSI_FRAME_SG_AREA_OFFSET + sizeof(SgListHeader);
    if (End > ListStart) {
        End = ListStart;
    }
    if (End > Offset) {
        memset(Frame + Offset, 0, End - Offset);
    }
}

// The single element of any command outside the eight read/write opcodes:
// the whole transfer must be physically contiguous.
UCHAR BuildSingleElement(ULONG DataLength, PUCHAR Frame, const ElementWidth& Width, ULONG FlagWord,
                         const FirstPiece& First) {
    if (DataLength == 0) {
        return SRB_STATUS_PENDING;
    }
    if (First.Length < DataLength) {
        return SRB_STATUS_DATA_OVERRUN;
    }
    WriteSgElement(Frame + SCSI_FRAME_SG_AREA_OFFSET, Width.Sg64, SgFlagsLength(FlagWord, DataLength),
                   First.Address);
    return SRB_STATUS_PENDING;
}

// The list of a read or write: inline below the threshold, by reference at
// or above it or when the inline list runs out of room, continuing from the
// elements the inline attempt wrote. An inline list ends with a terminator
// unless it fills the inline capacity; the terminator's bytes are zero from
// the frame's clear and nothing has written them since. A by-reference list
// gets its header's first word once it is complete; no terminator follows it.
UCHAR BuildReadWriteList(DeviceExtension* Adapter, PSCSI_REQUEST_BLOCK Srb, RequestExtension* Record,
                         const RecordTranslation& Known, const ElementWidth& Width, ULONG FlagWord,
                         ULONG DataLength, const FirstPiece& First, BOOLEAN* ByReference) {
    if (DataLength == 0) {
        return SRB_STATUS_DATA_OVERRUN;
    }
    ULONG Threshold = Width.Sg64 ? SCSI_BY_REFERENCE_THRESHOLD64 : SCSI_BY_REFERENCE_THRESHOLD32;
    PUCHAR Frame = Record->MessageFrame;
    ListPosition At = {0, DataLength, (PUCHAR)Srb->DataBuffer};
    BOOLEAN Inline = DataLength < Threshold ? TRUE : FALSE;
    PUCHAR List = Frame + SCSI_FRAME_SG_AREA_OFFSET;
    ULONG Capacity = Width.InlineCapacity;
    if (!Inline) {
        WriteListAddress(Adapter, Record, Known, Width);
        List = (PUCHAR)Record + REQUEST_EXTENSION_LIST_OFFSET;
        Capacity = Width.ListCapacity;
    }

    // The first piece, already translated, before any list can be full: most
    // buffers are one piece, and their one element is all the list there is.
    if (First.Length == 0) {
        return SRB_STATUS_SELECTION_TIMEOUT;
    }
    AppendElement(List, Width, FlagWord, First.Address, First.Length, &At);
    if (At.Remaining == 0 && Inline) {
        return SRB_STATUS_PENDING;
    }

    for (;;) {
        ListOutcome Outcome = DescribeBuffer(Adapter, Srb, List, Width, Capacity, FlagWord, &At);
        if (Outcome == ListBuilt) {
            break;
        }
        if (Outcome == ListBadLength || !Inline) {
            return SRB_STATUS_SELECTION_TIMEOUT;  // a bad translation, or more pieces than the list holds
        }
        ReuseAbandonedInlineList(Frame, Width, At.Written);
        Inline = FALSE;
        WriteListAddress(Adapter, Record, Known, Width);
        List = (PUCHAR)Record + REQUEST_EXTENSION_LIST_OFFSET;
        Capacity = Width.ListCapacity;
    }
    if (!Inline) {
        WriteFrameWord(Frame, SCSI_FRAME_SG_AREA_OFFSET + offsetof(SgListHeader, CountFlags),
                       SgListHeaderCount(At.Written, Width.Sg64));
        *ByReference = TRUE;
    }
    return SRB_STATUS_PENDING;
}

// Builds and posts the frame; returns SRB_STATUS_PENDING when it was posted,
// else the status to complete the request with.
UCHAR BuildScsiFrame(DeviceExtension* Adapter, PSCSI_REQUEST_BLOCK Srb) {
    RequestExtension* Record = (RequestExtension*)Srb->SrbExtension;

    // The start of the data buffer is translated before anything else: the
    // element of a buffer in one piece needs nothing more.
    ULONG DataLength = Srb->DataTransferLength;
    // Nothing reads the piece of an empty buffer.
    FirstPiece First;
    First.Length = 0;
    if (DataLength != 0) {
        First.Address = StorPortGetPhysicalAddress(Adapter, Srb, Srb->DataBuffer, &First.Length);
    }

    // The record must lie in the address window of the controller's 32-bit
    // values, at an even address, for its Context to lead back to it.
    // One translation of the record gives the addresses of its status block,
    // its list and its frame too, where its contiguous run covers them.
    RecordTranslation Known;
    Known.Contiguous = 0;
    Known.Start = StorPortGetPhysicalAddress(Adapter, NULL, Record, &Known.Contiguous);
    PHYSICAL_ADDRESS RecordAddress = Known.Start;
    BOOLEAN InWindow =
        (ULONG)RecordAddress.HighPart == Adapter->UncachedPhysHigh && (RecordAddress.LowPart & 1u) == 0;

    // Before a byte of the record is written: the controller may still write
    // a record whose Context it holds, and a Context is posted once at a time.
    ULONG Slot = OUTSTANDING_NO_SLOT;
    ULONG Context = ContextFromRecordLow(RecordAddress.LowPart);
    if (InWindow) {
        UCHAR Reserved = ReserveOutstandingSlot(Adapter, Context, &Slot);
        if (Reserved != SRB_STATUS_PENDING) {
            return Reserved;
        }
    }

    PUCHAR Frame = Record->MessageFrame;
    ScsiIoFrame* Io = (ScsiIoFrame*)Frame;
    ClearFrame(Frame);
    Record->Owner = Srb;
    if (!InWindow) {
        return SRB_STATUS_SELECTION_TIMEOUT;
    }
    Io->Context = Context;

    ULONG SrbFlags = Srb->SrbFlags;
    const DirectionFlags& Direction = kDirections[(SrbFlags >> kDirectionShift) & 3u];
    ULONG Flags = Direction.Flags;
    ULONG FlagWord = Direction.FlagWord;
    if ((SrbFlags & SRB_FLAGS_QUEUE_ACTION_ENABLE) != 0) {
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
    Io->DataLength = DataLength;
    Io->StatusAddress =
        RecordPartPhysical(Adapter, Record, Known, REQUEST_EXTENSION_STATUS_OFFSET, STATUS_BLOCK_SIZE)
            .LowPart;

    if (Srb->CdbLength > SCSI_MAX_CDB_LENGTH) {
        return SRB_STATUS_MESSAGE_REJECTED;
    }
    Io->CdbLength = Srb->CdbLength;
    CopyCdb(Io->Cdb, Srb->Cdb, Srb->CdbLength);

    // An element's byte count shares its word with the flag byte: a length
    // that reaches into the flags would turn into other flags (a list by
    // reference, a direction) for the controller.
    if (DataLength >= SG_LENGTH_LIMIT) {
        return SRB_STATUS_INVALID_REQUEST;
    }

    BOOLEAN ByReference = FALSE;
    UCHAR Status;
    if (IsReadWriteOpcode(Srb->Cdb[0])) {
        Status =
            BuildReadWriteList(Adapter, Srb, Record, Known, Width, FlagWord, DataLength, First, &ByReference);
    } else {
        Status = BuildSingleElement(DataLength, Frame, Width, FlagWord, First);
    }
    if (Status != SRB_STATUS_PENDING) {
        return Status;
    }

    ULONG Posted =
        RecordPartPhysical(Adapter, Record, Known, REQUEST_EXTENSION_FRAME_OFFSET, MESSAGE_FRAME_SIZE)
            .LowPart;
    if (ByReference) {
        Posted |= POST_SG_BY_REFERENCE;
    }
    // Last of all, the slot reserved for the Context, read back from the
    // frame rather than kept through the list's translations.
    FillOutstandingSlot(Adapter, Slot, Record, Io->Context, REQUEST_KIND_SCSI_IO, Srb->PathId, 0);
    PostInboundFrame(Adapter, Posted);
    return SRB_STATUS_PENDING;
}

}  // namespace

// The one entry of this file: ZetroStartIo passes a SCSI request straight
// here, so that building and posting its frame is one call.
BOOLEAN StartScsiRequest(DeviceExtension* Adapter, PSCSI_REQUEST_BLOCK Srb) {
    Srb->SrbStatus = SRB_STATUS_PENDING;
    UCHAR Status = BuildScsiFrame(Adapter, Srb);
    return FinishStart(Adapter, Srb, Status);
}
