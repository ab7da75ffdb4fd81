// Link state of the PCI Express link above the adapter, read through PCI
// configuration mechanism #1 (ports 0xCF8 and 0xCFC).
#pragma once

#include "platform/nt_types.h"

// Mechanism #1 ports, as the port routines take them.
#define PCI_CONFIG_ADDRESS_PORT ((PULONG)(ULONG_PTR)0xCF8)
#define PCI_CONFIG_DATA_PORT ((PULONG)(ULONG_PTR)0xCFC)

// CONFIG_ADDRESS = ((bus | enable) << 16) | offset, in 32 bits: device 0,
// function 0 for buses 0..255 and offsets below 0x100.
#define PCI_CONFIG_ENABLE_BUS_BIT 0x8000u
#define PCI_CONFIG_BUS_SHIFT 16

#define PCI_CONFIG_VENDOR_DEVICE_OFFSET 0x00
#define PCI_CONFIG_CAPABILITIES_OFFSET 0x34
#define PCI_CAPABILITY_POINTER_MASK 0xFFu
#define PCI_CAPABILITY_ID_PCI_EXPRESS 0x10
#define PCI_DWORD_SIZE 4
#define PCI_DWORD_ALIGNMENT_MASK 3u
#define PCI_UNREAD_DWORD 0xFFFFFFFFu
// Offsets a capability pointer can take; it is one byte.
#define PCI_CAPABILITY_POINTER_RANGE 256
// The walk gives up after this many capabilities: the 192 bytes behind the
// standard header hold at most 48 dword-aligned capabilities.
#define PCI_MAX_CAPABILITIES 48

// Dword 0 (device ID high, vendor ID low) of the switch port expected at
// device 0, function 0 of the bus just above the adapter's.
#define UPSTREAM_SWITCH_ID 0x851810B5u

#define LINK_STATUS_SHIFT 16

// The first 32 bytes of a PCI Express capability, as configuration space
// holds them (little-endian).
#pragma pack(push, 1)
typedef struct _PcieCapability {
    UCHAR Pcie_CapID;      // 0x00: capability ID, 0x10 for PCI Express
    UCHAR Pcie_NextPtr;    // 0x01: offset of the next capability, 0 ends the list
    USHORT Pcie_Caps;      // 0x02
    ULONG Pcie_DevCaps;    // 0x04
    USHORT Pcie_DevCtrl;   // 0x08
    USHORT Pcie_DevSts;    // 0x0A
    ULONG Pcie_LinkCaps;   // 0x0C
    USHORT Pcie_LinkCtrl;  // 0x10: Link Control
    USHORT Pcie_LinkSts;   // 0x12: Link Status
    ULONG Pcie_SlotCaps;   // 0x14
    USHORT Pcie_SlotCtrl;  // 0x18
    USHORT Pcie_SlotSts;   // 0x1A
    USHORT Pcie_RootCtrl;  // 0x1C
    USHORT Pcie_RootCaps;  // 0x1E
} PcieCapability;
#pragma pack(pop)

#define PCIE_CAPABILITY_COPY_SIZE 32
#define PCIE_CAPABILITY_COPY_DWORDS (PCIE_CAPABILITY_COPY_SIZE / PCI_DWORD_SIZE)

static_assert(sizeof(PcieCapability) == PCIE_CAPABILITY_COPY_SIZE, "PCI Express capability copy");
static_assert(offsetof(PcieCapability, Pcie_CapID) == 0x00, "Pcie_CapID");
static_assert(offsetof(PcieCapability, Pcie_NextPtr) == 0x01, "next pointer");
static_assert(offsetof(PcieCapability, Pcie_LinkCtrl) == 0x10, "Pcie_LinkCtrl");
static_assert(offsetof(PcieCapability, Pcie_LinkSts) == 0x12, "Pcie_LinkSts");

// Reads the dword at Offset of device 0, function 0 on Bus into *pValue and
// traces "pValue = 0x%x" with a second read of the data port. Raises to
// DISPATCH_LEVEL for the address/data pair when called below it and never
// lowers the caller's level; restores CONFIG_ADDRESS afterwards.
// Called by the routines below, at any level. Always returns TRUE.
BOOLEAN ReadPciConfigDword(ULONG Bus, ULONG Offset, ULONG* pValue);

// Reads one dword per started 4 bytes of Length from Offset on, into Buffer,
// which must have room for that many dwords. A dword at an offset that is
// not a multiple of 4 is stored as all-ones without a port access.
// Called by QueryBridgeLinkState, at any level. Always returns TRUE.
BOOLEAN ReadPciConfigBlock(ULONG Bus, ULONG Offset, ULONG* Buffer, ULONG Length);

// Walks the capability list of device 0, function 0 on brg_bus_number and
// returns (Link Status << 16) | Link Control of its first PCI Express
// capability, 0 when the walk ends without one. Called by ProbeUpstreamLink.
ULONG QueryBridgeLinkState(ULONG brg_bus_number);

// The link state of bus BusNumber - 2 when the bus just above the adapter
// (BusNumber - 1) carries the expected switch and BusNumber - 2 is not 0;
// else 0. Called by CheckAdapter during discovery (at the level of
// discovery) and by the pass-through completion (in the interrupt routine,
// above DISPATCH_LEVEL).
ULONG ProbeUpstreamLink(ULONG BusNumber);
