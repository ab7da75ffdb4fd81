// The driver's own recovery of a controller that keeps requests for good.
//
// A bus reset completes a path's requests without telling the controller, so
// their Contexts stay held (driver/io/request_tracking.h) until the controller hands
// them back. A controller that has lost them never does. Once held slots pass
// a bound (RECOVERY_HELD_LIMIT of them, or any of them older than
// RECOVERY_AGE_US), the driver stops and restarts the controller itself, as
// the port driver's own stop and restart would, and voids them: the
// controller that has passed its readiness handshake holds nothing.
//
// Every step runs in the driver's timer routine (ZetroRecoveryTimer, asked
// for with StorPortNotification RequestTimerCall), which the port driver
// calls at DISPATCH_LEVEL with the start-I/O lock held; the step itself runs
// inside StorPortSynchronizeAccess, so that the interrupt routine and a stop
// or restart of the port driver's (at the interrupt level, under the
// interrupt lock) are excluded. A step never waits: each wait of the stop and
// restart sequence is the delay to the next timer call. The pause and the
// resume of the adapter are made after the step, at DISPATCH_LEVEL.
//
//   ARMED       the age or count bound is running out. Nothing held any more:
//               back to IDLE. Else StorPortPause (the port driver holds new
//               requests), then DRAINING.
//   DRAINING    every RECOVERY_DRAIN_TICK_US until no request is posted, at
//               most RECOVERY_DRAIN_TICKS times. Then, interrupt excluded:
//               mask the controller's interrupt, complete every posted
//               request with SRB_STATUS_BUS_RESET (its slot held), give a
//               held event wait back aborted, host state stopped. STOPPING.
//   STOPPING    2.5 s later: RESTARTING.
//   RESTARTING  15 s later: the readiness handshake begins. HANDSHAKE.
//   HANDSHAKE   one poll each 0.5 s. Ready: interrupt excluded, every slot
//               voided and the bounce buffer freed, reply frames lent afresh,
//               event pool rebuilt and notification on (normal mode), host
//               state running; SETTLING. Timed out: logged, and the restart
//               tried again from RESTARTING, at most RECOVERY_ATTEMPTS times;
//               then the adapter is resumed as it is (its requests will time
//               out and the port driver will reset the bus again).
//   SETTLING    2.5 s later: unmask, StorPortResume. IDLE.
//
// A lost completion thus costs at most the age bound plus about 20 s of
// pause (2.5 s + 15 s + the handshake + 2.5 s), never the adapter. A stop or
// restart of the port driver's own, and start-up, cancel a recovery under way
// (CancelRecovery); a paused adapter is then resumed from the timer
// (RESUMING). RecoveryState is changed only with the interrupt routine
// excluded.
#pragma once

#include "driver/adapter_record.h"
#include "platform/compiler.h"

// RecoveryState.
#define RECOVERY_IDLE 0u
#define RECOVERY_ARMED 1u
#define RECOVERY_DRAINING 2u
#define RECOVERY_STOPPING 3u
#define RECOVERY_RESTARTING 4u
#define RECOVERY_HANDSHAKE 5u
#define RECOVERY_SETTLING 6u
#define RECOVERY_RESUMING 7u  // cancelled while the adapter was paused: resumed at the next timer call

// Bounds on held slots, and the recovery's pace.
#define RECOVERY_HELD_LIMIT 32u         // held slots that start a recovery at once
#define RECOVERY_AGE_US 2000000u        // a held slot older than this starts one
#define RECOVERY_SOON_US 1000u          // "at once": the next timer call
#define RECOVERY_DRAIN_TICK_US 100000u  // polls of the drain
#define RECOVERY_DRAIN_TICKS 20u        // at most 2 s of drain
#define RECOVERY_SETTLE_US 2500000u     // after the stop, and after the restart
#define RECOVERY_PREWAIT_US 15000000u   // before the restart handshake
#define RECOVERY_POLL_US 500000u        // between two handshake polls
#define RECOVERY_ATTEMPTS 3u            // restart handshakes per recovery
#define RECOVERY_PAUSE_SECONDS 60u      // StorPortPause's own bound, above the whole sequence

// Unique code of the error-log entry of a recovery whose restart handshake
// timed out (StorPortLogError, SP_INTERNAL_ADAPTER_ERROR).
#define ERROR_ID_RECOVERY_HANDSHAKE 0x702u

// Called by ZetroResetBus after the path's slots were held, inside
// StorPortSynchronizeAccess, and at the end of a recovery: arms the
// recovery's age bound when held slots exist and no recovery is under way,
// or brings it forward when they have reached RECOVERY_HELD_LIMIT.
VOID NoteHeldRequests(DeviceExtension* Adapter);

// TRUE while a recovery has paused the adapter and is stopping or restarting
// the controller: nothing may be posted. Start-I/O side, under the start-I/O
// lock, which the timer routine holds too.
static inline BOOLEAN RecoveryBlocksRequests(const DeviceExtension* Adapter) {
    return PlatformLoadRelaxedUlong(&Adapter->RecoveryState) >= RECOVERY_DRAINING ? TRUE : FALSE;
}

// Ends a recovery under way without finishing it: the mask depth it added
// is taken back without touching the mask register, and an adapter it paused
// is resumed from the next timer call. Called by start-up and by a stop or
// restart of the port driver's, which void or mask everything themselves,
// with the interrupt routine excluded.
VOID CancelRecovery(DeviceExtension* Adapter);

// The timer routine: one step of the recovery (see above).
ZETRO_EXTERN_C VOID ZetroRecoveryTimer(PVOID HwDeviceExtension);
