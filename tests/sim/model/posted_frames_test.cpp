// Frames posted inside a PostingScope: queued at the doorbell and carried
// out when the scope ends, by the thread that posted them, while what would
// change how they are carried out waits for them. With the bench's fast
// paths off the model carries out every frame at its write.
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "sim/fast_paths.h"
#include "tests/sim/model/model_fixture.h"

namespace zsim::test {
namespace {

constexpr uint64_t kFirstRecord = 0x00200000;
constexpr uint64_t kRecordStride = 0x2000;
constexpr size_t kRecordSize = 0x1CB8;
constexpr unsigned kRecords = 64;

// A fast completion for every command, counted; safe on several threads.
class CountingHandler : public FrameHandler {
public:
    ScsiOutcome scsi(const DecodedScsiFrame&, DmaAccess&) override {
        ++scsi_calls;
        return ScsiOutcome{};
    }
    PassThroughOutcome pass_through(const DecodedPassThroughFrame&, DmaAccess&) override {
        return PassThroughOutcome{};
    }
    std::atomic<unsigned> scsi_calls{0};
};

class PostedFramesTest : public ModelTest {
protected:
    void SetUp() override {
        make_model(ControllerConfig{.keep_logs = false});
        model->set_frame_handler(&counting);
        model->set_posting_scopes(true);
        for (unsigned i = 0; i < kRecords; ++i) {
            const uint64_t record = kFirstRecord + i * kRecordStride;
            map(record, kRecordSize, "record " + std::to_string(i));
            // TEST UNIT READY for target 1: no data, no element.
            std::vector<uint8_t> frame(512, 0);
            frame[0x02] = 0x01;
            frame[0x08] = 0x06;  // CdbLength
            frame[0x09] = 0x40;  // the SCSI frame's marker
            fmt::store32(frame.data() + 0x04, Context(i));
            fmt::store32(frame.data() + 0x24, static_cast<uint32_t>(record + 0x1C6C));
            put(record + 0x18, frame);
        }
    }
    static uint32_t Frame(unsigned i) {
        return static_cast<uint32_t>(kFirstRecord + i * kRecordStride + 0x18);
    }
    static uint32_t Context(unsigned i) {
        return static_cast<uint32_t>((kFirstRecord + i * kRecordStride) >> 1);
    }
    CountingHandler counting;
};

TEST_F(PostedFramesTest, QueuedAtTheDoorbellCarriedOutInOrderWhenTheScopeEnds) {
    const bool deferred = FastPaths();
    PostingScope posting(model.get());
    model->write32(kInboundQueue, Frame(0));
    model->write32(kInboundQueue, Frame(1));
    // Queued: the handler has not seen them, and a read does not wait for them.
    EXPECT_EQ(counting.scsi_calls.load(), deferred ? 0u : 2u);
    if (deferred) {
        EXPECT_EQ(model->read32(kOutboundQueue), kEmpty);
        EXPECT_FALSE(model->interrupt_asserted());
    }
    posting.finish();
    EXPECT_EQ(counting.scsi_calls.load(), 2u);
    EXPECT_EQ(drain_outbound(), (std::vector<uint32_t>{Context(0), Context(1)}));
    EXPECT_TRUE(sink.seen.empty());
}

// A port driver that opens no scopes for the model (one requester): the
// write carries the frame out at once, scope or not.
TEST_F(PostedFramesTest, WithoutScopesForTheModelTheWriteCarriesItOut) {
    model->set_posting_scopes(false);
    PostingScope posting(model.get());
    model->write32(kInboundQueue, Frame(0));
    EXPECT_EQ(counting.scsi_calls.load(), 1u);
    EXPECT_EQ(drain_outbound(), (std::vector<uint32_t>{Context(0)}));
    posting.finish();
    EXPECT_EQ(counting.scsi_calls.load(), 1u);
}

// What changes how a queued frame is carried out, or what becomes of its
// completion, waits on another thread until the poster has carried it out:
// a controller reset then discards the completion, as it discards any it has
// not posted.
struct WaitingCase {
    const char* name;
    std::function<void(ControllerModel&)> act;
    bool completion_kept;
};

class PostedFramesWaitTest : public PostedFramesTest, public ::testing::WithParamInterface<WaitingCase> {};

TEST_P(PostedFramesWaitTest, ConcurrencyAnotherThreadWaitsForTheQueuedFrame) {
    if (!FastPaths()) GTEST_SKIP() << "with the fast paths off nothing is queued";
    const WaitingCase& waiting = GetParam();
    PostingScope posting(model.get());
    model->write32(kInboundQueue, Frame(0));
    std::atomic<bool> done{false};
    std::thread other([&] {
        waiting.act(*model);
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(done.load()) << "did not wait for the queued frame";
    EXPECT_EQ(counting.scsi_calls.load(), 0u);
    posting.finish();
    other.join();
    EXPECT_EQ(counting.scsi_calls.load(), 1u);
    EXPECT_EQ(drain_outbound(),
              waiting.completion_kept ? std::vector<uint32_t>{Context(0)} : std::vector<uint32_t>{});
}

INSTANTIATE_TEST_SUITE_P(
    Waits, PostedFramesWaitTest,
    ::testing::Values(
        WaitingCase{"Reset", [](ControllerModel& m) { m.reset(); }, false},
        WaitingCase{"InboundMessage0", [](ControllerModel& m) { m.write32(kInboundMessage0, 0); }, true},
        WaitingCase{"CompletionLatency", [](ControllerModel& m) { m.set_completion_latency(0); }, true}),
    [](const ::testing::TestParamInfo<WaitingCase>& param) { return std::string(param.param.name); });

// Posters on several threads, each carrying out its own: every command
// completes exactly once.
TEST_F(PostedFramesTest, ConcurrencyPostersCarryOutTheirOwnFramesExactlyOnce) {
    constexpr unsigned kThreads = 4;
    constexpr unsigned kRounds = 480;
    std::vector<std::thread> posters;
    std::atomic<unsigned> completions{0};
    std::vector<std::atomic<unsigned>> seen(kRecords);
    std::atomic<bool> stop{false};
    // The interrupt side: takes completions while the posters run, and what
    // is left once they are done.
    std::thread taker([&] {
        for (;;) {
            const bool last = stop.load();
            const uint32_t value = model->read32(kOutboundQueue);
            if (value == kEmpty) {
                if (last) break;
                continue;
            }
            const unsigned record =
                static_cast<unsigned>(((uint64_t{value} << 1) - kFirstRecord) / kRecordStride);
            ASSERT_LT(record, kRecords);
            seen[record].fetch_add(1);
            completions.fetch_add(1);
        }
    });
    for (unsigned t = 0; t < kThreads; ++t) {
        posters.emplace_back([&, t] {
            for (unsigned round = 0; round < kRounds; ++round) {
                PostingScope posting(model.get());
                model->write32(kInboundQueue,
                               Frame(t * (kRecords / kThreads) + round % (kRecords / kThreads)));
                posting.finish();
            }
        });
    }
    for (std::thread& poster : posters) poster.join();
    stop = true;
    taker.join();
    EXPECT_EQ(counting.scsi_calls.load(), kThreads * kRounds);
    unsigned total = 0;
    for (const std::atomic<unsigned>& count : seen) total += count.load();
    EXPECT_EQ(total, kThreads * kRounds);
    for (unsigned i = 0; i < kRecords; ++i) {
        EXPECT_EQ(seen[i].load(), kRounds / (kRecords / kThreads)) << "record " << i;
    }
    EXPECT_TRUE(sink.seen.empty());
}

}  // namespace
}  // namespace zsim::test
