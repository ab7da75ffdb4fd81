// Outstanding-request marks and the accounting of dropped controller values.
// This file writes no trace lines.

#include "io/request_tracking.h"

#include "controller/message_formats.h"
#include "platform/compiler.h"

namespace {

// The mark is read on the interrupt path while the start-I/O path may be
// writing it: a duplicate or late Context can name a record that the port
// driver has just given to a new request. Every field is therefore accessed
// atomically; the magic word is written last with release order and read
// first with acquire order, so a reader that sees it sees the fields that go
// with it.
ULONG* MagicWord(const RequestExtension* Record) {
    return (ULONG*)(Record->Tracking + offsetof(RequestMark, Magic));
}

RequestMark ReadMark(const RequestExtension* Record) {
    const UCHAR* Bytes = Record->Tracking;
    RequestMark Mark;
    Mark.Magic = PlatformLoadAcquireUlong(MagicWord(Record));
    Mark.Epoch = PlatformLoadRelaxedUlong((const ULONG*)(Bytes + offsetof(RequestMark, Epoch)));
    Mark.Adapter =
        PlatformLoadRelaxedPointer((DeviceExtension* const*)(Bytes + offsetof(RequestMark, Adapter)));
    Mark.Context = PlatformLoadRelaxedUlong((const ULONG*)(Bytes + offsetof(RequestMark, Context)));
    Mark.Kind = PlatformLoadRelaxedUchar(Bytes + offsetof(RequestMark, Kind));
    Mark.PathId = PlatformLoadRelaxedUchar(Bytes + offsetof(RequestMark, PathId));
    return Mark;
}

// TRUE when the mark was written before the last reset of its path. Epochs
// only grow; compared as a signed distance, so that the count may wrap.
BOOLEAN IsStale(const DeviceExtension* Adapter, const RequestMark& Mark) {
    ULONG LastReset = Adapter->PathResetEpoch[Mark.PathId];
    return LastReset != 0 && (LONG)(LastReset - Mark.Epoch) > 0;
}

// Clears the magic word only, in one store: the other fields mean nothing
// without it. A record whose request a bus reset completed may be handed to
// a new request while the controller's late completion clears its mark; a
// builder answers busy until it sees this one store, and writes the new mark
// only after it, so the clear never lands in the middle of a new mark.
VOID ClearMark(RequestExtension* Record) {
    PlatformStoreReleaseUlong(MagicWord(Record), 0u);
}

ULONG NextSlot(ULONG Slot) {
    return (Slot + 1) & (OUTSTANDING_SLOT_COUNT - 1);
}

// The filled slot of a request posted with Context, or null. The record
// pointer is read first, with acquire order: a slot seen filled shows the
// Context its builder wrote before it.
OutstandingSlot* FindPostedSlot(DeviceExtension* Adapter, ULONG Context, RequestExtension** Record) {
    ULONG Index = OutstandingHomeSlot(Context);
    for (ULONG Probe = 0; Probe < OUTSTANDING_PROBE_COUNT; Probe++) {
        OutstandingSlot* Slot = &Adapter->Outstanding[Index];
        RequestExtension* Posted = PlatformLoadAcquirePointer(&Slot->Record);
        if (Posted != NULL && PlatformLoadRelaxedUlong(&Slot->Context) == Context) {
            *Record = Posted;
            return Slot;
        }
        Index = NextSlot(Index);
    }
    return NULL;
}

// Empties a slot, before the record's mark is cleared: a builder that sees
// the mark cleared sees the slot free too.
VOID FreeSlot(OutstandingSlot* Slot) {
    PlatformStoreReleasePointer(&Slot->Record, (RequestExtension*)NULL);
}

}  // namespace

// Start-I/O path, any level up to DISPATCH_LEVEL. Assumes Record is the
// request's own SRB extension, supplied by the port driver.
BOOLEAN MarkedBeforeReset(DeviceExtension* Adapter, const RequestExtension* Record) {
    RequestMark Mark = ReadMark(Record);
    return Mark.Magic == REQUEST_MARK_OUTSTANDING && Mark.Adapter == Adapter && IsStale(Adapter, Mark);
}

// Start-I/O path, under the start-I/O lock.
ULONG FindFreeOutstandingSlot(const DeviceExtension* Adapter, ULONG Context) {
    ULONG Index = OutstandingHomeSlot(Context);
    for (ULONG Probe = 0; Probe < OUTSTANDING_PROBE_COUNT; Probe++) {
        if (PlatformLoadAcquirePointer(&Adapter->Outstanding[Index].Record) == NULL) {
            return Index;
        }
        Index = NextSlot(Index);
    }
    return OUTSTANDING_NO_SLOT;
}

// Start-I/O path. Assumes the frame is complete and not yet posted, the
// record not marked (RecordHeldAcrossReset turned away records still marked)
// and Slot free, as FindFreeOutstandingSlot found it.
//
// Each field of the mark goes straight to its place in the record, one store
// each, the magic word last; then the slot's Context, then its record
// pointer: a completion on another processor that finds the slot finds the
// whole mark. The posting write that follows is a call into the port driver,
// so both are complete before the controller can see the frame.
VOID MarkRequestOutstanding(DeviceExtension* Adapter, RequestExtension* Record, ULONG Context, UCHAR Kind,
                            ULONG Slot) {
    UCHAR* Bytes = Record->Tracking;
    PlatformStoreRelaxedUlong((ULONG*)(Bytes + offsetof(RequestMark, Epoch)), Adapter->ResetEpoch);
    PlatformStoreRelaxedPointer((DeviceExtension**)(Bytes + offsetof(RequestMark, Adapter)), Adapter);
    PlatformStoreRelaxedUlong((ULONG*)(Bytes + offsetof(RequestMark, Context)), Context);
    PlatformStoreRelaxedUchar(Bytes + offsetof(RequestMark, Kind), Kind);
    PlatformStoreRelaxedUchar(Bytes + offsetof(RequestMark, PathId), Record->Owner->PathId);
    PlatformStoreReleaseUlong(MagicWord(Record), (ULONG)REQUEST_MARK_OUTSTANDING);

    OutstandingSlot* Filled = &Adapter->Outstanding[Slot];
    PlatformStoreRelaxedUlong(&Filled->Context, Context);
    PlatformStoreReleasePointer(&Filled->Record, Record);
}

// Interrupt path, at the adapter's interrupt level, under the interrupt lock:
// the reset epochs cannot change meanwhile, and no other caller empties a
// slot.
RequestExtension* ClaimOutstandingRecord(DeviceExtension* Adapter, ULONG Context, UCHAR Kind) {
    // A record's Context is its physical low half halved: bit 31 is never set.
    RequestExtension* Record = NULL;
    OutstandingSlot* Slot =
        (Context & OUTBOUND_REPLY_FRAME) != 0 ? NULL : FindPostedSlot(Adapter, Context, &Record);
    if (Slot == NULL) {
        NoteDroppedControllerValue(Adapter);
        return NULL;
    }

    // The slot holds only what this adapter's builder posted with this
    // Context; its mark says whether the request is of the kind wanted, and
    // whether a reset has taken it since.
    RequestMark Mark = ReadMark(Record);
    if (Mark.Magic != REQUEST_MARK_OUTSTANDING || (Kind != REQUEST_KIND_ANY && Mark.Kind != Kind) ||
        Record->Owner == NULL) {
        NoteDroppedControllerValue(Adapter);
        return NULL;
    }

    if (IsStale(Adapter, Mark)) {
        // The bus reset completed this request already. The controller is done
        // with the record now, and with the bounce buffer if the request held it.
        if (Adapter->BounceOwner != NULL && Adapter->BounceOwner == Record->Owner) {
            Adapter->BounceOwner = NULL;
        }
        FreeSlot(Slot);
        ClearMark(Record);
        NoteDroppedControllerValue(Adapter);
        return NULL;
    }

    FreeSlot(Slot);
    ClearMark(Record);
    return Record;
}

// Interrupt path.
VOID NoteDroppedControllerValue(DeviceExtension* Adapter) {
    Adapter->DroppedControllerValues += 1;
    if (!Adapter->DroppedValueLogged) {
        Adapter->DroppedValueLogged = TRUE;
        StorPortLogError(Adapter, NULL, 0, 0, 0, SP_INTERNAL_ADAPTER_ERROR,
                         ERROR_ID_UNTRUSTED_CONTROLLER_VALUE);
    }
}
