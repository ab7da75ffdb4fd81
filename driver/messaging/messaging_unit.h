// Primitives of the controller's messaging unit: register access, interrupt
// masking with nesting, the readiness handshake, and the single-write posts
// to the inbound and outbound queues. Every register access of the driver
// goes through ReadRegister and WriteRegister; every write is fenced at once.
#pragma once

#include "driver/adapter_record.h"
#include "driver/messaging/registers.h"
#include "platform/kernel.h"

// Readiness handshake: each attempt waits this many stalls of this length
// before reading OutboundIntStatus; the read of the last attempt is not
// examined.
#define STALL_MICROSECONDS 500u
#define READY_POLL_STALLS 1000u
#define READY_POLL_ATTEMPTS 50u

// Address of a register of this adapter's mapped window.
static inline PULONG RegisterAddress(DeviceExtension* Adapter, ULONG Offset) {
    return (PULONG)(Adapter->RegisterBase + Offset);
}

// One 32-bit read of RegisterBase + Offset. Any path, any level; assumes the
// window is mapped (RegisterBase set by discovery) and Offset is a register.
static inline ULONG ReadRegister(DeviceExtension* Adapter, ULONG Offset) {
    return StorPortReadRegisterUlong(Adapter, RegisterAddress(Adapter, Offset));
}

// One 32-bit write of RegisterBase + Offset, followed at once by a full
// fence, so that the controller sees the writes in program order and after
// every earlier store to memory it reads by DMA. Any path, any level; same
// assumptions as ReadRegister.
static inline VOID WriteRegister(DeviceExtension* Adapter, ULONG Offset, ULONG Value) {
    StorPortWriteRegisterUlong(Adapter, RegisterAddress(Adapter, Offset), Value);
    PlatformFullFence();
}

// Hands one frame to the controller: FrameAddress is the low half of the
// frame's physical address, with POST_SG_BY_REFERENCE already set or clear.
// Called by the frame builders and event control; one write, no lock.
static inline VOID PostInboundFrame(DeviceExtension* Adapter, ULONG FrameAddress) {
    WriteRegister(Adapter, REG_INBOUND_QUEUE, FrameAddress);
}

// Takes one value off the outbound queue; OUTBOUND_QUEUE_EMPTY when none
// waits. Called by the interrupt routine.
static inline ULONG ReadOutboundQueue(DeviceExtension* Adapter) {
    return ReadRegister(Adapter, REG_OUTBOUND_QUEUE);
}

VOID MaskAdapterInterrupts(DeviceExtension* Adapter);
VOID UnmaskAdapterInterrupts(DeviceExtension* Adapter);
VOID LowerMaskDepthMasked(DeviceExtension* Adapter);
BOOLEAN WaitForControllerReady(DeviceExtension* Adapter);

// The handshake in steps, for a caller that waits between them by a timer
// (messaging_unit.cpp).
enum ReadinessPoll { ReadinessNotYet, ReadinessReached, ReadinessTimedOut };
VOID BeginReadinessHandshake(DeviceExtension* Adapter);
ReadinessPoll PollReadiness(DeviceExtension* Adapter, ULONG Attempt);
VOID ReturnReplyFrame(DeviceExtension* Adapter, ULONG ReplyFrameAddress);
VOID SetHostState(DeviceExtension* Adapter, ULONG State);

// Busy wait of Count stalls of STALL_MICROSECONDS each.
VOID StallCount(ULONG Count);
