// The driver's own recovery of the controller (controller/recovery.h). This
// file writes no trace lines: the recovery is reported through the error log
// and the adapter record's counts.

#include "controller/recovery.h"

#include "controller/messaging_unit.h"
#include "controller/startup.h"
#include "io/request_tracking.h"
#include "management/management.h"

namespace {

// The next step in Microseconds.
VOID RecoveryStepIn(DeviceExtension* Adapter, ULONG Microseconds) {
    StorPortNotification(RequestTimerCall, Adapter, ZetroRecoveryTimer, Microseconds);
}

// Run by StorPortSynchronizeAccess at the end of the drain: the controller
// stops, and what it still holds is given back to the port driver.
BOOLEAN StopForRecoverySynchronized(PVOID HwDeviceExtension, PVOID) {
    DeviceExtension* Adapter = (DeviceExtension*)HwDeviceExtension;
    MaskAdapterInterrupts(Adapter);
    Adapter->RecoveryResets += HoldAndResetPostedRequests(Adapter);
    // No event can arrive while the controller is stopped.
    CompleteEventWait(Adapter, SRB_STATUS_ABORTED);
    SetHostState(Adapter, HOST_STATE_STOPPED);
    return TRUE;
}

// Run by StorPortSynchronizeAccess once the restarted controller is ready.
BOOLEAN RestartForRecoverySynchronized(PVOID HwDeviceExtension, PVOID) {
    DeviceExtension* Adapter = (DeviceExtension*)HwDeviceExtension;
    VoidOutstandingRequests(Adapter);
    StartMessaging(Adapter);
    SetHostState(Adapter, HOST_STATE_RUNNING);
    return TRUE;
}

BOOLEAN UnmaskSynchronized(PVOID HwDeviceExtension, PVOID) {
    UnmaskAdapterInterrupts((DeviceExtension*)HwDeviceExtension);
    return TRUE;
}

VOID EndRecovery(DeviceExtension* Adapter) {
    Adapter->RecoveryState = RECOVERY_IDLE;
    (VOID) StorPortResume(Adapter);
    // A reset may have held requests since the handshake voided the table.
    if (Adapter->HeldRequests != 0) {
        NoteHeldRequests(Adapter);
    }
}

// One handshake poll of a recovery.
VOID PollRestart(DeviceExtension* Adapter) {
    Adapter->RecoveryTicks += 1;
    ReadinessPoll Poll = PollReadiness(Adapter, Adapter->RecoveryTicks);
    if (Poll == ReadinessNotYet) {
        RecoveryStepIn(Adapter, RECOVERY_POLL_US);
        return;
    }
    if (Poll == ReadinessReached) {
        StorPortSynchronizeAccess(Adapter, RestartForRecoverySynchronized, NULL);
        Adapter->RecoveryState = RECOVERY_SETTLING;
        RecoveryStepIn(Adapter, RECOVERY_SETTLE_US);
        return;
    }
    Adapter->RecoveryFailures += 1;
    StorPortLogError(Adapter, NULL, 0, 0, 0, SP_INTERNAL_ADAPTER_ERROR, ERROR_ID_RECOVERY_HANDSHAKE);
    if (Adapter->RecoveryAttempts < RECOVERY_ATTEMPTS) {
        Adapter->RecoveryState = RECOVERY_RESTARTING;
        RecoveryStepIn(Adapter, RECOVERY_PREWAIT_US);
        return;
    }
    // The controller does not come back. It stays masked, as after a failed
    // restart of the port driver's, with the recovery's mask depth taken back;
    // the adapter goes on, its requests time out, and the held slots bring
    // the next recovery.
    LowerMaskDepthMasked(Adapter);
    EndRecovery(Adapter);
}

}  // namespace

// Start-I/O side, under the start-I/O lock.
VOID NoteHeldRequests(DeviceExtension* Adapter) {
    if (Adapter->HeldRequests == 0) {
        return;
    }
    if (Adapter->RecoveryState == RECOVERY_IDLE) {
        Adapter->RecoveryState = RECOVERY_ARMED;
        RecoveryStepIn(Adapter,
                       Adapter->HeldRequests >= RECOVERY_HELD_LIMIT ? RECOVERY_SOON_US : RECOVERY_AGE_US);
    } else if (Adapter->RecoveryState == RECOVERY_ARMED && Adapter->HeldRequests >= RECOVERY_HELD_LIMIT) {
        RecoveryStepIn(Adapter, RECOVERY_SOON_US);  // replaces the age bound's call
    }
}

VOID CancelRecovery(DeviceExtension* Adapter) {
    ULONG State = Adapter->RecoveryState;
    if (State == RECOVERY_IDLE) {
        return;
    }
    StorPortNotification(RequestTimerCall, Adapter, ZetroRecoveryTimer, 0u);
    if (State >= RECOVERY_STOPPING) {
        LowerMaskDepthMasked(Adapter);  // the recovery's own masking
    }
    Adapter->RecoveryState = RECOVERY_IDLE;
    if (State >= RECOVERY_DRAINING) {
        (VOID) StorPortResume(Adapter);
    }
}

// Called by the port driver at DISPATCH_LEVEL with the start-I/O lock held,
// once per RequestTimerCall; the interrupt routine may run meanwhile.
ZETRO_EXTERN_C VOID ZetroRecoveryTimer(PVOID HwDeviceExtension) {
    DeviceExtension* Adapter = (DeviceExtension*)HwDeviceExtension;
    switch (Adapter->RecoveryState) {
        case RECOVERY_ARMED:
            if (Adapter->HeldRequests == 0) {
                Adapter->RecoveryState = RECOVERY_IDLE;  // every one came back late
                return;
            }
            (VOID) StorPortPause(Adapter, RECOVERY_PAUSE_SECONDS);
            Adapter->RecoveryState = RECOVERY_DRAINING;
            Adapter->RecoveryTicks = 0;
            Adapter->RecoveryAttempts = 0;
            RecoveryStepIn(Adapter, RECOVERY_DRAIN_TICK_US);
            return;
        case RECOVERY_DRAINING:
            Adapter->RecoveryTicks += 1;
            if (AnyRequestPosted(Adapter) && Adapter->RecoveryTicks < RECOVERY_DRAIN_TICKS) {
                RecoveryStepIn(Adapter, RECOVERY_DRAIN_TICK_US);
                return;
            }
            StorPortSynchronizeAccess(Adapter, StopForRecoverySynchronized, NULL);
            Adapter->RecoveryState = RECOVERY_STOPPING;
            RecoveryStepIn(Adapter, RECOVERY_SETTLE_US);
            return;
        case RECOVERY_STOPPING:
            Adapter->RecoveryState = RECOVERY_RESTARTING;
            RecoveryStepIn(Adapter, RECOVERY_PREWAIT_US);
            return;
        case RECOVERY_RESTARTING:
            Adapter->RecoveryAttempts += 1;
            Adapter->RecoveryTicks = 0;
            BeginReadinessHandshake(Adapter);
            Adapter->RecoveryState = RECOVERY_HANDSHAKE;
            RecoveryStepIn(Adapter, RECOVERY_POLL_US);
            return;
        case RECOVERY_HANDSHAKE:
            PollRestart(Adapter);
            return;
        case RECOVERY_SETTLING:
            StorPortSynchronizeAccess(Adapter, UnmaskSynchronized, NULL);
            Adapter->Recoveries += 1;
            EndRecovery(Adapter);
            return;
        default:
            return;  // cancelled: a late call of a timer asked for before
    }
}
