// The driver's own recovery of the controller (driver/messaging/recovery.h). This
// file writes no trace lines: the recovery is reported through the error log
// and the adapter record's counts.

#include "driver/messaging/recovery.h"

#include "driver/io/request_tracking.h"
#include "driver/management/management.h"
#include "driver/messaging/adapter_control.h"
#include "driver/messaging/messaging_unit.h"

namespace {

// RecoveryState is written only with the interrupt routine excluded, but the
// builders read it without the interrupt lock: one atomic word.
VOID SetRecoveryState(DeviceExtension* Adapter, ULONG State) {
    PlatformStoreRelaxedUlong(&Adapter->RecoveryState, State);
}

// What a step asks of the port driver once the interrupt routine is no
// longer excluded: the pause and the resume are made at DISPATCH_LEVEL.
enum RecoveryRequest : ULONG { RecoveryRequestsNothing, RecoveryRequestsPause, RecoveryRequestsResume };

// The next step in Microseconds.
VOID RecoveryStepIn(DeviceExtension* Adapter, ULONG Microseconds) {
    StorPortNotification(RequestTimerCall, Adapter, ZetroRecoveryTimer, Microseconds);
}

// The end of a recovery, finished or given up: the adapter is resumed, and
// a reset that held requests since the handshake voided the table starts
// the next bound.
RecoveryRequest EndRecovery(DeviceExtension* Adapter) {
    SetRecoveryState(Adapter, RECOVERY_IDLE);
    NoteHeldRequests(Adapter);
    return RecoveryRequestsResume;
}

// The controller stops, and what it still holds is given back to the port
// driver.
VOID StopController(DeviceExtension* Adapter) {
    MaskAdapterInterrupts(Adapter);
    Adapter->RecoveryResets += HoldAndResetPostedRequests(Adapter);
    // No event can arrive while the controller is stopped.
    CompleteEventWait(Adapter, SRB_STATUS_ABORTED);
    SetHostState(Adapter, HOST_STATE_STOPPED);
}

// One handshake poll of a recovery.
RecoveryRequest PollRestart(DeviceExtension* Adapter) {
    Adapter->RecoveryTicks += 1;
    ReadinessPoll Poll = PollReadiness(Adapter, Adapter->RecoveryTicks);
    if (Poll == ReadinessNotYet) {
        RecoveryStepIn(Adapter, RECOVERY_POLL_US);
        return RecoveryRequestsNothing;
    }
    if (Poll == ReadinessReached) {
        // The controller that has passed its handshake holds nothing.
        VoidOutstandingRequests(Adapter);
        StartMessaging(Adapter);
        SetHostState(Adapter, HOST_STATE_RUNNING);
        SetRecoveryState(Adapter, RECOVERY_SETTLING);
        RecoveryStepIn(Adapter, RECOVERY_SETTLE_US);
        return RecoveryRequestsNothing;
    }
    Adapter->RecoveryFailures += 1;
    StorPortLogError(Adapter, NULL, 0, 0, 0, SP_INTERNAL_ADAPTER_ERROR, ERROR_ID_RECOVERY_HANDSHAKE);
    if (Adapter->RecoveryAttempts < RECOVERY_ATTEMPTS) {
        SetRecoveryState(Adapter, RECOVERY_RESTARTING);
        RecoveryStepIn(Adapter, RECOVERY_PREWAIT_US);
        return RecoveryRequestsNothing;
    }
    // The controller does not come back. It stays masked, as after a failed
    // restart of the port driver's, with the recovery's mask depth taken back;
    // the adapter goes on, its requests time out, and the held slots bring
    // the next recovery.
    LowerMaskDepthMasked(Adapter);
    return EndRecovery(Adapter);
}

// One step, run by StorPortSynchronizeAccess: the interrupt routine, a stop
// or restart of the port driver's and start-up are excluded. Context points
// at the RecoveryRequest to make afterwards.
BOOLEAN RecoveryStepSynchronized(PVOID HwDeviceExtension, PVOID Context) {
    DeviceExtension* Adapter = (DeviceExtension*)HwDeviceExtension;
    RecoveryRequest* Request = (RecoveryRequest*)Context;
    switch (Adapter->RecoveryState) {
        case RECOVERY_ARMED:
            if (Adapter->HeldRequests == 0) {
                SetRecoveryState(Adapter, RECOVERY_IDLE);  // every one came back late
                return TRUE;
            }
            SetRecoveryState(Adapter, RECOVERY_DRAINING);
            Adapter->RecoveryTicks = 0;
            Adapter->RecoveryAttempts = 0;
            RecoveryStepIn(Adapter, RECOVERY_DRAIN_TICK_US);
            *Request = RecoveryRequestsPause;
            return TRUE;
        case RECOVERY_DRAINING:
            Adapter->RecoveryTicks += 1;
            if (AnyRequestPosted(Adapter) && Adapter->RecoveryTicks < RECOVERY_DRAIN_TICKS) {
                RecoveryStepIn(Adapter, RECOVERY_DRAIN_TICK_US);
                return TRUE;
            }
            StopController(Adapter);
            SetRecoveryState(Adapter, RECOVERY_STOPPING);
            RecoveryStepIn(Adapter, RECOVERY_SETTLE_US);
            return TRUE;
        case RECOVERY_STOPPING:
            SetRecoveryState(Adapter, RECOVERY_RESTARTING);
            RecoveryStepIn(Adapter, RECOVERY_PREWAIT_US);
            return TRUE;
        case RECOVERY_RESTARTING:
            Adapter->RecoveryAttempts += 1;
            Adapter->RecoveryTicks = 0;
            BeginReadinessHandshake(Adapter);
            SetRecoveryState(Adapter, RECOVERY_HANDSHAKE);
            RecoveryStepIn(Adapter, RECOVERY_POLL_US);
            return TRUE;
        case RECOVERY_HANDSHAKE:
            *Request = PollRestart(Adapter);
            return TRUE;
        case RECOVERY_SETTLING:
            UnmaskAdapterInterrupts(Adapter);
            Adapter->Recoveries += 1;
            *Request = EndRecovery(Adapter);
            return TRUE;
        case RECOVERY_RESUMING:
            *Request = EndRecovery(Adapter);
            return TRUE;
        default:
            return TRUE;  // idle: a late call of a timer asked for before
    }
}

}  // namespace

// With the interrupt routine excluded.
VOID NoteHeldRequests(DeviceExtension* Adapter) {
    if (Adapter->HeldRequests == 0) {
        return;
    }
    if (Adapter->RecoveryState == RECOVERY_IDLE) {
        SetRecoveryState(Adapter, RECOVERY_ARMED);
        RecoveryStepIn(Adapter,
                       Adapter->HeldRequests >= RECOVERY_HELD_LIMIT ? RECOVERY_SOON_US : RECOVERY_AGE_US);
    } else if (Adapter->RecoveryState == RECOVERY_ARMED && Adapter->HeldRequests >= RECOVERY_HELD_LIMIT) {
        RecoveryStepIn(Adapter, RECOVERY_SOON_US);  // replaces the age bound's call
    }
}

// With the interrupt routine excluded: called by start-up and by a stop or
// restart of the port driver's, at the adapter's interrupt level.
VOID CancelRecovery(DeviceExtension* Adapter) {
    ULONG State = Adapter->RecoveryState;
    if (State == RECOVERY_IDLE || State == RECOVERY_RESUMING) {
        return;
    }
    if (State >= RECOVERY_STOPPING) {
        LowerMaskDepthMasked(Adapter);  // the recovery's own masking
    }
    if (State == RECOVERY_ARMED) {
        SetRecoveryState(Adapter, RECOVERY_IDLE);  // its timer call will find nothing to do
        return;
    }
    // The recovery paused the adapter; the pause is ended from the timer,
    // at DISPATCH_LEVEL.
    SetRecoveryState(Adapter, RECOVERY_RESUMING);
    RecoveryStepIn(Adapter, RECOVERY_SOON_US);
}

// Called by the port driver at DISPATCH_LEVEL with the start-I/O lock held,
// once per RequestTimerCall; the interrupt routine may run meanwhile, and so
// may a stop or restart of the port driver's, at the interrupt level. The
// step runs with both excluded; the port driver is paused or resumed after.
ZETRO_EXTERN_C VOID ZetroRecoveryTimer(PVOID HwDeviceExtension) {
    DeviceExtension* Adapter = (DeviceExtension*)HwDeviceExtension;
    RecoveryRequest Request = RecoveryRequestsNothing;
    StorPortSynchronizeAccess(Adapter, RecoveryStepSynchronized, &Request);
    if (Request == RecoveryRequestsPause) {
        (VOID) StorPortPause(Adapter, RECOVERY_PAUSE_SECONDS);
    } else if (Request == RecoveryRequestsResume) {
        (VOID) StorPortResume(Adapter);
    }
}
