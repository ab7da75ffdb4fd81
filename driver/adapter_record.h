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
// Context (driver/io/request_tracking.h). Four times the reply frames, so that the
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

// One Context the controller may still complete: its record, its request's
// path and kind, and what state it is in. Record is null while the slot is
// free; it is written last when a builder fills the slot and read first by
// every lookup (driver/io/request_tracking.h).
typedef struct _OutstandingSlot {
    struct _RequestExtension* Record;  // 0x00
    ULONG Context;                     // 0x08
    UCHAR State;                       // 0x0C, SLOT_POSTED or SLOT_HELD
    UCHAR PathId;                      // 0x0D
    UCHAR Kind;                        // 0x0E, REQUEST_KIND_*
    UCHAR Flags;                       // 0x0F, SLOT_HOLDS_BOUNCE
} OutstandingSlot;

static_assert(sizeof(OutstandingSlot) == 16, "a slot is 16 bytes");
static_assert(offsetof(OutstandingSlot, Context) == 8, "OutstandingSlot.Context");
static_assert(offsetof(OutstandingSlot, State) == 12, "OutstandingSlot.State");
static_assert(offsetof(OutstandingSlot, Flags) == 15, "OutstandingSlot.Flags");

// Who writes what. Fields without a note are written by discovery (before
// any other path runs) and only read afterwards. The paths: discovery
// (ZetroFindAdapter, passive level, nothing else runs); start-up and adapter
// control (ZetroHwInitialize, ZetroAdapterControl stop and restart, called
// with the interrupt lock held); the start-I/O side (ZetroStartIo,
// ZetroResetBus and the recovery's timer, under the start-I/O lock); the
// interrupt routine (ZetroInterrupt, under the interrupt lock, possibly at
// the same time as the start-I/O side); StorPortSynchronizeAccess routines
// (start-I/O side code run under the interrupt lock).
typedef struct _DeviceExtension {
    PUCHAR RegisterBase;   // mapped register range (access range 0)
    UCHAR PciConfig[256];  // copy of the adapter's configuration space
    BOOLEAN Use64BitSgl;   // 64-bit addressing, 12-byte elements
    ULONG BusNumber;       // SystemIoBusNumber
    // Last non-empty value taken from OutboundQueue. Interrupt routine only.
    ULONG OutboundValue;
    PVOID UncachedBase;      // virtual address of the shared DMA area
    ULONG UncachedPhysHigh;  // high half of its physical address
    // Event notification is on, and the request held by the wait-for-event
    // control code. Written by start-up and restart, by the interrupt routine
    // (an event completes the wait) and by the start-I/O side only inside
    // StorPortSynchronizeAccess; read under the same rule.
    ULONG EventsEnabled;
    PSCSI_REQUEST_BLOCK EventWaitSrb;
    PVOID ReplyFrameVa[MAX_REQUEST_COUNT + 1];
    PVOID SlotVa[MAX_REQUEST_COUNT + 1];
    PVOID EventDataVa[EVENT_POOL_SIZE + 1];
    PVOID BounceBuffer;
    // The event pool's lists (driver/management/event_pool.h): rebuilt by start-up
    // and restart, changed by the interrupt routine when an event arrives and
    // by the start-I/O side only inside StorPortSynchronizeAccess.
    EventNode* EventFreeHead;
    EventNode* EventPendingHead;
    EventNode* EventPendingTail;
    EventNode EventNodes[EVENT_POOL_SIZE];
    // Masks not yet balanced by an unmask. Changed by discovery, start-up,
    // adapter control and the recovery's steps (inside
    // StorPortSynchronizeAccess): always with the interrupt routine excluded;
    // the request path never reads it.
    LONG InterruptMaskDepth;
    ULONG RequestCount;  // 512 normal, 16 dump
    // Upstream Link Status (31..16) and Link Control (15..0). Written by
    // discovery, and by the interrupt routine's pass-through completion when
    // discovery found none (one aligned word, the same value every time);
    // read by the interrupt routine only afterwards.
    ULONG LinkCtrlSts;

    // Bookkeeping of the request path: what the controller handed back that
    // designated nothing of ours (interrupt path only), how often requests
    // were answered busy (start-I/O side only) and how many bus resets the
    // port driver asked for (ZetroResetBus only). Statistics: nothing is
    // decided by them.
    ULONG DroppedControllerValues;
    BOOLEAN DroppedValueLogged;
    ULONG BusyAnswers;
    ULONG BusResets;
    // The single bounce buffer is taken: by a pass-through that is posted, or
    // held after the reset that completed it (its slot has SLOT_HOLDS_BOUNCE).
    // Taken by a builder inside StorPortSynchronizeAccess; given back by the
    // interrupt routine when the holder's slot is freed, and by start-up,
    // restart and recovery, which void every slot.
    BOOLEAN BounceBusy;

    // Held slots now (SLOT_HELD in Outstanding) and the most there ever were.
    // Written only with the interrupt routine excluded (by the interrupt
    // routine itself, or inside StorPortSynchronizeAccess, or by start-up and
    // restart, which the port driver calls with the interrupt lock held); read
    // by the builders without it, so each access is one atomic word.
    ULONG HeldRequests;
    ULONG HeldRequestsPeak;

    // The driver's own recovery of a controller that keeps requests for good
    // (driver/messaging/recovery.h). Start-I/O side only: the timer routine, the
    // builders and ZetroResetBus all hold the start-I/O lock, and so does the
    // port driver around a stop or restart.
    ULONG RecoveryState;     // RECOVERY_*
    ULONG RecoveryTicks;     // timer calls in the current step
    ULONG RecoveryAttempts;  // restart handshakes tried in this recovery
    ULONG Recoveries;        // recoveries that brought the controller back
    ULONG RecoveryFailures;  // restart handshakes of a recovery that timed out
    ULONG RecoveryResets;    // live requests a recovery completed with SRB_STATUS_BUS_RESET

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

    // Every Context the controller may still complete or write to: requests
    // posted (SLOT_POSTED) and requests completed by a reset or a recovery
    // that the controller may still hand back (SLOT_HELD). A free slot is
    // filled only by a builder on the start-I/O path; a slot is freed by the
    // interrupt routine when it claims it, and all are freed by start-up,
    // restart and recovery; posted slots become held only inside
    // StorPortSynchronizeAccess. Record is written last and read first.
    OutstandingSlot Outstanding[OUTSTANDING_SLOT_COUNT];
} DeviceExtension;

static_assert(offsetof(EventNode, Next) == 8, "EventNode.Next");
static_assert(offsetof(DeviceExtension, RegisterBase) == 0, "RegisterBase first");
static_assert(offsetof(DeviceExtension, PciConfig) == 8, "PciConfig");
