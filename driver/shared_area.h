// Layout of the shared DMA area: reply frames 0..N, message slots 0..N-1, a
// 96-byte gap, event data records 0..32 and the bounce buffer. Normal mode
// has all of them; dump mode has the reply frames only.
#pragma once

#include "driver/adapter_record.h"

#define REPLY_FRAME_SIZE 96
#define MESSAGE_SLOT_SIZE 512
#define SLOT_GAP_SIZE 96
#define EVENT_DATA_SIZE 32
#define EVENT_DATA_RECORDS (EVENT_POOL_SIZE + 1)
#define NORMAL_SHARED_AREA_SIZE 0x4DA80
#define DUMP_SHARED_AREA_SIZE 0x680
#define SHARED_AREA_ALIGNMENT 8

#define SHARED_AREA_SLOTS_OFFSET(N) (REPLY_FRAME_SIZE * ((N) + 1))
#define SHARED_AREA_EVENTS_OFFSET(N) (SHARED_AREA_SLOTS_OFFSET(N) + MESSAGE_SLOT_SIZE * (N) + SLOT_GAP_SIZE)
#define SHARED_AREA_BOUNCE_OFFSET(N) (SHARED_AREA_EVENTS_OFFSET(N) + EVENT_DATA_SIZE * EVENT_DATA_RECORDS)
#define BOUNCE_BUFFER_SIZE (NORMAL_SHARED_AREA_SIZE - SHARED_AREA_BOUNCE_OFFSET(NORMAL_REQUEST_COUNT))

static_assert(SHARED_AREA_SLOTS_OFFSET(NORMAL_REQUEST_COUNT) == 49248, "slots");
static_assert(SHARED_AREA_EVENTS_OFFSET(NORMAL_REQUEST_COUNT) == 311488, "event records");
static_assert(SHARED_AREA_BOUNCE_OFFSET(NORMAL_REQUEST_COUNT) == 312544, "bounce buffer");
static_assert(BOUNCE_BUFFER_SIZE == 5536, "bounce buffer is 5536 bytes");
static_assert(REPLY_FRAME_SIZE * (DUMP_REQUEST_COUNT + 1) <= DUMP_SHARED_AREA_SIZE, "dump area");

// Fills ReplyFrameVa and, in normal mode, SlotVa, EventDataVa and
// BounceBuffer from UncachedBase and RequestCount. Computes addresses only.
// Called by discovery once the area's physical base has passed its checks.
VOID CarveSharedArea(DeviceExtension* Adapter, BOOLEAN NormalMode);
