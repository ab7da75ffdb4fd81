// Completions a handler times itself: an extra delay per command, a command
// answered twice, and completions held back until the test releases them.
#include <deque>

#include "tests/sim/model/model_fixture.h"

namespace zsim::test {
namespace {

// Three request records 0x2000 apart: frame at +0x18, status block at
// +0x1C6C, Context = record / 2.
constexpr uint64_t kRecords[] = {0x00200000, 0x00202000, 0x00204000};
constexpr size_t kRecordSize = 0x1CB8;
constexpr uint32_t kFrameA = 0x00200018;
constexpr uint32_t kFrameB = 0x00202018;
constexpr uint32_t kFrameC = 0x00204018;
constexpr uint32_t kContextA = 0x00100000;
constexpr uint32_t kContextB = 0x00101000;
constexpr uint32_t kContextC = 0x00102000;
constexpr uint32_t kReplyFrame0 = 0x80008000;  // frame at 0x00010000
constexpr uint32_t kReplyFrame1 = 0x80008030;  // frame at 0x00010060

// Answers each command with the next scripted outcome; a fast completion
// once the script runs out.
class ScriptedHandler : public FrameHandler {
public:
    ScsiOutcome scsi(const DecodedScsiFrame&, DmaAccess&) override {
        if (scsi_script.empty()) return ScsiOutcome{};
        ScsiOutcome next = scsi_script.front();
        scsi_script.pop_front();
        return next;
    }
    PassThroughOutcome pass_through(const DecodedPassThroughFrame&, DmaAccess&) override {
        return pass_through_outcome;
    }
    std::deque<ScsiOutcome> scsi_script;
    PassThroughOutcome pass_through_outcome;
};

ScsiOutcome fast(uint64_t delay_ns = 0) {
    ScsiOutcome o;
    o.delay_ns = delay_ns;
    return o;
}

// CHECK CONDITION with a status block whose first bytes say sense valid, 18
// bytes of sense, response code 0x70.
ScsiOutcome check_condition(uint64_t delay_ns = 0) {
    ScsiOutcome o;
    o.kind = CompletionKind::Reply;
    o.scsi_status = 0x02;
    o.transfer_count = 0x200;
    std::array<uint8_t, 68> block{};
    block[0x02] = 0x02;
    block[0x08] = 18;
    block[0x10] = 0x70;
    o.status_block = block;
    o.delay_ns = delay_ns;
    return o;
}

std::vector<uint8_t> padded(std::vector<uint8_t> bytes, size_t size) {
    bytes.resize(size, 0);
    return bytes;
}

// The reply frame and status block check_condition() produces for a command
// with Context 0x00100000.
const std::vector<uint8_t> kCheckConditionReplyA = padded(
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00}, 96);
const std::vector<uint8_t> kCheckConditionBlock = padded(
    {0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x12, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x70},
    68);

class CompletionTimingTest : public ModelTest {
protected:
    void SetUp() override {
        ModelTest::SetUp();
        model->set_frame_handler(&scripted);
        for (uint64_t record : kRecords) map(record, kRecordSize, "record-" + std::to_string(record));
        map(0x00010000, 96 * 2, "replies");
    }
    // TEST UNIT READY for target 1 in the record whose frame is at `frame`:
    // no data, no element.
    void post_command(uint32_t frame) {
        const uint32_t record = frame - 0x18;
        std::vector<uint8_t> bytes(512, 0);
        bytes[0x02] = 0x01;  // Target; function 0 (SCSI I/O) at byte 3
        bytes[0x08] = 0x06;  // CdbLength
        bytes[0x09] = 0x40;
        store_le32(bytes, 0x04, record >> 1);      // Context
        store_le32(bytes, 0x24, record + 0x1C6C);  // StatusAddress
        put(frame, bytes);
        model->write32(kInboundQueue, frame);
    }
    static void store_le32(std::vector<uint8_t>& bytes, size_t offset, uint32_t value) {
        for (size_t i = 0; i < 4; ++i) bytes[offset + i] = uint8_t(value >> (8 * i));
    }
    void at(uint64_t ns) {
        clock.advance_ns(ns - clock.now_ns());
        model->advance(ns);
    }
    ScriptedHandler scripted;
};

TEST_F(CompletionTimingTest, PerCommandDelayIsAddedToTheLatencyAndReordersCompletions) {
    model->set_completion_latency(1000);
    model->write32(kOutboundQueue, 0x00010000);
    scripted.scsi_script = {fast(3000), fast(0), check_condition(1000)};
    post_command(kFrameA);
    post_command(kFrameB);
    post_command(kFrameC);

    struct Step {
        uint64_t ns;
        std::vector<uint32_t> seen;
    };
    const Step steps[] = {
        {999, {}},  {1000, {kContextB}}, {1999, {}}, {2000, {kReplyFrame0}},
        {3999, {}}, {4000, {kContextA}}, {9000, {}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.ns);
        at(step.ns);
        EXPECT_EQ(drain_outbound(), step.seen);
    }
    EXPECT_EQ(get(0x00010000, 8), (std::vector<uint8_t>{0x00, 0x00, 0x00, 0x00, 0x00, 0x20, 0x10, 0x00}));
    EXPECT_TRUE(sink.seen.empty());
}

// Completions leave by due time and, due at one time, in the order they were
// scheduled, whatever mix of delays and latencies put them there.
struct DueOrderCase {
    const char* name;
    struct Post {
        uint64_t ns;
        uint64_t latency_ns;
        uint32_t frame;
        uint64_t delay_ns;
    };
    std::vector<Post> posts;
    struct Check {
        uint64_t ns;
        std::vector<uint32_t> seen;
    };
    std::vector<Check> checks;  // after the last post
};

class DueOrderTest : public CompletionTimingTest, public ::testing::WithParamInterface<DueOrderCase> {};

TEST_P(DueOrderTest, CompletionsLeaveByDueTimeThenSchedulingOrder) {
    for (const auto& post : GetParam().posts) {
        at(post.ns);
        model->set_completion_latency(post.latency_ns);
        scripted.scsi_script = {fast(post.delay_ns)};
        post_command(post.frame);
    }
    for (const auto& check : GetParam().checks) {
        SCOPED_TRACE(check.ns);
        at(check.ns);
        EXPECT_EQ(drain_outbound(), check.seen);
    }
    EXPECT_TRUE(sink.seen.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Timing, DueOrderTest,
    ::testing::Values(
        DueOrderCase{"EarlierDelayedOneIsTiedWithALaterOne",
                     {{0, 0, kFrameA, 3000}, {0, 0, kFrameB, 4000}, {0, 0, kFrameC, 3000}},
                     {{2999, {}}, {3000, {kContextA, kContextC}}, {3999, {}}, {4000, {kContextB}}}},
        DueOrderCase{"TwoOvertakingOnesDueTogether",
                     {{0, 0, kFrameA, 5000}, {0, 0, kFrameB, 3000}, {1000, 0, kFrameC, 2000}},
                     {{2999, {}}, {3000, {kContextB, kContextC}}, {4999, {}}, {5000, {kContextA}}}},
        DueOrderCase{"LowerLatencyOvertakes",
                     {{0, 1000, kFrameA, 0}, {0, 1000, kFrameB, 0}, {500, 0, kFrameC, 0}},
                     {{500, {kContextC}}, {999, {}}, {1000, {kContextA, kContextB}}}},
        DueOrderCase{"DueAtOnceBehindAWaitingOne",
                     {{0, 0, kFrameA, 1000}, {0, 0, kFrameB, 0}, {1000, 0, kFrameC, 0}},
                     {{1000, {kContextB, kContextA, kContextC}}}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Twenty commands, each due before all those posted before it, and two due
// with one of them or after all: they leave by due time and, at one time, in
// the order they were posted, in two rounds (the second starting where the
// first left the queues).
TEST_F(CompletionTimingTest, ManyOvertakingCompletionsLeaveInDueOrder) {
    constexpr uint32_t kManyRecords = 0x00300000;
    constexpr uint32_t kRecordStep = 0x2000;
    for (uint32_t i = 0; i < 22; ++i)
        map(kManyRecords + i * kRecordStep, kRecordSize, "many-" + std::to_string(i));
    const auto context = [](uint32_t i) { return (kManyRecords + i * kRecordStep) >> 1; };
    const auto contexts = [&](std::initializer_list<uint32_t> commands) {
        std::vector<uint32_t> out;
        for (uint32_t i : commands) out.push_back(context(i));
        return out;
    };
    uint64_t start = 0;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        for (uint32_t i = 0; i < 20; ++i) scripted.scsi_script.push_back(fast(1000 * (20 - i)));
        scripted.scsi_script.push_back(fast(5000));   // due with command 15
        scripted.scsi_script.push_back(fast(25000));  // after all
        for (uint32_t i = 0; i < 22; ++i) post_command(kManyRecords + i * kRecordStep + 0x18);
        EXPECT_EQ(model->next_due_ns(), start + 1000);
        at(start + 5000);
        EXPECT_EQ(drain_outbound(), contexts({19, 18, 17, 16, 15, 20}));
        EXPECT_EQ(model->next_due_ns(), start + 6000);
        at(start + 30000);
        EXPECT_EQ(drain_outbound(), contexts({14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 21}));
        EXPECT_EQ(model->next_due_ns(), std::nullopt);
        start += 30000;
    }
    EXPECT_TRUE(sink.seen.empty());
}

// Replies waiting out their delays side by side, one leaving while another
// comes in, each answered with its own bytes; a restart forgets those still
// waiting, and the next delayed reply after it is answered as usual.
TEST_F(CompletionTimingTest, DelayedRepliesKeepTheirOwnBytesAsOthersComeAndGo) {
    const auto context_of = [this](uint64_t reply_frame) { return get(reply_frame + 4, 4); };
    model->write32(kOutboundQueue, 0x00010000);
    model->write32(kOutboundQueue, 0x00010060);
    scripted.scsi_script = {check_condition(3000), check_condition(1000), check_condition(500)};
    post_command(kFrameA);
    post_command(kFrameB);
    at(1000);
    EXPECT_EQ(drain_outbound(), (std::vector<uint32_t>{kReplyFrame0}));
    EXPECT_EQ(context_of(0x00010000), (std::vector<uint8_t>{0x00, 0x10, 0x10, 0x00}));  // B
    post_command(kFrameC);
    at(1499);
    EXPECT_EQ(drain_outbound(), std::vector<uint32_t>{});
    at(1500);
    EXPECT_EQ(drain_outbound(), (std::vector<uint32_t>{kReplyFrame1}));
    EXPECT_EQ(context_of(0x00010060), (std::vector<uint8_t>{0x00, 0x20, 0x10, 0x00}));  // C
    model->write32(kOutboundQueue, 0x00010000);
    at(3000);
    EXPECT_EQ(drain_outbound(), (std::vector<uint32_t>{kReplyFrame0}));
    EXPECT_EQ(context_of(0x00010000), (std::vector<uint8_t>{0x00, 0x00, 0x10, 0x00}));  // A
    EXPECT_EQ(get(0x00010000, 96), kCheckConditionReplyA);

    scripted.scsi_script = {check_condition(1000), check_condition(200)};
    post_command(kFrameB);
    model->reset();
    EXPECT_EQ(model->next_due_ns(), std::nullopt);
    model->write32(kOutboundQueue, 0x00010060);
    post_command(kFrameA);
    EXPECT_EQ(model->next_due_ns(), 3200u);
    at(4000);
    EXPECT_EQ(drain_outbound(), (std::vector<uint32_t>{kReplyFrame1}));
    EXPECT_EQ(get(0x00010060, 96), kCheckConditionReplyA);
    EXPECT_EQ(model->next_due_ns(), std::nullopt);
    EXPECT_TRUE(sink.seen.empty());
}

TEST_F(CompletionTimingTest, DuplicateFastCompletionPostsTheContextTwice) {
    ScsiOutcome twice = fast();
    twice.duplicate = true;
    scripted.scsi_script = {twice, fast()};
    post_command(kFrameA);
    post_command(kFrameB);
    EXPECT_EQ(drain_outbound(), (std::vector<uint32_t>{kContextA, kContextA, kContextB}));
}

// The second answer waits for a frame of its own and leaves the status block
// alone: the host may have reused the record by then.
TEST_F(CompletionTimingTest, DuplicateReplyFillsTwoFramesAndWritesTheStatusBlockOnce) {
    ScsiOutcome twice = check_condition();
    twice.duplicate = true;
    scripted.scsi_script = {twice};
    model->write32(kOutboundQueue, 0x00010060);
    post_command(kFrameA);
    EXPECT_EQ(drain_outbound(), (std::vector<uint32_t>{kReplyFrame1}));
    EXPECT_EQ(get(0x00201C6C, 68), kCheckConditionBlock);

    put(0x00201C6C, std::vector<uint8_t>(68, 0xCC));  // the host reuses the record
    model->write32(kOutboundQueue, 0x00010000);
    EXPECT_EQ(drain_outbound(), (std::vector<uint32_t>{kReplyFrame0}));
    EXPECT_EQ(get(0x00010060, 96), kCheckConditionReplyA);
    EXPECT_EQ(get(0x00010000, 96), kCheckConditionReplyA);
    EXPECT_EQ(get(0x00201C6C, 68), std::vector<uint8_t>(68, 0xCC));
    EXPECT_TRUE(sink.seen.empty());
}

// Held completions outlive a restart and come out as they were built, oldest
// first: a reply still needs a lent frame, and the status block was written
// when the command finished.
TEST_F(CompletionTimingTest, HeldCompletionsSurviveResetAndAreReleasedInOrder) {
    ScsiOutcome held_reply = check_condition();
    held_reply.hold = true;
    ScsiOutcome held_fast = fast();
    held_fast.hold = true;
    held_fast.duplicate = true;
    scripted.scsi_script = {held_reply, fast(), held_fast};
    model->write32(kOutboundQueue, 0x00010000);
    post_command(kFrameA);
    post_command(kFrameB);
    post_command(kFrameC);
    EXPECT_EQ(drain_outbound(), (std::vector<uint32_t>{kContextB}));
    EXPECT_EQ(get(0x00201C6C, 68), kCheckConditionBlock) << "written when the command finished";
    EXPECT_EQ(model->held_count(), 2u);

    model->reset();
    EXPECT_EQ(model->held_count(), 2u);
    EXPECT_EQ(model->release_held(1), 1u);
    EXPECT_EQ(drain_outbound(), std::vector<uint32_t>{}) << "no frame lent since the restart";
    model->write32(kOutboundQueue, 0x00010060);
    EXPECT_EQ(drain_outbound(), (std::vector<uint32_t>{kReplyFrame1}));
    EXPECT_EQ(get(0x00010060, 96), kCheckConditionReplyA);

    EXPECT_EQ(model->release_held(), 1u);
    EXPECT_EQ(drain_outbound(), (std::vector<uint32_t>{kContextC, kContextC}));
    EXPECT_EQ(model->release_held(), 0u);
    EXPECT_EQ(model->held_count(), 0u);
    EXPECT_TRUE(sink.seen.empty());
}

// Pass-through outcomes carry the same timing: here a reply held back and a
// delay on top of the latency.
TEST_F(CompletionTimingTest, PassThroughRepliesCanBeHeldAndDelayed) {
    map(0x00600000, 0x400, "pt-data");
    const std::vector<uint8_t> pass_through = {
        0x00, 0x00, 0x02, 0x03, 0x00, 0x00, 0x10, 0x00,  // Direction in, pass-through, Context 0x00100000
        0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // CommandBlock 01 01 00
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  //
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  //
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  //
        0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // DataLength 512
        0x00, 0x02, 0x00, 0x00, 0x1F, 0x00, 0x60, 0x00,  // element
    };
    put(kFrameA, padded(pass_through, 512));
    model->write32(kOutboundQueue, 0x00010000);

    scripted.pass_through_outcome = {CompletionKind::Reply, 0x01, 0x90, 0, false, true};
    model->write32(kInboundQueue, kFrameA);
    EXPECT_EQ(drain_outbound(), std::vector<uint32_t>{});
    EXPECT_EQ(model->release_held(), 1u);
    EXPECT_EQ(drain_outbound(), (std::vector<uint32_t>{kReplyFrame0}));
    EXPECT_EQ(get(0x00010000, 12),
              (std::vector<uint8_t>{0x00, 0x01, 0x00, 0x03, 0x00, 0x00, 0x10, 0x00, 0x90, 0x00, 0x00, 0x00}));

    model->write32(kOutboundQueue, 0x00010000);
    scripted.pass_through_outcome = {CompletionKind::Reply, 0x00, 0x00, 500, false, false};
    model->write32(kInboundQueue, kFrameA);
    at(499);
    EXPECT_EQ(drain_outbound(), std::vector<uint32_t>{});
    at(500);
    EXPECT_EQ(drain_outbound(), (std::vector<uint32_t>{kReplyFrame0}));
    EXPECT_TRUE(sink.seen.empty());
}

}  // namespace
}  // namespace zsim::test
