// Interrupt routine. Not built yet: this stub claims nothing.

#include "driver/entry_points.h"

ZETRO_EXTERN_C BOOLEAN ZetroInterrupt(PVOID) {
    return FALSE;  // stub: completion processing comes with its own change
}
