// The per-request record (the port driver's SRB extension).
//
// The controller reads the message frame and the by-reference list in it and
// writes the status block by DMA, so its layout is a hardware format.
// Multi-byte fields are little-endian, the host order on x86-64.
#pragma once

#include "platform/storport.h"

#define REQUEST_EXTENSION_SIZE 7352
#define MESSAGE_FRAME_SIZE 512
#define STATUS_BLOCK_SIZE 68
#define BY_REFERENCE_LIST_MAX_BYTES 4720

#pragma pack(push, 1)
typedef struct _RequestExtension {
    UCHAR Reserved[24];                      // unused by the controller and by the driver
    UCHAR MessageFrame[MESSAGE_FRAME_SIZE];  // 0x0018
    UCHAR Unused[0x1C6C - 0x0218];           // rest of the by-reference list room (list starts at 0x004C)
    UCHAR StatusBlock[STATUS_BLOCK_SIZE];    // 0x1C6C, written by the controller
    PSCSI_REQUEST_BLOCK Owner;               // 0x1CB0, the request whose extension this is
} RequestExtension;
#pragma pack(pop)

#define REQUEST_EXTENSION_FRAME_OFFSET 0x0018
#define REQUEST_EXTENSION_LIST_OFFSET 0x004C
#define REQUEST_EXTENSION_STATUS_OFFSET 0x1C6C
#define REQUEST_EXTENSION_OWNER_OFFSET 0x1CB0

static_assert(sizeof(RequestExtension) == REQUEST_EXTENSION_SIZE, "request record is 7352 bytes");
static_assert(offsetof(RequestExtension, MessageFrame) == REQUEST_EXTENSION_FRAME_OFFSET, "frame");
static_assert(REQUEST_EXTENSION_FRAME_OFFSET + 0x34 == REQUEST_EXTENSION_LIST_OFFSET, "list");
static_assert(REQUEST_EXTENSION_LIST_OFFSET + BY_REFERENCE_LIST_MAX_BYTES <= REQUEST_EXTENSION_STATUS_OFFSET,
              "the longest by-reference list ends before the status block");
static_assert(offsetof(RequestExtension, StatusBlock) == REQUEST_EXTENSION_STATUS_OFFSET, "status");
static_assert(offsetof(RequestExtension, Owner) == REQUEST_EXTENSION_OWNER_OFFSET, "owner");
