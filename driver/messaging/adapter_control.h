// Bringing the controller into service, stopping and restarting it.
#pragma once

#include "driver/adapter_record.h"

// Busy waits, in stalls of STALL_MICROSECONDS (messaging_unit.h).
#define SETTLE_STALLS 5000u            // 2.5 s after start-up, stop and restart
#define RESTART_PREWAIT_STALLS 30000u  // 15 s before the restart handshake

// Number of entries of the supported-control-type list.
#define SUPPORTED_CONTROL_TYPE_COUNT 5u

// Lends reply frames 1..RequestCount to the controller, in ascending order.
// Always TRUE.
BOOLEAN PostReplyFrames(DeviceExtension* Adapter);

// The steps start-up, restart and recovery share after the handshake: lend
// the reply frames, rebuild the event pool and, in normal mode, switch event
// notification on. Called with the controller's interrupt masked and the
// interrupt routine excluded.
VOID StartMessaging(DeviceExtension* Adapter);
