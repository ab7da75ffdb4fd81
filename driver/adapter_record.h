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
#define PATH_ID_COUNT 256  // a request's PathId is one byte
// Requests posted to the controller and not yet taken back, found by their
// Context (io/request_tracking.h). Four times the reply frames, so that the
// table stays sparse; a Context is looked for in a run of slots from the
// one it hashes to.
#define OUTSTANDING_SLOT_BITS 11
#define OUTSTANDING_SLOT_COUNT (1u << OUTSTANDING_SLOT_BITS)
#define OUTSTANDING_PROBE_COUNT 32

struct _RequestExtension;

typedef struct _EventNode {
    ULONG Index;              // node number 0..31, also the number of its event data record
    struct _EventNode* Next;  // next node on whichever list holds this one
} EventNode;

// One posted request: its record and the Context it was posted with. Record
// is null while the slot is free.
typedef struct _OutstandingSlot {
    struct _RequestExtension* Record;
    ULONG Context;
    ULONG Reserved;
} OutstandingSlot;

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
    // Bus resets so far (ResetEpoch), and for each path the value ResetEpoch
    // took at its last reset (0: never reset). Changed by ZetroResetBus, which
    // holds the start-I/O lock, only inside StorPortSynchronizeAccess: the
    // builders read them under the start-I/O lock and the interrupt routine
    // under the interrupt lock, so neither ever sees them change.
    ULONG ResetEpoch;
    ULONG PathResetEpoch[PATH_ID_COUNT];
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
    // Frames taken back during the current interrupt call, lent again when
    // the queue has been drained. Interrupt routine only.
    USHORT TakenReplyFrames[MAX_REQUEST_COUNT];
    ULONG TakenReplyFrameCount;

    // Requests posted and not yet taken back. A free slot is filled only by a
    // builder on the start-I/O path, a filled one emptied only by the
    // interrupt routine; Record is written last and read first.
    OutstandingSlot Outstanding[OUTSTANDING_SLOT_COUNT];
} DeviceExtension;

static_assert(offsetof(EventNode, Next) == 8, "EventNode.Next");
static_assert(offsetof(DeviceExtension, RegisterBase) == 0, "RegisterBase first");
static_assert(offsetof(DeviceExtension, PciConfig) == 8, "PciConfig");
