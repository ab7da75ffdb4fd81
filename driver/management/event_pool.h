// The event pool: up to EVENT_POOL_SIZE controller events kept until a
// management application fetches them, and the event-control message that
// switches the controller's notification on and off.
//
// Lists: the free list is a stack (taken from and returned to its head), the
// pending queue first-in first-out (appended at the tail, taken at the head).
// Every node is on exactly one of them.
//
// Exclusion: QueueEventReply runs in the interrupt routine. Every change of
// the lists from the start-I/O path (TakeEvent, and the EventsEnabled changes
// that go with event control) must run inside StorPortSynchronizeAccess, so
// that it never overlaps the interrupt routine under the full-duplex model.
// InitEventPool runs at start-up and restart, with the controller's interrupt
// masked.
#pragma once

#include "driver/adapter_record.h"

// Event codes and patterns in the first bytes of an event record.
#define EVENT_DEVICE_CHANGE 0x14u
#define EVENT_ACK_PATTERN_SIZE 4u
#define EVENT_DEVICE_CHANGE_PATH 0u

// Empties the pending queue and rebuilds the free list from all nodes, node 0
// first. Events pending at a restart are dropped.
VOID InitEventPool(DeviceExtension* Adapter);

// Stores the event of the reply frame at Reply (the frame's 32 bytes of event
// data). TRUE when stored or discarded as the acknowledgement pattern; FALSE
// when notification is off or no node is free.
BOOLEAN QueueEventReply(DeviceExtension* Adapter, const VOID* Reply);

// Moves the oldest pending event's 32 bytes into Destination. 1 when an event
// was copied, 0 when none was pending (Destination untouched).
ULONG TakeEvent(DeviceExtension* Adapter, VOID* Destination);

// Writes the event-control frame with Enable into slot 1 and posts it. Does
// not change EventsEnabled; callers set it first. Always TRUE.
BOOLEAN SendEventControl(DeviceExtension* Adapter, UCHAR Enable);
