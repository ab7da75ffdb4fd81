// DriverEntry: registers the miniport with the port driver once for each pair
// of PCI identifiers it serves.
//
// Called by the kernel at PASSIVE_LEVEL when it loads the image; the crash-dump
// and hibernation path loads it too, without a driver object.

#include "driver/adapter_record.h"
#include "driver/entry_points.h"
#include "driver/request_extension.h"
#include "platform/c_library.h"
#include "platform/kernel.h"

namespace {

constexpr USHORT kIdentifierLength = 4;
constexpr ULONG kLogicalUnitExtensionSize = 4;  // registered, never read or written

// Keeps the lower of two statuses, compared as unsigned 32-bit numbers, so that
// any successful registration makes the whole load succeed.
NTSTATUS UnsignedMinimum(NTSTATUS Kept, NTSTATUS New) {
    return (ULONG)New < (ULONG)Kept ? New : Kept;
}

}  // namespace

ZETRO_EXTERN_C NTSTATUS DriverEntry(PVOID DriverObject, PVOID RegistryPath) {
    // Identifiers are four ASCII characters, passed with a length and no NUL.
    static const CHAR VendorMain[] = {'1', 'A', 'B', '6'};
    static const CHAR DeviceFirst[] = {'6', '2', '0', '1'};
    static const CHAR DeviceSecond[] = {'6', '1', '0', '1'};
    static const CHAR VendorLast[] = {'c', 'a', 'f', 'e'};
    static const CHAR DeviceLast[] = {'b', 'a', 'b', 'e'};

    DbgPrint(DriverObject != nullptr ? "->DriverEntry Enter...\n" : "->DriverEntry _Enter...\n");

    HW_INITIALIZATION_DATA Init;
    memset(&Init, 0, sizeof(Init));
    Init.HwInitializationDataSize = sizeof(HW_INITIALIZATION_DATA);
    Init.AdapterInterfaceType = PCIBus;
    Init.HwInitialize = ZetroHwInitialize;
    Init.HwStartIo = ZetroStartIo;
    Init.HwInterrupt = ZetroInterrupt;
    Init.HwFindAdapter = ZetroFindAdapter;
    Init.HwResetBus = ZetroResetBus;
    Init.DeviceExtensionSize = sizeof(DeviceExtension);
    Init.SpecificLuExtensionSize = kLogicalUnitExtensionSize;
    Init.SrbExtensionSize = sizeof(RequestExtension);
    Init.NumberOfAccessRanges = 1;
    Init.MapBuffers = STOR_MAP_NON_READ_WRITE_BUFFERS;
    Init.NeedPhysicalAddresses = TRUE;
    Init.TaggedQueuing = TRUE;
    Init.AutoRequestSense = TRUE;
    Init.MultipleRequestPerLu = FALSE;
    Init.ReceiveEvent = FALSE;
    Init.VendorIdLength = kIdentifierLength;
    Init.VendorId = (PVOID)VendorMain;
    Init.DeviceIdLength = kIdentifierLength;
    Init.DeviceId = (PVOID)DeviceFirst;
    Init.HwAdapterControl = ZetroAdapterControl;
    Init.HwBuildIo = ZetroBuildIo;

    NTSTATUS Result = (NTSTATUS)StorPortInitialize(DriverObject, RegistryPath, &Init, nullptr);

    Init.DeviceId = (PVOID)DeviceSecond;
    Result =
        UnsignedMinimum(Result, (NTSTATUS)StorPortInitialize(DriverObject, RegistryPath, &Init, nullptr));

    Init.VendorIdLength = kIdentifierLength;
    Init.VendorId = (PVOID)VendorLast;
    Init.DeviceId = (PVOID)DeviceLast;
    Result =
        UnsignedMinimum(Result, (NTSTATUS)StorPortInitialize(DriverObject, RegistryPath, &Init, nullptr));

    DbgPrint(DriverObject != nullptr ? "->DriverEntry Leave...\n" : "->DriverEntry _Leave...\n");
    return Result;
}
