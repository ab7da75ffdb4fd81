// Request dispatch. Not built yet: these stubs refuse everything.

#include "driver/entry_points.h"

ZETRO_EXTERN_C BOOLEAN ZetroStartIo(PVOID, PSCSI_REQUEST_BLOCK) {
    return FALSE;  // stub: request dispatch comes with its own change
}

ZETRO_EXTERN_C BOOLEAN ZetroResetBus(PVOID, ULONG) {
    return FALSE;  // stub
}

ZETRO_EXTERN_C BOOLEAN ZetroBuildIo(PVOID, PSCSI_REQUEST_BLOCK) {
    return FALSE;  // stub
}
