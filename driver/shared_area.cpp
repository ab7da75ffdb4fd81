// Carving of the shared DMA area into the adapter record's address tables.

#include "driver/shared_area.h"

VOID CarveSharedArea(DeviceExtension* Adapter, BOOLEAN NormalMode) {
    const ULONG N = Adapter->RequestCount;
    PUCHAR Cursor = (PUCHAR)Adapter->UncachedBase;

    for (ULONG I = 0; I <= N; ++I) {
        Adapter->ReplyFrameVa[I] = Cursor;
        Cursor += REPLY_FRAME_SIZE;
    }
    if (!NormalMode) {
        return;
    }
    // Slots start right after reply frame N; entry N marks the 96-byte gap.
    for (ULONG I = 0; I <= N; ++I) {
        Adapter->SlotVa[I] = Cursor;
        Cursor += MESSAGE_SLOT_SIZE;
    }
    Cursor = (PUCHAR)Adapter->SlotVa[N] + SLOT_GAP_SIZE;
    for (ULONG I = 0; I < EVENT_DATA_RECORDS; ++I) {
        Adapter->EventDataVa[I] = Cursor;
        Cursor += EVENT_DATA_SIZE;
    }
    Adapter->BounceBuffer = (PUCHAR)Adapter->EventDataVa[EVENT_POOL_SIZE] + EVENT_DATA_SIZE;
}
