// The interrupt loop, reply routing, dispatch and bus reset, and values from
// the controller that designate nothing of ours.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "driver/io/request_tracking.h"
#include "tests/driver/io/io_fixture.h"

namespace zsim::iotest {
namespace {

constexpr uint32_t kContextA = 0x00100000;  // record 0x00200000
constexpr uint32_t kRecordB = 0x00204000;
constexpr uint32_t kContextB = 0x00102000;
constexpr uint32_t kReplyValue = 0xB80000F0;  // reply frame 5 at 0x700001E0
constexpr uint32_t kReplyLow = 0x700001E0;

class InterruptTest : public IoTest32 {
protected:
    // A posted TEST UNIT READY on a record.
    Request& Posted(uint64_t record) {
        Request& request = NewRequest(record, 0x00);
        EXPECT_EQ(Start(request), TRUE);
        return request;
    }
    size_t OutboundReads() const {
        size_t reads = 0;
        for (const Access& access : device_.accesses()) {
            reads += !access.write && access.offset == kOutboundQueue;
        }
        return reads;
    }
    void ExpectDroppedAndLoggedOnce(uint32_t dropped) {
        EXPECT_EQ(ext_->DroppedControllerValues, dropped);
        EXPECT_EQ(adapter_->error_log(), (std::vector<ErrorLogEntry>{{nullptr, 0, 0, 0, 6, 0x701}}));
    }
};

TEST_F(InterruptTest, EmptyQueueDoesNothing) {
    EXPECT_EQ(Interrupt(), FALSE);
    EXPECT_EQ(device_.accesses(), (std::vector<Access>{{false, kOutboundQueue, kQueueEmpty}}));
    EXPECT_TRUE(Completions().empty());
}

TEST_F(InterruptTest, FastThenReplyThenEmpty) {
    Request& a = Posted(kRecordPhys);
    Request& b = Posted(kRecordB);
    FillReply(5, 0, 0x00, 0, kContextB);
    device_.clear();
    device_.script_outbound({kContextA, kReplyValue});
    EXPECT_EQ(Interrupt(), FALSE);
    ASSERT_EQ(Completions().size(), 2u);
    EXPECT_EQ(Completions()[0].srb, a.srb);
    EXPECT_EQ(Completions()[0].srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(Completions()[0].scsi_status, 0);
    EXPECT_EQ(Completions()[1].srb, b.srb);
    EXPECT_EQ(Completions()[1].srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(OutboundReads(), 3u);
    EXPECT_EQ(device_.lent_frames(), std::vector<uint32_t>{kReplyLow});
    EXPECT_EQ(ext_->OutboundValue, kReplyValue);
}

// Replies that complete no request: events go to the pool, other functions
// are only given back; each frame exactly once.
TEST_F(InterruptTest, RepliesThatCompleteNothing) {
    struct Case {
        uint8_t flags, function;
        bool event;
    };
    const Case cases[] = {{0x80, 0, true},  {0x80, 3, true},  {0x00, 2, true},
                          {0x00, 1, false}, {0x00, 4, false}, {0x00, 3, false}};
    Request& pending = Posted(kRecordPhys);
    ext_->EventsEnabled = 1;
    InitEventPool(ext_);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags * 0x100 + c.function);
        device_.clear();
        FillReply(5, c.flags, 0x00, c.function, kContextA, 0x33);
        device_.script_outbound({kReplyValue});
        EXPECT_EQ(Interrupt(), FALSE);
        EXPECT_EQ(device_.lent_frames(), std::vector<uint32_t>{kReplyLow});
        EXPECT_TRUE(Completions().empty());
        uint8_t event[32] = {};
        EXPECT_EQ(TakeEvent(ext_, event), c.event ? 1u : 0u);
        if (c.event) {
            EXPECT_EQ(event[0], 0x33);
        }
    }
    // The request whose Context the replies carried is still outstanding.
    device_.script_outbound({kContextA});
    Interrupt();
    ASSERT_EQ(Completions().size(), 1u);
    EXPECT_EQ(Completions()[0].srb, pending.srb);
    // The pass-through reply named a SCSI request: dropped as a Context that
    // designates no pass-through of ours.
    ExpectDroppedAndLoggedOnce(1);
}

TEST_F(InterruptTest, DispatchOfOtherFunctions) {
    struct Case {
        uint8_t function;
        uint8_t status;
        uint64_t stalls;
    };
    const Case cases[] = {{SRB_FUNCTION_SHUTDOWN, 0x01, 3000},
                          {SRB_FUNCTION_FLUSH, 0x01, 0},
                          {SRB_FUNCTION_CLAIM_DEVICE, 0x06, 0},
                          {SRB_FUNCTION_RECEIVE_EVENT, 0x06, 0},
                          {SRB_FUNCTION_ABORT_COMMAND, 0x06, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.function);
        ForgetCompletions();
        const uint64_t stalls_before = port().stall_calls();
        const uint64_t stalled_before = port().stalled_us();
        SCSI_REQUEST_BLOCK& srb = NewOtherRequest(c.function);
        EXPECT_EQ(adapter_->start(&srb), TRUE);
        ASSERT_EQ(Completions().size(), 1u);
        EXPECT_EQ(Completions()[0].srb, &srb);
        EXPECT_EQ(Completions()[0].srb_status, c.status);
        EXPECT_EQ(port().stall_calls() - stalls_before, c.stalls);
        EXPECT_EQ(port().stalled_us() - stalled_before, c.stalls * 500);
    }
    EXPECT_TRUE(device_.accesses().empty());
}

TEST_F(InterruptTest, PendingIsStoredBeforeThePostAndNeverAfter) {
    Request& request = NewRequest(kRecordPhys, 0x00);
    std::vector<uint8_t> seen;
    // The controller completes at once and the interrupt runs before
    // ZetroStartIo returns, as on another processor.
    device_.on_post([&](uint32_t) {
        seen.push_back(request.srb->SrbStatus);
        device_.script_outbound({kContextA});
        Interrupt();
    });
    EXPECT_EQ(Start(request), TRUE);
    EXPECT_EQ(seen, std::vector<uint8_t>{SRB_STATUS_PENDING});
    ASSERT_EQ(Completions().size(), 1u);
    EXPECT_EQ(Completions()[0].srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(request.srb->SrbStatus, SRB_STATUS_SUCCESS);
}

TEST_F(InterruptTest, BusResetCompletesThePathOnly) {
    Request& on_path_2 = NewRequest(kRecordPhys, 0x00);
    on_path_2.srb->PathId = 2;
    ASSERT_EQ(Start(on_path_2), TRUE);
    Request& on_path_0 = Posted(kRecordB);
    device_.clear();
    EXPECT_EQ(adapter_->reset_bus(0x102), TRUE);
    EXPECT_EQ(adapter_->complete_request_calls(),
              (std::vector<CompleteRequestCall>{{0x02, 0xFF, 0xFF, 0x0E}}));
    EXPECT_TRUE(device_.accesses().empty());
    ASSERT_EQ(Completions().size(), 1u);
    EXPECT_EQ(Completions()[0].srb, on_path_2.srb);
    EXPECT_EQ(Completions()[0].srb_status, SRB_STATUS_BUS_RESET);
    EXPECT_TRUE(Completions()[0].by_complete_request);
    EXPECT_EQ(adapter_->outstanding(), std::vector<SCSI_REQUEST_BLOCK*>{on_path_0.srb});
    EXPECT_EQ(ZetroBuildIo(ext_, nullptr), TRUE);

    // The controller completes both: the one the reset took is dropped, the
    // one of the path not reset completes as usual.
    device_.script_outbound({kContextA, kContextB});
    Interrupt();
    ASSERT_EQ(Completions().size(), 2u);
    EXPECT_EQ(Completions()[1].srb, on_path_0.srb);
    EXPECT_EQ(Completions()[1].srb_status, SRB_STATUS_SUCCESS);
    ExpectDroppedAndLoggedOnce(1);
}

// A reply-frame value posted twice: the frame is handled and lent back once;
// the second value names a frame the controller no longer holds and is
// dropped. Once lent again, the frame may come back again.
TEST_F(InterruptTest, ReplyFramePostedTwiceIsLentBackOnce) {
    Request& a = Posted(kRecordPhys);
    FillReply(5, 0, 0x00, 0, kContextA);
    device_.clear();
    device_.script_outbound({kReplyValue, kReplyValue});
    Interrupt();
    ASSERT_EQ(Completions().size(), 1u);
    EXPECT_EQ(Completions()[0].srb, a.srb);
    EXPECT_EQ(device_.lent_frames(), std::vector<uint32_t>{kReplyLow});
    ExpectDroppedAndLoggedOnce(1);

    device_.script_outbound({kReplyValue});  // lent again above: the controller's to post
    Interrupt();
    EXPECT_EQ(device_.lent_frames(), (std::vector<uint32_t>{kReplyLow, kReplyLow}));
    ExpectDroppedAndLoggedOnce(2);  // its Context leads nowhere now
}

// This used to complete a record's next request with its last request's
// status: a controller that posted a frame it still held again, without
// writing a new reply, replayed the old reply onto whatever request the
// record carried by then. A handled frame is left pointing nowhere before
// it is lent back.
TEST_F(InterruptTest, AReplyFramePostedAgainUnwrittenIsDropped) {
    Request& a = Posted(kRecordPhys);
    FillReply(5, 0, 0x22, 0, kContextA);  // selection timeout
    device_.script_outbound({kReplyValue});
    Interrupt();
    ASSERT_EQ(Completions().size(), 1u);
    EXPECT_EQ(Completions()[0].srb_status, SRB_STATUS_SELECTION_TIMEOUT);
    const uint8_t poisoned[8] = {0x00, 0x22, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(std::vector<uint8_t>(ReplyFrameBytes(5), ReplyFrameBytes(5) + 8),
              std::vector<uint8_t>(poisoned, poisoned + 8));

    Request& b = ReuseRecord(a);  // the record's next request, same Context
    EXPECT_EQ(Start(b), TRUE);
    device_.script_outbound({kReplyValue});  // the same frame, as it was left
    Interrupt();
    EXPECT_EQ(Completions().size(), 1u);
    EXPECT_EQ(adapter_->outstanding(), std::vector<SCSI_REQUEST_BLOCK*>{b.srb});
    ExpectDroppedAndLoggedOnce(1);
    EXPECT_EQ(device_.lent_frames(), (std::vector<uint32_t>{kReplyLow, kReplyLow}));

    device_.script_outbound({kContextA});
    Interrupt();
    ASSERT_EQ(Completions().size(), 2u);
    EXPECT_EQ(Completions()[1].srb, b.srb);
    EXPECT_EQ(Completions()[1].srb_status, SRB_STATUS_SUCCESS);
}

// The same for an event frame, flagged or of function 2: posted again
// unwritten, it is no event any more, only a value to drop.
TEST_F(InterruptTest, AnEventFramePostedAgainUnwrittenIsDropped) {
    struct Case {
        const char* name;
        uint8_t flags;
        uint8_t function;
    };
    const Case cases[] = {{"flagged", REPLY_FLAG_EVENT, 0}, {"function 2", 0, REPLY_FUNCTION_EVENT}};
    uint32_t dropped = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FillReply(5, c.flags, 0x00, c.function, 0);
        device_.script_outbound({kReplyValue});
        Interrupt();
        const uint8_t poisoned[8] = {0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF};
        EXPECT_EQ(std::vector<uint8_t>(ReplyFrameBytes(5), ReplyFrameBytes(5) + 8),
                  std::vector<uint8_t>(poisoned, poisoned + 8));
        EXPECT_EQ(ext_->DroppedControllerValues, dropped);

        device_.script_outbound({kReplyValue});
        Interrupt();
        ExpectDroppedAndLoggedOnce(++dropped);
        EXPECT_TRUE(Completions().empty());
    }
}

// Records whose Contexts all hash to one slot of the table of posted
// requests: as many as its run of slots holds are posted; the next is
// answered busy and nothing is posted for it, until one of them completes.
// The same while a slot elsewhere is held after a reset of another path (the
// builders' reservation then takes its slower way).
class PostedBeyondTheirSlots : public InterruptTest, public ::testing::WithParamInterface<bool> {};

TEST_P(PostedBeyondTheirSlots, AreAnsweredBusy) {
    std::vector<uint64_t> records;
    const uint32_t home = OutstandingHomeSlot(0x00200000 >> 1);
    for (uint64_t record = 0x00200000; records.size() <= OUTSTANDING_PROBE_COUNT; record += 0x2000) {
        if (OutstandingHomeSlot(static_cast<uint32_t>(record >> 1)) == home) {
            records.push_back(record);
        }
    }
    if (GetParam()) {
        // A record whose slot is outside the run.
        uint64_t elsewhere = 0x00700000;
        while (((OutstandingHomeSlot(static_cast<uint32_t>(elsewhere >> 1)) - home) &
                (OUTSTANDING_SLOT_COUNT - 1)) < OUTSTANDING_PROBE_COUNT) {
            elsewhere += 0x2000;
        }
        Request& other = NewRequest(elsewhere, 0x00);
        other.srb->PathId = 1;
        EXPECT_EQ(Start(other), TRUE);
        adapter_->reset_bus(1);
        ASSERT_EQ(ext_->HeldRequests, 1u);
        ForgetCompletions();
    }
    std::vector<Request*> posted;
    for (size_t i = 0; i < OUTSTANDING_PROBE_COUNT; ++i) {
        posted.push_back(&Posted(records[i]));
    }
    EXPECT_TRUE(Completions().empty());
    device_.clear();

    Request& turned_away = NewRequest(records.back(), 0x00);
    EXPECT_EQ(Start(turned_away), TRUE);
    ASSERT_EQ(Completions().size(), 1u);
    EXPECT_EQ(Completions()[0].srb, turned_away.srb);
    EXPECT_EQ(Completions()[0].srb_status, SRB_STATUS_BUSY);
    EXPECT_TRUE(device_.accesses().empty());
    EXPECT_EQ(ext_->BusyAnswers, 1u);

    // The seventh completes; its slot takes the retry.
    device_.script_outbound({static_cast<uint32_t>(records[6] >> 1)});
    Interrupt();
    ASSERT_EQ(Completions().size(), 2u);
    EXPECT_EQ(Completions()[1].srb, posted[6]->srb);
    EXPECT_EQ(Completions()[1].srb_status, SRB_STATUS_SUCCESS);
    Request& retried = ReuseRecord(turned_away);
    EXPECT_EQ(Start(retried), TRUE);
    EXPECT_EQ(Completions().size(), 2u);
    device_.script_outbound(
        {static_cast<uint32_t>(records.back() >> 1), static_cast<uint32_t>(records[0] >> 1)});
    Interrupt();
    ASSERT_EQ(Completions().size(), 4u);
    EXPECT_EQ(Completions()[2].srb, retried.srb);
    EXPECT_EQ(Completions()[3].srb, posted[0]->srb);
    // The last slot of the run is found too.
    device_.script_outbound({static_cast<uint32_t>(records[OUTSTANDING_PROBE_COUNT - 1] >> 1)});
    Interrupt();
    ASSERT_EQ(Completions().size(), 5u);
    EXPECT_EQ(Completions()[4].srb, posted[OUTSTANDING_PROBE_COUNT - 1]->srb);
    EXPECT_EQ(ext_->DroppedControllerValues, 0u);
    EXPECT_EQ(ext_->BusyAnswers, 1u);
}

INSTANTIATE_TEST_SUITE_P(HeldSlots, PostedBeyondTheirSlots, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) {
                             return param.param ? "ASlotElsewhereHeld" : "NoneHeld";
                         });

// A Context whose record would run past mapped memory is dropped before a
// byte of it is read (AddressSanitizer reports the read otherwise).
TEST_F(InterruptTest, ContextOfAPartialRecordIsDroppedUnread) {
    struct Case {
        const char* name;
        uint64_t physical;
        size_t mapped;
    };
    const Case cases[] = {
        {.name = "shorter than the mark", .physical = 0x00300000, .mapped = 16},
        {.name = "one byte short of a record",
         .physical = 0x00310000,
         .mapped = sizeof(RequestExtension) - 1},
    };
    uint32_t dropped = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto* block = static_cast<uint8_t*>(Contiguous(c.physical, c.mapped));
        std::memset(block, 0xA5, c.mapped);
        device_.script_outbound({static_cast<uint32_t>(c.physical >> 1)});
        Interrupt();
        EXPECT_TRUE(Completions().empty());
        ExpectDroppedAndLoggedOnce(++dropped);
        EXPECT_EQ(std::count(block, block + c.mapped, 0xA5), static_cast<std::ptrdiff_t>(c.mapped));
    }
}

// Queue values that name nothing of ours: dropped without touching memory,
// counted, logged once, never lent back.
TEST_F(InterruptTest, GarbageValuesAreDropped) {
    Request& never_built = NewRequest(kRecordB, 0x00);
    const std::vector<uint8_t> record_before(never_built.bytes(),
                                             never_built.bytes() + sizeof(RequestExtension));
    FillReply(5, 0, 0x00, 0, kContextB);  // ours, but for a record never built
    const std::vector<uint8_t> shared_before = SharedSnapshot();
    const std::vector<uint32_t> values = {
        0x7FFFFFFF,             // Context of unmapped memory
        0x00000001,             // Context of physical address 2
        0x38000000,             // Context inside the shared area
        kContextB,              // a record never built
        0xB8000000,             // reply frame 0, never lent
        0xB80000F2,             // between two frames
        0xB8000000 + 48 * 513,  // past the last frame
        0x80100000,             // a request record, not a reply frame
    };
    device_.script_outbound(values);
    EXPECT_EQ(Interrupt(), FALSE);
    EXPECT_TRUE(Completions().empty());
    EXPECT_TRUE(device_.lent_frames().empty());
    ExpectDroppedAndLoggedOnce(values.size());
    EXPECT_EQ(SharedSnapshot(), shared_before);
    EXPECT_EQ(std::vector<uint8_t>(never_built.bytes(), never_built.bytes() + sizeof(RequestExtension)),
              record_before);

    // A frame of ours whose Context leads nowhere is still lent back.
    device_.script_outbound({kReplyValue});
    Interrupt();
    EXPECT_EQ(device_.lent_frames(), std::vector<uint32_t>{kReplyLow});
    EXPECT_TRUE(Completions().empty());
    ExpectDroppedAndLoggedOnce(values.size() + 1);
}

// A controller whose queue does not run empty: one call takes at most eight
// times the frames and requests that can be outstanding, 4104 values, and
// leaves the rest to the next call.
TEST_F(InterruptTest, OneCallTakesABoundedNumberOfValues) {
    constexpr size_t kPerCall = 8 * (512 + 1);
    device_.script_outbound(std::vector<uint32_t>(kPerCall + 10, 0x7FFFFFFF));
    EXPECT_EQ(Interrupt(), FALSE);
    EXPECT_EQ(OutboundReads(), kPerCall);
    EXPECT_EQ(ext_->DroppedControllerValues, kPerCall);
    device_.clear();
    EXPECT_EQ(Interrupt(), FALSE);
    EXPECT_EQ(OutboundReads(), 10u + 1u);  // and the empty queue
    EXPECT_EQ(ext_->DroppedControllerValues, kPerCall + 10);
}

TEST_F(InterruptTest, DuplicateCompletionsAreDropped) {
    Request& a = Posted(kRecordPhys);
    FillReply(5, 0, 0x00, 0, kContextA);
    device_.script_outbound({kContextA, kContextA, kReplyValue});
    Interrupt();
    ASSERT_EQ(Completions().size(), 1u);
    EXPECT_EQ(Completions()[0].srb, a.srb);
    EXPECT_EQ(device_.lent_frames(), std::vector<uint32_t>{kReplyLow});
    ExpectDroppedAndLoggedOnce(2);
}

TEST_F(InterruptTest, LateCompletionAfterResetKeepsTheRecordBusy) {
    Request& a = Posted(kRecordPhys);
    adapter_->reset_bus(0);  // the port driver completes a with BUS_RESET
    ASSERT_EQ(Completions().size(), 1u);
    EXPECT_EQ(Completions()[0].srb, a.srb);
    EXPECT_EQ(Completions()[0].srb_status, SRB_STATUS_BUS_RESET);

    Request& b = ReuseRecord(a);
    device_.clear();
    EXPECT_EQ(Start(b), TRUE);
    ASSERT_EQ(Completions().size(), 2u);
    EXPECT_EQ(Completions()[1].srb, b.srb);
    EXPECT_EQ(Completions()[1].srb_status, SRB_STATUS_BUSY);
    EXPECT_TRUE(device_.posts().empty());
    EXPECT_EQ(ext_->BusyAnswers, 1u);
    EXPECT_EQ(ext_->HeldRequests, 1u);
    EXPECT_EQ(ext_->HeldRequestsPeak, 1u);

    device_.script_outbound({kContextA});  // the controller's late completion of a
    Interrupt();
    EXPECT_EQ(Completions().size(), 2u);
    ExpectDroppedAndLoggedOnce(1);

    EXPECT_EQ(Start(b), TRUE);  // retried by the port driver
    EXPECT_EQ(device_.posts(), std::vector<uint32_t>{0x00200018});
    device_.script_outbound({kContextA});
    Interrupt();
    ASSERT_EQ(Completions().size(), 3u);
    EXPECT_EQ(Completions()[2].srb, b.srb);
    EXPECT_EQ(Completions()[2].srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(ext_->DroppedControllerValues, 1u);
}

}  // namespace
}  // namespace zsim::iotest
