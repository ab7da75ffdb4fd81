// The management interface as the rest of the driver sees it: control
// requests from the start-I/O path, pass-through replies from the interrupt
// path, and the held event-wait request, which the event pool, the bus reset
// and the adapter stop each have a say in.
//
// The event-wait request is completed exactly once: with SRB_STATUS_SUCCESS
// when an event is queued, with SRB_STATUS_ABORTED when notification is
// switched off, when a later wait replaces it and when the adapter is
// stopped. A bus reset of its path forgets it, as the port driver completes it
// then.
// EventWaitSrb, the event lists and the bounce owner change on the start-I/O
// path only inside StorPortSynchronizeAccess.
#pragma once

#include "driver/adapter_record.h"
#include "driver/messaging/message_formats.h"

// Control codes (device type 0x9C40, buffered, any access).
#define CTL_PASS_THROUGH 0x9C402400u
#define CTL_EVENTS_ON 0x9C402404u
#define CTL_EVENTS_OFF 0x9C402408u
#define CTL_EVENT_WAIT 0x9C402418u
#define CTL_EVENT_GET 0x9C40242Cu

// A CTL_EVENT_GET buffer: the header, then room for one event record.
#define CTL_EVENT_RECORD_OFFSET 28u
#define CTL_EVENT_GET_LENGTH 60u

// Dispatches an SRB_FUNCTION_IO_CONTROL request. Returns SRB_STATUS_PENDING
// when the request stays with the driver, else the status to complete it
// with at once. Called by ZetroStartIo on the start-I/O path at
// DISPATCH_LEVEL, while the interrupt routine may run on another processor.
UCHAR HandleIoControl(DeviceExtension* Adapter, PSCSI_REQUEST_BLOCK Srb);

// Completes the pass-through request of a function-3 reply frame, from the
// copy the caller took of it; the caller lends the frame back. Called by
// ProcessReplyFrame on the interrupt path.
VOID CompletePassThrough(DeviceExtension* Adapter, const ReplyFrame* Frame);

// Completes the held event-wait request, if any, with Status and forgets it.
// Called by the event pool when it has stored an event (interrupt routine,
// SRB_STATUS_SUCCESS), by the control requests inside
// StorPortSynchronizeAccess, and by the adapter stop with the interrupt
// masked (SRB_STATUS_ABORTED). The caller excludes the interrupt routine or
// is it.
VOID CompleteEventWait(DeviceExtension* Adapter, UCHAR Status);

// Forgets the held event-wait request without completing it when it was sent
// on PathId, whose requests the port driver is about to complete, so that an
// event arriving afterwards completes nothing. A wait of another path stays
// held. Called by ZetroResetBus inside StorPortSynchronizeAccess, with the
// interrupt routine excluded.
VOID ForgetEventWaitOnPath(DeviceExtension* Adapter, UCHAR PathId);
