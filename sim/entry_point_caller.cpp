/*
 * Calls driver routines that are ordinary functions of this process: each method hands its
 * arguments unchanged to the routine pointer, and NativeEntryPoints() gives out the one shared
 * caller.
 */
#include "sim/entry_point_caller.h"

namespace zsim {

namespace {

// Keeps no state, so a single const object can serve every registration. Each routine is called
// without a null test, so the pointer must be valid.
class NativeCaller final : public EntryPointCaller {
public:
    NTSTATUS driver_entry(PDRIVER_ENTRY routine, PVOID driver_object, PVOID registry_path) const override {
        return routine(driver_object, registry_path);
    }
    ULONG find_adapter(PHW_FIND_ADAPTER routine, PVOID extension, PVOID hw_context, PVOID bus_information,
                       PCHAR argument_string, PPORT_CONFIGURATION_INFORMATION config,
                       PBOOLEAN again) const override {
        return routine(extension, hw_context, bus_information, argument_string, config, again);
    }
    BOOLEAN initialize(PHW_INITIALIZE routine, PVOID extension) const override { return routine(extension); }
    BOOLEAN build_io(PHW_BUILDIO routine, PVOID extension, PSCSI_REQUEST_BLOCK srb) const override {
        return routine(extension, srb);
    }
    BOOLEAN start_io(PHW_STARTIO routine, PVOID extension, PSCSI_REQUEST_BLOCK srb) const override {
        return routine(extension, srb);
    }
    BOOLEAN interrupt(PHW_INTERRUPT routine, PVOID extension) const override { return routine(extension); }
    BOOLEAN reset_bus(PHW_RESET_BUS routine, PVOID extension, ULONG path) const override {
        return routine(extension, path);
    }
    SCSI_ADAPTER_CONTROL_STATUS adapter_control(PHW_ADAPTER_CONTROL routine, PVOID extension,
                                                SCSI_ADAPTER_CONTROL_TYPE type,
                                                PVOID parameters) const override {
        return routine(extension, type, parameters);
    }
    // Takes no lock itself: any exclusion the routine relies on must be in place before this call.
    BOOLEAN synchronized(PSTOR_SYNCHRONIZED_ACCESS routine, PVOID extension, PVOID context) const override {
        return routine(extension, context);
    }
    VOID timer(PHW_TIMER routine, PVOID extension) const override { routine(extension); }
};

}  // namespace

const EntryPointCaller& NativeEntryPoints() {
    // Built on the first call, which C++ makes safe between threads, and kept until the program
    // exits, so callers may hold its address, as DriverCode::calls does.
    static const NativeCaller caller;
    return caller;
}

}  // namespace zsim
