// The SCSI command frame builder: one request becomes a MSG_SCSI_IO frame in
// its own request record, with an inline or by-reference scatter/gather list
// of the adapter's element width, posted to the inbound queue.
#pragma once

#include "driver/adapter_record.h"

// Read/write transfers of at least this many bytes go straight to a
// by-reference list; smaller ones try the inline list first.
#define SCSI_BY_REFERENCE_THRESHOLD32 0x38000u
#define SCSI_BY_REFERENCE_THRESHOLD64 0x20000u
// Longest command block a frame carries.
#define SCSI_MAX_CDB_LENGTH 16u

// Starts an SRB_FUNCTION_EXECUTE_SCSI request: stores SRB_STATUS_PENDING,
// then builds and posts its MSG_SCSI_IO frame, and leaves it pending; or, when
// no frame can be posted, completes it at once with SRB_STATUS_BUSY (the
// record's Context still held by the controller from before a bus reset, a
// recovery under way, or no slot free among the Context's run),
// SRB_STATUS_SELECTION_TIMEOUT (record outside the
// address window or odd; a contiguous length of 0 while building a list; more
// pieces than a by-reference list holds), SRB_STATUS_MESSAGE_REJECTED
// (CdbLength above 16), SRB_STATUS_INVALID_REQUEST (a transfer length no
// element can carry) or SRB_STATUS_DATA_OVERRUN (read/write of length 0;
// other commands whose buffer is not physically contiguous over the whole
// transfer). Returns TRUE, as ZetroStartIo does.
// Called by ZetroStartIo on the start-I/O path at DISPATCH_LEVEL; assumes the
// request's SrbExtension is its request record.
BOOLEAN StartScsiRequest(DeviceExtension* Adapter, PSCSI_REQUEST_BLOCK Srb);
