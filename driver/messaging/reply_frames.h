// Which reply frames the controller holds.
//
// A reply frame is the controller's from the write of its address to
// OutboundQueue until the controller posts it back, and the driver's only
// while its reply is handled. The adapter record keeps one bit per frame
// (HeldReplyFrames), so that a value naming a frame the controller does not
// hold (a frame posted twice, or never lent) is recognised and the frame is
// never lent a second time.
//
// Changed only by PostReplyFrames, with the controller's interrupt masked,
// and by the interrupt routine: never by both at once, so no lock.
#pragma once

#include "driver/adapter_record.h"
#include "driver/messaging/message_formats.h"

// The Context a reply frame is left with before it is lent to the controller,
// afresh or after its reply was handled, as a SCSI reply without event flag:
// no record has it (bit 31 set), so a frame the controller posts without
// writing a new reply is dropped, never replayed onto another request or
// queued as an event again.
#define REPLY_CONTEXT_POISON 0xFFFFFFFFu

// Leaves the frame at Frame leading nowhere. Called by PostReplyFrames and
// by the interrupt routine, while the frame is the driver's.
static inline VOID PoisonReplyFrame(PVOID Frame) {
    ReplyFrame* Reply = (ReplyFrame*)Frame;
    Reply->ReplyFlags = 0;
    Reply->ReplyFunction = REPLY_FUNCTION_SCSI_IO;
    Reply->Context = REPLY_CONTEXT_POISON;
}

// Forgets every frame lent before: the controller has just passed its
// readiness handshake and holds none. Called by PostReplyFrames.
VOID ForgetLentReplyFrames(DeviceExtension* Adapter);

// Lends frame Index (1..RequestCount), whose physical low half is FrameLow,
// to the controller: marks it held, then writes its address to
// OutboundQueue. Called by PostReplyFrames and by the interrupt routine.
VOID LendReplyFrame(DeviceExtension* Adapter, ULONG Index, ULONG FrameLow);

// A frame taken back is lent again only when the interrupt routine has
// drained the queue: a value the controller posted twice, or a duplicate
// queued behind the first, then names a frame it does not hold and is
// dropped instead of handled and lent a second time.

// Takes back the frame that the outbound value's address FrameLow names:
// TRUE, with *Index set and the frame no longer held, when FrameLow is the
// address of one of frames 1..RequestCount and the controller holds it.
// FALSE for anything else; nothing is changed then. Called by the interrupt
// routine; reads no memory of the frame.
BOOLEAN TakeBackReplyFrame(DeviceExtension* Adapter, ULONG FrameLow, ULONG* Index);

// Notes frame Index, taken back and handled, to be lent again by
// LendBackTakenFrames. Called by the interrupt routine.
VOID LendBackLater(DeviceExtension* Adapter, ULONG Index);

// Lends again, in the order they were taken, the frames noted since the last
// call. Called by the interrupt routine when the outbound queue is empty or
// its bound reached.
VOID LendBackTakenFrames(DeviceExtension* Adapter);
