// The messaging unit's register file: access rules, readiness, the interrupt
// line and its mask, and the access log.
#include "tests/sim/model/model_fixture.h"

namespace zsim::test {
namespace {

// Checks the model's registers from the host's side: which accesses are allowed, when the
// controller reports ready, how the interrupt line follows the queue and its mask, and what the
// logs keep. Two tables drive parameterised tests, each case's name becoming part of the test
// name. Time is virtual, so delays of many seconds cost nothing. A test that needs another
// configuration builds a new model, which leaves the clock and the recorded violations as they
// were.
enum class Op { Read, Write, Narrow };

struct RuleCase {
    const char* name;
    Op op;
    uint32_t offset;
    // Compared as the complete list of reported rules, so a second violation from the same access
    // fails the case too.
    const char* rule;
};

class RegisterRuleTest : public ModelTest, public ::testing::WithParamInterface<RuleCase> {};

TEST_P(RegisterRuleTest, BreachIsReported) {
    const RuleCase& c = GetParam();
    switch (c.op) {
        case Op::Read:
            model->read32(c.offset);
            break;
        case Op::Write:
            // Accepted host states elsewhere in these tests are 1 and 2, so this value also serves
            // as the unknown one for the write to 0xFF0.
            model->write32(c.offset, 0x12345678);
            break;
        case Op::Narrow:
            // A two-byte write: the arguments are offset, width in bytes and whether it is a
            // write.
            model->bad_width_access(c.offset, 2, true);
            break;
    }
    EXPECT_EQ(sink.rules(), std::vector<std::string>{c.rule});
}

// Offsets have to match exactly: 0x31 is not rounded down to the status register at 0x30 but
// counts as unknown.
INSTANTIATE_TEST_SUITE_P(
    Registers, RegisterRuleTest,
    ::testing::Values(RuleCase{"ReadInboundMessage0", Op::Read, 0x10, "read of write-only register"},
                      RuleCase{"ReadInboundQueue", Op::Read, 0x40, "read of write-only register"},
                      RuleCase{"ReadHostState", Op::Read, 0xFF0, "read of write-only register"},
                      RuleCase{"WriteOutboundMessage0", Op::Write, 0x18, "write of read-only register"},
                      RuleCase{"ReadUnknown", Op::Read, 0x20, "unknown register"},
                      RuleCase{"WriteUnknown", Op::Write, 0x14, "unknown register"},
                      RuleCase{"ReadMisaligned", Op::Read, 0x31, "unknown register"},
                      RuleCase{"WriteHostStateValue", Op::Write, 0xFF0, "unknown host state"},
                      RuleCase{"NarrowWrite", Op::Narrow, 0x44, "register access not 32 bits"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(ModelTest, LegalAccessesRaiseNoViolation) {
    model->write32(kInboundMessage0, 0);
    model->read32(kOutboundMessage0);
    model->read32(kOutboundIntStatus);
    model->write32(kOutboundIntStatus, 0);
    model->write32(kOutboundIntMask, 0x1F);
    model->read32(kOutboundIntMask);
    EXPECT_EQ(model->read32(kOutboundQueue), kEmpty);
    model->write32(kHostState, 1);
    model->write32(kHostState, 2);
    // front() is evaluated only when the check fails, and then the list has an entry.
    EXPECT_TRUE(sink.seen.empty()) << sink.seen.front().first;
    EXPECT_EQ(model->host_states(), (std::vector<uint32_t>{1, 2}));
}

// ---- Readiness ----

struct ReadinessCase {
    const char* name;
    // No value means the controller never becomes ready; zero means it is ready from the start.
    std::optional<uint64_t> delay_ns;
    // What the status register reads once the delay has passed; until then it reads 0.
    uint32_t ready_status;
    std::vector<std::pair<uint64_t, uint32_t>> reads;  // (virtual time, expected value)
};

class ReadinessTest : public ModelTest, public ::testing::WithParamInterface<ReadinessCase> {};

TEST_P(ReadinessTest, StatusFollowsVirtualTime) {
    ControllerConfig config;
    config.ready_delay_ns = GetParam().delay_ns;
    config.ready_status = GetParam().ready_status;
    // Replaces the model from SetUp while the clock is still at 0, so the delay is counted from
    // time 0.
    make_model(config);
    for (auto [time, expected] : GetParam().reads) {
        // The times in a case are absolute, so the clock moves by the difference: from
        // 1'999'999'999 to 2'000'000'000 is a step of 1 ns. They must not decrease, because the
        // unsigned subtraction would wrap.
        clock.advance_ns(time - clock.now_ns());
        EXPECT_EQ(model->read32(kOutboundIntStatus), expected) << "at " << time << " ns";
    }
    EXPECT_TRUE(sink.seen.empty());
}

// The reads on either side of a delay pin the boundary: status is still 0 one nanosecond before it
// and ready exactly at it.
INSTANTIATE_TEST_SUITE_P(
    Registers, ReadinessTest,
    ::testing::Values(
        ReadinessCase{"ReadyAtOnce", 0, 1, {{0, 1}}},
        ReadinessCase{"ReadyAfterDelay",
                      2'000'000'000,
                      1,
                      {{0, 0}, {1'999'999'999, 0}, {2'000'000'000, 1}, {30'000'000'000, 1}}},
        ReadinessCase{"NeverReady", std::nullopt, 1, {{0, 0}, {25'000'000'000, 0}, {1'000'000'000'000, 0}}},
        ReadinessCase{"ReadsThree", 500'000'000, 3, {{0, 0}, {500'000'000, 3}, {25'000'000'000, 3}}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(ModelTest, AdvanceAloneMovesReadinessWithoutClock) {
    ControllerConfig config;
    config.ready_delay_ns = 1000;
    // With no clock attached, the model learns the time from advance alone.
    ControllerModel bare(mem, sink, nullptr, config);
    EXPECT_EQ(bare.read32(kOutboundIntStatus), 0u);
    bare.advance(1000);
    EXPECT_EQ(bare.read32(kOutboundIntStatus), 1u);
}

TEST_F(ModelTest, ResetStartsReadinessDelayAgainAndRecordsAcknowledgement) {
    ControllerConfig config;
    config.ready_delay_ns = 1'000'000'000;
    config.outbound_message0 = 0xC0FFEE;
    make_model(config);
    clock.advance_ns(1'000'000'000);
    ASSERT_EQ(model->read32(kOutboundIntStatus), 1u);
    EXPECT_EQ(model->read32(kOutboundMessage0), 0xC0FFEEu);
    // Both writes are recorded in order, including the 0.
    model->write32(kOutboundIntStatus, 0);
    model->write32(kOutboundIntStatus, 1);
    EXPECT_EQ(model->int_status_writes(), (std::vector<uint32_t>{0, 1}));

    // The reset at 1.5 s starts the 1 s delay afresh, so readiness is due at 2.5 s: the read at
    // 2.499999999 s still gives 0 and the next nanosecond gives 1.
    clock.advance_ns(500'000'000);  // 1.5 s
    model->reset();
    clock.advance_ns(999'999'999);
    EXPECT_EQ(model->read32(kOutboundIntStatus), 0u);
    clock.advance_ns(1);
    EXPECT_EQ(model->read32(kOutboundIntStatus), 1u);
}

TEST_F(ModelTest, QueuesUsedBeforeReadyAreViolations) {
    ControllerConfig config;
    config.ready_delay_ns = 1000;
    make_model(config);
    // The reply frame is mapped, so being early is the only thing wrong with lending it.
    map(0x10000, 96, "reply");
    model->write32(kOutboundQueue, 0x10000);
    // Nothing is mapped at this address, yet only the readiness rule is reported for the write.
    model->write32(kInboundQueue, 0x20018);
    EXPECT_EQ(sink.rules(), (std::vector<std::string>{"queue used before controller ready",
                                                      "queue used before controller ready"}));
    EXPECT_TRUE(model->lent_frames().empty());
}

// ---- Interrupt line ----

// With the logs kept the OutboundQueue read takes the long way, without them
// the short one: the line follows the queue either way.
TEST_F(ModelTest, InterruptLineFollowsQueueAndMaskBit3) {
    for (const bool keep : {true, false}) {
        SCOPED_TRACE(keep);
        ControllerConfig config;
        config.keep_logs = keep;
        // A new model for each round brings the mask back to its power-on value and empties the
        // queue.
        make_model(config);
        EXPECT_EQ(model->read32(kOutboundIntMask), 0x1Fu);  // masked at power-on
        EXPECT_FALSE(model->interrupt_asserted());
        model->push_outbound(0x1234);
        EXPECT_FALSE(model->interrupt_asserted());  // 0x1F: bit 3 set
        model->write32(kOutboundIntMask, 0x17);
        EXPECT_TRUE(model->interrupt_asserted());
        model->write32(kOutboundIntMask, 0x08);  // only bit 3 matters
        EXPECT_FALSE(model->interrupt_asserted());
        // The reverse of the write before: every bit set except bit 3, and the line rises because
        // a value is still queued.
        model->write32(kOutboundIntMask, 0xFFFFFFF7);
        EXPECT_TRUE(model->interrupt_asserted());
        // With two values queued, the first read must leave the line up and the second must drop
        // it.
        model->push_outbound(0x5678);
        EXPECT_EQ(model->read32(kOutboundQueue), 0x1234u);
        EXPECT_TRUE(model->interrupt_asserted());  // one value left
        EXPECT_EQ(model->read32(kOutboundQueue), 0x5678u);
        EXPECT_FALSE(model->interrupt_asserted());  // queue empty
        EXPECT_EQ(model->read32(kOutboundQueue), kEmpty);
        EXPECT_FALSE(model->interrupt_asserted());
    }
}

// ---- Access log ----

TEST_F(ModelTest, AccessLogKeepsEveryAccessInOrder) {
    model->write32(kOutboundIntMask, 0x1F);
    clock.advance_ns(500);
    model->write32(kInboundMessage0, 1);
    model->read32(kOutboundIntStatus);
    clock.advance_ns(250);
    // Not a register access, so it leaves no entry; the value appears in the log when the host
    // reads it.
    model->push_outbound(0x80000010);
    model->read32(kOutboundQueue);
    model->read32(kOutboundQueue);
    model->bad_width_access(0x34, 1, false);
    model->write32(kHostState, 2);
    // Each entry holds the write flag, offset, value, virtual time and width in bytes. The read of
    // the empty queue is logged as 0xFFFFFFFF, and the one-byte read is logged too, with value 0.
    const std::vector<RegisterAccess> expected = {
        {true, 0x34, 0x1F, 0, 4},          {true, 0x10, 1, 500, 4},           {false, 0x30, 1, 500, 4},
        {false, 0x44, 0x80000010, 750, 4}, {false, 0x44, 0xFFFFFFFF, 750, 4}, {false, 0x34, 0, 750, 1},
        {true, 0xFF0, 2, 750, 4},
    };
    EXPECT_EQ(model->access_log(), expected);
}

// The same accesses with and without the logs: the counts agree either way,
// and without them nothing is kept.
TEST_F(ModelTest, LogsCanBeSwitchedOffLeavingTheirCounts) {
    // Mapped once, outside the loop, since the memory outlives each round's model.
    map(0x00010000, 96 * 2, "replies");
    const uint8_t event_control[8] = {0x00, 0x00, 0x01, 0x02, 0x01, 0x00, 0x00, 0x00};  // enable, Context 1
    map(0x00020000, sizeof event_control, "event control");
    put(0x00020000, {event_control[0], event_control[1], event_control[2], event_control[3], event_control[4],
                     event_control[5], event_control[6], event_control[7]});
    for (const bool keep : {true, false}) {
        SCOPED_TRACE(keep);
        ControllerConfig config;
        config.keep_logs = keep;
        make_model(config);
        model->write32(kHostState, 1);
        model->write32(kOutboundIntStatus, 0);
        model->write32(kOutboundQueue, 0x00010000);
        model->write32(kOutboundQueue, 0x00010060);
        model->write32(kInboundQueue, 0x00020000);
        // Two register reads, one for the value and one that finds the queue empty; both are
        // counted below.
        EXPECT_EQ(drain_outbound(), (std::vector<uint32_t>{0x80008000}));
        model->bad_width_access(0x34, 2, true);

        // Eight accesses: five writes, the two reads of the drain and the narrow write. Then one
        // host state, one status write and one inbound post, and last the two lendings.
        EXPECT_EQ(model->log_counts(), (LogCounts{8, 1, 1, 1, 2}));
        EXPECT_EQ(model->access_log().size(), keep ? 8u : 0u);
        EXPECT_EQ(model->host_states(), keep ? std::vector<uint32_t>{1} : std::vector<uint32_t>{});
        EXPECT_EQ(model->int_status_writes(), keep ? std::vector<uint32_t>{0} : std::vector<uint32_t>{});
        EXPECT_EQ(model->inbound_posts().size(), keep ? 1u : 0u);
        const std::vector<uint64_t> lendings = {0x00010000, 0x00010060};
        EXPECT_EQ(model->lending_history(), keep ? lendings : std::vector<uint64_t>{});
        // Lent frames and the notification switch are working state and not logs, so they are the
        // same in both rounds. The acknowledgement used 0x10000.
        EXPECT_EQ(model->lent_frames(), std::vector<uint64_t>{0x00010060});
        EXPECT_TRUE(model->events_enabled());
    }
}

}  // namespace
}  // namespace zsim::test
