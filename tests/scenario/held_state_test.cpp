// Nothing held for good: requests the controller never completes after a bus
// reset, records the port driver rewrites between two requests, the bounce
// buffer of a lost pass-through, and the driver's own recovery of a
// controller that keeps what it was given.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "driver/io/request_tracking.h"
#include "driver/management/management.h"
#include "driver/management/pass_through.h"
#include "driver/messaging/messaging_unit.h"
#include "driver/messaging/recovery.h"
#include "driver/messaging/registers.h"
#include "tests/scenario/request_path_fixture.h"

namespace zsim::scenario {
namespace {

constexpr uint32_t kBytes = 4096;
constexpr uint64_t kSecond = 1'000'000'000ull;

// A controller that takes pass-through frames and never answers them.
class LosesPassThrough : public DefaultFrameHandler {
public:
    PassThroughOutcome pass_through(const DecodedPassThroughFrame&, DmaAccess&) override {
        PassThroughOutcome outcome;
        outcome.kind = CompletionKind::None;
        return outcome;
    }
};

class HeldStateTest : public RequestPathBench {
protected:
    void SetUp() override { Bring(/*sg64=*/false, /*dump=*/false); }

    // Moves virtual time as the bench's world does: interrupts delivered,
    // what the port driver has due done, then on to the next thing due (the
    // controller's or the port driver's), until `done` holds or `limit_ns`
    // of virtual time have passed. Returns whether `done` held.
    template <typename Done>
    bool RunUntil(Done done, uint64_t limit_ns) {
        VirtualClock& clock = machine().clock();
        const uint64_t end = clock.now_ns() + limit_ns;
        for (;;) {
            adapter_->service_interrupts();
            adapter_->run_due();
            adapter_->service_interrupts();
            if (done()) {
                return true;
            }
            const uint64_t now = clock.now_ns();
            if (now >= end) {
                return false;
            }
            uint64_t next = end;
            for (const std::optional<uint64_t>& due : {model_.next_due_ns(), adapter_->next_due_ns()}) {
                if (due && *due > now) {
                    next = std::min(next, *due);
                }
            }
            clock.advance_ns(next - now);
            adapter_->advance_device(clock.now_ns());
        }
    }

    // The status a request was last completed with, or nullopt.
    std::optional<UCHAR> LastStatus(const SCSI_REQUEST_BLOCK* srb) const {
        std::optional<UCHAR> status;
        for (const Completion& completion : adapter_->completions()) {
            if (completion.srb == srb) {
                status = completion.srb_status;
            }
        }
        return status;
    }

    // Starts a READ(10) of one page on a record of its own, whose completion
    // the disks' firmware drops.
    SCSI_REQUEST_BLOCK& StartDropped(uint32_t lba) {
        disks_.inject_once(FaultKind::Drop);
        const uint32_t buffer = buffers_++;
        return StartTransfer(
            kRead10, lba,
            Buffer(0x00800000 + buffer * 0x10000ull, kBytes, 0, "dropped " + std::to_string(buffer)), kBytes);
    }
    uint32_t buffers_ = 0;

    // The same request started again on its own record, as a requester
    // reuses what it got back.
    void Restart(SCSI_REQUEST_BLOCK& srb) {
        srb.SrbStatus = 0;
        srb.ScsiStatus = 0;
        srb.DataTransferLength = kBytes;
        EXPECT_EQ(adapter_->start(&srb), TRUE);
    }

    ULONG Held() {
        ULONG held = 0;
        adapter_->exclude_interrupt([&] { held = ext_->HeldRequests; });
        return held;
    }
};

// This used to stop the adapter for good: each request the controller lost
// kept its slot and its record busy after the reset, until nothing could be
// posted. Now the held slots age, the driver restarts the controller by
// itself, and every record takes requests again.
TEST_F(HeldStateTest, LostCompletionsAreReleasedByTheDriversRecovery) {
    struct Case {
        const char* name;
        uint32_t lost;
        uint32_t reset_after;          // an earlier reset after this many were started, or 0
        uint64_t recovered_within_ns;  // from the (last) reset
    };
    const Case cases[] = {
        {.name = "one lost: the age bound", .lost = 1, .reset_after = 0, .recovered_within_ns = 27 * kSecond},
        // At once: 20.6 s, where the age bound would take 22.6 s.
        {.name = "the count bound",
         .lost = RECOVERY_HELD_LIMIT,
         .reset_after = 0,
         .recovered_within_ns = 21 * kSecond},
        // The first reset arms the age bound; the second reaches the count
        // and brings the recovery forward.
        {.name = "the count bound reached by a second reset",
         .lost = RECOVERY_HELD_LIMIT,
         .reset_after = RECOVERY_HELD_LIMIT - 1,
         .recovered_within_ns = 21 * kSecond},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ULONG recoveries = ext_->Recoveries;
        std::vector<SCSI_REQUEST_BLOCK*> lost;
        for (uint32_t i = 0; i < c.lost; ++i) {
            lost.push_back(&StartDropped(i * 8));
            if (i + 1 == c.reset_after) {
                adapter_->service_interrupts();
                EXPECT_EQ(adapter_->reset_bus(0), TRUE);
                EXPECT_EQ(ext_->RecoveryState, RECOVERY_ARMED);
            }
        }
        adapter_->service_interrupts();
        ASSERT_EQ(adapter_->outstanding().size(), c.lost - c.reset_after);
        EXPECT_EQ(adapter_->reset_bus(0), TRUE);  // the port driver's timeout
        EXPECT_EQ(Held(), c.lost);
        EXPECT_EQ(ext_->RecoveryState, RECOVERY_ARMED);

        // Until the recovery, a record whose Context is held takes no frame.
        const size_t posts = model_.inbound_posts().size();
        Restart(*lost[0]);
        EXPECT_EQ(model_.inbound_posts().size(), posts);

        const uint64_t reset_at = machine().clock().now_ns();
        ASSERT_TRUE(RunUntil([&] { return ext_->Recoveries == recoveries + 1; }, c.recovered_within_ns));
        EXPECT_EQ(Held(), 0u);
        EXPECT_EQ(ext_->RecoveryState, RECOVERY_IDLE);
        EXPECT_EQ(ext_->RecoveryFailures, 0u);
        EXPECT_LE(machine().clock().now_ns() - reset_at, c.recovered_within_ns);
        EXPECT_FALSE(adapter_->paused());

        // The request turned away busy was retried by the port driver and
        // completes; so does a new one on every other record that was held.
        ASSERT_TRUE(RunUntil([&] { return LastStatus(lost[0]) == SRB_STATUS_SUCCESS; }, kSecond));
        for (size_t i = 1; i < lost.size(); ++i) {
            Restart(*lost[i]);
        }
        ASSERT_TRUE(RunUntil([&] { return adapter_->outstanding().empty(); }, kSecond));
        for (SCSI_REQUEST_BLOCK* srb : lost) {
            EXPECT_EQ(LastStatus(srb), SRB_STATUS_SUCCESS);
        }
    }
}

// The recovery is the controller's own stop and restart, done from the
// timer with no busy wait: masked, host state 1, the handshake, every reply
// frame lent again, host state 2, unmasked; the adapter paused meanwhile.
TEST_F(HeldStateTest, RecoveryStopsAndRestartsTheControllerWithTheAdapterPaused) {
    StartDropped(0);
    adapter_->service_interrupts();
    adapter_->reset_bus(0);
    const std::vector<uint32_t> states_before = model_.host_states();
    const uint32_t mask_before = model_.interrupt_mask();
    const size_t lent_before = model_.lending_history().size();
    const uint64_t stalls_before = port().stall_calls();
    ASSERT_TRUE(RunUntil([&] { return ext_->Recoveries == 1; }, 30 * kSecond));

    std::vector<uint32_t> states = model_.host_states();
    states.erase(states.begin(), states.begin() + static_cast<std::ptrdiff_t>(states_before.size()));
    EXPECT_EQ(states, (std::vector<uint32_t>{1, 2}));
    EXPECT_GE(model_.lending_history().size() - lent_before, 512u);
    EXPECT_EQ(model_.lent_frames().size(), 512u);
    EXPECT_EQ(model_.interrupt_mask(), mask_before);
    EXPECT_EQ(ext_->InterruptMaskDepth, 0);
    EXPECT_EQ(port().stall_calls(), stalls_before);  // every wait was a timer's
    const LaterCounters later = adapter_->later_counters();
    EXPECT_EQ(later.pauses, 1u);
    EXPECT_EQ(later.resumes, 1u);
    EXPECT_GE(later.timer_calls, 6u);
}

// Before it stops the controller, the recovery waits for the requests still
// posted, a tenth of a second at a time, at most 2 s; what is left then is
// completed as reset and held. The controller is masked while stopped.
TEST_F(HeldStateTest, TheRecoveryDrainsPostedRequestsBeforeTheStop) {
    struct Case {
        const char* name;
        bool answered;           // the second request is answered 2.35 s after the reset, else held
        uint64_t stop_after_ns;  // from the reset
        UCHAR second_status;
        ULONG resets;
    };
    const Case cases[] = {
        // The age bound (2 s), then four ticks of the drain: the answer came
        // between the third and the fourth.
        {.name = "answered during the drain",
         .answered = true,
         .stop_after_ns = 2'400'000'000ull,
         .second_status = SRB_STATUS_SUCCESS,
         .resets = 0},
        // The age bound, then the whole drain of 20 ticks.
        {.name = "still posted after the drain",
         .answered = false,
         .stop_after_ns = 4 * kSecond,
         .second_status = SRB_STATUS_BUS_RESET,
         .resets = 1},
    };
    uint32_t lba = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ULONG recoveries = ext_->Recoveries;
        // An event wait on a path the reset leaves alone: the stop ends it.
        std::vector<uint8_t> wait_buffer(64, 0);
        reinterpret_cast<SRB_IO_CONTROL*>(wait_buffer.data())->ControlCode = CTL_EVENT_WAIT;
        SCSI_REQUEST_BLOCK& wait = adapter_->new_request().srb;
        wait.Function = SRB_FUNCTION_IO_CONTROL;
        wait.PathId = 1;
        wait.DataBuffer = wait_buffer.data();
        wait.DataTransferLength = static_cast<ULONG>(wait_buffer.size());
        EXPECT_EQ(adapter_->start(&wait), TRUE);
        StartDropped(lba);
        adapter_->service_interrupts();
        adapter_->reset_bus(0);
        const uint64_t reset_at = machine().clock().now_ns();
        if (c.answered) {
            model_.set_completion_latency(2'350'000'000ull);
        } else {
            disks_.inject_once(FaultKind::Hold);
        }
        SCSI_REQUEST_BLOCK& second = StartTransfer(
            kRead10, lba + 64,
            Buffer(0x00C00000 + lba * 0x1000ull, kBytes, 0, std::string("second ") + c.name), kBytes);
        model_.set_completion_latency(0);
        lba += 8;
        adapter_->service_interrupts();
        ASSERT_TRUE(RunUntil([&] { return ext_->RecoveryState == RECOVERY_STOPPING; }, 5 * kSecond));
        EXPECT_EQ(machine().clock().now_ns() - reset_at, c.stop_after_ns);
        EXPECT_EQ(LastStatus(&second), c.second_status);
        EXPECT_EQ(LastStatus(&wait), SRB_STATUS_ABORTED);
        EXPECT_EQ(ext_->RecoveryResets, c.resets);
        EXPECT_EQ(Held(), 1u + c.resets);
        EXPECT_EQ(model_.interrupt_mask(), INTERRUPT_MASK_ALL);
        EXPECT_EQ(ext_->InterruptMaskDepth, 1);

        ASSERT_TRUE(RunUntil([&] { return ext_->Recoveries == recoveries + 1; }, 30 * kSecond));
        EXPECT_EQ(Held(), 0u);
        EXPECT_EQ(ext_->InterruptMaskDepth, 0);
        disks_.release_held(model_);  // a late answer to a request reset: dropped
        adapter_->service_interrupts();
        EXPECT_EQ(LastStatus(&second), c.second_status);
    }
}

// A controller that does not pass its handshake again: each of the three
// attempts waits 15 s, then polls every half second until the handshake's
// bound of 50 polls, and is logged. The controller stays masked with the
// recovery's depth taken back, the adapter is resumed, and the slots still
// held arm the next recovery, which restarts the controller once it is
// ready. A recovery before it succeeded: nothing of it carries over.
TEST_F(HeldStateTest, ARecoveryWhoseHandshakeFailsGivesUpAfterItsAttempts) {
    StartDropped(0);
    adapter_->service_interrupts();
    adapter_->reset_bus(0);
    ASSERT_TRUE(RunUntil([&] { return ext_->Recoveries == 1; }, 30 * kSecond));

    StartDropped(8);
    adapter_->service_interrupts();
    adapter_->reset_bus(0);
    ASSERT_TRUE(RunUntil([&] { return ext_->RecoveryState == RECOVERY_STOPPING; }, 5 * kSecond));
    model_.set_never_ready();
    const std::vector<uint32_t> states_before = model_.host_states();
    const size_t logged_before = adapter_->error_log().size();
    const uint64_t stopped_at = machine().clock().now_ns();
    ASSERT_TRUE(RunUntil(
        [&] { return ext_->RecoveryFailures == RECOVERY_ATTEMPTS && ext_->RecoveryState == RECOVERY_ARMED; },
        200 * kSecond));
    EXPECT_EQ(machine().clock().now_ns() - stopped_at,
              1000ull * (RECOVERY_SETTLE_US +
                         RECOVERY_ATTEMPTS * (RECOVERY_PREWAIT_US + READY_POLL_ATTEMPTS * RECOVERY_POLL_US)));
    EXPECT_EQ(ext_->Recoveries, 1u);
    std::vector<ErrorLogEntry> logged = adapter_->error_log();
    logged.erase(logged.begin(), logged.begin() + static_cast<std::ptrdiff_t>(logged_before));
    const ErrorLogEntry failed{nullptr, 0, 0, 0, SP_INTERNAL_ADAPTER_ERROR, ERROR_ID_RECOVERY_HANDSHAKE};
    EXPECT_EQ(logged, std::vector<ErrorLogEntry>(RECOVERY_ATTEMPTS, failed));
    EXPECT_EQ(model_.host_states(), states_before);  // stopped, never running again
    EXPECT_EQ(model_.interrupt_mask(), INTERRUPT_MASK_ALL);
    EXPECT_EQ(ext_->InterruptMaskDepth, 0);
    EXPECT_EQ(Held(), 1u);
    EXPECT_FALSE(adapter_->paused());

    model_.set_ready_after(0);
    ASSERT_TRUE(RunUntil([&] { return ext_->Recoveries == 2; }, 30 * kSecond));
    EXPECT_EQ(ext_->RecoveryFailures, RECOVERY_ATTEMPTS);
    EXPECT_EQ(Held(), 0u);
    EXPECT_EQ(ext_->InterruptMaskDepth, 0);
    EXPECT_EQ(model_.interrupt_mask() & INTERRUPT_MASK_OUTBOUND_QUEUE, 0u);
    EXPECT_EQ(model_.host_states().back(), HOST_STATE_RUNNING);
}

// A stop and restart of the port driver's takes over from a recovery at any
// step: the restart voids what was held, the recovery's own masking is taken
// back, and a recovery that had paused the adapter resumes it at its next
// timer call.
TEST_F(HeldStateTest, AStopAndRestartOfThePortDriversEndsARecovery) {
    struct Case {
        const char* name;
        ULONG reached;  // the recovery's state when the port driver stops the adapter
        ULONG after;    // its state after the restart
    };
    const Case cases[] = {
        {.name = "armed", .reached = RECOVERY_ARMED, .after = RECOVERY_IDLE},
        {.name = "draining", .reached = RECOVERY_DRAINING, .after = RECOVERY_RESUMING},
        {.name = "stopping", .reached = RECOVERY_STOPPING, .after = RECOVERY_RESUMING},
        {.name = "in its handshake", .reached = RECOVERY_HANDSHAKE, .after = RECOVERY_RESUMING},
    };
    uint32_t lba = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A second request keeps the drain going while it is held.
        StartDropped(lba);
        disks_.inject_once(FaultKind::Hold);
        StartTransfer(kRead10, lba + 64,
                      Buffer(0x00C00000 + lba * 0x1000ull, kBytes, 0, std::string("held ") + c.name), kBytes);
        lba += 8;
        adapter_->service_interrupts();
        adapter_->reset_bus(1);  // the second stays posted
        adapter_->reset_bus(0);
        ASSERT_TRUE(RunUntil([&] { return ext_->RecoveryState == c.reached; }, 30 * kSecond));

        EXPECT_EQ(adapter_->adapter_control(ScsiStopAdapter, nullptr), ScsiAdapterControlSuccess);
        EXPECT_EQ(adapter_->adapter_control(ScsiRestartAdapter, nullptr), ScsiAdapterControlSuccess);
        EXPECT_EQ(ext_->RecoveryState, c.after);
        EXPECT_EQ(Held(), 0u);
        EXPECT_EQ(ext_->InterruptMaskDepth, 0);
        EXPECT_EQ(model_.interrupt_mask() & INTERRUPT_MASK_OUTBOUND_QUEUE, 0u);

        ASSERT_TRUE(
            RunUntil([&] { return ext_->RecoveryState == RECOVERY_IDLE && !adapter_->paused(); }, kSecond));
        const LaterCounters later = adapter_->later_counters();
        EXPECT_EQ(later.resumes, later.pauses);
        disks_.release_held(model_);
        adapter_->service_interrupts();
        ASSERT_TRUE(RunUntil([&] { return adapter_->outstanding().empty(); }, kSecond));
    }
    EXPECT_EQ(ext_->Recoveries, 0u);
}

// A request started while the recovery pauses the adapter waits in the port
// driver's queue, and runs once the controller is back.
TEST_F(HeldStateTest, RequestsDuringTheRecoveryWaitForIt) {
    StartDropped(0);
    adapter_->service_interrupts();
    adapter_->reset_bus(0);
    ASSERT_TRUE(RunUntil([&] { return adapter_->paused(); }, 3 * kSecond));
    SCSI_REQUEST_BLOCK& waiting =
        StartTransfer(kRead10, 64, Buffer(0x00C00000, kBytes, 0, "waiting"), kBytes);
    EXPECT_EQ(adapter_->queued(), 1u);
    ASSERT_TRUE(RunUntil([&] { return LastStatus(&waiting).has_value(); }, 30 * kSecond));
    EXPECT_EQ(LastStatus(&waiting), SRB_STATUS_SUCCESS);
    EXPECT_EQ(ext_->Recoveries, 1u);
}

// Late completions that do come back release their slots: no recovery.
TEST_F(HeldStateTest, HeldCompletionsThatComeBackNeedNoRecovery) {
    disks_.inject_once(FaultKind::Hold);
    SCSI_REQUEST_BLOCK& held = StartTransfer(kRead10, 0, Buffer(0x00800000, kBytes, 0, "held"), kBytes);
    adapter_->service_interrupts();
    adapter_->reset_bus(0);
    EXPECT_EQ(Held(), 1u);
    disks_.release_held(model_);
    adapter_->service_interrupts();
    EXPECT_EQ(Held(), 0u);
    ASSERT_TRUE(RunUntil([&] { return ext_->RecoveryState == RECOVERY_IDLE; }, 3 * kSecond));
    EXPECT_EQ(ext_->Recoveries, 0u);
    EXPECT_EQ(adapter_->later_counters().pauses, 0u);
    Restart(held);
    ASSERT_TRUE(RunUntil([&] { return LastStatus(&held) == SRB_STATUS_SUCCESS; }, kSecond));
}

// What the port driver does to a record between two requests is its own
// business: held state lives in the adapter record. Request A is lost after
// a reset; request B gets A's record, whatever its bytes say, and is for a
// target without a disk. A's late completion must never complete B.
TEST_F(HeldStateTest, ARewrittenRecordNeverTakesAHeldContext) {
    struct Case {
        const char* name;
        int fill;  // -1: the record is left as it was
    };
    const Case cases[] = {
        {.name = "kept", .fill = -1}, {.name = "zeroed", .fill = 0x00}, {.name = "rewritten", .fill = 0xA5}};
    uint32_t lba = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        disks_.inject_once(FaultKind::Hold);
        SCSI_REQUEST_BLOCK& a = StartTransfer(
            kRead10, lba, Buffer(0x00800000 + lba * 0x1000ull, kBytes, 0, std::string("a ") + c.name),
            kBytes);
        lba += 8;
        adapter_->service_interrupts();
        adapter_->reset_bus(0);
        ASSERT_EQ(LastStatus(&a), SRB_STATUS_BUS_RESET);
        if (c.fill >= 0) {
            std::memset(a.SrbExtension, c.fill, sizeof(RequestExtension));
        }
        // B on A's record: target 5 has no disk.
        a.TargetId = 5;
        Restart(a);
        EXPECT_EQ(LastStatus(&a), SRB_STATUS_BUS_RESET);  // turned away busy, queued again
        disks_.release_held(model_);                      // A's late completion
        adapter_->service_interrupts();
        ASSERT_TRUE(RunUntil([&] { return adapter_->outstanding().empty(); }, kSecond));
        EXPECT_EQ(LastStatus(&a), SRB_STATUS_SELECTION_TIMEOUT);
        EXPECT_EQ(Held(), 0u);
        a.TargetId = 0;
    }
}

// A bounce-path pass-through the controller loses keeps the bounce buffer
// through the reset that completes it; a restart of the port driver's, after
// which the controller holds nothing, gives it back at once.
TEST_F(HeldStateTest, RestartVoidsHeldStateAndTheBounceBuffer) {
    std::vector<uint8_t> first(sizeof(PassThroughRequest) + 2 + 512);
    // LOG READ of 512 bytes: opcode 0xCA, two parameter bytes with the length.
    auto LogRead = [&](std::vector<uint8_t>& buffer) -> SCSI_REQUEST_BLOCK& {
        std::fill(buffer.begin(), buffer.end(), 0);
        auto* header = reinterpret_cast<PassThroughRequest*>(buffer.data());
        header->Control.ControlCode = CTL_PASS_THROUGH;
        header->Opcode = PT_OPCODE_LOG_READ;
        header->ParamLength = 2;
        buffer[PT_REQUEST_PARAMS_OFFSET] = 0x00;
        buffer[PT_REQUEST_PARAMS_OFFSET + 1] = 0x02;
        SCSI_REQUEST_BLOCK& srb = adapter_->new_request().srb;
        srb.Function = SRB_FUNCTION_IO_CONTROL;
        srb.DataBuffer = buffer.data();
        srb.DataTransferLength = static_cast<ULONG>(buffer.size());
        EXPECT_EQ(adapter_->start(&srb), TRUE);
        return srb;
    };
    LosesPassThrough loses;
    disks_.set_pass_through_handler(&loses);
    SCSI_REQUEST_BLOCK& lost = LogRead(first);
    EXPECT_TRUE(ext_->BounceBusy);
    adapter_->reset_bus(0);
    EXPECT_EQ(LastStatus(&lost), SRB_STATUS_BUS_RESET);
    EXPECT_TRUE(ext_->BounceBusy);
    EXPECT_EQ(Held(), 1u);

    EXPECT_EQ(adapter_->adapter_control(ScsiStopAdapter, nullptr), ScsiAdapterControlSuccess);
    EXPECT_EQ(adapter_->adapter_control(ScsiRestartAdapter, nullptr), ScsiAdapterControlSuccess);
    adapter_->service_interrupts();
    EXPECT_FALSE(ext_->BounceBusy);
    EXPECT_EQ(Held(), 0u);
    EXPECT_EQ(ext_->RecoveryState, RECOVERY_IDLE);
    EXPECT_FALSE(adapter_->paused());

    // A late value of the lost request, after the restart: dropped unread.
    const ULONG dropped = ext_->DroppedControllerValues;
    model_.push_outbound(
        static_cast<uint32_t>(machine().memory().to_physical(lost.SrbExtension)->physical >> 1));
    adapter_->service_interrupts();
    EXPECT_EQ(ext_->DroppedControllerValues, dropped + 1);

    // The record and the bounce buffer take the next request at once.
    const size_t posts = model_.inbound_posts().size();
    LogRead(first);
    EXPECT_EQ(model_.inbound_posts().size(), posts + 1);
    EXPECT_TRUE(ext_->BounceBusy);
    disks_.set_pass_through_handler(nullptr);
}

// A reset count that wraps past 2^32 must not make an old request look
// fresh: held is a state of the slot, not a comparison of counts.
TEST_F(HeldStateTest, ResetCountThatWrapsKeepsHeldRequestsHeld) {
    ext_->BusResets = 0xFFFFFFFFu;
    disks_.inject_once(FaultKind::Hold);
    SCSI_REQUEST_BLOCK& a = StartTransfer(kRead10, 0, Buffer(0x00800000, kBytes, 0, "a"), kBytes);
    adapter_->service_interrupts();
    adapter_->reset_bus(0);
    adapter_->reset_bus(0);
    EXPECT_EQ(ext_->BusResets, 1u);
    EXPECT_EQ(Held(), 1u);
    const size_t posts = model_.inbound_posts().size();
    Restart(a);
    EXPECT_EQ(model_.inbound_posts().size(), posts);
    disks_.release_held(model_);
    ASSERT_TRUE(RunUntil([&] { return LastStatus(&a) == SRB_STATUS_SUCCESS; }, kSecond));
}

}  // namespace
}  // namespace zsim::scenario
