// Controller start-up (ZetroHwInitialize), and stop and restart around power
// transitions (ZetroAdapterControl).
//
// Start-up and restart run the same steps in a different order at the end:
// start-up unmasks before telling the controller that the host runs; restart
// writes the host state, waits, and unmasks last, balancing the masking of
// the stop before it.

#include "driver/messaging/adapter_control.h"
#include "driver/entry_points.h"
#include "driver/io/request_tracking.h"
#include "driver/management/event_pool.h"
#include "driver/management/management.h"
#include "driver/management/pass_through.h"
#include "driver/messaging/message_formats.h"
#include "driver/messaging/messaging_unit.h"
#include "driver/messaging/recovery.h"
#include "driver/messaging/reply_frames.h"
#include "platform/kernel.h"

static const BOOLEAN SupportedControlTypes[SUPPORTED_CONTROL_TYPE_COUNT] = {
    TRUE,   // ScsiQuerySupportedControlTypes
    TRUE,   // ScsiStopAdapter
    TRUE,   // ScsiRestartAdapter
    FALSE,  // ScsiSetBootConfig
    FALSE,  // ScsiSetRunningConfig
};

static_assert(ScsiAdapterControlMax == SUPPORTED_CONTROL_TYPE_COUNT, "one entry per control type");

// Called by start-up and restart at passive level, after a successful
// handshake and with the controller's interrupt masked. The port driver's
// physical addresses are trusted here: the frames are its own memory. The
// controller that has just passed its handshake holds no frame of ours.
BOOLEAN PostReplyFrames(DeviceExtension* Adapter) {
    ForgetLentReplyFrames(Adapter);
    for (ULONG Frame = 1; Frame <= Adapter->RequestCount; Frame++) {
        // A frame may still hold a reply the controller posted before it
        // started over, never handled.
        PoisonReplyFrame(Adapter->ReplyFrameVa[Frame]);
        ULONG Length = 0;
        STOR_PHYSICAL_ADDRESS Address =
            StorPortGetPhysicalAddress(Adapter, NULL, Adapter->ReplyFrameVa[Frame], &Length);
        if (Frame == 1) {
            Adapter->FirstReplyFrameLow = Address.LowPart;
        }
        LendReplyFrame(Adapter, Frame, Address.LowPart);
    }
    return TRUE;
}

VOID StartMessaging(DeviceExtension* Adapter) {
    PostReplyFrames(Adapter);
    InitEventPool(Adapter);
    if (Adapter->RequestCount == NORMAL_REQUEST_COUNT) {
        Adapter->EventsEnabled = 1;
        SendEventControl(Adapter, EVENT_CONTROL_ON);
    }
}

// Entry point, called by the port driver once after ZetroFindAdapter has
// succeeded, at passive level, before any request. Assumes the registers are
// mapped, the shared area carved and InterruptMaskDepth 0.
ZETRO_EXTERN_C BOOLEAN ZetroHwInitialize(PVOID HwDeviceExtension) {
    DeviceExtension* Adapter = (DeviceExtension*)HwDeviceExtension;

    DbgPrint("->ZetroHwInitialize Enter...\n");
    MaskAdapterInterrupts(Adapter);
    if (!WaitForControllerReady(Adapter)) {
        UnmaskAdapterInterrupts(Adapter);
        DbgPrint("->ZetroHwInitialize Err1\n");
        return FALSE;
    }

    // The controller that has passed its handshake holds nothing of ours.
    CancelRecovery(Adapter);
    VoidOutstandingRequests(Adapter);
    StartMessaging(Adapter);
    UnmaskAdapterInterrupts(Adapter);
    SetHostState(Adapter, HOST_STATE_RUNNING);
    StallCount(SETTLE_STALLS);
    DbgPrint("->ZetroHwInitialize Leave...\n");
    return TRUE;
}

// Fills the supported-control-type list: at most MaxControlType entries,
// never more than the list has; entries past them are left as they are.
static VOID QuerySupportedControlTypes(PSCSI_SUPPORTED_CONTROL_TYPE_LIST List) {
    ULONG Count = List->MaxControlType;
    if (Count > SUPPORTED_CONTROL_TYPE_COUNT) {
        Count = SUPPORTED_CONTROL_TYPE_COUNT;
    }
    for (ULONG Entry = 0; Entry < Count; Entry++) {
        List->SupportedTypeList[Entry] = SupportedControlTypes[Entry];
    }
}

// Entry point, called by the port driver: the query at passive level at any
// time after discovery; the stop before a power transition and the restart
// after it with no request outstanding, at the adapter's interrupt level with
// the interrupt lock held. Restart masks nothing itself; it
// relies on the masking of the stop the port driver sends before it.
ZETRO_EXTERN_C SCSI_ADAPTER_CONTROL_STATUS ZetroAdapterControl(PVOID HwDeviceExtension,
                                                               SCSI_ADAPTER_CONTROL_TYPE ControlType,
                                                               PVOID Parameters) {
    DeviceExtension* Adapter = (DeviceExtension*)HwDeviceExtension;
    SCSI_ADAPTER_CONTROL_STATUS Status = ScsiAdapterControlUnsuccessful;

    DbgPrint("->ZetroAdapterControl Enter\n");
    switch (ControlType) {
        case ScsiQuerySupportedControlTypes:
            DbgPrint("->ZetroAdapterControl:ScsiQuerySupportedControlTypes\n");
            QuerySupportedControlTypes((PSCSI_SUPPORTED_CONTROL_TYPE_LIST)Parameters);
            Status = ScsiAdapterControlSuccess;
            break;

        case ScsiStopAdapter:
            DbgPrint("->ZetroAdapterControl:ScsiStopAdapter\n");
            // The port driver's own stop takes over from a recovery of ours.
            CancelRecovery(Adapter);
            MaskAdapterInterrupts(Adapter);
            // No event can arrive while the adapter is stopped: a held
            // wait-for-event request is given back now.
            CompleteEventWait(Adapter, SRB_STATUS_ABORTED);
            SetHostState(Adapter, HOST_STATE_STOPPED);
            StallCount(SETTLE_STALLS);
            Status = ScsiAdapterControlSuccess;
            break;

        case ScsiRestartAdapter:
            DbgPrint("->ZetroAdapterControl:ScsiRestartAdapter\n");
            CancelRecovery(Adapter);
            StallCount(RESTART_PREWAIT_STALLS);
            if (!WaitForControllerReady(Adapter)) {
                // The stop's masking is balanced, but a controller that is not
                // ready must not interrupt: it stays masked until a restart
                // succeeds.
                LowerMaskDepthMasked(Adapter);
                // What the controller held before stays held; the recovery's
                // bound runs for it.
                NoteHeldRequests(Adapter);
                DbgPrint("->ZetroAdapterControl:ScsiRestartAdapter Err1\n");
                return ScsiAdapterControlUnsuccessful;
            }
            // The restarted controller has forgotten every request it held,
            // and the pass-through that held the bounce buffer.
            VoidOutstandingRequests(Adapter);
            StartMessaging(Adapter);
            SetHostState(Adapter, HOST_STATE_RUNNING);
            StallCount(SETTLE_STALLS);
            UnmaskAdapterInterrupts(Adapter);
            Status = ScsiAdapterControlSuccess;
            break;

        default:
            break;
    }

    DbgPrint("->ZetroAdapterControl Leave\n");
    return Status;
}
