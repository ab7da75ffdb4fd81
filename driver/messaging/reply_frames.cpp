// Ownership of the reply frames lent to the controller. This file writes no
// trace lines.

#include "driver/messaging/reply_frames.h"

#include "driver/messaging/message_formats.h"
#include "driver/messaging/messaging_unit.h"

namespace {

constexpr ULONG kBitsPerWord = 32;

// Frames handed to the controller are frames 1..RequestCount.
constexpr ULONG kFirstLentFrame = 1;

ULONG BitOf(ULONG Index) {
    return 1u << (Index % kBitsPerWord);
}

}  // namespace

VOID ForgetLentReplyFrames(DeviceExtension* Adapter) {
    for (ULONG Word = 0; Word < sizeof(Adapter->HeldReplyFrames) / sizeof(ULONG); Word++) {
        Adapter->HeldReplyFrames[Word] = 0;
    }
}

VOID LendReplyFrame(DeviceExtension* Adapter, ULONG Index, ULONG FrameLow) {
    Adapter->HeldReplyFrames[Index / kBitsPerWord] |= BitOf(Index);
    ReturnReplyFrame(Adapter, FrameLow);
}

// Frames 1..N lie back to back from FirstReplyFrameLow in the shared area,
// which does not cross a 4 GiB boundary: a frame's address is frame 1's
// plus a whole number of frames. Unsigned arithmetic: an address below frame
// 1 wraps far past the last frame.
BOOLEAN TakeBackReplyFrame(DeviceExtension* Adapter, ULONG FrameLow, ULONG* Index) {
    ULONG Count = Adapter->RequestCount;
    if (Count == 0 || Count > MAX_REQUEST_COUNT) {
        return FALSE;
    }
    ULONG Offset = FrameLow - Adapter->FirstReplyFrameLow;
    if (Offset % REPLY_FRAME_SIZE != 0 || Offset / REPLY_FRAME_SIZE >= Count) {
        return FALSE;
    }
    ULONG Frame = kFirstLentFrame + Offset / REPLY_FRAME_SIZE;
    ULONG* Word = &Adapter->HeldReplyFrames[Frame / kBitsPerWord];
    if ((*Word & BitOf(Frame)) == 0) {
        return FALSE;
    }
    *Word &= ~BitOf(Frame);
    *Index = Frame;
    return TRUE;
}

VOID LendBackLater(DeviceExtension* Adapter, ULONG Index) {
    // Each frame is taken back at most once between two calls of
    // LendBackTakenFrames, so at most RequestCount are noted.
    if (Adapter->TakenReplyFrameCount < MAX_REQUEST_COUNT) {
        Adapter->TakenReplyFrames[Adapter->TakenReplyFrameCount++] = (USHORT)Index;
    }
}

VOID LendBackTakenFrames(DeviceExtension* Adapter) {
    for (ULONG Taken = 0; Taken < Adapter->TakenReplyFrameCount; Taken++) {
        ULONG Index = Adapter->TakenReplyFrames[Taken];
        LendReplyFrame(Adapter, Index,
                       Adapter->FirstReplyFrameLow + (Index - kFirstLentFrame) * REPLY_FRAME_SIZE);
    }
    Adapter->TakenReplyFrameCount = 0;
}
