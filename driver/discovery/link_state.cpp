// Link state of the upstream PCI Express link, through configuration
// mechanism #1.

#include "driver/discovery/link_state.h"

#include "platform/c_library.h"
#include "platform/kernel.h"

static ULONG ConfigAddressOf(ULONG Bus, ULONG Offset) {
    // Unsigned 32-bit arithmetic: bus bits above 15 fall off the top, and an
    // offset of 0x100 or more reaches into the function field.
    return ((Bus | PCI_CONFIG_ENABLE_BUS_BIT) << PCI_CONFIG_BUS_SHIFT) | Offset;
}

BOOLEAN ReadPciConfigDword(ULONG Bus, ULONG Offset, ULONG* pValue) {
    // Keep the address/data pair free of anything else on this processor.
    // A caller above DISPATCH_LEVEL (the interrupt routine) stays where it is.
    KIRQL OldIrql = KeGetCurrentIrql();
    BOOLEAN Raised = FALSE;
    if (OldIrql < DISPATCH_LEVEL) {
        KeRaiseIrql(DISPATCH_LEVEL, &OldIrql);
        Raised = TRUE;
    }

    // An access of this processor that we interrupted gets its address back.
    const ULONG SavedAddress = READ_PORT_ULONG(PCI_CONFIG_ADDRESS_PORT);
    WRITE_PORT_ULONG(PCI_CONFIG_ADDRESS_PORT, ConfigAddressOf(Bus, Offset));
    *pValue = READ_PORT_ULONG(PCI_CONFIG_DATA_PORT);
    const ULONG Traced = READ_PORT_ULONG(PCI_CONFIG_DATA_PORT);
    DbgPrint("pValue = 0x%x", Traced);
    WRITE_PORT_ULONG(PCI_CONFIG_ADDRESS_PORT, SavedAddress);

    if (Raised) {
        KeLowerIrql(OldIrql);
    }
    return TRUE;
}

BOOLEAN ReadPciConfigBlock(ULONG Bus, ULONG Offset, ULONG* Buffer, ULONG Length) {
    if (Length == 0) {
        return TRUE;
    }
    const ULONG Count = ((Length - 1) >> 2) + 1;
    for (ULONG I = 0; I < Count; ++I) {
        if ((Offset & PCI_DWORD_ALIGNMENT_MASK) != 0) {
            Buffer[I] = PCI_UNREAD_DWORD;
        } else {
            ReadPciConfigDword(Bus, Offset, &Buffer[I]);
        }
        Offset += PCI_DWORD_SIZE;
    }
    return TRUE;
}

ULONG QueryBridgeLinkState(ULONG brg_bus_number) {
    ULONG Dword = 0;
    ReadPciConfigDword(brg_bus_number, PCI_CONFIG_CAPABILITIES_OFFSET, &Dword);
    ULONG pci_offset = Dword & PCI_CAPABILITY_POINTER_MASK;
    DbgPrint("brg_bus_number = 0x%x\n", brg_bus_number);

    // The list comes from the device: a missing list, an unaligned pointer
    // (it would read all-ones and point at 0xFF for ever), a loop and an
    // overlong list all end the walk without a link state.
    if (pci_offset == 0) {
        return 0;
    }
    UCHAR Visited[PCI_CAPABILITY_POINTER_RANGE];
    memset(Visited, 0, sizeof(Visited));

    for (ULONG Walked = 0;; ++Walked) {
        if ((pci_offset & PCI_DWORD_ALIGNMENT_MASK) != 0 || Visited[pci_offset] ||
            Walked == PCI_MAX_CAPABILITIES) {
            return 0;
        }
        Visited[pci_offset] = TRUE;

        union {
            ULONG Dwords[PCIE_CAPABILITY_COPY_DWORDS];
            PcieCapability Fields;
        } pcie_cap;
        memset(&pcie_cap, 0, sizeof(pcie_cap));

        DbgPrint("Search PCIe Cap\n");
        ReadPciConfigBlock(brg_bus_number, pci_offset, pcie_cap.Dwords, PCI_DWORD_SIZE);
        DbgPrint("pcie_cap.Pcie_CapID = 0x%x\n", (ULONG)pcie_cap.Fields.Pcie_CapID);
        if (pcie_cap.Fields.Pcie_CapID == PCI_CAPABILITY_ID_PCI_EXPRESS) {
            ReadPciConfigBlock(brg_bus_number, pci_offset, pcie_cap.Dwords, PCIE_CAPABILITY_COPY_SIZE);
            const ULONG LinkSts = pcie_cap.Fields.Pcie_LinkSts;
            const ULONG LinkCtrl = pcie_cap.Fields.Pcie_LinkCtrl;
            DbgPrint("pcie_cap.Pcie_LinkSts = 0x%x\n", LinkSts);
            DbgPrint("pcie_cap.Pcie_LinkCtrl = 0x%x\n", LinkCtrl);
            return (LinkSts << LINK_STATUS_SHIFT) | LinkCtrl;
        }
        pci_offset = pcie_cap.Fields.Pcie_NextPtr;
        DbgPrint("pci_offset = 0x%x\n", pci_offset);
        if (pci_offset == 0) {
            return 0;
        }
    }
}

ULONG ProbeUpstreamLink(ULONG BusNumber) {
    const ULONG SwitchBus = BusNumber - 1;  // unsigned: bus 0 wraps to 0xFFFFFFFF
    const ULONG BridgeBus = BusNumber - 2;
    ULONG Identity = 0;
    if (ReadPciConfigDword(SwitchBus, PCI_CONFIG_VENDOR_DEVICE_OFFSET, &Identity) &&
        Identity == UPSTREAM_SWITCH_ID && BridgeBus != 0) {
        return QueryBridgeLinkState(BridgeBus);
    }
    return 0;
}
