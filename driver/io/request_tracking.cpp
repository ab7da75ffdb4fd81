// The parts of outstanding-request tracking off the request path: held
// slots, bus resets, the recovery's passes over the table and the accounting
// of dropped controller values. The rest is inline in the header. This file
// writes no trace lines.

#include "driver/io/request_tracking.h"

#include "driver/messaging/message_formats.h"
#include "driver/messaging/recovery.h"
#include "platform/compiler.h"

namespace {

// Writers hold the interrupt lock (or exclude the interrupt routine); the
// builders read the count without it.
VOID SetHeldRequests(DeviceExtension* Adapter, ULONG Count) {
    PlatformStoreRelaxedUlong(&Adapter->HeldRequests, Count);
    if (Count > Adapter->HeldRequestsPeak) {
        Adapter->HeldRequestsPeak = Count;
    }
}

// Turns a posted slot held.
VOID HoldSlot(DeviceExtension* Adapter, OutstandingSlot* Slot) {
    PlatformStoreRelaxedUchar(&Slot->State, (UCHAR)SLOT_HELD);
    SetHeldRequests(Adapter, Adapter->HeldRequests + 1);
}

}  // namespace

// Start-I/O path, under the start-I/O lock, with held slots about.
UCHAR ReserveSlotWhileHeld(DeviceExtension* Adapter, ULONG Context, ULONG* Slot) {
    // A recovery stops and restarts the controller: nothing is posted until
    // it is back (the port driver holds requests meanwhile; these came in
    // before the pause or after its time ran out).
    if (RecoveryBlocksRequests(Adapter) || FindOutstandingIndex(Adapter, Context) != OUTSTANDING_NO_SLOT) {
        Adapter->BusyAnswers += 1;
        return SRB_STATUS_BUSY;
    }
    *Slot = FindFreeOutstandingSlot(Adapter, Context);
    if (*Slot == OUTSTANDING_NO_SLOT) {
        Adapter->BusyAnswers += 1;
        return SRB_STATUS_BUSY;
    }
    return SRB_STATUS_PENDING;
}

// Interrupt path, under the interrupt lock.
VOID ReleaseHeldSlot(DeviceExtension* Adapter, OutstandingSlot* Slot) {
    if ((PlatformLoadRelaxedUchar(&Slot->Flags) & SLOT_HOLDS_BOUNCE) != 0) {
        Adapter->BounceBusy = FALSE;
    }
    FreeSlot(Slot);
    SetHeldRequests(Adapter, Adapter->HeldRequests - 1);
}

// Inside StorPortSynchronizeAccess: the interrupt routine is excluded and the
// start-I/O lock held, so no slot is filled or freed meanwhile.
VOID HoldPostedRequestsOfPath(DeviceExtension* Adapter, UCHAR PathId) {
    for (ULONG Index = 0; Index < OUTSTANDING_SLOT_COUNT; Index++) {
        OutstandingSlot* Slot = &Adapter->Outstanding[Index];
        if (Slot->Record != NULL && Slot->State == SLOT_POSTED && Slot->PathId == PathId) {
            HoldSlot(Adapter, Slot);
        }
    }
}

// Inside StorPortSynchronizeAccess, as above. The records of posted slots
// belong to their live requests, so their owner pointers are valid.
ULONG HoldAndResetPostedRequests(DeviceExtension* Adapter) {
    ULONG Count = 0;
    for (ULONG Index = 0; Index < OUTSTANDING_SLOT_COUNT; Index++) {
        OutstandingSlot* Slot = &Adapter->Outstanding[Index];
        if (Slot->Record == NULL || Slot->State != SLOT_POSTED) {
            continue;
        }
        PSCSI_REQUEST_BLOCK Srb = Slot->Record->Owner;
        HoldSlot(Adapter, Slot);
        Srb->SrbStatus = SRB_STATUS_BUS_RESET;
        StorPortNotification(RequestComplete, Adapter, Srb);
        Count += 1;
    }
    return Count;
}

// Start-I/O side: slots are filled only there, and a posted slot the
// interrupt routine frees meanwhile is seen either way.
BOOLEAN AnyRequestPosted(const DeviceExtension* Adapter) {
    for (ULONG Index = 0; Index < OUTSTANDING_SLOT_COUNT; Index++) {
        const OutstandingSlot* Slot = &Adapter->Outstanding[Index];
        if (PlatformLoadAcquirePointer(&Slot->Record) != NULL &&
            PlatformLoadRelaxedUchar(&Slot->State) == SLOT_POSTED) {
            return TRUE;
        }
    }
    return FALSE;
}

// Interrupt routine excluded.
VOID VoidOutstandingRequests(DeviceExtension* Adapter) {
    for (ULONG Index = 0; Index < OUTSTANDING_SLOT_COUNT; Index++) {
        FreeSlot(&Adapter->Outstanding[Index]);
    }
    PlatformStoreRelaxedUlong(&Adapter->HeldRequests, 0u);
    Adapter->BounceBusy = FALSE;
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
