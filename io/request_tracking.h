// Outstanding requests: how the completion path knows that a Context taken
// back from the controller designates a request that this adapter handed to
// the controller and that is still waiting for its completion.
//
// Every posted request has a slot in the adapter's table of outstanding
// requests (DeviceExtension.Outstanding), which holds its record and its
// Context; the completion path looks a Context up there and follows nothing
// it does not find. So a Context that names no record, a record of another
// adapter, a record never posted, or a request already completed is
// recognised without touching memory at all, and dropped.
//
// The first 24 bytes of every request record are never read by the
// controller. A builder also writes a mark there just before it posts the
// frame; the completion path checks the mark of the record it found before
// it follows the record's owner pointer, and clears it before the request
// goes back to the port driver.
//
// Bus resets: the port driver completes every outstanding request of the
// path itself (ZetroResetBus), but the controller is not told and may still
// complete them. Each mark carries the adapter's ResetEpoch at its posting
// and the request's path; ZetroResetBus advances the epoch and notes it as
// the path's last reset, inside StorPortSynchronizeAccess, never while the
// interrupt routine runs: whatever the interrupt routine claims in one call
// it completes in that call. A mark posted before its path's last reset is
// stale, and a completion for it only empties its slot and clears the mark.
// Requests of other paths are not disturbed.
//
// Until then the record may still be written by the controller, so a
// builder that is handed such a record answers SRB_STATUS_BUSY and the port
// driver retries later. A request that the controller never completes after
// a reset therefore keeps its record busy, and its slot filled, for good:
// every later request on that record is answered busy.
#pragma once

#include "controller/message_formats.h"
#include "driver/adapter_record.h"
#include "driver/request_extension.h"
#include "platform/compiler.h"

// Marks a record as holding a request posted to the controller.
#define REQUEST_MARK_OUTSTANDING 0x4B52414Du
// Kind of request a mark stands for: the message function of its frame.
#define REQUEST_KIND_SCSI_IO 0u       // MSG_SCSI_IO
#define REQUEST_KIND_PASS_THROUGH 3u  // MSG_PASS_THROUGH
#define REQUEST_KIND_ANY 0xFFu        // lookups that accept either kind

// Unique code of the error-log entry written the first time a value from the
// controller is dropped (StorPortLogError, SP_INTERNAL_ADAPTER_ERROR).
#define ERROR_ID_UNTRUSTED_CONTROLLER_VALUE 0x701u

#pragma pack(push, 1)
typedef struct _RequestMark {
    ULONG Magic;               // REQUEST_MARK_OUTSTANDING while outstanding, else anything
    ULONG Epoch;               // the adapter's ResetEpoch when the frame was posted
    DeviceExtension* Adapter;  // the adapter the frame was posted to
    ULONG Context;             // the record's own Context
    UCHAR Kind;                // REQUEST_KIND_*
    UCHAR PathId;              // the request's path
    UCHAR Reserved[2];
} RequestMark;
#pragma pack(pop)

static_assert(sizeof(RequestMark) == sizeof(((RequestExtension*)0)->Tracking), "mark fills the unused bytes");
static_assert(offsetof(RequestExtension, Tracking) == 0, "mark at the start of the record");
static_assert(offsetof(RequestMark, Epoch) == 4, "RequestMark.Epoch");
static_assert(offsetof(RequestMark, Adapter) == 8, "RequestMark.Adapter");
static_assert(offsetof(RequestMark, Context) == 16, "RequestMark.Context");
static_assert(offsetof(RequestMark, Kind) == 20, "RequestMark.Kind");
static_assert(offsetof(RequestMark, PathId) == 21, "RequestMark.PathId");

// Called by ZetroResetBus inside StorPortSynchronizeAccess, before the port
// driver completes the path's requests: marks of the path written before now
// are stale.
static inline VOID NotePathReset(DeviceExtension* Adapter, UCHAR PathId) {
    Adapter->ResetEpoch += 1;
    Adapter->PathResetEpoch[PathId] = Adapter->ResetEpoch;
}

// TRUE when a mark written with a magic word of REQUEST_MARK_OUTSTANDING was
// posted before the last reset of its path. Reads the mark only.
BOOLEAN MarkedBeforeReset(DeviceExtension* Adapter, const RequestExtension* Record);

// TRUE when the record still holds a request of this adapter posted before
// the last bus reset, one the controller may still complete or write to.
// Called by the frame builders on the start-I/O path before they touch the
// record; reads the mark only, and only its magic word for a record that is
// not marked.
static inline BOOLEAN RecordHeldAcrossReset(DeviceExtension* Adapter, const RequestExtension* Record);

// Slot a Context hashes to: the first of the run of OUTSTANDING_PROBE_COUNT
// slots where a request posted with it is kept. Records lie at least a
// record's size apart, and so do their Contexts; the multiplier spreads them
// over the table.
static inline ULONG OutstandingHomeSlot(ULONG Context) {
    return (Context * 0x9E3779B1u) >> (32 - OUTSTANDING_SLOT_BITS);
}

// Returned by FindFreeOutstandingSlot when every slot it may use is taken.
#define OUTSTANDING_NO_SLOT 0xFFFFFFFFu

// A free slot of the table for a request to be posted with Context, or
// OUTSTANDING_NO_SLOT when the slots a Context of that value may use are
// all taken: the builder then answers SRB_STATUS_BUSY. Called by a builder
// on the start-I/O path, the only path that fills slots, so the slot stays
// free until that builder's MarkRequestOutstanding.
static inline ULONG FindFreeOutstandingSlot(const DeviceExtension* Adapter, ULONG Context);

// Writes the mark of a request of the given kind with the current epoch and
// the path of the record's owner, then fills the slot FindFreeOutstandingSlot
// gave for its Context. Called by a frame builder on the start-I/O path after
// the frame is complete and Owner set, and just before the posting write, so
// that a completion running at once on another processor finds both.
static inline VOID MarkRequestOutstanding(DeviceExtension* Adapter, RequestExtension* Record, ULONG Context,
                                          UCHAR Kind, ULONG Slot);

// Looks up the record a Context designates and claims its completion:
// returns the record, its slot emptied and its mark cleared, when the Context
// is that of an outstanding request of this adapter, not stale, and of the
// given kind (or any kind). Returns null for anything else, after counting
// and logging the dropped value (NoteDroppedControllerValue); a stale request
// gives up its slot and its mark then, so that its record can be used again.
// Called on the interrupt path; reads no record it did not find in the table,
// and nothing but the mark of a found record it does not return.
static inline RequestExtension* ClaimOutstandingRecord(DeviceExtension* Adapter, ULONG Context, UCHAR Kind);

// Counts a value taken from the controller that designated nothing of ours
// and was dropped, and logs the first one of the adapter's life. Called on
// the interrupt path.
VOID NoteDroppedControllerValue(DeviceExtension* Adapter);

// ---------------------------------------------------------------------------
// On every request: inline.

// The mark is read on the interrupt path while the start-I/O path may be
// writing it: a duplicate or late Context can name a record that the port
// driver has just given to a new request. Every field is therefore accessed
// atomically; the magic word is written last with release order and read
// first with acquire order, so a reader that sees it sees the fields that go
// with it.
static inline ULONG* MagicWord(const RequestExtension* Record) {
    return (ULONG*)(Record->Tracking + offsetof(RequestMark, Magic));
}

// Start-I/O path, any level up to DISPATCH_LEVEL.
static inline BOOLEAN RecordHeldAcrossReset(DeviceExtension* Adapter, const RequestExtension* Record) {
    if (PlatformLoadAcquireUlong(MagicWord(Record)) != REQUEST_MARK_OUTSTANDING) {
        return FALSE;
    }
    return MarkedBeforeReset(Adapter, Record);
}

// The fields of the mark a completion needs once the table has named the
// record: the magic word, what staleness is judged by, and the kind when one
// is wanted (else REQUEST_KIND_ANY). Adapter and Context are left unread
// (zero): the slot the record was found in proves both.
static inline RequestMark ReadMarkState(const RequestExtension* Record, UCHAR Kind) {
    const UCHAR* Bytes = Record->Tracking;
    RequestMark Mark = {};
    Mark.Magic = PlatformLoadAcquireUlong(MagicWord(Record));
    Mark.Epoch = PlatformLoadRelaxedUlong((const ULONG*)(Bytes + offsetof(RequestMark, Epoch)));
    Mark.Kind =
        Kind == REQUEST_KIND_ANY ? Kind : PlatformLoadRelaxedUchar(Bytes + offsetof(RequestMark, Kind));
    Mark.PathId = PlatformLoadRelaxedUchar(Bytes + offsetof(RequestMark, PathId));
    return Mark;
}

// TRUE when the mark was written before the last reset of its path. Epochs
// only grow; compared as a signed distance, so that the count may wrap.
static inline BOOLEAN IsStale(const DeviceExtension* Adapter, const RequestMark& Mark) {
    ULONG LastReset = Adapter->PathResetEpoch[Mark.PathId];
    return LastReset != 0 && (LONG)(LastReset - Mark.Epoch) > 0;
}

// Clears the magic word only, in one store: the other fields mean nothing
// without it. A record whose request a bus reset completed may be handed to
// a new request while the controller's late completion clears its mark; a
// builder answers busy until it sees this one store, and writes the new mark
// only after it, so the clear never lands in the middle of a new mark.
static inline VOID ClearMark(RequestExtension* Record) {
    PlatformStoreReleaseUlong(MagicWord(Record), 0u);
}

static inline ULONG NextSlot(ULONG Slot) {
    return (Slot + 1) & (OUTSTANDING_SLOT_COUNT - 1);
}

// The filled slot of a request posted with Context, or null. The record
// pointer is read first, with acquire order: a slot seen filled shows the
// Context its builder wrote before it.
static inline OutstandingSlot* FindPostedSlot(DeviceExtension* Adapter, ULONG Context,
                                              RequestExtension** Record) {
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
static inline VOID FreeSlot(OutstandingSlot* Slot) {
    PlatformStoreReleasePointer(&Slot->Record, (RequestExtension*)NULL);
}

// Start-I/O path, under the start-I/O lock.
static inline ULONG FindFreeOutstandingSlot(const DeviceExtension* Adapter, ULONG Context) {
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
static inline VOID MarkRequestOutstanding(DeviceExtension* Adapter, RequestExtension* Record, ULONG Context,
                                          UCHAR Kind, ULONG Slot) {
    UCHAR PathId = Record->Owner->PathId;
    UCHAR* Bytes = Record->Tracking;
    PlatformStoreRelaxedUlong((ULONG*)(Bytes + offsetof(RequestMark, Epoch)), Adapter->ResetEpoch);
    PlatformStoreRelaxedPointer((DeviceExtension**)(Bytes + offsetof(RequestMark, Adapter)), Adapter);
    PlatformStoreRelaxedUlong((ULONG*)(Bytes + offsetof(RequestMark, Context)), Context);
    PlatformStoreRelaxedUchar(Bytes + offsetof(RequestMark, Kind), Kind);
    PlatformStoreRelaxedUchar(Bytes + offsetof(RequestMark, PathId), PathId);
    PlatformStoreReleaseUlong(MagicWord(Record), (ULONG)REQUEST_MARK_OUTSTANDING);

    OutstandingSlot* Filled = &Adapter->Outstanding[Slot];
    PlatformStoreRelaxedUlong(&Filled->Context, Context);
    PlatformStoreReleasePointer(&Filled->Record, Record);
}

// Interrupt path, at the adapter's interrupt level, under the interrupt lock:
// the reset epochs cannot change meanwhile, and no other caller empties a
// slot.
static inline RequestExtension* ClaimOutstandingRecord(DeviceExtension* Adapter, ULONG Context, UCHAR Kind) {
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
    RequestMark Mark = ReadMarkState(Record, Kind);
    if (Mark.Magic != REQUEST_MARK_OUTSTANDING || Mark.Kind != Kind || Record->Owner == NULL) {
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
