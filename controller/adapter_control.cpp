// Controller start-up and adapter control. Not built yet: these stubs fail.

#include "driver/entry_points.h"

ZETRO_EXTERN_C BOOLEAN ZetroHwInitialize(PVOID) {
    return FALSE;  // stub: start-up comes with its own change
}

ZETRO_EXTERN_C SCSI_ADAPTER_CONTROL_STATUS ZetroAdapterControl(PVOID, SCSI_ADAPTER_CONTROL_TYPE, PVOID) {
    return ScsiAdapterControlUnsuccessful;  // stub
}
