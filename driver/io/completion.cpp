// Completion processing on the interrupt path. This file writes no trace
// lines. Nothing the controller hands back is followed before it has been
// checked: a reply-frame value must name one of this adapter's lent frames,
// a Context one of its outstanding requests (driver/io/request_tracking.h).

#include "driver/io/completion.h"

#include "driver/io/request_tracking.h"
#include "driver/management/event_pool.h"
#include "driver/management/management.h"
#include "driver/messaging/message_formats.h"
#include "driver/messaging/messaging_unit.h"
#include "driver/messaging/reply_frames.h"
#include "driver/shared_area.h"
#include "platform/c_library.h"

namespace {

// SrbStatus and ScsiStatus for a completion code.
UCHAR MapCompletionCode(UCHAR Code, UCHAR Detail, UCHAR* ScsiStatus) {
    *ScsiStatus = Detail;
    switch (Code) {
        case COMPLETION_SUCCESS:
        case COMPLETION_SUCCESS_ALTERNATE:
            return Detail != 0 ? SRB_STATUS_ERROR : SRB_STATUS_SUCCESS;
        case COMPLETION_INVALID_REQUEST:
            return SRB_STATUS_INVALID_REQUEST;
        case COMPLETION_DEVICE_BUSY:
            *ScsiStatus = SCSISTAT_BUSY;
            return SRB_STATUS_SELECTION_TIMEOUT;
        case COMPLETION_SELECTION_TIMEOUT:
            return SRB_STATUS_SELECTION_TIMEOUT;
        case COMPLETION_DATA_OVERRUN:
            return SRB_STATUS_DATA_OVERRUN;
        case COMPLETION_TRANSFER_COUNT:
            return SRB_STATUS_SUCCESS;
        default:
            return SRB_STATUS_ERROR;
    }
}

ULONG Smaller(ULONG First, ULONG Second) {
    return First < Second ? First : Second;
}

}  // namespace

// Interrupt path. Assumes Reply is one of this adapter's reply frames, which
// the controller has filled and handed back, and which is lent again only
// after this returns.
VOID CompleteScsiReply(DeviceExtension* Adapter, const ReplyFrame* Reply) {
    const ReplyFrame& Frame = *Reply;
    UCHAR SlotFlags = 0;
    RequestExtension* Record =
        ClaimOutstandingRecord(Adapter, Frame.Context, REQUEST_KIND_SCSI_IO, &SlotFlags);
    if (Record == NULL) {
        return;
    }
    PSCSI_REQUEST_BLOCK Srb = Record->Owner;

    UCHAR ScsiStatus = 0;
    UCHAR Status = MapCompletionCode(Frame.CompletionCode, Frame.DetailStatus, &ScsiStatus);
    Srb->ScsiStatus = ScsiStatus;
    if (Frame.CompletionCode == COMPLETION_TRANSFER_COUNT) {
        // Never more than the request asked for.
        Srb->DataTransferLength = Smaller(Frame.TransferCount, Srb->DataTransferLength);
    }
    if (Frame.DetailStatus != 0 && (Srb->SrbFlags & SRB_FLAGS_DISABLE_AUTOSENSE) == 0) {
        Status |= SRB_STATUS_AUTOSENSE_VALID;
    }

    StatusBlock Block;
    memcpy(&Block, Record->StatusBlock, sizeof(Block));
    if ((Block.StatusFlags & STATUS_SENSE_VALID) != 0 && Srb->SenseInfoBuffer != NULL) {
        ULONG Length =
            Smaller(Smaller(Srb->SenseInfoBufferLength, Block.SenseLength), STATUS_SENSE_DATA_SIZE);
        memcpy(Srb->SenseInfoBuffer, Block.SenseData, Length);
    }
    if ((Block.StatusFlags & STATUS_RESIDUAL_VALID) != 0) {
        Status = SRB_STATUS_DATA_OVERRUN;
        Srb->DataTransferLength =
            Block.Residual > Srb->DataTransferLength ? 0 : Srb->DataTransferLength - Block.Residual;
    } else if ((Block.StatusFlags & STATUS_OVERRUN) != 0) {
        Status = SRB_STATUS_DATA_OVERRUN;
    }

    Srb->SrbStatus = Status;
    StorPortNotification(RequestComplete, Adapter, Srb);
}

// Interrupt path. Assumes OutboundValue holds a value with bit 31 set.
BOOLEAN ProcessReplyFrame(DeviceExtension* Adapter) {
    ULONG FrameLow = ReplyFrameLowFromOutbound(Adapter->OutboundValue);
    ULONG Index = 0;
    if (!TakeBackReplyFrame(Adapter, FrameLow, &Index)) {
        // Not a frame the controller holds: none of ours, or one posted
        // twice. Never read, never lent again.
        NoteDroppedControllerValue(Adapter);
        return TRUE;
    }

    // One copy of the frame, taken now; everything below decides on it.
    ReplyFrame* Reply = (ReplyFrame*)Adapter->ReplyFrameVa[Index];
    ReplyFrame Frame;
    memcpy(&Frame, Reply, sizeof(Frame));
    // An event comes flagged or as function 2: two tests, one handler.
    // NOLINTNEXTLINE(bugprone-branch-clone)
    if ((Frame.ReplyFlags & REPLY_FLAG_EVENT) != 0) {
        (VOID) QueueEventReply(Adapter, &Frame);
    } else if (Frame.ReplyFunction == REPLY_FUNCTION_SCSI_IO) {
        CompleteScsiReply(Adapter, &Frame);
    } else if (Frame.ReplyFunction == REPLY_FUNCTION_PASS_THROUGH) {
        CompletePassThrough(Adapter, &Frame);
    } else if (Frame.ReplyFunction == REPLY_FUNCTION_EVENT) {
        (VOID) QueueEventReply(Adapter, &Frame);
    }

    // The frame leads nowhere until the controller writes a new reply in it:
    // posted again as it is, it reads as a SCSI reply for no request, and is
    // dropped and counted.
    PoisonReplyFrame(Reply);
    LendBackLater(Adapter, Index);
    return TRUE;
}
