/*
 * Lets code built for the Microsoft x64 calling convention and the bench's native code call each
 * other. Calls out of the image enter through a table that pairs each bench service with an entry
 * on the image's convention: a generated thunk for fixed arguments, a handwritten function for the
 * two variadic services. Calls into the image go through a stateless caller object, which casts
 * the routine's pointer to the Microsoft-convention type before calling it. Pointers cross
 * unchanged in both directions; only the way arguments and results are passed differs.
 */
#include "sim/image/ms_abi_services.h"

#include <cstring>
#include <string>

#include "platform/kernel.h"
#include "platform/storport.h"
#include "sim/image/kernel_print.h"
#include "sim/image/pe_image.h"

namespace zsim::image {

namespace {

#define ZETRO_MS_ABI __attribute__((ms_abi))

// The Microsoft-convention entry of a bench function of fixed arguments.
template <auto Native>
struct MsAbiThunk;
// Deduces the result and parameter types from the function's own pointer, so a thunk cannot drift
// from the service's signature. For memcpy on a System V host, the three arguments arrive in RCX,
// RDX and R8, and the inner call passes them on in RDI, RSI and RDX.
template <typename R, typename... A, R (*Native)(A...)>
struct MsAbiThunk<Native> {
    // As the function is noexcept, an exception from the service ends the process here instead of
    // unwinding into the image's frames.
    ZETRO_MS_ABI static R Call(A... args) noexcept { return Native(args...); }
};

// The same function type on the Microsoft convention, for calls into the image.
template <typename F>
struct MsAbiOf;
template <typename R, typename... A>
struct MsAbiOf<R (*)(A...)> {
    using type = R(ZETRO_MS_ABI*)(A...);
};

// The cast changes only the convention the compiler uses for the call, not the address. The
// routine must therefore really be built for the Microsoft convention: a native function called
// this way would look for its arguments in the wrong registers.
template <typename F, typename... A>
auto CallMsAbi(F routine, A... args) {
    return reinterpret_cast<typename MsAbiOf<F>::type>(routine)(args...);
}

// The variable arguments of a Microsoft-convention call, in their 8-byte slots.
class MsArguments final : public PrintArguments {
public:
    explicit MsArguments(__builtin_ms_va_list& list) : list_(list) {}
    int next_int() override { return __builtin_va_arg(list_, int); }
    // Each read moves on by one 8-byte slot, whatever the type's size, so an int followed by a
    // pointer takes two slots, 16 bytes.
    uint64_t next_int64() override { return __builtin_va_arg(list_, uint64_t); }
    const void* next_pointer() override { return __builtin_va_arg(list_, const void*); }

private:
    // A reference, so reads advance the caller's own list; this object must not be used after that
    // list is ended.
    __builtin_ms_va_list& list_;
};

// Formats the print and hands the text to the bench's DbgPrint.
ZETRO_MS_ABI ULONG MsAbiDbgPrint(PCSTR Format, ...) noexcept {
    __builtin_ms_va_list list;
    __builtin_ms_va_start(list, Format);
    MsArguments arguments(list);
    const std::string text = FormatPrint(Format, arguments);
    __builtin_ms_va_end(list);
    // The finished text goes in as an argument, never as the format: "50%%" has already become
    // "50%", and a second pass would take that percent sign for a conversion.
    return DbgPrint("%s", text.c_str());
}

// Reads the notification's own arguments, then calls the bench's service
// with them: the request for RequestComplete, the path (a UCHAR promoted to
// int) for BusChangeDetected, the routine and the delay for RequestTimerCall;
// the other types carry nothing the bench reads.
ZETRO_MS_ABI VOID MsAbiStorPortNotification(SCSI_NOTIFICATION_TYPE NotificationType, PVOID HwDeviceExtension,
                                            ...) noexcept {
    __builtin_ms_va_list list;
    __builtin_ms_va_start(list, HwDeviceExtension);
    // A Microsoft argument list cannot be handed to a native variadic function, so each argument
    // is read by its type and passed again. A type that carries arguments needs a case of its own,
    // or the default drops them.
    switch (NotificationType) {
        case RequestComplete:
            StorPortNotification(NotificationType, HwDeviceExtension,
                                 __builtin_va_arg(list, PSCSI_REQUEST_BLOCK));
            break;
        case BusChangeDetected:
            StorPortNotification(NotificationType, HwDeviceExtension, __builtin_va_arg(list, int));
            break;
        case RequestTimerCall: {
            // The routine is the image's own, called back on its convention
            // by the port driver's timer.
            PHW_TIMER routine = __builtin_va_arg(list, PHW_TIMER);
            // The routine was read in a statement of its own because the order in which call
            // arguments are evaluated is unspecified; two reads inside this call could swap
            // routine and delay.
            StorPortNotification(NotificationType, HwDeviceExtension, routine, __builtin_va_arg(list, ULONG));
            break;
        }
        default:
            StorPortNotification(NotificationType, HwDeviceExtension);
            break;
    }
    __builtin_ms_va_end(list);
}

#define ZETRO_SERVICE(module, function)                           \
    ServiceEntry {                                                \
        module, #function, reinterpret_cast<void*>(&function),    \
            reinterpret_cast<void*>(&MsAbiThunk<&function>::Call) \
    }
// The thunk template matches only fixed parameter lists, so this form picks a handwritten entry by
// pasting names: DbgPrint gives MsAbiDbgPrint, which must be defined above.
#define ZETRO_VARIADIC_SERVICE(module, function)                                                         \
    ServiceEntry {                                                                                       \
        module, #function, reinterpret_cast<void*>(&function), reinterpret_cast<void*>(&MsAbi##function) \
    }

const ServiceEntry kServices[] = {
    ZETRO_SERVICE(kStorPortModule, StorPortInitialize),
    ZETRO_SERVICE(kStorPortModule, StorPortGetBusData),
    ZETRO_SERVICE(kStorPortModule, StorPortGetDeviceBase),
    ZETRO_SERVICE(kStorPortModule, StorPortFreeDeviceBase),
    ZETRO_SERVICE(kStorPortModule, StorPortGetUncachedExtension),
    ZETRO_SERVICE(kStorPortModule, StorPortGetPhysicalAddress),
    ZETRO_VARIADIC_SERVICE(kStorPortModule, StorPortNotification),
    ZETRO_SERVICE(kStorPortModule, StorPortCompleteRequest),
    ZETRO_SERVICE(kStorPortModule, StorPortStallExecution),
    ZETRO_SERVICE(kStorPortModule, StorPortLogError),
    ZETRO_SERVICE(kStorPortModule, StorPortSynchronizeAccess),
    ZETRO_SERVICE(kStorPortModule, StorPortPause),
    ZETRO_SERVICE(kStorPortModule, StorPortResume),
    ZETRO_VARIADIC_SERVICE(kKernelModule, DbgPrint),
    ZETRO_SERVICE(kKernelModule, memcpy),
    ZETRO_SERVICE(kKernelModule, memset),
    ZETRO_SERVICE(kKernelModule, memcmp),
};

// Holds no state, so one object can serve every adapter. Each override adds nothing but the change
// of convention, and the routine's result is returned as it came.
class MsAbiCaller final : public EntryPointCaller {
public:
    NTSTATUS driver_entry(PDRIVER_ENTRY routine, PVOID driver_object, PVOID registry_path) const override {
        return CallMsAbi(routine, driver_object, registry_path);
    }
    ULONG find_adapter(PHW_FIND_ADAPTER routine, PVOID extension, PVOID hw_context, PVOID bus_information,
                       PCHAR argument_string, PPORT_CONFIGURATION_INFORMATION config,
                       PBOOLEAN again) const override {
        return CallMsAbi(routine, extension, hw_context, bus_information, argument_string, config, again);
    }
    BOOLEAN initialize(PHW_INITIALIZE routine, PVOID extension) const override {
        return CallMsAbi(routine, extension);
    }
    BOOLEAN build_io(PHW_BUILDIO routine, PVOID extension, PSCSI_REQUEST_BLOCK srb) const override {
        return CallMsAbi(routine, extension, srb);
    }
    BOOLEAN start_io(PHW_STARTIO routine, PVOID extension, PSCSI_REQUEST_BLOCK srb) const override {
        return CallMsAbi(routine, extension, srb);
    }
    BOOLEAN interrupt(PHW_INTERRUPT routine, PVOID extension) const override {
        return CallMsAbi(routine, extension);
    }
    BOOLEAN reset_bus(PHW_RESET_BUS routine, PVOID extension, ULONG path) const override {
        return CallMsAbi(routine, extension, path);
    }
    SCSI_ADAPTER_CONTROL_STATUS adapter_control(PHW_ADAPTER_CONTROL routine, PVOID extension,
                                                SCSI_ADAPTER_CONTROL_TYPE type,
                                                PVOID parameters) const override {
        return CallMsAbi(routine, extension, type, parameters);
    }
    BOOLEAN synchronized(PSTOR_SYNCHRONIZED_ACCESS routine, PVOID extension, PVOID context) const override {
        return CallMsAbi(routine, extension, context);
    }
    VOID timer(PHW_TIMER routine, PVOID extension) const override { CallMsAbi(routine, extension); }
};

}  // namespace

std::span<const ServiceEntry> Services() {
    return kServices;
}

// The service name must match exactly, while module names are compared by SameModuleName. The
// result is null when the table has no such pair, so a caller must check it before binding an
// import.
void* MsAbiService(std::string_view module, std::string_view name) {
    for (const ServiceEntry& service : kServices) {
        if (name == service.name && SameModuleName(module, service.module)) {
            return service.ms_abi;
        }
    }
    return nullptr;
}

const EntryPointCaller& MsAbiEntryPoints() {
    // Built on the first call and kept until the process exits; callers may hold the reference but
    // do not own the object.
    static const MsAbiCaller caller;
    return caller;
}

}  // namespace zsim::image
