// The adapter record (the port driver's device extension) and the event node.
//
// One per adapter, allocated zero-filled by the port driver at the size the
// driver registers, passed to every entry point. Host memory only: the
// controller never sees it. Everything the driver knows about an adapter is
// here, so several adapters can run side by side.
#pragma once

#include "platform/storport.h"

// Reply frames 0..N, N = 512 in normal mode.
#define MAX_REQUEST_COUNT 512
#define NORMAL_REQUEST_COUNT 512
#define DUMP_REQUEST_COUNT 16
#define EVENT_POOL_SIZE 32

typedef struct _EventNode {
    ULONG Index;              // node number 0..31, also the number of its event data record
    struct _EventNode* Next;  // next node on whichever list holds this one
} EventNode;

typedef struct _DeviceExtension {
    PUCHAR RegisterBase;               // mapped register range (access range 0)
    UCHAR PciConfig[256];              // copy of the adapter's configuration space
    BOOLEAN Use64BitSgl;               // 64-bit addressing, 12-byte elements
    ULONG BusNumber;                   // SystemIoBusNumber
    ULONG OutboundValue;               // last non-empty value taken from OutboundQueue
    PVOID UncachedBase;                // virtual address of the shared DMA area
    ULONG UncachedPhysHigh;            // high half of its physical address
    ULONG EventsEnabled;               // event notification is on
    PSCSI_REQUEST_BLOCK EventWaitSrb;  // request held by the wait-for-event control code
    PVOID ReplyFrameVa[MAX_REQUEST_COUNT + 1];
    PVOID SlotVa[MAX_REQUEST_COUNT + 1];
    PVOID EventDataVa[EVENT_POOL_SIZE + 1];
    PVOID BounceBuffer;
    EventNode* EventFreeHead;
    EventNode* EventPendingHead;
    EventNode* EventPendingTail;
    EventNode EventNodes[EVENT_POOL_SIZE];
    LONG InterruptMaskDepth;
    ULONG RequestCount;  // 512 normal, 16 dump
    ULONG LinkCtrlSts;   // upstream Link Status (31..16) and Link Control (15..0)

    // Bookkeeping of the request path: what the controller handed back that
    // designated nothing of ours, and how often requests were answered busy.
    // Interrupt path only.
    ULONG DroppedControllerValues;
    BOOLEAN DroppedValueLogged;
    // Bus resets of the adapter's bus so far. Advanced by ZetroResetBus only
    // inside StorPortSynchronizeAccess, so it never changes while the
    // interrupt routine runs; read by both paths.
    ULONG ResetEpoch;
    ULONG BusyAnswers;  // start-I/O path only
    // Pass-through request that holds the bounce buffer. Taken on the
    // start-I/O path inside StorPortSynchronizeAccess; given up by the
    // interrupt routine and by a restart.
    PSCSI_REQUEST_BLOCK BounceOwner;

    // Reply frames the controller holds: bit n of word n / 32 for frame n. Set
    // just before a frame's address is written to OutboundQueue, cleared when
    // the controller posts the frame back. Changed only by PostReplyFrames,
    // with the controller's interrupt masked, and by the interrupt routine.
    ULONG HeldReplyFrames[(MAX_REQUEST_COUNT + 1 + 31) / 32];
    ULONG FirstReplyFrameLow;  // physical low half of frame 1, set by PostReplyFrames
} DeviceExtension;

static_assert(offsetof(EventNode, Next) == 8, "EventNode.Next");
static_assert(offsetof(DeviceExtension, RegisterBase) == 0, "RegisterBase first");
static_assert(offsetof(DeviceExtension, PciConfig) == 8, "PciConfig");
