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
