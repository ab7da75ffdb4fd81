// The storage port driver's interface as this miniport sees it: its
// structures in the x86-64 layout, its constants under their own names and
// values, and the services the miniport calls.
//
// Written from the interface's public documentation; the sizes and offsets the
// driver depends on are asserted at the end of this file.
#pragma once

#include "platform/kernel.h"
#include "platform/nt_types.h"

// ---------------------------------------------------------------------------
// Enumerations. The interface passes each as a 32-bit integer, and the port
// driver may pass any value; a fixed underlying type makes every 32-bit value
// a valid one, so that a switch sees values outside the list as they are.

typedef enum _INTERFACE_TYPE : LONG {
    // The undefined value is negative, which the signed LONG underlying type allows; passed
    // through a ULONG it would read 0xFFFFFFFF.
    InterfaceTypeUndefined = -1,
    Internal = 0,
    Isa = 1,
    Eisa = 2,
    MicroChannel = 3,
    TurboChannel = 4,
    PCIBus = 5,
    VMEBus = 6,
    NuBus = 7,
    PCMCIABus = 8,
    CBus = 9,
    MPIBus = 10,
    MPSABus = 11,
    ProcessorInternal = 12,
    InternalPowerBus = 13,
    PNPISABus = 14,
    PNPBus = 15,
    Vmcs = 16,
    ACPIBus = 17,
    // One past the last listed bus type, so it is a bound and not a bus: values 0 to 17 lie below
    // it.
    MaximumInterfaceType = 18,
} INTERFACE_TYPE;

// StorPortGetBusData takes this selector as a plain ULONG, so the compiler accepts any integer
// there and does not check that it is one of these.
typedef enum _BUS_DATA_TYPE : LONG {
    ConfigurationSpaceUndefined = -1,
    Cmos = 0,
    EisaConfiguration = 1,
    Pos = 2,
    CbusConfiguration = 3,
    PCIConfiguration = 4,
} BUS_DATA_TYPE;

typedef enum _KINTERRUPT_MODE : LONG {
    LevelSensitive = 0,
    Latched = 1,
} KINTERRUPT_MODE;

// These are codes, not widths: 32 bits is 2, so a width in bytes is 1 shifted left by the code (1
// << 2 = 4).
typedef enum _DMA_WIDTH : LONG { Width8Bits = 0, Width16Bits = 1, Width32Bits = 2 } DMA_WIDTH;
typedef enum _DMA_SPEED : LONG { Compatible = 0, TypeA = 1, TypeB = 2, TypeC = 3, TypeF = 4 } DMA_SPEED;

// Half duplex makes start-I/O and the interrupt routine exclude each other. Full duplex lets them
// run at the same time on different processors, so state they share then needs atomic access or
// StorPortSynchronizeAccess.
typedef enum _STOR_SYNCHRONIZATION_MODEL : LONG {
    StorSynchronizeHalfDuplex = 0,
    StorSynchronizeFullDuplex = 1,
} STOR_SYNCHRONIZATION_MODEL;

// Matters for message-signalled interrupts: with InterruptSynchronizeAll no two messages run their
// routine at once, while with InterruptSynchronizePerMessage different messages may run together
// and must not share unguarded state.
typedef enum _INTERRUPT_SYNCHRONIZATION_MODE : LONG {
    InterruptSupportNone = 0,
    InterruptSynchronizeAll = 1,
    InterruptSynchronizePerMessage = 2,
} INTERRUPT_SYNCHRONIZATION_MODE;

// The value decides which extra arguments StorPortNotification reads. They pass through an
// ellipsis, so the compiler cannot check that their number and widths match the type given.
typedef enum _SCSI_NOTIFICATION_TYPE : LONG {
    RequestComplete = 0,
    NextRequest = 1,
    NextLuRequest = 2,
    ResetDetected = 3,
    CallDisableInterrupts = 4,
    CallEnableInterrupts = 5,
    RequestTimerCall = 6,
    BusChangeDetected = 7,
} SCSI_NOTIFICATION_TYPE;

typedef enum _SCSI_ADAPTER_CONTROL_TYPE : LONG {
    ScsiQuerySupportedControlTypes = 0,
    ScsiStopAdapter = 1,
    ScsiRestartAdapter = 2,
    ScsiSetBootConfig = 3,
    ScsiSetRunningConfig = 4,
    // A count, not a request: the control types before it are 0 to 4. The port driver may still
    // pass larger values, so code indexed by control type needs its own bound.
    ScsiAdapterControlMax = 5,
} SCSI_ADAPTER_CONTROL_TYPE;

typedef enum _SCSI_ADAPTER_CONTROL_STATUS : LONG {
    ScsiAdapterControlSuccess = 0,
    ScsiAdapterControlUnsuccessful = 1,
} SCSI_ADAPTER_CONTROL_STATUS;

// ---------------------------------------------------------------------------
// Constants

// Find-adapter results.
#define SP_RETURN_NOT_FOUND 0
// The result is a ULONG with four outcomes, not a BOOLEAN. It has to be compared with this value,
// because a plain non-zero test would also accept SP_RETURN_ERROR (2) and SP_RETURN_BAD_CONFIG
// (3).
#define SP_RETURN_FOUND 1
#define SP_RETURN_ERROR 2
#define SP_RETURN_BAD_CONFIG 3

// Error-log codes.
#define SP_BUS_PARITY_ERROR 0x0001
// These are whole codes, not bits to combine: 1 | 2 would give 3, which is SP_INVALID_RESELECTION.
#define SP_UNEXPECTED_DISCONNECT 0x0002
#define SP_INVALID_RESELECTION 0x0003
#define SP_BUS_TIME_OUT 0x0004
#define SP_PROTOCOL_ERROR 0x0005
#define SP_INTERNAL_ADAPTER_ERROR 0x0006
#define SP_REQUEST_TIMEOUT 0x0007

// Port configuration: DMA addressing.
#define SCSI_DMA64_MINIPORT_SUPPORTED 0x01
// Both bits live in the one byte Dma64BitAddresses. The system sets this one to offer 64-bit
// addressing and the miniport adds its own bit to accept, giving 0x81; storing only 0x01 would
// erase the system's bit.
#define SCSI_DMA64_SYSTEM_SUPPORTED 0x80

// Buffer mapping.
#define STOR_MAP_NO_BUFFERS 0
#define STOR_MAP_ALL_BUFFERS 1
// The choice has three values, which is why MapBuffers is a UCHAR and not a BOOLEAN. It governs
// whether DataBuffer can be dereferenced as a system virtual address for a given request.
#define STOR_MAP_NON_READ_WRITE_BUFFERS 2

// Request functions.
#define SRB_FUNCTION_EXECUTE_SCSI 0x00
#define SRB_FUNCTION_CLAIM_DEVICE 0x01
#define SRB_FUNCTION_IO_CONTROL 0x02
#define SRB_FUNCTION_RECEIVE_EVENT 0x03
#define SRB_FUNCTION_RELEASE_QUEUE 0x04
#define SRB_FUNCTION_ATTACH_DEVICE 0x05
#define SRB_FUNCTION_RELEASE_DEVICE 0x06
#define SRB_FUNCTION_SHUTDOWN 0x07
#define SRB_FUNCTION_FLUSH 0x08
#define SRB_FUNCTION_ABORT_COMMAND 0x10
#define SRB_FUNCTION_RELEASE_RECOVERY 0x11
#define SRB_FUNCTION_RESET_BUS 0x12
#define SRB_FUNCTION_RESET_DEVICE 0x13
#define SRB_FUNCTION_TERMINATE_IO 0x14
#define SRB_FUNCTION_FLUSH_QUEUE 0x15
#define SRB_FUNCTION_REMOVE_DEVICE 0x16
#define SRB_FUNCTION_WMI 0x17
#define SRB_FUNCTION_LOCK_QUEUE 0x18
#define SRB_FUNCTION_UNLOCK_QUEUE 0x19
// Function codes and request statuses are separate number spaces: 0x20 here is a logical unit
// reset in Function, while 0x20 in SrbStatus is SRB_STATUS_INVALID_LUN.
#define SRB_FUNCTION_RESET_LOGICAL_UNIT 0x20

// Request statuses.
#define SRB_STATUS_PENDING 0x00
// Zero means still pending, so a request must be given a non-zero status before it is reported
// complete. The codes stay below 0x40, which leaves the top two bits of the byte free for the
// qualifiers.
#define SRB_STATUS_SUCCESS 0x01
#define SRB_STATUS_ABORTED 0x02
#define SRB_STATUS_ABORT_FAILED 0x03
#define SRB_STATUS_ERROR 0x04
#define SRB_STATUS_BUSY 0x05
#define SRB_STATUS_INVALID_REQUEST 0x06
#define SRB_STATUS_INVALID_PATH_ID 0x07
#define SRB_STATUS_NO_DEVICE 0x08
#define SRB_STATUS_TIMEOUT 0x09
#define SRB_STATUS_SELECTION_TIMEOUT 0x0A
#define SRB_STATUS_COMMAND_TIMEOUT 0x0B
#define SRB_STATUS_MESSAGE_REJECTED 0x0D
#define SRB_STATUS_BUS_RESET 0x0E
#define SRB_STATUS_PARITY_ERROR 0x0F
#define SRB_STATUS_REQUEST_SENSE_FAILED 0x10
#define SRB_STATUS_NO_HBA 0x11
#define SRB_STATUS_DATA_OVERRUN 0x12
#define SRB_STATUS_UNEXPECTED_BUS_FREE 0x13
#define SRB_STATUS_PHASE_SEQUENCE_FAILURE 0x14
#define SRB_STATUS_BAD_SRB_BLOCK_LENGTH 0x15
#define SRB_STATUS_REQUEST_FLUSHED 0x16
#define SRB_STATUS_INVALID_LUN 0x20
#define SRB_STATUS_INVALID_TARGET_ID 0x21
#define SRB_STATUS_BAD_FUNCTION 0x22
#define SRB_STATUS_ERROR_RECOVERY 0x23
#define SRB_STATUS_NOT_POWERED 0x24
#define SRB_STATUS_LINK_DOWN 0x25
#define SRB_STATUS_INTERNAL_ERROR 0x30
// Qualifier bits of SrbStatus.
#define SRB_STATUS_QUEUE_FROZEN 0x40
// Tells the class driver that SenseInfoBuffer holds sense data for this request. It is ORed onto a
// status code, as in SRB_STATUS_ERROR | 0x80 = 0x84, and never stands for a status by itself.
#define SRB_STATUS_AUTOSENSE_VALID 0x80
// Strips both qualifier bits so that the bare code can be compared: 0x84 & ~0xC0 = 0x04,
// SRB_STATUS_ERROR. Comparing the raw byte would miss a status that carries a qualifier. The
// result has type int, because the operands are promoted.
#define SRB_STATUS(Status) ((Status) & ~(SRB_STATUS_AUTOSENSE_VALID | SRB_STATUS_QUEUE_FROZEN))

// Request flags.
#define SRB_FLAGS_QUEUE_ACTION_ENABLE 0x00000002
#define SRB_FLAGS_DISABLE_DISCONNECT 0x00000004
#define SRB_FLAGS_DISABLE_SYNCH_TRANSFER 0x00000008
#define SRB_FLAGS_BYPASS_FROZEN_QUEUE 0x00000010
#define SRB_FLAGS_DISABLE_AUTOSENSE 0x00000020
#define SRB_FLAGS_DATA_IN 0x00000040
#define SRB_FLAGS_DATA_OUT 0x00000080
// This is the absence of both direction bits, so ANDing with it always gives zero. To test for it,
// mask SrbFlags with SRB_FLAGS_UNSPECIFIED_DIRECTION and compare with 0.
#define SRB_FLAGS_NO_DATA_TRANSFER 0x00000000
// Both direction bits together, 0xC0. Code that tests only SRB_FLAGS_DATA_IN would take such a
// request for a plain read, so this case has to be compared as a whole.
#define SRB_FLAGS_UNSPECIFIED_DIRECTION (SRB_FLAGS_DATA_IN | SRB_FLAGS_DATA_OUT)

// Queue actions.
#define SRB_SIMPLE_TAG_REQUEST 0x20
// QueueAction carries one of these, and it has meaning only when SRB_FLAGS_QUEUE_ACTION_ENABLE is
// set in SrbFlags.
#define SRB_HEAD_OF_QUEUE_TAG_REQUEST 0x21
#define SRB_ORDERED_QUEUE_TAG_REQUEST 0x22

// SCSI status bytes.
#define SCSISTAT_GOOD 0x00
// The device's own status byte, kept in ScsiStatus apart from SrbStatus. A check condition means
// that sense data describes the error; it goes into SenseInfoBuffer, at most SenseInfoBufferLength
// bytes of it.
#define SCSISTAT_CHECK_CONDITION 0x02
#define SCSISTAT_CONDITION_MET 0x04
#define SCSISTAT_BUSY 0x08
#define SCSISTAT_RESERVATION_CONFLICT 0x18
#define SCSISTAT_QUEUE_FULL 0x28

// The cast matters: it makes the value 0xFF. A bare ~0 is the int -1, which never equals a UCHAR
// tag, since a tag of 0xFF is promoted to 255.
#define SP_UNTAGGED ((UCHAR)~0)
#define SRB_ALL_TARGETS 0xFF
#define SRB_ALL_LUNS 0xFF

// ---------------------------------------------------------------------------
// Structures

typedef struct _ACCESS_RANGE {
    STOR_PHYSICAL_ADDRESS RangeStart;
    ULONG RangeLength;
    // TRUE for memory space, FALSE for I/O ports. StorPortGetDeviceBase takes the opposite sense
    // in InIoSpace, so the flag must be inverted when a range is mapped.
    BOOLEAN RangeInMemory;
} ACCESS_RANGE, *PACCESS_RANGE;

typedef struct _MEMORY_REGION {
    PUCHAR VirtualBase;
    PHYSICAL_ADDRESS PhysicalBase;
    ULONG Length;
} MEMORY_REGION, *PMEMORY_REGION;

// One request, owned by the miniport from the time it is handed over until it is reported
// complete; after that the port driver may reuse it, so no field may be touched. The fields are
// packed by width so that the first pointer, DataBuffer, falls on offset 24 without padding.
typedef struct _SCSI_REQUEST_BLOCK {
    USHORT Length;
    UCHAR Function;
    UCHAR SrbStatus;
    UCHAR ScsiStatus;
    UCHAR PathId;
    UCHAR TargetId;
    UCHAR Lun;
    UCHAR QueueTag;
    UCHAR QueueAction;
    UCHAR CdbLength;
    UCHAR SenseInfoBufferLength;
    ULONG SrbFlags;
    // In bytes. It is the requested length on entry; when the device moves less, the miniport
    // writes the actual count back here before completing.
    ULONG DataTransferLength;
    ULONG TimeOutValue;
    PVOID DataBuffer;
    PVOID SenseInfoBuffer;
    struct _SCSI_REQUEST_BLOCK* NextSrb;
    PVOID OriginalRequest;
    // Per-request memory of the SrbExtensionSize the miniport asked for; the port driver allocates
    // it and it lives as long as the request.
    PVOID SrbExtension;
    // Three names for the same four bytes at offset 64, so writing one overwrites the others.
    union {
        ULONG InternalStatus;
        ULONG QueueSortKey;
        ULONG LinkTimeoutValue;
    };
    ULONG Reserved;
    // Only the first CdbLength bytes are the command; the rest of the 16 need not be zero.
    UCHAR Cdb[16];
} SCSI_REQUEST_BLOCK, *PSCSI_REQUEST_BLOCK;

// Heads the buffer of an SRB_FUNCTION_IO_CONTROL request, with Length bytes of payload after it.
// The payload starts at offset 28, which is not a multiple of 8, so 64-bit fields in it may be
// unaligned. A size check should subtract the header from DataTransferLength instead of adding it
// to Length: 0xFFFFFFF0 + 28 wraps to 12 in 32 bits.
typedef struct _SRB_IO_CONTROL {
    ULONG HeaderLength;
    // Eight raw bytes with no room promised for a terminator, so it is compared by length and not
    // as a C string.
    UCHAR Signature[8];
    ULONG Timeout;
    ULONG ControlCode;
    ULONG ReturnCode;
    ULONG Length;
} SRB_IO_CONTROL, *PSRB_IO_CONTROL;

typedef struct _SCSI_SUPPORTED_CONTROL_TYPE_LIST {
    ULONG MaxControlType;
    // Declared with one element but really MaxControlType long, allocated by the port driver. The
    // miniport sets entries only below that count; writing by its own list of types could run past
    // the end.
    BOOLEAN SupportedTypeList[1];
} SCSI_SUPPORTED_CONTROL_TYPE_LIST, *PSCSI_SUPPORTED_CONTROL_TYPE_LIST;

typedef BOOLEAN (*PHW_MESSAGE_SIGNALED_INTERRUPT_ROUTINE)(PVOID HwDeviceExtension, ULONG MessageId);

// The port driver fills this in and passes it to HwFindAdapter, which reads the resources and
// writes back the adapter's limits and features. Fields are read by offset on both sides, so none
// may be added, dropped or reordered.
typedef struct _PORT_CONFIGURATION_INFORMATION {
    ULONG Length;
    ULONG SystemIoBusNumber;
    INTERFACE_TYPE AdapterInterfaceType;
    ULONG BusInterruptLevel;
    ULONG BusInterruptVector;
    KINTERRUPT_MODE InterruptMode;
    ULONG MaximumTransferLength;
    ULONG NumberOfPhysicalBreaks;
    ULONG DmaChannel;
    ULONG DmaPort;
    DMA_WIDTH DmaWidth;
    DMA_SPEED DmaSpeed;
    ULONG AlignmentMask;
    ULONG NumberOfAccessRanges;
    // A pointer to an array of unknown bound, so an element is written (*AccessRanges)[i];
    // AccessRanges[i] does not compile. NumberOfAccessRanges is the bound.
    ACCESS_RANGE (*AccessRanges)[];
    PVOID MiniportDumpData;
    UCHAR NumberOfBuses;
    CCHAR InitiatorBusId[8];
    BOOLEAN ScatterGather;
    BOOLEAN Master;
    BOOLEAN CachesData;
    BOOLEAN AdapterScansDown;
    BOOLEAN AtdiskPrimaryClaimed;
    BOOLEAN AtdiskSecondaryClaimed;
    BOOLEAN Dma32BitAddresses;
    BOOLEAN DemandMode;
    UCHAR MapBuffers;
    BOOLEAN NeedPhysicalAddresses;
    BOOLEAN TaggedQueuing;
    BOOLEAN AutoRequestSense;
    BOOLEAN MultipleRequestPerLu;
    BOOLEAN ReceiveEvent;
    BOOLEAN RealModeInitialized;
    BOOLEAN BufferAccessScsiPortControlled;
    UCHAR MaximumNumberOfTargets;
    UCHAR SrbType;
    UCHAR AddressType;
    ULONG SlotNumber;
    ULONG BusInterruptLevel2;
    ULONG BusInterruptVector2;
    KINTERRUPT_MODE InterruptMode2;
    ULONG DmaChannel2;
    ULONG DmaPort2;
    DMA_WIDTH DmaWidth2;
    DMA_SPEED DmaSpeed2;
    ULONG DeviceExtensionSize;
    ULONG SpecificLuExtensionSize;
    ULONG SrbExtensionSize;
    UCHAR Dma64BitAddresses;
    BOOLEAN ResetTargetSupported;
    UCHAR MaximumNumberOfLogicalUnits;
    BOOLEAN WmiDataProvider;
    STOR_SYNCHRONIZATION_MODEL SynchronizationModel;
    // Takes the message number as well as the device extension. It is set here during
    // HwFindAdapter, as the registration record has no field for it.
    PHW_MESSAGE_SIGNALED_INTERRUPT_ROUTINE HwMSInterruptRoutine;
    INTERRUPT_SYNCHRONIZATION_MODE InterruptSynchronizationMode;
    MEMORY_REGION DumpRegion;
    ULONG RequestedDumpBufferSize;
    BOOLEAN VirtualDevice;
    UCHAR DumpMode;
    ULONG ExtendedFlags1;
    ULONG MaxNumberOfIO;
} PORT_CONFIGURATION_INFORMATION, *PPORT_CONFIGURATION_INFORMATION;

// Miniport entry points.
typedef BOOLEAN (*PHW_INITIALIZE)(PVOID DeviceExtension);
typedef BOOLEAN (*PHW_STARTIO)(PVOID DeviceExtension, PSCSI_REQUEST_BLOCK Srb);
// Returns TRUE when the adapter raised the interrupt and FALSE otherwise, so that on a shared line
// the other drivers get their turn.
typedef BOOLEAN (*PHW_INTERRUPT)(PVOID DeviceExtension);
typedef ULONG (*PHW_FIND_ADAPTER)(PVOID DeviceExtension, PVOID HwContext, PVOID BusInformation,
                                  PCHAR ArgumentString, PPORT_CONFIGURATION_INFORMATION ConfigInfo,
                                  PBOOLEAN Reserved3);
typedef BOOLEAN (*PHW_RESET_BUS)(PVOID DeviceExtension, ULONG PathId);
typedef VOID (*PHW_DMA_STARTED)(PVOID DeviceExtension);
typedef BOOLEAN (*PHW_ADAPTER_STATE)(PVOID DeviceExtension, PVOID Context, BOOLEAN SaveState);
typedef SCSI_ADAPTER_CONTROL_STATUS (*PHW_ADAPTER_CONTROL)(PVOID DeviceExtension,
                                                           SCSI_ADAPTER_CONTROL_TYPE ControlType,
                                                           PVOID Parameters);
// Runs before HwStartIo for the same request and without the start-I/O lock, so it must not touch
// unguarded adapter state. TRUE passes the request on to HwStartIo; FALSE means the miniport
// completes it itself.
typedef BOOLEAN (*PHW_BUILDIO)(PVOID DeviceExtension, PSCSI_REQUEST_BLOCK Srb);
// The routine a RequestTimerCall notification asks the port driver to call
// once, after the given number of microseconds: at DISPATCH_LEVEL with the
// start-I/O lock held, serialised with HwStartIo and HwResetBus.
typedef VOID (*PHW_TIMER)(PVOID DeviceExtension);

// The registration record, in the layout that ends with HwBuildIo.
typedef struct _HW_INITIALIZATION_DATA {
    // Must hold the size of this record, 136 bytes, because the port driver learns from it which
    // layout it has been given.
    ULONG HwInitializationDataSize;
    INTERFACE_TYPE AdapterInterfaceType;
    PHW_INITIALIZE HwInitialize;
    PHW_STARTIO HwStartIo;
    PHW_INTERRUPT HwInterrupt;
    PHW_FIND_ADAPTER HwFindAdapter;
    PHW_RESET_BUS HwResetBus;
    PHW_DMA_STARTED HwDmaStarted;
    PHW_ADAPTER_STATE HwAdapterState;
    ULONG DeviceExtensionSize;
    ULONG SpecificLuExtensionSize;
    ULONG SrbExtensionSize;
    ULONG NumberOfAccessRanges;
    PVOID Reserved;
    UCHAR MapBuffers;
    BOOLEAN NeedPhysicalAddresses;
    BOOLEAN TaggedQueuing;
    BOOLEAN AutoRequestSense;
    BOOLEAN MultipleRequestPerLu;
    BOOLEAN ReceiveEvent;
    USHORT VendorIdLength;
    PVOID VendorId;
    // Two names for the same two bytes at offset 104; DeviceIdLength follows directly at 106.
    union {
        USHORT ReservedUshort;
        USHORT PortVersionFlags;
    };
    USHORT DeviceIdLength;
    PVOID DeviceId;
    PHW_ADAPTER_CONTROL HwAdapterControl;
    PHW_BUILDIO HwBuildIo;
} HW_INITIALIZATION_DATA, *PHW_INITIALIZATION_DATA;

// Routine run by StorPortSynchronizeAccess with the interrupt excluded.
typedef BOOLEAN (*PSTOR_SYNCHRONIZED_ACCESS)(PVOID HwDeviceExtension, PVOID Context);

// ---------------------------------------------------------------------------
// Port driver services

ZETRO_EXTERN_C ULONG StorPortInitialize(PVOID Argument1, PVOID Argument2,
                                        PHW_INITIALIZATION_DATA HwInitializationData, PVOID HwContext);
ZETRO_EXTERN_C ULONG StorPortGetBusData(PVOID DeviceExtension, ULONG BusDataType, ULONG SystemIoBusNumber,
                                        ULONG SlotNumber, PVOID Buffer, ULONG Length);
// InIoSpace is TRUE for a port range and FALSE for a memory range. The returned address is
// released through StorPortFreeDeviceBase.
ZETRO_EXTERN_C PVOID StorPortGetDeviceBase(PVOID HwDeviceExtension, INTERFACE_TYPE BusType,
                                           ULONG SystemIoBusNumber, STOR_PHYSICAL_ADDRESS IoAddress,
                                           ULONG NumberOfBytes, BOOLEAN InIoSpace);
ZETRO_EXTERN_C VOID StorPortFreeDeviceBase(PVOID HwDeviceExtension, PVOID MappedAddress);
// Called from HwFindAdapter, after the DMA fields of ConfigInfo are set, since the allocation
// depends on them.
ZETRO_EXTERN_C PVOID StorPortGetUncachedExtension(PVOID HwDeviceExtension,
                                                  PPORT_CONFIGURATION_INFORMATION ConfigInfo,
                                                  ULONG NumberOfBytes);
// Length is an output: the number of bytes that are physically contiguous from the returned
// address. A longer buffer needs another call for the part after them.
ZETRO_EXTERN_C STOR_PHYSICAL_ADDRESS StorPortGetPhysicalAddress(PVOID HwDeviceExtension,
                                                                PSCSI_REQUEST_BLOCK Srb, PVOID VirtualAddress,
                                                                ULONG* Length);
ZETRO_EXTERN_C PVOID StorPortGetVirtualAddress(PVOID HwDeviceExtension,
                                               STOR_PHYSICAL_ADDRESS PhysicalAddress);
// RequestComplete takes the request; BusChangeDetected takes the path (UCHAR);
// RequestTimerCall takes the timer routine (PHW_TIMER) and the delay in
// microseconds (ULONG; 0 cancels the timer asked for before).
ZETRO_EXTERN_C VOID StorPortNotification(SCSI_NOTIFICATION_TYPE NotificationType, PVOID HwDeviceExtension,
                                         ...);
// Completes the outstanding requests at an address with one status, instead of one request.
// SP_UNTAGGED (0xFF) in an address argument widens the match to all units at that level.
ZETRO_EXTERN_C VOID StorPortCompleteRequest(PVOID HwDeviceExtension, UCHAR PathId, UCHAR TargetId, UCHAR Lun,
                                            UCHAR SrbStatus);
// The delay is in microseconds and is spent spinning, so the processor does nothing else
// meanwhile.
ZETRO_EXTERN_C VOID StorPortStallExecution(ULONG Delay);
ZETRO_EXTERN_C VOID StorPortLogError(PVOID HwDeviceExtension, PSCSI_REQUEST_BLOCK Srb, UCHAR PathId,
                                     UCHAR TargetId, UCHAR Lun, ULONG ErrorCode, ULONG UniqueId);
// Under the full-duplex model this is how start-I/O code reaches state that the interrupt routine
// also changes. The routine runs with the interrupt held off, so it has to be short.
ZETRO_EXTERN_C BOOLEAN StorPortSynchronizeAccess(PVOID HwDeviceExtension,
                                                 PSTOR_SYNCHRONIZED_ACCESS SynchronizedAccessRoutine,
                                                 PVOID Context);

// Holds every request to the adapter, without starting it, until
// StorPortResume or until Timeout seconds have passed. TRUE when paused.
ZETRO_EXTERN_C BOOLEAN StorPortPause(PVOID HwDeviceExtension, ULONG Timeout);
// Starts the requests a pause held. TRUE when the adapter was paused.
ZETRO_EXTERN_C BOOLEAN StorPortResume(PVOID HwDeviceExtension);

// 32-bit access to a register of a mapped memory range. On x64 the
// interface's header makes both macros of the kernel's register access: one
// volatile 32-bit load or store of the mapped register, in line, the device
// extension unused, nothing imported. On the bench they are functions of the
// bench, which checks every access.
#if ZETRO_WINDOWS_KERNEL
#define StorPortReadRegisterUlong(HwDeviceExtension, Register) READ_REGISTER_ULONG(Register)
// The macros drop HwDeviceExtension without evaluating it. An argument with a side effect would
// therefore run on the bench and not in the kernel image.
#define StorPortWriteRegisterUlong(HwDeviceExtension, Register, Value) WRITE_REGISTER_ULONG(Register, Value)
#else
ZETRO_EXTERN_C ULONG StorPortReadRegisterUlong(PVOID HwDeviceExtension, PULONG Register);
ZETRO_EXTERN_C VOID StorPortWriteRegisterUlong(PVOID HwDeviceExtension, PULONG Register, ULONG Value);
#endif

// ---------------------------------------------------------------------------
// Layout checks: the x86-64 interface

static_assert(sizeof(ACCESS_RANGE) == 16, "ACCESS_RANGE");
// RangeStart takes bytes 0 to 7, the length 8 to 11 and the flag byte 12; three bytes of padding
// then bring the size to 16, which keeps the next array element's address aligned.
static_assert(offsetof(ACCESS_RANGE, RangeLength) == 8, "ACCESS_RANGE.RangeLength");
static_assert(offsetof(ACCESS_RANGE, RangeInMemory) == 12, "ACCESS_RANGE.RangeInMemory");
static_assert(sizeof(MEMORY_REGION) == 24, "MEMORY_REGION");

// The union at 64 and Reserved at 68 end at 72, and the 16 command bytes bring the total to 88, or
// 0x58.
static_assert(sizeof(SCSI_REQUEST_BLOCK) == 0x58, "SCSI_REQUEST_BLOCK");
static_assert(offsetof(SCSI_REQUEST_BLOCK, SrbStatus) == 3, "SrbStatus");
static_assert(offsetof(SCSI_REQUEST_BLOCK, TargetId) == 6, "TargetId");
static_assert(offsetof(SCSI_REQUEST_BLOCK, QueueAction) == 9, "QueueAction");
static_assert(offsetof(SCSI_REQUEST_BLOCK, CdbLength) == 10, "CdbLength");
static_assert(offsetof(SCSI_REQUEST_BLOCK, SenseInfoBufferLength) == 11, "SenseInfoBufferLength");
static_assert(offsetof(SCSI_REQUEST_BLOCK, SrbFlags) == 12, "SrbFlags");
static_assert(offsetof(SCSI_REQUEST_BLOCK, DataTransferLength) == 16, "DataTransferLength");
static_assert(offsetof(SCSI_REQUEST_BLOCK, DataBuffer) == 24, "DataBuffer");
static_assert(offsetof(SCSI_REQUEST_BLOCK, SenseInfoBuffer) == 32, "SenseInfoBuffer");
static_assert(offsetof(SCSI_REQUEST_BLOCK, SrbExtension) == 56, "SrbExtension");
static_assert(offsetof(SCSI_REQUEST_BLOCK, Cdb) == 72, "Cdb");

static_assert(sizeof(SRB_IO_CONTROL) == 28, "SRB_IO_CONTROL");
static_assert(offsetof(SRB_IO_CONTROL, ControlCode) == 16, "SRB_IO_CONTROL.ControlCode");
static_assert(offsetof(SRB_IO_CONTROL, ReturnCode) == 20, "SRB_IO_CONTROL.ReturnCode");

// The offset is checked and not the size, because the list is variable in length: with five
// entries the used part is 4 + 5 = 9 bytes.
static_assert(offsetof(SCSI_SUPPORTED_CONTROL_TYPE_LIST, SupportedTypeList) == 4, "SupportedTypeList");

static_assert(sizeof(PORT_CONFIGURATION_INFORMATION) == 0xD0, "PORT_CONFIGURATION_INFORMATION");
static_assert(offsetof(PORT_CONFIGURATION_INFORMATION, BusInterruptVector) == 0x10, "BIV");
static_assert(offsetof(PORT_CONFIGURATION_INFORMATION, MaximumTransferLength) == 0x18, "MTL");
static_assert(offsetof(PORT_CONFIGURATION_INFORMATION, AlignmentMask) == 0x30, "AlignmentMask");
static_assert(offsetof(PORT_CONFIGURATION_INFORMATION, AccessRanges) == 0x38, "AccessRanges");
static_assert(offsetof(PORT_CONFIGURATION_INFORMATION, NumberOfBuses) == 0x48, "NumberOfBuses");
static_assert(offsetof(PORT_CONFIGURATION_INFORMATION, InitiatorBusId) == 0x49, "InitiatorBusId");
// InitiatorBusId fills 0x49 to 0x50 and six one-byte flags follow, so this one lands on 0x57. A
// BOOLEAN wider than a byte would fail here.
static_assert(offsetof(PORT_CONFIGURATION_INFORMATION, Dma32BitAddresses) == 0x57, "Dma32");
static_assert(offsetof(PORT_CONFIGURATION_INFORMATION, MapBuffers) == 0x59, "MapBuffers");
static_assert(offsetof(PORT_CONFIGURATION_INFORMATION, MaximumNumberOfTargets) == 0x61, "MaxTgt");
static_assert(offsetof(PORT_CONFIGURATION_INFORMATION, SlotNumber) == 0x64, "SlotNumber");
// Eleven four-byte fields, SlotNumber to SrbExtensionSize, lie between: 0x64 + 44 = 0x90. The
// enums among them count as four bytes because of their LONG underlying type.
static_assert(offsetof(PORT_CONFIGURATION_INFORMATION, Dma64BitAddresses) == 0x90, "Dma64");
static_assert(offsetof(PORT_CONFIGURATION_INFORMATION, SynchronizationModel) == 0x94, "SyncModel");
// InterruptSynchronizationMode ends at 0xA4; four bytes of padding follow, as MEMORY_REGION holds
// a pointer and needs 8-byte alignment.
static_assert(offsetof(PORT_CONFIGURATION_INFORMATION, DumpRegion) == 0xA8, "DumpRegion");
static_assert(offsetof(PORT_CONFIGURATION_INFORMATION, MaxNumberOfIO) == 0xCC, "MaxNumberOfIO");

static_assert(offsetof(HW_INITIALIZATION_DATA, HwInitialize) == 8, "HwInitialize");
static_assert(offsetof(HW_INITIALIZATION_DATA, DeviceExtensionSize) == 64, "DeviceExtensionSize");
static_assert(offsetof(HW_INITIALIZATION_DATA, MapBuffers) == 88, "MapBuffers");
static_assert(offsetof(HW_INITIALIZATION_DATA, VendorIdLength) == 94, "VendorIdLength");
static_assert(offsetof(HW_INITIALIZATION_DATA, VendorId) == 96, "VendorId");
static_assert(offsetof(HW_INITIALIZATION_DATA, DeviceIdLength) == 106, "DeviceIdLength");
// DeviceIdLength ends at 108, so the compiler pads four bytes to align this pointer.
static_assert(offsetof(HW_INITIALIZATION_DATA, DeviceId) == 112, "DeviceId");
static_assert(offsetof(HW_INITIALIZATION_DATA, HwAdapterControl) == 120, "HwAdapterControl");
// HwBuildIo is the last field, at 128, and its eight bytes end the record at 136. A field appended
// after it would change the size reported at registration.
static_assert(sizeof(HW_INITIALIZATION_DATA) == 136, "HW_INITIALIZATION_DATA up to HwBuildIo");
