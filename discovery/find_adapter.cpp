// Adapter discovery. Not built yet: this stub refuses every adapter.

#include "driver/entry_points.h"

ZETRO_EXTERN_C ULONG ZetroFindAdapter(PVOID, PVOID, PVOID, PCHAR, PPORT_CONFIGURATION_INFORMATION, PBOOLEAN) {
    return SP_RETURN_NOT_FOUND;  // stub: discovery comes with its own change
}
