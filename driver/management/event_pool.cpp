// The event pool and the event-control message. This file writes no trace
// lines.

#include "driver/management/event_pool.h"

#include "driver/management/management.h"
#include "driver/messaging/message_formats.h"
#include "driver/messaging/messaging_unit.h"
#include "platform/c_library.h"

static const UCHAR EventAckPattern[EVENT_ACK_PATTERN_SIZE] = {0xAA, 0xBB, 0xCC, 0xDD};

// Called by start-up and restart, at passive level with the controller's
// interrupt masked (start-up masks it itself; restart relies on the stop
// before it), so the interrupt routine does not run meanwhile. The pending
// queue is emptied first so that no node is left on both lists.
VOID InitEventPool(DeviceExtension* Adapter) {
    Adapter->EventPendingHead = NULL;
    Adapter->EventPendingTail = NULL;
    Adapter->EventFreeHead = NULL;
    for (ULONG Index = 0; Index < EVENT_POOL_SIZE; Index++) {
        EventNode* Node = &Adapter->EventNodes[Index];
        Node->Index = Index;
        Node->Next = NULL;
        if (Adapter->EventFreeHead == NULL) {
            Adapter->EventFreeHead = Node;
        } else {
            Adapter->EventNodes[Index - 1].Next = Node;
        }
    }
}

// Called by the interrupt routine at its level for every reply frame that
// carries an event. Assumes Reply is one of this adapter's reply frames. In
// dump mode EventsEnabled is never set, so the absent event records are
// never reached; a null record is refused all the same.
BOOLEAN QueueEventReply(DeviceExtension* Adapter, const VOID* Reply) {
    const UCHAR* EventData = (const UCHAR*)Reply + REPLY_EVENT_DATA_OFFSET;

    if (Adapter->EventsEnabled == 0) {
        return FALSE;
    }
    if (memcmp(EventData, EventAckPattern, EVENT_ACK_PATTERN_SIZE) == 0) {
        return TRUE;
    }
    // Raised before the free list is looked at: a device change dropped for
    // want of a node still has the bus rescanned.
    if (EventData[0] == EVENT_DEVICE_CHANGE) {
        StorPortNotification(BusChangeDetected, Adapter, (UCHAR)EVENT_DEVICE_CHANGE_PATH);
    }

    EventNode* Node = Adapter->EventFreeHead;
    if (Node == NULL || Node->Index >= EVENT_POOL_SIZE || Adapter->EventDataVa[Node->Index] == NULL) {
        return FALSE;
    }

    if (Adapter->EventPendingHead == NULL) {
        Adapter->EventPendingHead = Node;
    } else {
        Adapter->EventPendingTail->Next = Node;
    }
    Adapter->EventPendingTail = Node;
    Adapter->EventFreeHead = Node->Next;
    Node->Next = NULL;

    memcpy(Adapter->EventDataVa[Node->Index], EventData, EVENT_DATA_SIZE);
    // A management application waiting for an event learns of this one now.
    CompleteEventWait(Adapter, SRB_STATUS_SUCCESS);
    return TRUE;
}

// Called by the control-request dispatcher on the start-I/O path, inside
// StorPortSynchronizeAccess so that it never overlaps QueueEventReply.
// Destination holds at least EVENT_DATA_SIZE bytes.
ULONG TakeEvent(DeviceExtension* Adapter, VOID* Destination) {
    EventNode* Node = Adapter->EventPendingHead;
    if (Node == NULL) {
        Adapter->EventPendingHead = NULL;
        Adapter->EventPendingTail = NULL;
        return 0;
    }

    // The tail is left as it is when the queue becomes empty: appending
    // looks only at the head.
    Adapter->EventPendingHead = Node->Next;
    Node->Next = Adapter->EventFreeHead;
    Adapter->EventFreeHead = Node;

    memcpy(Destination, Adapter->EventDataVa[Node->Index], EVENT_DATA_SIZE);
    return 1;
}

// Called by start-up and restart (passive level) and by the event-control
// requests on the start-I/O path. Normal mode only: slot 1 exists only there.
// Writes the eight bytes of the frame and nothing else of the slot; a message
// the controller has not fetched yet is overwritten. Waits for nothing.
BOOLEAN SendEventControl(DeviceExtension* Adapter, UCHAR Enable) {
    EventControlFrame* Frame = (EventControlFrame*)Adapter->SlotVa[1];
    ULONG Length = 0;

    if (Frame == NULL) {
        return TRUE;  // dump mode: no slot, nothing to send
    }
    Frame->Reserved00[0] = 0;
    Frame->Reserved00[1] = 0;
    Frame->Enable = Enable;
    Frame->MsgFunction = MSG_EVENT_CONTROL;
    Frame->Context = EVENT_CONTROL_CONTEXT;

    STOR_PHYSICAL_ADDRESS Slot = StorPortGetPhysicalAddress(Adapter, NULL, Frame, &Length);
    PostInboundFrame(Adapter, Slot.LowPart);
    return TRUE;
}
