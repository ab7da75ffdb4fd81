// Outstanding-request marks and the accounting of dropped controller values.
// This file writes no trace lines.

#include "io/request_tracking.h"

#include <string.h>

#include "controller/message_formats.h"
#include "driver/shared_area.h"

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

RequestMark ReadMark(const RequestExtension* Record) {
    RequestMark Mark;
    memcpy(&Mark, Record->Tracking, sizeof(Mark));
    return Mark;
}

VOID ClearMark(RequestExtension* Record) {
    memset(Record->Tracking, 0, sizeof(Record->Tracking));
}

}  // namespace

// Start-I/O path, any level up to DISPATCH_LEVEL. Assumes Record is the
// request's own SRB extension, supplied by the port driver.
BOOLEAN RecordHeldAcrossReset(DeviceExtension* Adapter, const RequestExtension* Record) {
    RequestMark Mark = ReadMark(Record);
    return Mark.Magic == REQUEST_MARK_OUTSTANDING && Mark.Adapter == Adapter &&
           Mark.Epoch != CurrentResetEpoch(Adapter);
}

// Start-I/O path. Assumes the frame is complete and not yet posted.
//
// Each field goes straight to its place in the record, one store each: a mark
// built aside and copied in whole would be read back from the stack with wide
// loads just after its narrow stores, and wait for them. The posting write
// that follows is a call into the port driver, so the mark is complete before
// the controller can see the frame.
VOID MarkRequestOutstanding(DeviceExtension* Adapter, RequestExtension* Record, ULONG Context, UCHAR Kind) {
    const ULONG Magic = REQUEST_MARK_OUTSTANDING;
    const ULONG Epoch = CurrentResetEpoch(Adapter);
    UCHAR* Mark = Record->Tracking;
    memcpy(Mark + offsetof(RequestMark, Magic), &Magic, sizeof(Magic));
    memcpy(Mark + offsetof(RequestMark, Epoch), &Epoch, sizeof(Epoch));
    memcpy(Mark + offsetof(RequestMark, Adapter), &Adapter, sizeof(Adapter));
    memcpy(Mark + offsetof(RequestMark, Context), &Context, sizeof(Context));
    Mark[offsetof(RequestMark, Kind)] = Kind;
    memset(Mark + offsetof(RequestMark, Reserved), 0, sizeof(((RequestMark*)0)->Reserved));
}

// Interrupt path, at the adapter's interrupt level. Assumes UncachedBase,
// UncachedPhysHigh and RequestCount set by discovery.
RequestExtension* ClaimOutstandingRecord(DeviceExtension* Adapter, ULONG Context, UCHAR Kind) {
    // A record's Context is its physical low half halved: bit 31 is never set.
    if ((Context & OUTBOUND_REPLY_FRAME) != 0) {
        NoteDroppedControllerValue(Adapter);
        return NULL;
    }
    PHYSICAL_ADDRESS Physical = RecordPhysicalFromContext(Context, Adapter->UncachedPhysHigh);
    PVOID Va = StorPortGetVirtualAddress(Adapter, Physical);
    if (Va == NULL || OverlapsSharedArea(Adapter, Va)) {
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

    if (Mark.Epoch != CurrentResetEpoch(Adapter)) {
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
