// Completion processing: fast completions from the outbound queue, reply
// frames with their routing, and the SCSI completion with its status mapping,
// sense data and residual count.
#pragma once

#include "driver/adapter_record.h"
#include "driver/messaging/message_formats.h"

// Completion codes of a function-0 reply frame.
#define COMPLETION_SUCCESS 0x00u
#define COMPLETION_INVALID_REQUEST 0x01u
#define COMPLETION_DEVICE_BUSY 0x02u
#define COMPLETION_SUCCESS_ALTERNATE 0x21u
#define COMPLETION_SELECTION_TIMEOUT 0x22u
#define COMPLETION_DATA_OVERRUN 0x23u
#define COMPLETION_TRANSFER_COUNT 0x24u

// Handles the reply frame designated by OutboundValue (bit 31 set) and notes
// it to be lent back to the controller when the queue is drained
// (LendBackTakenFrames). A value that designates no frame the controller
// holds (none of this adapter's, or one already posted back) is dropped and
// not lent back; a frame of ours whose contents lead nowhere is dropped and
// lent back. Always TRUE.
// Called by ZetroInterrupt at the adapter's interrupt level.
BOOLEAN ProcessReplyFrame(DeviceExtension* Adapter);

// The SCSI completion of a function-0 reply frame, from the copy
// ProcessReplyFrame took of a frame of this adapter.
VOID CompleteScsiReply(DeviceExtension* Adapter, const ReplyFrame* Frame);

// Ends the start of a request: a request its builder left pending
// (SRB_STATUS_PENDING) stays with the controller; with any other status it
// is completed at once. Returns TRUE, what ZetroStartIo returns. Called on the
// start-I/O path.
static inline BOOLEAN FinishStart(DeviceExtension* Adapter, PSCSI_REQUEST_BLOCK Srb, UCHAR Status) {
    if (Status != SRB_STATUS_PENDING) {
        Srb->SrbStatus = Status;
        StorPortNotification(RequestComplete, Adapter, Srb);
    }
    return TRUE;
}
