// The parts of outstanding-request tracking off the request path: the mark
// check of a record handed to a builder that is still marked, and the
// accounting of dropped controller values. The rest is inline in the header.
// This file writes no trace lines.

#include "io/request_tracking.h"

#include "controller/message_formats.h"
#include "platform/compiler.h"

namespace {

// The whole mark, for the builders' check of a record still marked.
RequestMark ReadMark(const RequestExtension* Record) {
    const UCHAR* Bytes = Record->Tracking;
    RequestMark Mark;
    Mark.Magic = PlatformLoadAcquireUlong(MagicWord(Record));
    Mark.Epoch = PlatformLoadRelaxedUlong((const ULONG*)(Bytes + offsetof(RequestMark, Epoch)));
    Mark.Adapter =
        PlatformLoadRelaxedPointer((DeviceExtension* const*)(Bytes + offsetof(RequestMark, Adapter)));
    Mark.Context = PlatformLoadRelaxedUlong((const ULONG*)(Bytes + offsetof(RequestMark, Context)));
    Mark.Kind = PlatformLoadRelaxedUchar(Bytes + offsetof(RequestMark, Kind));
    Mark.PathId = PlatformLoadRelaxedUchar(Bytes + offsetof(RequestMark, PathId));
    return Mark;
}

}  // namespace

// Start-I/O path, any level up to DISPATCH_LEVEL. Assumes Record is the
// request's own SRB extension, supplied by the port driver.
BOOLEAN MarkedBeforeReset(DeviceExtension* Adapter, const RequestExtension* Record) {
    RequestMark Mark = ReadMark(Record);
    return Mark.Magic == REQUEST_MARK_OUTSTANDING && Mark.Adapter == Adapter && IsStale(Adapter, Mark);
}

// Interrupt path.
VOID NoteDroppedControllerValue(DeviceExtension* Adapter) {
    Adapter->DroppedControllerValues += 1;
    if (!Adapter->DroppedValueLogged) {
        Adapter->DroppedValueLogged = TRUE;
        StorPortLogError(Adapter, NULL, 0, 0, 0, SP_INTERNAL_ADAPTER_ERROR,
                         ERROR_ID_UNTRUSTED_CONTROLLER_VALUE);
    }
}
