// The interrupt routine: drains the controller's outbound queue. This file
// writes no trace lines.

#include "driver/entry_points.h"
#include "driver/io/completion.h"
#include "driver/io/request_tracking.h"
#include "driver/messaging/message_formats.h"
#include "driver/messaging/messaging_unit.h"
#include "driver/messaging/reply_frames.h"

namespace {

// Values taken from the outbound queue in one call at most. Far more than
// the reply frames and requests that can be outstanding; a controller whose
// queue never reports empty keeps its line asserted and is served again on
// the next call instead of holding the processor here for ever.
constexpr ULONG kOutboundValuesPerCall = 8 * (MAX_REQUEST_COUNT + 1);

// Completes the request whose Context was taken from the outbound queue as
// a bare success token: ScsiStatus 0, SrbStatus SRB_STATUS_SUCCESS. A Context
// that designates no outstanding request of this adapter is dropped.
// Called by ZetroInterrupt at the adapter's interrupt level.
VOID CompleteFastContext(DeviceExtension* Adapter, ULONG Context) {
    UCHAR SlotFlags = 0;
    RequestExtension* Record = ClaimOutstandingRecord(Adapter, Context, REQUEST_KIND_ANY, &SlotFlags);
    if (Record == NULL) {
        return;
    }
    PSCSI_REQUEST_BLOCK Srb = Record->Owner;
    // A pass-through request may end this way too; it gives up the bounce
    // buffer if it held it.
    if ((SlotFlags & SLOT_HOLDS_BOUNCE) != 0) {
        Adapter->BounceBusy = FALSE;
    }
    Srb->ScsiStatus = SCSISTAT_GOOD;
    Srb->SrbStatus = SRB_STATUS_SUCCESS;
    StorPortNotification(RequestComplete, Adapter, Srb);
}

}  // namespace

// Called by the port driver at the adapter's interrupt level when the
// adapter's interrupt fires; under the full-duplex model ZetroStartIo may
// run on another processor meanwhile. Returns FALSE in every case.
ZETRO_EXTERN_C BOOLEAN ZetroInterrupt(PVOID HwDeviceExtension) {
    DeviceExtension* Adapter = (DeviceExtension*)HwDeviceExtension;
    for (ULONG Taken = 0; Taken < kOutboundValuesPerCall; Taken++) {
        ULONG Value = ReadOutboundQueue(Adapter);
        if (Value == OUTBOUND_QUEUE_EMPTY) {
            break;
        }
        Adapter->OutboundValue = Value;
        if (IsReplyFrameValue(Value)) {
            (VOID) ProcessReplyFrame(Adapter);
        } else {
            CompleteFastContext(Adapter, Value);
        }
    }
    // Only now: a frame lent back at once could come round again in this
    // very loop as a duplicate of the value just handled.
    if (Adapter->TakenReplyFrameCount != 0) {
        LendBackTakenFrames(Adapter);
    }
    return FALSE;
}
