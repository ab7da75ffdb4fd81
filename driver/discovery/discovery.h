// Adapter discovery: recognising the controller and configuring the adapter.
#pragma once

#include "driver/adapter_record.h"

// Port configuration length of the port driver version the driver is built for.
#define PORT_CONFIGURATION_LENGTH 0xD0

// Supported PCI identities: either vendor with either device.
#define PCI_VENDOR_ID_PRIMARY 0x1AB6
#define PCI_VENDOR_ID_SECONDARY 0x14D6
#define PCI_DEVICE_ID_6101 0x6101
#define PCI_DEVICE_ID_6201 0x6201

#define PCI_CONFIG_SPACE_SIZE 256
#define PCI_CONFIG_VENDOR_ID_OFFSET 0x00
#define PCI_CONFIG_DEVICE_ID_OFFSET 0x02
#define PCI_CONFIG_INTERRUPT_LINE_OFFSET 0x3C
// StorPortGetBusData counts that mean no data: nothing read, and an empty slot.
#define BUS_DATA_NOTHING_READ 0
#define BUS_DATA_NO_DEVICE 2

// DMA limits by addressing width and mode.
#define MAX_TRANSFER_NORMAL_64 0x38000
#define MAX_BREAKS_NORMAL_64 294
#define MAX_TRANSFER_NORMAL_32 0x20000
#define MAX_BREAKS_NORMAL_32 589
#define MAX_TRANSFER_DUMP 0x80000
#define MAX_BREAKS_DUMP 128

// Fixed port configuration values.
#define ADAPTER_ALIGNMENT_MASK 3
#define ADAPTER_NUMBER_OF_BUSES 1
#define ADAPTER_DEFAULT_INITIATOR_ID 1
#define ADAPTER_MAX_TARGETS 64
#define ADAPTER_MAX_LUNS 1

// Error-log unique ID of the shared-area failures.
#define DISCOVERY_ERROR_UNIQUE_ID 0x700

// The argument string key that selects dump mode with a non-zero value.
#define DUMP_MODE_KEY "dump"

// Reads the adapter's configuration space into PciConfig, checks its PCI
// identity, sets BusInterruptVector, BusNumber and LinkCtrlSts. Called by
// ZetroFindAdapter at the level of discovery; assumes ConfigInfo is the
// port driver's valid port configuration. TRUE for a supported controller.
BOOLEAN CheckAdapter(DeviceExtension* Adapter, PPORT_CONFIGURATION_INFORMATION ConfigInfo);
