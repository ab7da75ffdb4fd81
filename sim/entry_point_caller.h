// How the port driver calls a miniport's code: DriverEntry, the entry points
// of its registration and the routines it hands StorPortSynchronizeAccess.
//
// The native build of the driver is called directly. A loaded Windows image
// (sim/image/) is called through the Microsoft calling convention; its
// caller converts each call. The port driver picks the caller when it loads
// the driver and gives it to every registration made during DriverEntry, so
// the call sites stay one line each.
#pragma once

#include "platform/storport.h"

namespace zsim {

typedef NTSTATUS (*PDRIVER_ENTRY)(PVOID DriverObject, PVOID RegistryPath);

class EntryPointCaller {
public:
    virtual ~EntryPointCaller() = default;

    virtual NTSTATUS driver_entry(PDRIVER_ENTRY routine, PVOID driver_object, PVOID registry_path) const = 0;
    virtual ULONG find_adapter(PHW_FIND_ADAPTER routine, PVOID extension, PVOID hw_context,
                               PVOID bus_information, PCHAR argument_string,
                               PPORT_CONFIGURATION_INFORMATION config, PBOOLEAN again) const = 0;
    virtual BOOLEAN initialize(PHW_INITIALIZE routine, PVOID extension) const = 0;
    virtual BOOLEAN build_io(PHW_BUILDIO routine, PVOID extension, PSCSI_REQUEST_BLOCK srb) const = 0;
    virtual BOOLEAN start_io(PHW_STARTIO routine, PVOID extension, PSCSI_REQUEST_BLOCK srb) const = 0;
    virtual BOOLEAN interrupt(PHW_INTERRUPT routine, PVOID extension) const = 0;
    virtual BOOLEAN reset_bus(PHW_RESET_BUS routine, PVOID extension, ULONG path) const = 0;
    virtual SCSI_ADAPTER_CONTROL_STATUS adapter_control(PHW_ADAPTER_CONTROL routine, PVOID extension,
                                                        SCSI_ADAPTER_CONTROL_TYPE type,
                                                        PVOID parameters) const = 0;
    virtual BOOLEAN synchronized(PSTOR_SYNCHRONIZED_ACCESS routine, PVOID extension, PVOID context) const = 0;
    virtual VOID timer(PHW_TIMER routine, PVOID extension) const = 0;
};

// Calls the routines as the functions of this process they are.
const EntryPointCaller& NativeEntryPoints();

// The driver the port driver loads: its DriverEntry and how to call it.
struct DriverCode {
    PDRIVER_ENTRY driver_entry = nullptr;
    const EntryPointCaller* calls = nullptr;
};

// The native build of the driver is sim/native/native_driver.h's.

}  // namespace zsim
