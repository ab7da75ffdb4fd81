// Request dispatch, bus reset and the build-I/O entry point. This file writes
// no trace lines.

#include "driver/entry_points.h"
#include "driver/io/completion.h"
#include "driver/io/request_tracking.h"
#include "driver/io/scsi_frame.h"
#include "driver/management/management.h"
#include "driver/messaging/messaging_unit.h"
#include "driver/messaging/recovery.h"
#include "platform/compiler.h"

namespace {

// A shutdown request holds the start-I/O path for 1.5 s.
constexpr ULONG kShutdownStalls = 3000;

// Every request but SCSI I/O: control codes, shutdown, flush, and the
// functions the driver does not support. Out of line, so that a SCSI request
// passes through ZetroStartIo without a frame of its own.
PLATFORM_NOINLINE BOOLEAN StartOtherRequest(DeviceExtension* Adapter, PSCSI_REQUEST_BLOCK Srb) {
    UCHAR Status;
    switch (Srb->Function) {
        case SRB_FUNCTION_IO_CONTROL:
            Srb->SrbStatus = SRB_STATUS_PENDING;
            Status = HandleIoControl(Adapter, Srb);
            break;
        case SRB_FUNCTION_SHUTDOWN:
            StallCount(kShutdownStalls);
            Status = SRB_STATUS_SUCCESS;
            break;
        case SRB_FUNCTION_FLUSH:
            Status = SRB_STATUS_SUCCESS;
            break;
        default:
            Status = SRB_STATUS_INVALID_REQUEST;
            break;
    }

    return FinishStart(Adapter, Srb, Status);
}

}  // namespace

// Called by the port driver for every request, at DISPATCH_LEVEL, while the
// interrupt routine may run on another processor. A request that is not left
// pending is completed before this returns. SRB_STATUS_PENDING is stored
// before a builder runs, never after: once a frame is posted, the interrupt
// routine may complete the request at once. SCSI I/O, nearly every request,
// goes to its builder first thing.
ZETRO_EXTERN_C BOOLEAN ZetroStartIo(PVOID HwDeviceExtension, PSCSI_REQUEST_BLOCK Srb) {
    DeviceExtension* Adapter = (DeviceExtension*)HwDeviceExtension;
    if (Srb->Function == SRB_FUNCTION_EXECUTE_SCSI) {
        return StartScsiRequest(Adapter, Srb);
    }
    return StartOtherRequest(Adapter, Srb);
}

namespace {

// Run by StorPortSynchronizeAccess for ZetroResetBus, with the interrupt
// routine excluded. Every request of the path the interrupt routine claimed
// before this it has completed already; every one still posted is held from
// now on, its completion dropped when it comes. So the port driver's
// completion of the path that follows and the interrupt routine never
// complete the same request.
BOOLEAN ResetPathSynchronized(PVOID HwDeviceExtension, PVOID Context) {
    DeviceExtension* Adapter = (DeviceExtension*)HwDeviceExtension;
    UCHAR PathId = *(const UCHAR*)Context;
    HoldPostedRequestsOfPath(Adapter, PathId);
    NoteHeldRequests(Adapter);
    // The port driver completes a held event wait sent on this path with the
    // rest of the path; forgotten now, a later event cannot complete it again.
    ForgetEventWaitOnPath(Adapter, PathId);
    return TRUE;
}

}  // namespace

// Called by the port driver to reset the bus, at DISPATCH_LEVEL with the
// start-I/O lock held, while the interrupt routine may run on another
// processor. The controller is told nothing; the port driver completes
// every outstanding request of the path. What the controller may still hand
// back stays held, and the recovery's bound starts to run for it.
ZETRO_EXTERN_C BOOLEAN ZetroResetBus(PVOID HwDeviceExtension, ULONG PathId) {
    DeviceExtension* Adapter = (DeviceExtension*)HwDeviceExtension;
    UCHAR Path = (UCHAR)PathId;
    Adapter->BusResets += 1;
    StorPortSynchronizeAccess(Adapter, ResetPathSynchronized, &Path);
    StorPortCompleteRequest(Adapter, Path, SRB_ALL_TARGETS, SRB_ALL_LUNS, SRB_STATUS_BUS_RESET);
    return TRUE;
}

// Called by the port driver before ZetroStartIo, at DISPATCH_LEVEL without
// the start-I/O serialisation. All per-request work is done in ZetroStartIo.
ZETRO_EXTERN_C BOOLEAN ZetroBuildIo(PVOID, PSCSI_REQUEST_BLOCK) {
    return TRUE;
}
