// The messaging unit's primitives that are not on the request path (those
// are inline in the header).

#include "driver/messaging/messaging_unit.h"

#include "platform/kernel.h"

// Masks every interrupt source of the controller and deepens the nesting.
// Called by discovery, start-up and stop, never by the interrupt routine or
// the request path, which never change InterruptMaskDepth.
VOID MaskAdapterInterrupts(DeviceExtension* Adapter) {
    WriteRegister(Adapter, REG_OUTBOUND_INT_MASK, INTERRUPT_MASK_ALL);
    Adapter->InterruptMaskDepth += 1;
}

// Undoes one MaskAdapterInterrupts. The mask register is read on every call;
// only the call that brings the depth to 0 writes it back, with the
// outbound-queue source cleared and every other bit as read. The depth never
// goes below 0: a call at depth 0 (a restart after a restart that failed,
// which left the controller masked at depth 0) only unmasks. Same callers as
// MaskAdapterInterrupts.
VOID UnmaskAdapterInterrupts(DeviceExtension* Adapter) {
    ULONG Mask = ReadRegister(Adapter, REG_OUTBOUND_INT_MASK);
    if (Adapter->InterruptMaskDepth > 0) {
        Adapter->InterruptMaskDepth -= 1;
    }
    if (Adapter->InterruptMaskDepth == 0) {
        Mask &= ~INTERRUPT_MASK_OUTBOUND_QUEUE;
        WriteRegister(Adapter, REG_OUTBOUND_INT_MASK, Mask);
    }
}

// Lowers the depth as UnmaskAdapterInterrupts does, never below 0, but
// leaves the controller masked: for a controller that failed its handshake.
// Called by restart.
VOID LowerMaskDepthMasked(DeviceExtension* Adapter) {
    if (Adapter->InterruptMaskDepth > 0) {
        Adapter->InterruptMaskDepth -= 1;
    }
}

// Busy wait of Count stalls of STALL_MICROSECONDS each. Called by start-up,
// adapter control and the handshake at passive level; never from start-I/O.
VOID StallCount(ULONG Count) {
    for (ULONG Stall = 0; Stall < Count; Stall++) {
        StorPortStallExecution(STALL_MICROSECONDS);
    }
}

// The readiness handshake, in two halves that a caller may spread over time:
// BeginReadinessHandshake gives the controller the upper address half, then
// each PollReadiness, after a half-second wait of the caller's, reads
// OutboundIntStatus once. Attempt counts from 1; the read of attempt
// READY_POLL_ATTEMPTS is not examined, so at most READY_POLL_ATTEMPTS - 1
// reads count and the timeout comes after 25 s. On success the ready status
// is acknowledged, on the timeout the last message is read and written back.
// Called with the controller's interrupt masked; assumes Use64BitSgl and
// UncachedBase set by discovery.
VOID BeginReadinessHandshake(DeviceExtension* Adapter) {
    ULONG HighHalf = INBOUND_MESSAGE0_NO_HIGH_HALF;
    if (Adapter->Use64BitSgl) {
        ULONG Length = 0;
        STOR_PHYSICAL_ADDRESS Base =
            StorPortGetPhysicalAddress(Adapter, NULL, Adapter->UncachedBase, &Length);
        HighHalf = (ULONG)Base.HighPart;
    }
    WriteRegister(Adapter, REG_INBOUND_MESSAGE0, HighHalf);
}

ReadinessPoll PollReadiness(DeviceExtension* Adapter, ULONG Attempt) {
    ULONG Status = ReadRegister(Adapter, REG_OUTBOUND_INT_STATUS);
    if (Attempt >= READY_POLL_ATTEMPTS) {
        ULONG Message = ReadRegister(Adapter, REG_OUTBOUND_MESSAGE0);
        WriteRegister(Adapter, REG_OUTBOUND_INT_STATUS, Message);
        return ReadinessTimedOut;
    }
    if (Status != CONTROLLER_READY) {
        return ReadinessNotYet;
    }
    (VOID) ReadRegister(Adapter, REG_OUTBOUND_MESSAGE0);
    WriteRegister(Adapter, REG_OUTBOUND_INT_STATUS, CONTROLLER_READY_ACK_CLEAR);
    WriteRegister(Adapter, REG_OUTBOUND_INT_STATUS, CONTROLLER_READY);
    return ReadinessReached;
}

// The whole handshake as one busy wait. Called by start-up and restart at
// passive level.
BOOLEAN WaitForControllerReady(DeviceExtension* Adapter) {
    BeginReadinessHandshake(Adapter);
    for (ULONG Attempt = 1;; Attempt++) {
        StallCount(READY_POLL_STALLS);
        ReadinessPoll Poll = PollReadiness(Adapter, Attempt);
        if (Poll != ReadinessNotYet) {
            return Poll == ReadinessReached ? TRUE : FALSE;
        }
    }
}

// Lends one reply frame to the controller: ReplyFrameAddress is the low half
// of its physical address. Called by start-up, restart and the interrupt
// routine; one write, no lock.
VOID ReturnReplyFrame(DeviceExtension* Adapter, ULONG ReplyFrameAddress) {
    WriteRegister(Adapter, REG_OUTBOUND_QUEUE, ReplyFrameAddress);
}

// Tells the controller whether the host side runs (HOST_STATE_RUNNING) or is
// stopped (HOST_STATE_STOPPED). Called by start-up, stop and restart.
VOID SetHostState(DeviceExtension* Adapter, ULONG State) {
    WriteRegister(Adapter, REG_HOST_STATE, State);
}
