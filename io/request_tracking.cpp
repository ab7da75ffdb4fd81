// Outstanding-request marks and the accounting of dropped controller values.
// This file writes no trace lines.

#include "io/request_tracking.h"

#include "controller/message_formats.h"
#include "driver/shared_area.h"
#include "platform/compiler.h"

namespace {

// Bytes of the shared DMA area for the adapter's mode.
ULONG_PTR SharedAreaSize(const DeviceExtension* Adapter) {
    return Adapter->RequestCount == DUMP_REQUEST_COUNT ? DUMP_SHARED_AREA_SIZE : NORMAL_SHARED_AREA_SIZE;
}

// TRUE when a whole request record placed at Va would overlap the shared DMA
// area: a Context naming an address there designates no request record, and
// reading a record's worth of bytes there could run past the area's end.
BOOLEAN OverlapsSharedArea(const DeviceExtension* Adapter, const VOID* Va) {
    ULONG_PTR Base = (ULONG_PTR)Adapter->UncachedBase;
    ULONG_PTR Start = (ULONG_PTR)Va;
    if (Base == 0) {
        return FALSE;
    }
    return Start < Base + SharedAreaSize(Adapter) && Start + sizeof(RequestExtension) > Base;
}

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

// TRUE when the Context's record lies whole in memory the port driver
// translates, at the address the Context gives: only then may a byte of it
// be read. The physical address is the one the Context rebuilds to, and the
// contiguous length from Va must cover the whole record.
BOOLEAN IsWholeRecord(DeviceExtension* Adapter, PVOID Va, PHYSICAL_ADDRESS Physical) {
    ULONG Length = 0;
    PHYSICAL_ADDRESS Back = StorPortGetPhysicalAddress(Adapter, NULL, Va, &Length);
    return Back.QuadPart == Physical.QuadPart && Length >= sizeof(RequestExtension);
}

}  // namespace

// Start-I/O path, any level up to DISPATCH_LEVEL. Assumes Record is the
// request's own SRB extension, supplied by the port driver.
BOOLEAN RecordHeldAcrossReset(DeviceExtension* Adapter, const RequestExtension* Record) {
    RequestMark Mark = ReadMark(Record);
    return Mark.Magic == REQUEST_MARK_OUTSTANDING && Mark.Adapter == Adapter && IsStale(Adapter, Mark);
}

// Start-I/O path. Assumes the frame is complete and not yet posted, and the
// record not marked (RecordHeldAcrossReset turned away records still marked).
//
// Each field goes straight to its place in the record, one store each, the
// magic word last: a completion on another processor that finds the magic
// word finds the fields too. The posting write that follows is a call into
// the port driver, so the mark is complete before the controller can see
// the frame.
VOID MarkRequestOutstanding(DeviceExtension* Adapter, RequestExtension* Record, ULONG Context, UCHAR Kind) {
    UCHAR* Bytes = Record->Tracking;
    PlatformStoreRelaxedUlong((ULONG*)(Bytes + offsetof(RequestMark, Epoch)), Adapter->ResetEpoch);
    PlatformStoreRelaxedPointer((DeviceExtension**)(Bytes + offsetof(RequestMark, Adapter)), Adapter);
    PlatformStoreRelaxedUlong((ULONG*)(Bytes + offsetof(RequestMark, Context)), Context);
    PlatformStoreRelaxedUchar(Bytes + offsetof(RequestMark, Kind), Kind);
    PlatformStoreRelaxedUchar(Bytes + offsetof(RequestMark, PathId), Record->Owner->PathId);
    PlatformStoreReleaseUlong(MagicWord(Record), (ULONG)REQUEST_MARK_OUTSTANDING);
}

// Interrupt path, at the adapter's interrupt level, under the interrupt lock:
// the reset epochs cannot change meanwhile. Assumes UncachedBase,
// UncachedPhysHigh and RequestCount set by discovery.
RequestExtension* ClaimOutstandingRecord(DeviceExtension* Adapter, ULONG Context, UCHAR Kind) {
    // A record's Context is its physical low half halved: bit 31 is never set.
    if ((Context & OUTBOUND_REPLY_FRAME) != 0) {
        NoteDroppedControllerValue(Adapter);
        return NULL;
    }
    PHYSICAL_ADDRESS Physical = RecordPhysicalFromContext(Context, Adapter->UncachedPhysHigh);
    PVOID Va = StorPortGetVirtualAddress(Adapter, Physical);
    if (Va == NULL || OverlapsSharedArea(Adapter, Va) || !IsWholeRecord(Adapter, Va, Physical)) {
        NoteDroppedControllerValue(Adapter);
        return NULL;
    }

    RequestExtension* Record = (RequestExtension*)Va;
    RequestMark Mark = ReadMark(Record);
    if (Mark.Magic != REQUEST_MARK_OUTSTANDING || Mark.Adapter != Adapter || Mark.Context != Context ||
        (Kind != REQUEST_KIND_ANY && Mark.Kind != Kind) || Record->Owner == NULL) {
        NoteDroppedControllerValue(Adapter);
        return NULL;
    }

    if (IsStale(Adapter, Mark)) {
        // The bus reset completed this request already. The controller is done
        // with the record now, and with the bounce buffer if the request held it.
        if (Adapter->BounceOwner != NULL && Adapter->BounceOwner == Record->Owner) {
            Adapter->BounceOwner = NULL;
        }
        ClearMark(Record);
        NoteDroppedControllerValue(Adapter);
        return NULL;
    }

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
