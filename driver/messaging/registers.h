// The controller's messaging unit: register offsets from the mapped base and
// the register values the driver writes or tests.
//
// Every register is 32 bits wide and is read or written only as a whole, with
// ReadRegister and WriteRegister (messaging_unit.h).
#pragma once

#include "platform/nt_types.h"

// Register offsets from RegisterBase.
#define REG_INBOUND_MESSAGE0 0x10u     // write: upper address half before the readiness poll
#define REG_OUTBOUND_MESSAGE0 0x18u    // read: controller's message after readiness or timeout
#define REG_OUTBOUND_INT_STATUS 0x30u  // read: readiness; write: acknowledgement
#define REG_OUTBOUND_INT_MASK 0x34u    // read, write: interrupt mask
#define REG_INBOUND_QUEUE 0x40u        // write: frame address to post
#define REG_OUTBOUND_QUEUE 0x44u       // read: completion value; write: lend a reply frame
#define REG_HOST_STATE 0xFF0u          // write: the host side's state

// Size of the register window the driver touches (the last register ends here).
#define REGISTER_WINDOW_SIZE (REG_HOST_STATE + sizeof(ULONG))

// OutboundIntStatus: the value that means "ready"; nothing else does.
#define CONTROLLER_READY 1u
// The acknowledgement after readiness: first this, then CONTROLLER_READY.
#define CONTROLLER_READY_ACK_CLEAR 0u

// OutboundIntMask.
#define INTERRUPT_MASK_ALL 0x1Fu             // every source masked
#define INTERRUPT_MASK_OUTBOUND_QUEUE 0x08u  // the outbound-queue source, the one unmasking clears

// HostState.
#define HOST_STATE_STOPPED 1u
#define HOST_STATE_RUNNING 2u

// InboundMessage0 in 32-bit mode: no upper address half.
#define INBOUND_MESSAGE0_NO_HIGH_HALF 0u
