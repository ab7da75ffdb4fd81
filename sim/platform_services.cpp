// The services of the platform layer, as the bench provides them: the port
// driver's services, the debug print, port I/O and the interrupt level.
//
// Services that take the device extension find their adapter from it; the
// others act on the calling thread's current machine (MachineScope).
//
// Every service but the debug print, the interrupt level and registration
// starts at a switch point, where an interleaving exploration (sim/explore)
// may let another thread run.

#include <cstdarg>
#include <cstdio>
#include <string>

#include "platform/kernel.h"
#include "platform/storport.h"
#include "sim/explore/coop_hooks.h"
#include "sim/machine.h"
#include "sim/port_driver.h"
#include "sim/thread_context.h"
#include "sim/verifier.h"

namespace zsim {
namespace {

constexpr uintptr_t kPortSpaceEnd = 0x10000;
constexpr ULONG kFloatingBus = 0xFFFFFFFFu;

// Reports to the current machine's verifier, or to stderr outside every machine.
void Report(const char* rule, const std::string& detail) {
    if (Machine* machine = Machine::current()) {
        machine->verifier().violation(rule, detail);
    } else {
        std::fprintf(stderr, "verifier (no machine): %s: %s\n", rule, detail.c_str());
    }
}

// Out of line and cold: every service on the request path starts with the
// lookup below, which almost never fails.
[[gnu::cold, gnu::noinline]] Adapter* ReportUnknownExtension(const void* extension, const char* service) {
    char detail[128];
    std::snprintf(detail, sizeof(detail), "%s with device extension %p", service, extension);
    Report(rules::kUnknownExtension, detail);
    return nullptr;
}

Adapter* AdapterOf(const void* extension, const char* service) {
    Adapter* adapter = Adapter::from_extension(extension);
    return adapter != nullptr ? adapter : ReportUnknownExtension(extension, service);
}

// The services of the request path (translation, register access, request
// completion) first try the common case: the only adapter registered, with
// no exploration running (Adapter::sole_adapter_of), which KnownAdapter()
// then returns, without a look at thread-local state. Anything else takes the
// long way below, out of line: the switch point, then the lookup of
// Adapter::from_extension (this thread's last lookup, which a thread of an
// exploration never keeps, then the registry), reported when it fails.
Adapter* KnownAdapter(const void* extension) {
    return Adapter::sole_adapter_of(extension);
}

[[gnu::noinline]] STOR_PHYSICAL_ADDRESS GetPhysicalAddressLongWay(PVOID extension, PSCSI_REQUEST_BLOCK srb,
                                                                  PVOID virtual_address, ULONG* length) {
    explore::SwitchPoint();
    if (Adapter* adapter = AdapterOf(extension, "StorPortGetPhysicalAddress")) {
        return adapter->service_get_physical_address(srb, virtual_address, length);
    }
    if (length != nullptr) {
        *length = 0;
    }
    STOR_PHYSICAL_ADDRESS none;
    none.QuadPart = 0;
    return none;
}

// A translation the cache could not answer, for the adapter KnownAdapter()
// found (in the place of the extension, so that the other arguments stay
// where the service received them).
[[gnu::noinline]] STOR_PHYSICAL_ADDRESS GetPhysicalAddressUncached(Adapter* adapter, PSCSI_REQUEST_BLOCK srb,
                                                                   PVOID virtual_address, ULONG* length) {
    return adapter->service_get_physical_address(srb, virtual_address, length);
}

[[gnu::noinline]] ULONG ReadRegisterLongWay(PVOID extension, PULONG reg) {
    explore::SwitchPoint();
    Adapter* adapter = AdapterOf(extension, "StorPortReadRegisterUlong");
    return adapter == nullptr ? kFloatingBus : adapter->service_read_register(reg);
}

[[gnu::noinline]] void WriteRegisterLongWay(PVOID extension, PULONG reg, ULONG value) {
    explore::SwitchPoint();
    if (Adapter* adapter = AdapterOf(extension, "StorPortWriteRegisterUlong")) {
        adapter->service_write_register(reg, value);
    }
}

[[gnu::noinline]] Adapter* NotificationAdapterLongWay(PVOID extension) {
    explore::SwitchPoint();
    return AdapterOf(extension, "StorPortNotification");
}

void ReportLevel(const char* what, KIRQL requested, KIRQL limit) {
    char detail[128];
    std::snprintf(detail, sizeof(detail), "%s(%u) with the level to keep at %u", what, requested, limit);
    Report(rules::kIrqlLowered, detail);
}

}  // namespace

void ReportLevelLeftRaised(KIRQL entry, KIRQL left) {
    char detail[128];
    std::snprintf(detail, sizeof(detail), "entry point called at %u returned at %u", entry, left);
    Report(rules::kIrqlLeftRaised, detail);
}

}  // namespace zsim

using zsim::Adapter;
using zsim::AdapterOf;
using zsim::Machine;

// --- kernel ----------------------------------------------------------------

ZETRO_EXTERN_C ULONG DbgPrint(PCSTR Format, ...) {
    va_list args;
    va_start(args, Format);
    if (Machine* machine = Machine::current()) {
        machine->trace().vprint(Format, args);
    } else {
        std::vfprintf(stderr, Format, args);
    }
    va_end(args);
    return static_cast<ULONG>(STATUS_SUCCESS);
}

ZETRO_EXTERN_C ULONG READ_PORT_ULONG(PULONG Port) {
    zsim::explore::SwitchPoint();
    const auto port = reinterpret_cast<uintptr_t>(Port);
    Machine* machine = Machine::current();
    if (machine == nullptr || port >= zsim::kPortSpaceEnd) {
        zsim::Report(zsim::rules::kOutsideRegisters, "READ_PORT_ULONG outside the port space or any machine");
        return zsim::kFloatingBus;
    }
    return machine->pci().port_read32(static_cast<uint16_t>(port));
}

ZETRO_EXTERN_C VOID WRITE_PORT_ULONG(PULONG Port, ULONG Value) {
    zsim::explore::SwitchPoint();
    const auto port = reinterpret_cast<uintptr_t>(Port);
    Machine* machine = Machine::current();
    if (machine == nullptr || port >= zsim::kPortSpaceEnd) {
        zsim::Report(zsim::rules::kOutsideRegisters,
                     "WRITE_PORT_ULONG outside the port space or any machine");
        return;
    }
    machine->pci().port_write32(static_cast<uint16_t>(port), Value);
}

ZETRO_EXTERN_C KIRQL KeGetCurrentIrql(VOID) {
    return zsim::CurrentThread().irql;
}

ZETRO_EXTERN_C VOID KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql) {
    zsim::ThreadContext& thread = zsim::CurrentThread();
    if (NewIrql < thread.irql) {
        zsim::ReportLevel("KeRaiseIrql", NewIrql, thread.irql);
    }
    if (OldIrql != nullptr) {
        *OldIrql = thread.irql;
    }
    // Raises past the room for them are counted, so that the lowers still
    // pair up, but their levels are not kept or checked.
    if (thread.raise_depth < zsim::kMaxOpenRaises) {
        thread.raised_from[thread.raise_depth] = thread.irql;
    } else if (thread.raise_depth == zsim::kMaxOpenRaises) {
        char detail[96];
        std::snprintf(detail, sizeof(detail), "KeRaiseIrql(%u) with %u raises open", NewIrql,
                      zsim::kMaxOpenRaises);
        zsim::Report(zsim::rules::kRaiseNesting, detail);
    }
    thread.raise_depth += 1;
    thread.irql = NewIrql;
}

ZETRO_EXTERN_C VOID KeLowerIrql(KIRQL NewIrql) {
    zsim::ThreadContext& thread = zsim::CurrentThread();
    // With no raise open, the level the thread runs at is the floor.
    const bool open = thread.raise_depth > thread.raise_floor;
    if (!open || thread.raise_depth <= zsim::kMaxOpenRaises) {
        const KIRQL floor = open ? thread.raised_from[thread.raise_depth - 1] : thread.irql;
        if (NewIrql < floor) {
            zsim::ReportLevel("KeLowerIrql", NewIrql, floor);
        }
    }
    if (open) {
        thread.raise_depth -= 1;
    }
    thread.irql = NewIrql;
}

// --- port driver -----------------------------------------------------------

ZETRO_EXTERN_C ULONG StorPortInitialize(PVOID Argument1, PVOID Argument2,
                                        PHW_INITIALIZATION_DATA HwInitializationData, PVOID HwContext) {
    Machine* machine = Machine::current();
    if (machine == nullptr) {
        std::fprintf(stderr, "StorPortInitialize outside every machine\n");
        return 0xC0000001u;  // STATUS_UNSUCCESSFUL
    }
    return machine->port().service_initialize(Argument1, Argument2, HwInitializationData, HwContext);
}

ZETRO_EXTERN_C ULONG StorPortGetBusData(PVOID DeviceExtension, ULONG BusDataType, ULONG SystemIoBusNumber,
                                        ULONG SlotNumber, PVOID Buffer, ULONG Length) {
    zsim::explore::SwitchPoint();
    Adapter* adapter = AdapterOf(DeviceExtension, "StorPortGetBusData");
    return adapter == nullptr
               ? 0
               : adapter->service_get_bus_data(BusDataType, SystemIoBusNumber, SlotNumber, Buffer, Length);
}

ZETRO_EXTERN_C PVOID StorPortGetDeviceBase(PVOID HwDeviceExtension, INTERFACE_TYPE BusType,
                                           ULONG SystemIoBusNumber, STOR_PHYSICAL_ADDRESS IoAddress,
                                           ULONG NumberOfBytes, BOOLEAN InIoSpace) {
    zsim::explore::SwitchPoint();
    (void)BusType;
    (void)SystemIoBusNumber;
    Adapter* adapter = AdapterOf(HwDeviceExtension, "StorPortGetDeviceBase");
    return adapter == nullptr ? nullptr
                              : adapter->service_get_device_base(static_cast<uint64_t>(IoAddress.QuadPart),
                                                                 NumberOfBytes, InIoSpace);
}

ZETRO_EXTERN_C VOID StorPortFreeDeviceBase(PVOID HwDeviceExtension, PVOID MappedAddress) {
    zsim::explore::SwitchPoint();
    if (Adapter* adapter = AdapterOf(HwDeviceExtension, "StorPortFreeDeviceBase")) {
        adapter->service_free_device_base(MappedAddress);
    }
}

ZETRO_EXTERN_C PVOID StorPortGetUncachedExtension(PVOID HwDeviceExtension,
                                                  PPORT_CONFIGURATION_INFORMATION ConfigInfo,
                                                  ULONG NumberOfBytes) {
    zsim::explore::SwitchPoint();
    (void)ConfigInfo;
    Adapter* adapter = AdapterOf(HwDeviceExtension, "StorPortGetUncachedExtension");
    return adapter == nullptr ? nullptr : adapter->service_get_uncached_extension(NumberOfBytes);
}

ZETRO_EXTERN_C STOR_PHYSICAL_ADDRESS StorPortGetPhysicalAddress(PVOID HwDeviceExtension,
                                                                PSCSI_REQUEST_BLOCK Srb, PVOID VirtualAddress,
                                                                ULONG* Length) {
    Adapter* const adapter = zsim::KnownAdapter(HwDeviceExtension);
    if (adapter == nullptr) [[unlikely]] {
        return zsim::GetPhysicalAddressLongWay(HwDeviceExtension, Srb, VirtualAddress, Length);
    }
    const uint64_t physical = adapter->cached_physical_address(Srb, VirtualAddress, Length);
    if (physical == Adapter::kNotCached) [[unlikely]] {
        return zsim::GetPhysicalAddressUncached(adapter, Srb, VirtualAddress, Length);
    }
    STOR_PHYSICAL_ADDRESS result;
    result.QuadPart = static_cast<LONGLONG>(physical);
    return result;
}

ZETRO_EXTERN_C PVOID StorPortGetVirtualAddress(PVOID HwDeviceExtension,
                                               STOR_PHYSICAL_ADDRESS PhysicalAddress) {
    zsim::explore::SwitchPoint();
    Adapter* adapter = AdapterOf(HwDeviceExtension, "StorPortGetVirtualAddress");
    return adapter == nullptr
               ? nullptr
               : adapter->service_get_virtual_address(static_cast<uint64_t>(PhysicalAddress.QuadPart));
}

ZETRO_EXTERN_C VOID StorPortNotification(SCSI_NOTIFICATION_TYPE NotificationType, PVOID HwDeviceExtension,
                                         ...) {
    Adapter* adapter = zsim::KnownAdapter(HwDeviceExtension);
    if (adapter == nullptr) [[unlikely]] {
        adapter = zsim::NotificationAdapterLongWay(HwDeviceExtension);
        if (adapter == nullptr) {
            return;
        }
    }
    va_list args;
    va_start(args, HwDeviceExtension);
    switch (NotificationType) {
        case RequestComplete:
            adapter->service_request_complete(va_arg(args, PSCSI_REQUEST_BLOCK));
            break;
        case BusChangeDetected:
            // The path is a UCHAR, promoted to int through the variable arguments.
            adapter->service_bus_change(static_cast<UCHAR>(va_arg(args, int)));
            break;
        case RequestTimerCall: {
            PHW_TIMER routine = va_arg(args, PHW_TIMER);
            adapter->service_request_timer(routine, va_arg(args, ULONG));
            break;
        }
        default:
            break;  // the other notifications need nothing of the bench
    }
    va_end(args);
}

ZETRO_EXTERN_C VOID StorPortCompleteRequest(PVOID HwDeviceExtension, UCHAR PathId, UCHAR TargetId, UCHAR Lun,
                                            UCHAR SrbStatus) {
    zsim::explore::SwitchPoint();
    if (Adapter* adapter = AdapterOf(HwDeviceExtension, "StorPortCompleteRequest")) {
        adapter->service_complete_request(PathId, TargetId, Lun, SrbStatus);
    }
}

ZETRO_EXTERN_C VOID StorPortStallExecution(ULONG Delay) {
    zsim::explore::SwitchPoint();
    if (Machine* machine = Machine::current()) {
        machine->port().service_stall(Delay);
    }
}

ZETRO_EXTERN_C VOID StorPortLogError(PVOID HwDeviceExtension, PSCSI_REQUEST_BLOCK Srb, UCHAR PathId,
                                     UCHAR TargetId, UCHAR Lun, ULONG ErrorCode, ULONG UniqueId) {
    zsim::explore::SwitchPoint();
    if (Adapter* adapter = AdapterOf(HwDeviceExtension, "StorPortLogError")) {
        adapter->service_log_error(Srb, PathId, TargetId, Lun, ErrorCode, UniqueId);
    }
}

ZETRO_EXTERN_C BOOLEAN StorPortSynchronizeAccess(PVOID HwDeviceExtension,
                                                 PSTOR_SYNCHRONIZED_ACCESS SynchronizedAccessRoutine,
                                                 PVOID Context) {
    zsim::explore::SwitchPoint();
    Adapter* adapter = AdapterOf(HwDeviceExtension, "StorPortSynchronizeAccess");
    return adapter == nullptr ? FALSE : adapter->service_synchronize(SynchronizedAccessRoutine, Context);
}

ZETRO_EXTERN_C BOOLEAN StorPortPause(PVOID HwDeviceExtension, ULONG Timeout) {
    zsim::explore::SwitchPoint();
    Adapter* adapter = AdapterOf(HwDeviceExtension, "StorPortPause");
    return adapter == nullptr ? FALSE : adapter->service_pause(Timeout);
}

ZETRO_EXTERN_C BOOLEAN StorPortResume(PVOID HwDeviceExtension) {
    zsim::explore::SwitchPoint();
    Adapter* adapter = AdapterOf(HwDeviceExtension, "StorPortResume");
    return adapter == nullptr ? FALSE : adapter->service_resume();
}

ZETRO_EXTERN_C ULONG StorPortReadRegisterUlong(PVOID HwDeviceExtension, PULONG Register) {
    if (Adapter* adapter = zsim::KnownAdapter(HwDeviceExtension)) [[likely]] {
        return adapter->service_read_register(Register);
    }
    return zsim::ReadRegisterLongWay(HwDeviceExtension, Register);
}

ZETRO_EXTERN_C VOID StorPortWriteRegisterUlong(PVOID HwDeviceExtension, PULONG Register, ULONG Value) {
    if (Adapter* adapter = zsim::KnownAdapter(HwDeviceExtension)) [[likely]] {
        return adapter->service_write_register(Register, Value);
    }
    zsim::WriteRegisterLongWay(HwDeviceExtension, Register, Value);
}
