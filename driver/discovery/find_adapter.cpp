// Adapter discovery: the find-adapter entry point and the identity check.

#include "driver/discovery/argument_string.h"
#include "driver/discovery/discovery.h"
#include "driver/discovery/link_state.h"
#include "driver/entry_points.h"
#include "driver/messaging/messaging_unit.h"
#include "driver/shared_area.h"
#include "platform/c_library.h"
#include "platform/kernel.h"

#define PHYSICAL_HIGH_SHIFT 32
#define SHARED_AREA_ALIGNMENT_MASK (SHARED_AREA_ALIGNMENT - 1)

static USHORT ConfigWord(const DeviceExtension* Adapter, ULONG Offset) {
    USHORT Word;
    memcpy(&Word, &Adapter->PciConfig[Offset], sizeof(Word));  // little-endian, as the bus
    return Word;
}

static BOOLEAN IsSupportedIdentity(USHORT VendorId, USHORT DeviceId) {
    const BOOLEAN VendorOk = VendorId == PCI_VENDOR_ID_PRIMARY || VendorId == PCI_VENDOR_ID_SECONDARY;
    const BOOLEAN DeviceOk = DeviceId == PCI_DEVICE_ID_6101 || DeviceId == PCI_DEVICE_ID_6201;
    return VendorOk && DeviceOk;
}

BOOLEAN CheckAdapter(DeviceExtension* Adapter, PPORT_CONFIGURATION_INFORMATION ConfigInfo) {
    DbgPrint("->CheckAdapter Enter\n");

    const ULONG Count = StorPortGetBusData(Adapter, PCIConfiguration, ConfigInfo->SystemIoBusNumber,
                                           ConfigInfo->SlotNumber, Adapter->PciConfig, PCI_CONFIG_SPACE_SIZE);
    if (Count == BUS_DATA_NOTHING_READ) {
        DbgPrint("->CheckAdapter Err1\n");
        return FALSE;
    }
    if (Count == BUS_DATA_NO_DEVICE) {
        DbgPrint("->CheckAdapter Err2\n");
        return FALSE;
    }

    if (!IsSupportedIdentity(ConfigWord(Adapter, PCI_CONFIG_VENDOR_ID_OFFSET),
                             ConfigWord(Adapter, PCI_CONFIG_DEVICE_ID_OFFSET))) {
        DbgPrint("->CheckAdapter Err3\n");
        return FALSE;
    }

    ConfigInfo->BusInterruptVector = Adapter->PciConfig[PCI_CONFIG_INTERRUPT_LINE_OFFSET];
    Adapter->BusNumber = ConfigInfo->SystemIoBusNumber;
    Adapter->LinkCtrlSts = ProbeUpstreamLink(ConfigInfo->SystemIoBusNumber);
    DbgPrint("DeviceExtension->LinkCtrlSts = 0x%x", Adapter->LinkCtrlSts);

    DbgPrint("->CheckAdapter Leave\n");
    return TRUE;
}

// The fixed part of the port configuration, field by field in this order.
static VOID SetPortConfiguration(PPORT_CONFIGURATION_INFORMATION ConfigInfo) {
    ConfigInfo->AlignmentMask = ADAPTER_ALIGNMENT_MASK;
    ConfigInfo->NumberOfBuses = ADAPTER_NUMBER_OF_BUSES;
    if (ConfigInfo->InitiatorBusId[0] == 0) {
        ConfigInfo->InitiatorBusId[0] = ADAPTER_DEFAULT_INITIATOR_ID;
    }
    ConfigInfo->ScatterGather = TRUE;
    ConfigInfo->Master = TRUE;
    ConfigInfo->CachesData = TRUE;
    ConfigInfo->MaximumNumberOfTargets = ADAPTER_MAX_TARGETS;
    ConfigInfo->BufferAccessScsiPortControlled = TRUE;
    ConfigInfo->MaximumNumberOfLogicalUnits = ADAPTER_MAX_LUNS;
    ConfigInfo->ResetTargetSupported = FALSE;
    ConfigInfo->AdapterScansDown = FALSE;
    ConfigInfo->InterruptMode = LevelSensitive;
    ConfigInfo->MapBuffers = STOR_MAP_NON_READ_WRITE_BUFFERS;
    ConfigInfo->WmiDataProvider = FALSE;
    ConfigInfo->MultipleRequestPerLu = TRUE;
    ConfigInfo->TaggedQueuing = TRUE;
    ConfigInfo->AutoRequestSense = TRUE;
    ConfigInfo->SynchronizationModel = StorSynchronizeFullDuplex;
}

// DMA limits and addressing width: 64-bit only when the port driver offers
// exactly system-supported 64-bit DMA.
static VOID SetDmaConfiguration(DeviceExtension* Adapter, PPORT_CONFIGURATION_INFORMATION ConfigInfo,
                                BOOLEAN DumpMode) {
    const BOOLEAN Use64 = ConfigInfo->Dma64BitAddresses == SCSI_DMA64_SYSTEM_SUPPORTED;
    if (DumpMode) {
        ConfigInfo->MaximumTransferLength = MAX_TRANSFER_DUMP;
        ConfigInfo->NumberOfPhysicalBreaks = MAX_BREAKS_DUMP;
    } else if (Use64) {
        ConfigInfo->MaximumTransferLength = MAX_TRANSFER_NORMAL_64;
        ConfigInfo->NumberOfPhysicalBreaks = MAX_BREAKS_NORMAL_64;
    } else {
        ConfigInfo->MaximumTransferLength = MAX_TRANSFER_NORMAL_32;
        ConfigInfo->NumberOfPhysicalBreaks = MAX_BREAKS_NORMAL_32;
    }
    Adapter->Use64BitSgl = Use64;
    ConfigInfo->Dma64BitAddresses = Use64 ? SCSI_DMA64_MINIPORT_SUPPORTED : 0;
    ConfigInfo->Dma32BitAddresses = Use64 ? FALSE : TRUE;
}

// Undoes the register mapping and logs the shared-area failure.
static VOID ReleaseAfterAreaFailure(DeviceExtension* Adapter) {
    StorPortFreeDeviceBase(Adapter, Adapter->RegisterBase);
    StorPortLogError(Adapter, NULL, 0, 0, 0, SP_INTERNAL_ADAPTER_ERROR, DISCOVERY_ERROR_UNIQUE_ID);
}

// Every address the controller hands back is rebuilt with the area's high
// half, so the whole area must sit in one 4 GiB window, and without 64-bit
// addressing in the first one.
static BOOLEAN AreaFitsAddressWindow(ULONGLONG PhysicalBase, ULONG AreaSize, BOOLEAN Use64BitSgl) {
    const ULONGLONG FirstHigh = PhysicalBase >> PHYSICAL_HIGH_SHIFT;
    const ULONGLONG LastHigh = (PhysicalBase + AreaSize - 1) >> PHYSICAL_HIGH_SHIFT;
    if (FirstHigh != LastHigh) {
        return FALSE;
    }
    return Use64BitSgl || FirstHigh == 0;
}

// Find-adapter entry point. Called by the port driver once per offered
// adapter, before any other entry point of that adapter, at PASSIVE_LEVEL,
// with a zero-filled adapter record and the port configuration it filled in.
// HwContext, BusInformation and Reserved3 are not used.
ZETRO_EXTERN_C ULONG ZetroFindAdapter(PVOID HwDeviceExtension, PVOID HwContext, PVOID BusInformation,
                                      PCHAR ArgumentString, PPORT_CONFIGURATION_INFORMATION ConfigInfo,
                                      PBOOLEAN Reserved3) {
    (void)HwContext;
    (void)BusInformation;
    (void)Reserved3;
    DeviceExtension* Adapter = (DeviceExtension*)HwDeviceExtension;
    ULONG DumpValue = 0;

    DbgPrint("->ZetroFindAdapter Enter...\n");

    if (ConfigInfo->Length != PORT_CONFIGURATION_LENGTH) {
        DbgPrint("->ZetroFindAdapter Err1...\n");
        return SP_RETURN_BAD_CONFIG;
    }

    if (!CheckAdapter(Adapter, ConfigInfo)) {
        DbgPrint("->ZetroFindAdapter Err2...\n");
        return SP_RETURN_NOT_FOUND;
    }

    // A port configuration without any access range is treated as an empty one.
    if (ConfigInfo->NumberOfAccessRanges == 0 || ConfigInfo->AccessRanges == NULL) {
        DbgPrint("->ZetroFindAdapter Err3...\n");
        return SP_RETURN_NOT_FOUND;
    }
    // A range too short for the last register is refused like an empty one:
    // the driver would reach past its own mapping.
    const ACCESS_RANGE* Registers = &(*ConfigInfo->AccessRanges)[0];
    if (Registers->RangeLength < REGISTER_WINDOW_SIZE || Registers->RangeInMemory != TRUE) {
        DbgPrint("->ZetroFindAdapter Err3...\n");
        return SP_RETURN_NOT_FOUND;
    }

    PVOID Mapped =
        StorPortGetDeviceBase(Adapter, ConfigInfo->AdapterInterfaceType, ConfigInfo->SystemIoBusNumber,
                              Registers->RangeStart, Registers->RangeLength, FALSE);
    if (Mapped == NULL) {
        DbgPrint("->ZetroFindAdapter Err5...\n");
        return SP_RETURN_BAD_CONFIG;
    }
    Adapter->RegisterBase = (PUCHAR)Mapped;

    if (ConfigInfo->AdapterInterfaceType != PCIBus) {
        DbgPrint("->ZetroFindAdapter Err6...\n");
        StorPortFreeDeviceBase(Adapter, Adapter->RegisterBase);
        return SP_RETURN_BAD_CONFIG;
    }

    SetPortConfiguration(ConfigInfo);

    if (ArgumentString != NULL) {
        // The result does not matter: a value cut short still counts.
        (void)ParseArgumentString(ArgumentString, DUMP_MODE_KEY, &DumpValue);
    }
    const BOOLEAN DumpMode = DumpValue != 0;

    SetDmaConfiguration(Adapter, ConfigInfo, DumpMode);

    Adapter->RequestCount = DumpMode ? DUMP_REQUEST_COUNT : NORMAL_REQUEST_COUNT;
    const ULONG AreaSize = DumpMode ? DUMP_SHARED_AREA_SIZE : NORMAL_SHARED_AREA_SIZE;

    // Requested only now, with the port configuration complete.
    Adapter->UncachedBase = StorPortGetUncachedExtension(Adapter, ConfigInfo, AreaSize);
    if (Adapter->UncachedBase == NULL) {
        ReleaseAfterAreaFailure(Adapter);
        DbgPrint("->ZetroFindAdapter Err7...\n");
        return SP_RETURN_NOT_FOUND;
    }

    Adapter->InterruptMaskDepth = 0;
    MaskAdapterInterrupts(Adapter);

    ULONG ContiguousLength = 0;
    const STOR_PHYSICAL_ADDRESS AreaPhysical =
        StorPortGetPhysicalAddress(Adapter, NULL, Adapter->UncachedBase, &ContiguousLength);
    const ULONGLONG AreaBase = (ULONGLONG)AreaPhysical.QuadPart;
    Adapter->UncachedPhysHigh = (ULONG)(AreaBase >> PHYSICAL_HIGH_SHIFT);

    // On both failures below the controller's interrupts stay masked.
    if ((AreaBase & SHARED_AREA_ALIGNMENT_MASK) != 0) {
        ReleaseAfterAreaFailure(Adapter);
        DbgPrint("->ZetroFindAdapter Err8...\n");
        return SP_RETURN_NOT_FOUND;
    }
    if (!AreaFitsAddressWindow(AreaBase, AreaSize, Adapter->Use64BitSgl)) {
        ReleaseAfterAreaFailure(Adapter);
        DbgPrint("->ZetroFindAdapter Err9...\n");
        return SP_RETURN_NOT_FOUND;
    }

    CarveSharedArea(Adapter, DumpMode ? FALSE : TRUE);

    UnmaskAdapterInterrupts(Adapter);
    Adapter->EventsEnabled = 0;

    DbgPrint("->ZetroFindAdapter Leave...\n");
    return SP_RETURN_FOUND;
}
