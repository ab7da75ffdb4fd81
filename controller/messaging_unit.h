// Primitives of the controller's messaging unit: register access, interrupt
// masking with nesting, the readiness handshake, and the single-write posts
// to the inbound and outbound queues.
#pragma once

#include "controller/registers.h"
#include "driver/adapter_record.h"

// Readiness handshake: each attempt waits this many stalls of this length
// before reading OutboundIntStatus; the read of the last attempt is not
// examined.
#define STALL_MICROSECONDS 500u
#define READY_POLL_STALLS 1000u
#define READY_POLL_ATTEMPTS 50u

ULONG ReadRegister(DeviceExtension* Adapter, ULONG Offset);
VOID WriteRegister(DeviceExtension* Adapter, ULONG Offset, ULONG Value);
VOID MaskAdapterInterrupts(DeviceExtension* Adapter);
VOID UnmaskAdapterInterrupts(DeviceExtension* Adapter);
VOID LowerMaskDepthMasked(DeviceExtension* Adapter);
BOOLEAN WaitForControllerReady(DeviceExtension* Adapter);
VOID PostInboundFrame(DeviceExtension* Adapter, ULONG FrameAddress);
ULONG ReadOutboundQueue(DeviceExtension* Adapter);
VOID ReturnReplyFrame(DeviceExtension* Adapter, ULONG ReplyFrameAddress);
VOID SetHostState(DeviceExtension* Adapter, ULONG State);

// Busy wait of Count stalls of STALL_MICROSECONDS each.
VOID StallCount(ULONG Count);
