// Outstanding requests: which Contexts the controller may still complete or
// write to, kept in the adapter record's table (DeviceExtension.Outstanding),
// never in the request records, which are the port driver's memory and may be
// rewritten by it between two requests.
//
// A slot is
//   free    (Record null): nothing;
//   posted  (SLOT_POSTED): a builder posted the request's frame; the request
//           is live, its record and its owner pointer are valid;
//   held    (SLOT_HELD): the request was completed by a bus reset or by the
//           driver's recovery, but the controller was never told and may
//           still write its record or hand its Context back.
//
// The rules:
// - A builder never posts a Context the table holds (posted or held): the
//   request is answered SRB_STATUS_BUSY and the port driver retries it. So a
//   Context in the table names exactly one request, and a late completion can
//   only ever complete, or be dropped for, the request it was posted for.
// - The interrupt routine looks every Context up in the table and follows
//   nothing it does not find: a posted slot of the right kind is claimed and
//   its request completed; a held slot is freed and the value dropped (the
//   controller has now given the Context back); anything else is dropped.
// - ZetroResetBus turns the path's posted slots held, inside
//   StorPortSynchronizeAccess, before the port driver completes the path's
//   requests: whatever the interrupt routine claimed before it completed,
//   whatever the reset hands back it no longer completes.
// - A successful start-up or restart voids the table: the controller that has
//   just passed its readiness handshake holds nothing.
// - Held slots never stay for good: once they pass a bound (a count, or an
//   age), the driver's recovery (driver/messaging/recovery.h) restarts the
//   controller on its own and voids them.
//
// So there are at most as many held slots as requests the controller may
// really still hold, a record is never handed a new frame while the
// controller may write it, and a free slot is found whenever one of the
// Context's run is not taken.
//
// Alternatives weighed: a mark in the record's 24 unused bytes (the record is
// the port driver's memory: nothing promises those bytes survive between
// requests, and a lost mark let request B be posted with held request A's
// Context); epochs per path compared at the claim (they say "stale", never
// "released", and a request the controller drops keeps its epoch for good);
// waiting at an elevated level for the controller to answer (not allowed for
// more than a few microseconds). A table in the adapter record is exact,
// costs one probe run per request, and is voided in one pass.
#pragma once

#include "driver/adapter_record.h"
#include "driver/messaging/message_formats.h"
#include "driver/request_extension.h"
#include "platform/compiler.h"

// State of a filled slot.
#define SLOT_POSTED 1u
#define SLOT_HELD 2u
// Flags of a slot.
#define SLOT_HOLDS_BOUNCE 0x01u  // the request holds the bounce buffer
// Kind of request a slot stands for: the message function of its frame.
#define REQUEST_KIND_SCSI_IO 0u       // MSG_SCSI_IO
#define REQUEST_KIND_PASS_THROUGH 3u  // MSG_PASS_THROUGH
#define REQUEST_KIND_ANY 0xFFu        // lookups that accept either kind

// Unique code of the error-log entry written the first time a value from the
// controller is dropped (StorPortLogError, SP_INTERNAL_ADAPTER_ERROR).
#define ERROR_ID_UNTRUSTED_CONTROLLER_VALUE 0x701u

// Slot a Context hashes to: the first of the run of OUTSTANDING_PROBE_COUNT
// slots where a request posted with it is kept. Records lie at least a
// record's size apart, and so do their Contexts; the multiplier spreads them
// over the table.
static inline ULONG OutstandingHomeSlot(ULONG Context) {
    return (Context * 0x9E3779B1u) >> (32 - OUTSTANDING_SLOT_BITS);
}

// Returned by FindFreeOutstandingSlot when every slot it may use is taken.
#define OUTSTANDING_NO_SLOT 0xFFFFFFFFu

// Why a builder may not post a request with a Context: SRB_STATUS_PENDING
// when it may, SRB_STATUS_BUSY (counted in BusyAnswers) while the Context is
// held, while a recovery is under way, or when every slot of the Context's
// run is taken. Sets *Slot to the free slot to fill. Called by a builder on
// the start-I/O path before it writes a byte of the record; reads nothing of
// the record. The start-I/O path is the only one that fills slots, so the
// slot stays free until the builder's FillOutstandingSlot.
static inline UCHAR ReserveOutstandingSlot(DeviceExtension* Adapter, ULONG Context, ULONG* Slot);

// Fills the slot ReserveOutstandingSlot gave: the request of the given kind
// and path, with its flags, posted from Record with Context. Called by a
// builder on the start-I/O path after the frame is complete and Owner set,
// just before the posting write, so that a completion running at once on
// another processor finds the whole slot.
static inline VOID FillOutstandingSlot(DeviceExtension* Adapter, ULONG Slot, RequestExtension* Record,
                                       ULONG Context, UCHAR Kind, UCHAR PathId, UCHAR Flags);

// Claims the completion of a Context: returns the record of the posted
// request of the given kind (or any kind) that it names, its slot freed and
// *Flags set to the slot's flags. Returns null for anything else, after
// counting and logging the dropped value (NoteDroppedControllerValue); a held
// slot the Context names is freed then, and the bounce buffer given back if
// it held it. Called on the interrupt path; reads no memory but the table.
static inline RequestExtension* ClaimOutstandingRecord(DeviceExtension* Adapter, ULONG Context, UCHAR Kind,
                                                       UCHAR* Flags);

// Called by ZetroResetBus inside StorPortSynchronizeAccess, before the port
// driver completes the path's requests: every posted slot of the path is
// held from now on.
VOID HoldPostedRequestsOfPath(DeviceExtension* Adapter, UCHAR PathId);

// Called inside StorPortSynchronizeAccess by the recovery when it stops the
// controller: every posted request is completed with SRB_STATUS_BUS_RESET,
// its slot held. Returns how many.
ULONG HoldAndResetPostedRequests(DeviceExtension* Adapter);

// TRUE when some slot is posted. Start-I/O side (the recovery's drain).
BOOLEAN AnyRequestPosted(const DeviceExtension* Adapter);

// Frees every slot and gives the bounce buffer back: the controller has just
// passed its readiness handshake and holds nothing. Called by start-up,
// restart and recovery with the interrupt routine excluded.
VOID VoidOutstandingRequests(DeviceExtension* Adapter);

// Counts a value taken from the controller that designated nothing of ours
// and was dropped, and logs the first one of the adapter's life. Called on
// the interrupt path.
VOID NoteDroppedControllerValue(DeviceExtension* Adapter);

// The part of ReserveOutstandingSlot for an adapter with held slots.
UCHAR ReserveSlotWhileHeld(DeviceExtension* Adapter, ULONG Context, ULONG* Slot);

// ---------------------------------------------------------------------------
// On every request: inline.

static inline ULONG NextSlot(ULONG Slot) {
    return (Slot + 1) & (OUTSTANDING_SLOT_COUNT - 1);
}

// The index of the filled slot Context names, or OUTSTANDING_NO_SLOT. The
// record pointer is read first, with acquire order: a slot seen filled shows
// what its builder wrote before.
static inline ULONG FindOutstandingIndex(const DeviceExtension* Adapter, ULONG Context) {
    ULONG Index = OutstandingHomeSlot(Context);
    for (ULONG Probe = 0; Probe < OUTSTANDING_PROBE_COUNT; Probe++) {
        const OutstandingSlot* Slot = &Adapter->Outstanding[Index];
        if (PlatformLoadAcquirePointer(&Slot->Record) != NULL &&
            PlatformLoadRelaxedUlong(&Slot->Context) == Context) {
            return Index;
        }
        Index = NextSlot(Index);
    }
    return OUTSTANDING_NO_SLOT;
}

// The filled slot Context names, or null.
static inline OutstandingSlot* FindOutstandingSlot(DeviceExtension* Adapter, ULONG Context) {
    ULONG Index = FindOutstandingIndex(Adapter, Context);
    return Index == OUTSTANDING_NO_SLOT ? NULL : &Adapter->Outstanding[Index];
}

// The first free slot of Context's run, or OUTSTANDING_NO_SLOT.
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

// Frees a slot. The record pointer alone says "free"; one store.
static inline VOID FreeSlot(OutstandingSlot* Slot) {
    PlatformStoreReleasePointer(&Slot->Record, (struct _RequestExtension*)NULL);
}

// Start-I/O path, under the start-I/O lock. Held slots are rare: while there
// are none, no Context can be held and no recovery is under way, and none can
// become held meanwhile (ZetroResetBus holds the start-I/O lock too), so one
// load decides.
static inline UCHAR ReserveOutstandingSlot(DeviceExtension* Adapter, ULONG Context, ULONG* Slot) {
    if (PlatformLoadRelaxedUlong(&Adapter->HeldRequests) != 0) {
        return ReserveSlotWhileHeld(Adapter, Context, Slot);
    }
    *Slot = FindFreeOutstandingSlot(Adapter, Context);
    if (*Slot == OUTSTANDING_NO_SLOT) {
        Adapter->BusyAnswers += 1;
        return SRB_STATUS_BUSY;
    }
    return SRB_STATUS_PENDING;
}

// Start-I/O path. Each field goes to the slot in its own store, the record
// pointer last with release order. The posting write that follows is a call
// into the port driver, so the slot is complete before the controller can
// see the frame.
static inline VOID FillOutstandingSlot(DeviceExtension* Adapter, ULONG Slot, RequestExtension* Record,
                                       ULONG Context, UCHAR Kind, UCHAR PathId, UCHAR Flags) {
    OutstandingSlot* Filled = &Adapter->Outstanding[Slot];
    PlatformStoreRelaxedUlong(&Filled->Context, Context);
    PlatformStoreRelaxedUchar(&Filled->State, (UCHAR)SLOT_POSTED);
    PlatformStoreRelaxedUchar(&Filled->PathId, PathId);
    PlatformStoreRelaxedUchar(&Filled->Kind, Kind);
    PlatformStoreRelaxedUchar(&Filled->Flags, Flags);
    PlatformStoreReleasePointer(&Filled->Record, Record);
}

// The out-of-line part of a claim: a held slot named by a late completion.
VOID ReleaseHeldSlot(DeviceExtension* Adapter, OutstandingSlot* Slot);

// Interrupt path, at the adapter's interrupt level, under the interrupt lock:
// no other caller frees a slot or changes a state meanwhile.
static inline RequestExtension* ClaimOutstandingRecord(DeviceExtension* Adapter, ULONG Context, UCHAR Kind,
                                                       UCHAR* Flags) {
    // A record's Context is its physical low half halved: bit 31 is never set.
    OutstandingSlot* Slot =
        (Context & OUTBOUND_REPLY_FRAME) != 0 ? NULL : FindOutstandingSlot(Adapter, Context);
    if (Slot == NULL) {
        NoteDroppedControllerValue(Adapter);
        return NULL;
    }
    UCHAR State = PlatformLoadRelaxedUchar(&Slot->State);
    if (State != SLOT_POSTED) {
        // The request was completed by a reset or a recovery already; the
        // controller has given its Context back now.
        ReleaseHeldSlot(Adapter, Slot);
        NoteDroppedControllerValue(Adapter);
        return NULL;
    }
    if (Kind != REQUEST_KIND_ANY && PlatformLoadRelaxedUchar(&Slot->Kind) != Kind) {
        NoteDroppedControllerValue(Adapter);
        return NULL;
    }
    RequestExtension* Record = PlatformLoadRelaxedPointer(&Slot->Record);
    *Flags = PlatformLoadRelaxedUchar(&Slot->Flags);
    FreeSlot(Slot);
    return Record;
}
