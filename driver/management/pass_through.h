// Controller pass-through: a control request whose buffer carries a command
// block for the controller itself (an opcode and its parameters) and a data
// area, sent as a MSG_PASS_THROUGH frame from the request's own record and
// completed from the controller's function-3 reply.
//
// Data moves either directly between the controller and the data area, or
// through the adapter's single bounce buffer in the shared DMA area. The
// bounce buffer has one holder at a time (DeviceExtension::BounceBusy, and
// SLOT_HOLDS_BOUNCE on the holder's slot): a second bounce-path request while
// one is outstanding is answered busy. The buffer is released when the
// holder's completion arrives (reply frame, fast completion, or a late
// completion after a bus reset), and by start-up, restart and recovery,
// after which the controller holds nothing.
#pragma once

#include "driver/adapter_record.h"
#include "driver/shared_area.h"

// Opcodes the driver knows; any other is sent with no direction and no data.
#define PT_OPCODE_IDENTIFY 0x01u
#define PT_OPCODE_FIRMWARE_FIRST 0x94u
#define PT_OPCODE_FIRMWARE_NEXT 0x95u
#define PT_OPCODE_FIRMWARE_LAST 0x96u
#define PT_OPCODE_STATUS 0xA8u
#define PT_OPCODE_CONFIG_WRITE 0xB1u
#define PT_OPCODE_CONFIG_READ 0xB2u
#define PT_OPCODE_LOG_READ 0xCAu
#define PT_OPCODE_LOG_WRITE 0xCBu

// Fixed transfer lengths of the opcode table.
#define PT_IDENTIFY_LENGTH 512u
#define PT_STATUS_LENGTH 7u
#define PT_CONFIG_PAGE_LENGTH 512u

// Longest parameter list: the command block (opcode, length, parameters)
// fills the 32 bytes of the frame's room and no more.
#define PT_MAX_PARAM_LENGTH 30u

// Identify data: the controller's model string is looked for at this buffer
// offset (bytes 16..22 of the data area with one parameter byte), and the
// link fill-in goes to two bytes of the data area.
#define PT_MODEL_OFFSET 0x2Fu
#define PT_MODEL_LENGTH 7u
#define PT_LINK_SPEED_DATA_OFFSET 0x60u
#define PT_LINK_WIDTH_DATA_OFFSET 0x61u
#define PT_LINK_SPEED_SHIFT 16u
#define PT_LINK_WIDTH_SHIFT 20u
#define PT_LINK_FIELD_MASK 0xFu

#pragma pack(push, 1)
// The start of a pass-through request's buffer; Params follow, then the data
// area at offset sizeof(PassThroughRequest) + ParamLength.
typedef struct _PassThroughRequest {
    SRB_IO_CONTROL Control;  // ControlCode CTL_PASS_THROUGH; ReturnCode written at completion
    UCHAR Opcode;
    UCHAR ParamLength;
} PassThroughRequest;
#pragma pack(pop)

#define PT_REQUEST_OPCODE_OFFSET 0x1Cu
#define PT_REQUEST_PARAMS_OFFSET 0x1Eu

static_assert(sizeof(PassThroughRequest) == PT_REQUEST_PARAMS_OFFSET, "parameters start at byte 30");
static_assert(offsetof(PassThroughRequest, Opcode) == PT_REQUEST_OPCODE_OFFSET, "Opcode");
static_assert(offsetof(PassThroughRequest, ParamLength) == PT_REQUEST_OPCODE_OFFSET + 1, "ParamLength");
static_assert(offsetof(PassThroughRequest, Control) + offsetof(SRB_IO_CONTROL, ReturnCode) == 0x14,
              "ReturnCode");
static_assert(PT_MAX_PARAM_LENGTH + 2 == 32, "the command block's room in the frame");
static_assert(PT_MODEL_OFFSET + PT_MODEL_LENGTH <= PT_REQUEST_PARAMS_OFFSET + PT_IDENTIFY_LENGTH,
              "the model string lies inside every accepted identify buffer");
static_assert(PT_LINK_WIDTH_DATA_OFFSET < PT_IDENTIFY_LENGTH, "the link fill-in lies inside identify data");

// Builds the request's MSG_PASS_THROUGH frame in its record and posts it.
// Returns SRB_STATUS_PENDING when posted; otherwise the status to complete
// the request with at once, nothing posted:
//   SRB_STATUS_INVALID_REQUEST  buffer too short for the command block or
//                               the data area, ParamLength above 30, a
//                               bounce-path transfer above the bounce buffer,
//                               or a bounce-path opcode in dump mode
//   SRB_STATUS_BUSY             the bounce buffer is held by another request,
//                               the record's Context is still held by the
//                               controller, a recovery is under way, or no
//                               slot of the Context's run is free
//   SRB_STATUS_SELECTION_TIMEOUT the record lies outside the controller's
//                               address window or at an odd address
//   SRB_STATUS_DATA_OVERRUN     a direct-path data area that is not
//                               physically contiguous over its length
// Called by HandleIoControl on the start-I/O path at DISPATCH_LEVEL. Assumes
// a non-null DataBuffer and the request's SrbExtension being its record.
UCHAR BuildPassThroughFrame(DeviceExtension* Adapter, PSCSI_REQUEST_BLOCK Srb);
