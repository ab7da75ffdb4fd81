// Control requests: the dispatcher of the five control codes, event
// notification on and off, the held event-wait request and the taking of
// events. This file writes no trace lines.
//
// Every change of EventsEnabled, EventWaitSrb and the event lists made here
// runs inside StorPortSynchronizeAccess, so that it never overlaps the
// interrupt routine, which queues events and completes the held wait.

#include "driver/management/event_pool.h"
#include "driver/management/management.h"
#include "driver/management/pass_through.h"
#include "driver/messaging/message_formats.h"
#include "platform/c_library.h"

namespace {

static_assert(CTL_EVENT_RECORD_OFFSET == sizeof(SRB_IO_CONTROL), "the event record follows the header");
static_assert(CTL_EVENT_GET_LENGTH == CTL_EVENT_RECORD_OFFSET + EVENT_DATA_SIZE, "header and one record");

// Dump mode has no event-control slot, no event records and no bounce buffer.
BOOLEAN IsDumpMode(const DeviceExtension* Adapter) {
    return Adapter->RequestCount != NORMAL_REQUEST_COUNT;
}

VOID WriteReturnCode(PSCSI_REQUEST_BLOCK Srb, ULONG ReturnCode) {
    memcpy((PUCHAR)Srb->DataBuffer + offsetof(SRB_IO_CONTROL, ReturnCode), &ReturnCode, sizeof(ReturnCode));
}

// Context of StorPortSynchronizeAccess for the event operations.
struct EventOperation {
    PSCSI_REQUEST_BLOCK Srb;
    ULONG ControlCode;
    UCHAR Status;  // the request's status, set by the routine
};

// Run by StorPortSynchronizeAccess with the interrupt routine excluded.
// Assumes normal mode for every code but CTL_EVENT_GET, and for that one a
// buffer of CTL_EVENT_GET_LENGTH bytes at least.
BOOLEAN EventOperationSynchronized(PVOID HwDeviceExtension, PVOID Context) {
    DeviceExtension* Adapter = (DeviceExtension*)HwDeviceExtension;
    EventOperation* Operation = (EventOperation*)Context;
    PSCSI_REQUEST_BLOCK Srb = Operation->Srb;

    switch (Operation->ControlCode) {
        case CTL_EVENTS_ON:
            if (Adapter->EventsEnabled != 0) {
                Operation->Status = SRB_STATUS_INVALID_REQUEST;
                break;
            }
            Adapter->EventsEnabled = 1;
            SendEventControl(Adapter, EVENT_CONTROL_ON);
            Operation->Status = SRB_STATUS_SUCCESS;
            break;

        case CTL_EVENTS_OFF:
            if (Adapter->EventsEnabled == 0) {
                Operation->Status = SRB_STATUS_INVALID_REQUEST;
                break;
            }
            Adapter->EventsEnabled = 0;
            // No event can complete the wait any more.
            CompleteEventWait(Adapter, SRB_STATUS_ABORTED);
            SendEventControl(Adapter, EVENT_CONTROL_OFF);
            Operation->Status = SRB_STATUS_SUCCESS;
            break;

        case CTL_EVENT_WAIT:
            if (Adapter->EventsEnabled == 0) {
                Operation->Status = SRB_STATUS_INVALID_REQUEST;
                break;
            }
            // The newer wait replaces the held one, which is given back aborted.
            // The port driver never hands in a request it still has outstanding,
            // but a held request is never completed in its own place.
            if (Adapter->EventWaitSrb != Srb) {
                CompleteEventWait(Adapter, SRB_STATUS_ABORTED);
                Adapter->EventWaitSrb = Srb;
            }
            Operation->Status = SRB_STATUS_PENDING;
            break;

        case CTL_EVENT_GET: {
            ULONG Taken = 0;
            if (Adapter->EventsEnabled != 0 && !IsDumpMode(Adapter)) {
                Taken = TakeEvent(Adapter, (PUCHAR)Srb->DataBuffer + CTL_EVENT_RECORD_OFFSET);
            }
            WriteReturnCode(Srb, Taken);
            Operation->Status = SRB_STATUS_SUCCESS;
            break;
        }

        default:
            Operation->Status = SRB_STATUS_INVALID_REQUEST;
            break;
    }
    return TRUE;
}

UCHAR RunEventOperation(DeviceExtension* Adapter, PSCSI_REQUEST_BLOCK Srb, ULONG ControlCode) {
    EventOperation Operation = {Srb, ControlCode, SRB_STATUS_INVALID_REQUEST};
    StorPortSynchronizeAccess(Adapter, EventOperationSynchronized, &Operation);
    return Operation.Status;
}

}  // namespace

UCHAR HandleIoControl(DeviceExtension* Adapter, PSCSI_REQUEST_BLOCK Srb) {
    if (Srb->DataBuffer == NULL || Srb->DataTransferLength < sizeof(SRB_IO_CONTROL)) {
        return SRB_STATUS_INVALID_REQUEST;
    }
    SRB_IO_CONTROL Header;
    memcpy(&Header, Srb->DataBuffer, sizeof(Header));

    switch (Header.ControlCode) {
        case CTL_PASS_THROUGH:
            return BuildPassThroughFrame(Adapter, Srb);

        case CTL_EVENTS_ON:
        case CTL_EVENTS_OFF:
        case CTL_EVENT_WAIT:
            if (IsDumpMode(Adapter)) {
                return SRB_STATUS_INVALID_REQUEST;
            }
            return RunEventOperation(Adapter, Srb, Header.ControlCode);

        case CTL_EVENT_GET:
            if (Srb->DataTransferLength < CTL_EVENT_GET_LENGTH) {
                return SRB_STATUS_INVALID_REQUEST;
            }
            return RunEventOperation(Adapter, Srb, Header.ControlCode);

        default:
            return SRB_STATUS_INVALID_REQUEST;
    }
}

// Interrupt routine, or a caller that excludes it.
VOID CompleteEventWait(DeviceExtension* Adapter, UCHAR Status) {
    PSCSI_REQUEST_BLOCK Srb = Adapter->EventWaitSrb;
    if (Srb == NULL) {
        return;
    }
    Adapter->EventWaitSrb = NULL;
    Srb->SrbStatus = Status;
    StorPortNotification(RequestComplete, Adapter, Srb);
}

// Start-I/O path (ZetroResetBus), inside StorPortSynchronizeAccess.
VOID ForgetEventWaitOnPath(DeviceExtension* Adapter, UCHAR PathId) {
    PSCSI_REQUEST_BLOCK Srb = Adapter->EventWaitSrb;
    if (Srb != NULL && Srb->PathId == PathId) {
        Adapter->EventWaitSrb = NULL;
    }
}
