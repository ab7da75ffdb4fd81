// The outbound side: lent reply frames, replies, event notification, timing
// of completions, injected faults and restart.
#include <set>
#include <thread>

#include "tests/sim/model/model_fixture.h"

namespace zsim::test {
namespace {

// Checks how the model answers the host through the outbound queue. The host lends 96-byte reply
// frames by writing their addresses to the queue register; the model fills them in lending order
// and queues the address shifted right by one with the top bit set, so 0x00010060 comes back as
// 0x80008030. Acknowledgements, events and injected replies draw on the same lent frames, so the
// expected values follow from the order of the lending writes. A reply that finds no frame is held
// until one is lent.
constexpr uint64_t kSlot = 0x00030000;  // where the event-control frame lives

class OutboundTest : public ModelTest {
protected:
    void SetUp() override {
        ModelTest::SetUp();
        map(0x00010000, 96 * 4, "replies");
        map(kSlot, 512, "slot");
    }
    // Byte 2 switches notification on or off and byte 4 is the Context, which has to be 1. Each
    // accepted post uses up one lent frame for its acknowledgement, which matters when counting
    // frames in a test.
    void event_control(uint8_t enable) {
        put(kSlot, {0x00, 0x00, enable, 0x02, 0x01, 0x00, 0x00, 0x00});
        model->write32(kInboundQueue, uint32_t(kSlot));
    }
    // Extends the expected bytes to a whole reply frame, so a comparison also covers the tail
    // after the reply.
    static std::vector<uint8_t> padded(std::vector<uint8_t> bytes) {
        bytes.resize(96, 0);
        return bytes;
    }
    // The 32 bytes run from 0x14 to 0x33 without a repeat, so a shifted or shortened copy shows
    // up.
    static std::array<uint8_t, 32> device_change() {
        std::array<uint8_t, 32> e{};
        for (size_t i = 0; i < e.size(); ++i) e[i] = uint8_t(0x14 + i);
        return e;
    }
};

TEST_F(OutboundTest, EventControlIsAcknowledgedWithPatternReply) {
    model->write32(kOutboundQueue, 0x00010000);
    model->write32(kOutboundQueue, 0x00010060);
    event_control(1);
    EXPECT_TRUE(model->events_enabled());
    event_control(0);
    EXPECT_FALSE(model->events_enabled());

    EXPECT_EQ(drain_outbound(), (std::vector<uint32_t>{0x80008000, 0x80008030}));
    // Switching on and switching off are acknowledged alike: byte 2 is zero in both replies,
    // Context 1 is echoed at byte 4 and the pattern starts at offset 8.
    const auto ack = padded({0x00, 0x00, 0x00, 0x02, 0x01, 0x00, 0x00, 0x00, 0xAA, 0xBB, 0xCC, 0xDD});
    EXPECT_EQ(get(0x00010000, 96), ack);
    EXPECT_EQ(get(0x00010060, 96), ack);
    EXPECT_TRUE(sink.seen.empty());
}

TEST_F(OutboundTest, MalformedEventControlIsRejected) {
    // A frame is lent so that an acknowledgement would have somewhere to go; the empty queue at
    // the end then shows that none was made.
    model->write32(kOutboundQueue, 0x00010000);
    put(kSlot, {0x00, 0x00, 0x01, 0x02, 0x00, 0x00, 0x00, 0x00});  // Context 0 instead of 1
    model->write32(kInboundQueue, uint32_t(kSlot));
    EXPECT_EQ(sink.rules(), std::vector<std::string>{"malformed event-control frame"});
    EXPECT_FALSE(model->events_enabled());
    EXPECT_TRUE(drain_outbound().empty());
}

TEST_F(OutboundTest, InjectedEventsArriveAsReplyFramesInEitherForm) {
    // The acknowledgement takes the first frame, which leaves 0x10060 and 0x100C0 for the two
    // events.
    for (uint32_t f : {0x00010000u, 0x00010060u, 0x000100C0u}) model->write32(kOutboundQueue, f);
    event_control(1);
    model->inject_event(device_change(), EventForm::Function2);
    model->inject_event(device_change(), EventForm::EventFlag);

    EXPECT_EQ(drain_outbound(), (std::vector<uint32_t>{0x80008000, 0x80008030, 0x80008060}));
    std::vector<uint8_t> data;
    for (int i = 0; i < 32; ++i) data.push_back(uint8_t(0x14 + i));
    // This form has 0x02 in byte 3 and Context 0, which tells it from an acknowledgement with
    // Context 1. The other form sets 0x80 in byte 0 instead. Event data starts at offset 8 in
    // both.
    std::vector<uint8_t> as_function2 = {0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00};
    as_function2.insert(as_function2.end(), data.begin(), data.end());
    std::vector<uint8_t> as_flag = {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    as_flag.insert(as_flag.end(), data.begin(), data.end());
    EXPECT_EQ(get(0x00010060, 96), padded(as_function2));
    EXPECT_EQ(get(0x000100C0, 96), padded(as_flag));
    EXPECT_EQ(model->dropped_events(), 0u);
}

TEST_F(OutboundTest, InjectedRepliesTakeTheOldestLentFrameWhateverTheirBytes) {
    std::array<uint8_t, 96> reply{};
    for (size_t i = 0; i < reply.size(); ++i) reply[i] = uint8_t(0xF0 ^ i);
    // Notification was never switched on, yet this reply goes out once a frame is lent;
    // inject_event would have dropped its event.
    model->inject_reply(reply);
    EXPECT_EQ(model->read32(kOutboundQueue), kEmpty);  // waits for a frame
    // The higher address is lent first, so the result shows that age decides and not address.
    // 0x10000 stays lent.
    model->write32(kOutboundQueue, 0x00010060);
    model->write32(kOutboundQueue, 0x00010000);
    EXPECT_EQ(drain_outbound(), (std::vector<uint32_t>{0x80008030}));
    EXPECT_EQ(get(0x00010060, 96), std::vector<uint8_t>(reply.begin(), reply.end()));
    EXPECT_EQ(model->lent_frames(), (std::vector<uint64_t>{0x10000}));
    EXPECT_TRUE(sink.seen.empty());
}

TEST_F(OutboundTest, EventsWhileNotificationIsOffAreDropped) {
    model->write32(kOutboundQueue, 0x00010000);
    // A frame is lent at this point, so the event is dropped because notification is off and not
    // for want of a frame.
    model->inject_event(device_change());
    event_control(1);
    event_control(0);
    // The first acknowledgement used the only frame, so the one for switching off is held until
    // this write releases it.
    model->write32(kOutboundQueue, 0x00010060);
    model->inject_event(device_change());
    EXPECT_EQ(model->dropped_events(), 2u);
    EXPECT_EQ(drain_outbound(), (std::vector<uint32_t>{0x80008000, 0x80008030}));  // the two acks only
}

TEST_F(OutboundTest, ReplyFramesAreFilledInLendingOrderAndHeldWhenNoneIsLent) {
    // Lent out of address order, so filling by address would give a different sequence.
    for (uint32_t f : {0x000100C0u, 0x00010000u, 0x00010060u}) model->write32(kOutboundQueue, f);
    for (int i = 0; i < 3; ++i) event_control(1);
    EXPECT_EQ(drain_outbound(), (std::vector<uint32_t>{0x80008060, 0x80008000, 0x80008030}));
    EXPECT_TRUE(model->lent_frames().empty());

    event_control(1);
    event_control(1);
    EXPECT_EQ(model->read32(kOutboundQueue), kEmpty);  // held: no frame lent
    model->write32(kOutboundQueue, 0x00010060);        // the host gives one back
    // One frame releases one of the two held replies; the other waits for the next lending.
    EXPECT_EQ(drain_outbound(), (std::vector<uint32_t>{0x80008030}));
    model->write32(kOutboundQueue, 0x00010000);
    EXPECT_EQ(drain_outbound(), (std::vector<uint32_t>{0x80008000}));
    // The history keeps repeated lendings of the same frame, while lent_frames lists just those
    // not yet used.
    EXPECT_EQ(model->lending_history(), (std::vector<uint64_t>{0x100C0, 0x10000, 0x10060, 0x10060, 0x10000}));
    EXPECT_TRUE(sink.seen.empty());
}

TEST_F(OutboundTest, LendingBreachesAreReportedAndTheFrameIsNotTaken) {
    struct Case {
        const char* name;
        uint32_t value;
        const char* rule;
    };
    // The lent frame covers 0x10060 to 0x100BF. A frame at 0x10040 would end at 0x1009F, and
    // 0x10090 starts inside it. The mapping ends at 0x10180, so 0x10140 plus 96 bytes, 0x101A0,
    // runs past it. 0x10001 would also touch byte 0x10060, but only the odd address is reported:
    // one rule for each write, even where two are broken.
    const Case cases[] = {
        {"LentTwice", 0x00010060, "reply frame lent twice"},
        {"OverlapsFromBelow", 0x00010040, "reply frames overlap"},
        {"OverlapsFromAbove", 0x00010090, "reply frames overlap"},
        {"Unmapped", 0x00700000, "reply frame address is not DMA memory"},
        {"RunsPastMemory", 0x00010140, "reply frame address is not DMA memory"},
        {"Odd", 0x00010001, "reply frame address is odd"},
    };
    model->write32(kOutboundQueue, 0x00010060);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sink.seen.clear();
        model->write32(kOutboundQueue, c.value);
        EXPECT_EQ(sink.rules(), std::vector<std::string>{c.rule});
    }
    EXPECT_EQ(model->lent_frames(), (std::vector<uint64_t>{0x10060}));
}

TEST_F(OutboundTest, ReplyFrameAboveFourGiBIsReachedThroughTheWindow) {
    map(0x100010000, 96, "replies-high");
    // The value supplies the address bits above the low 32, so 0x00010000 now means 0x100010000.
    // It applies to lent frames and posted frames alike and has to be set before either.
    model->write32(kInboundMessage0, 1);
    model->write32(kOutboundQueue, 0x00010000);
    EXPECT_EQ(model->lent_frames(), (std::vector<uint64_t>{0x100010000}));
    map(0x100030000, 8, "slot-high");
    put(0x100030000, {0x00, 0x00, 0x01, 0x02, 0x01, 0x00, 0x00, 0x00});
    model->write32(kInboundQueue, 0x00030000);
    // The completion is the same as for the low frame: the upper address bits are not in it.
    EXPECT_EQ(drain_outbound(), (std::vector<uint32_t>{0x80008000}));
    EXPECT_EQ(get(0x100010000, 12),
              (std::vector<uint8_t>{0x00, 0x00, 0x00, 0x02, 0x01, 0x00, 0x00, 0x00, 0xAA, 0xBB, 0xCC, 0xDD}));
    EXPECT_EQ(get(0x00010000, 4), (std::vector<uint8_t>{0, 0, 0, 0}));  // the low frame is untouched
    EXPECT_TRUE(sink.seen.empty());
}

TEST_F(OutboundTest, CompletionLatencyDelaysTheQueueAndTheLine) {
    model->set_completion_latency(1000);
    // Bit 3 is clear in 0x17. With it set the line would stay low whatever the queue held, and the
    // later check would fail.
    model->write32(kOutboundIntMask, 0x17);
    model->write32(kOutboundQueue, 0x00010000);
    event_control(1);
    clock.advance_ns(999);
    // advance is passed the clock's reading, 999 and then 1000, so the two agree on the time.
    model->advance(999);
    EXPECT_FALSE(model->interrupt_asserted());
    EXPECT_EQ(model->read32(kOutboundQueue), kEmpty);
    clock.advance_ns(1);
    model->advance(1000);
    EXPECT_TRUE(model->interrupt_asserted());
    EXPECT_EQ(drain_outbound(), (std::vector<uint32_t>{0x80008000}));
}

TEST_F(OutboundTest, InjectedFaultsReachTheQueue) {
    model->write32(kOutboundQueue, 0x00010000);
    model->push_outbound(0xDEADBEEF);
    // Armed after the raw push, so 0xDEADBEEF comes out once and the next acknowledgement twice,
    // both times naming the same frame.
    model->duplicate_next_completion();
    event_control(1);
    event_control(1);  // held: the one lent frame is in use
    EXPECT_EQ(drain_outbound(), (std::vector<uint32_t>{0xDEADBEEF, 0x80008000, 0x80008000}));
}

TEST_F(OutboundTest, ResetForgetsLentFramesQueueAndNotification) {
    model->write32(kOutboundQueue, 0x00010000);
    model->write32(kOutboundQueue, 0x00010060);
    // This uses 0x10000 and leaves 0x10060 lent, so the reset meets a used frame, a lent one and a
    // queue with values in it.
    event_control(1);
    model->push_outbound(0x1234);
    model->reset();

    EXPECT_FALSE(model->events_enabled());
    EXPECT_TRUE(model->lent_frames().empty());
    EXPECT_EQ(model->read32(kOutboundQueue), kEmpty);
    // Had the reset kept the old lending, this write would be reported as a frame lent twice.
    model->write32(kOutboundQueue, 0x00010060);  // lent again at restart: no violation
    model->write32(kOutboundQueue, 0x00010000);
    EXPECT_TRUE(sink.seen.empty());
    EXPECT_EQ(model->lent_frames(), (std::vector<uint64_t>{0x10060, 0x10000}));
}

}  // namespace
}  // namespace zsim::test

namespace zsim::test {
namespace {

// The host's two paths at once: one thread feeds the controller events while
// the other drains the outbound queue and lends each frame back, as the
// interrupt routine does.
TEST_F(OutboundTest, ConcurrencyEventsAndDrainingOnTwoThreads) {
    // The count expected below is one higher, for the acknowledgement of event_control. With four
    // frames for 2000 events the producer can run ahead; those events are held, not dropped.
    constexpr int kEvents = 2000;
    for (uint32_t f : {0x00010000u, 0x00010060u, 0x000100C0u, 0x00010120u}) model->write32(kOutboundQueue, f);
    event_control(1);
    std::thread producer([&] {
        for (int i = 0; i < kEvents; ++i) model->inject_event(device_change());
    });
    int received = 0;
    std::set<uint32_t> frames_seen;
    // The bound on spins turns a lost completion into a failed count instead of an endless loop.
    for (long spins = 0; received < kEvents + 1 && spins < 100'000'000; ++spins) {
        const uint32_t v = model->read32(kOutboundQueue);
        if (v == kEmpty) continue;
        ++received;
        // The shift pushes the top bit out of the 32-bit value and restores the address:
        // 0x80008030 becomes 0x00010060.
        frames_seen.insert(v << 1);
        model->write32(kOutboundQueue, v << 1);
    }
    producer.join();
    EXPECT_EQ(received, kEvents + 1);
    EXPECT_EQ(frames_seen, (std::set<uint32_t>{0x10000, 0x10060, 0x100C0, 0x10120}));
    EXPECT_TRUE(sink.seen.empty());
}

}  // namespace
}  // namespace zsim::test
