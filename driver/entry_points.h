// The miniport's entry points, as the port driver calls them.
#pragma once

#include "platform/storport.h"

// DriverEntry hands the other routines to the port driver as callbacks, which then finds and
// initializes the adapter before sending it requests, interrupts, bus resets and stop or restart
// calls.
ZETRO_EXTERN_C NTSTATUS DriverEntry(PVOID DriverObject, PVOID RegistryPath);

// ArgumentString can select dump mode, as "dump=1" does; ZetroHwInitialize follows only after
// SP_RETURN_FOUND.
ZETRO_EXTERN_C ULONG ZetroFindAdapter(PVOID HwDeviceExtension, PVOID HwContext, PVOID BusInformation,
                                      PCHAR ArgumentString, PPORT_CONFIGURATION_INFORMATION ConfigInfo,
                                      PBOOLEAN Reserved3);
ZETRO_EXTERN_C BOOLEAN ZetroHwInitialize(PVOID HwDeviceExtension);
ZETRO_EXTERN_C BOOLEAN ZetroStartIo(PVOID HwDeviceExtension, PSCSI_REQUEST_BLOCK Srb);
ZETRO_EXTERN_C BOOLEAN ZetroInterrupt(PVOID HwDeviceExtension);
ZETRO_EXTERN_C BOOLEAN ZetroResetBus(PVOID HwDeviceExtension, ULONG PathId);
// After a restart that does not return ScsiAdapterControlSuccess, no more requests arrive, but bus
// resets still can.
ZETRO_EXTERN_C SCSI_ADAPTER_CONTROL_STATUS ZetroAdapterControl(PVOID HwDeviceExtension,
                                                               SCSI_ADAPTER_CONTROL_TYPE ControlType,
                                                               PVOID Parameters);
// Storport calls this before ZetroStartIo for the same request and without holding the StartIo
// lock, so adapter state shared between requests is not serialized here.
ZETRO_EXTERN_C BOOLEAN ZetroBuildIo(PVOID HwDeviceExtension, PSCSI_REQUEST_BLOCK Srb);
