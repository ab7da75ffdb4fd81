// Control requests on the bench: the five control codes and their outcomes,
// the buffer checks, dump mode, taking events in order, and the held
// event-wait request from its arrival to its single completion.

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "tests/driver/management/management_fixture.h"

namespace zsim::test {
namespace {

// Selects the event-control messages among the posts; the same value stands at byte 3 of the frame
// that Outcome expects.
constexpr uint8_t kEventControlFunction = 2;
// Differs from the return codes 0 and 1 that the tests expect and from the 0x5A filler, so any
// write to the field shows.
constexpr uint32_t kUntouched = 0xA5A5A5A5;

using EventRecord = std::array<uint8_t, 32>;

EventRecord MakeEvent(uint8_t code, uint8_t serial) {
    EventRecord record;
    record[0] = code;
    // The cast keeps the low eight bits. Serial 1 gives 17 to 47 and serial 2 gives 33 to 63, so
    // the two records differ in every byte after the code.
    for (size_t i = 1; i < record.size(); ++i) record[i] = static_cast<uint8_t>(serial * 16 + i);
    return record;
}

class IoControlTest : public ManagementBench {
protected:
    // A control request with a 64-byte buffer of 0x5A (any header fields),
    // ReturnCode preset so that a write shows.
    SCSI_REQUEST_BLOCK& Control(uint32_t code, uint32_t length = 64) {
        uint8_t* buffer = Buffer(next_buffer_, length, 0x5A);
        // Each request gets its own buffer, so several can be prepared or held at once and their
        // results compared afterwards.
        next_buffer_ += 0x10000;
        // ReturnCode takes bytes 20 to 23, so a buffer must have at least 24 bytes for the preset
        // to fit.
        if (length >= 24) std::memcpy(buffer + 0x14, &kUntouched, 4);
        return ControlRequest(buffer, length, code);
    }

    // Returns the status only if the request completed exactly once. A request that is still held
    // or was completed twice gives 0xEE, which matches no status expected here.
    UCHAR RunControl(uint32_t code) {
        SCSI_REQUEST_BLOCK& srb = Control(code);
        Run(srb);
        const auto statuses = CompletionsOf(srb);
        return statuses.size() == 1 ? statuses[0] : 0xEE;
    }

    // The slot keeps the last message written to it, so these bytes say something about a request
    // only if that request posted one.
    std::vector<uint8_t> EventControlBytes() const {
        const auto* slot = static_cast<const uint8_t*>(ext()->SlotVa[1]);
        return std::vector<uint8_t>(slot, slot + 8);
    }

    // Delivers an event from the controller and runs the interrupt routine.
    void Event(const EventRecord& record) {
        model_.inject_event(record);
        // Injecting only makes the event available at the controller; the driver stores it and
        // completes a held wait during this call, so tests can check both as soon as Event
        // returns.
        adapter().service_interrupts();
    }

    EventRecord RecordOf(const SCSI_REQUEST_BLOCK& srb) {
        EventRecord record;
        // The record follows the 28-byte header, so it ends at byte 60.
        std::memcpy(record.data(), Bytes(srb) + 28, record.size());
        return record;
    }

    uint64_t next_buffer_ = kBufferPhys;
};

// ---------------------------------------------------------------------------
// The outcome table.

struct CodeCase {
    const char* name;
    uint32_t code;
    bool on_before;
    UCHAR status;
    int event_control_posts;  // 0 or 1
    uint8_t enable_sent;
    bool on_after;
};

// Switching to the state already in force is refused with 0x06 and posts nothing, while a get
// succeeds even with notification off. A control code holds the method in its low two bits, the
// function from bit 2, the access in bits 14 and 15 and the device type above them. The rows from
// MethodBitsDiffer on each vary one of these, so the driver has to compare the whole code.
const CodeCase kCodeCases[] = {
    {"EventsOnWhileOff", kCtlEventsOn, false, 0x01, 1, 1, true},
    {"EventsOnWhileOn", kCtlEventsOn, true, 0x06, 0, 0, true},
    {"EventsOffWhileOn", kCtlEventsOff, true, 0x01, 1, 0, false},
    {"EventsOffWhileOff", kCtlEventsOff, false, 0x06, 0, 0, false},
    {"WaitWhileOff", kCtlEventWait, false, 0x06, 0, 0, false},
    {"GetWhileOff", kCtlEventGet, false, 0x01, 0, 0, false},
    {"MethodBitsDiffer", 0x9C402401, true, 0x06, 0, 0, true},
    {"AccessBitsDiffer", 0x9C406400, true, 0x06, 0, 0, true},
    {"OtherFunction", 0x9C402410, true, 0x06, 0, 0, true},
    {"OtherDeviceType", 0x9C412400, true, 0x06, 0, 0, true},
    {"Zero", 0x00000000, true, 0x06, 0, 0, true},
};

class ControlCodes : public IoControlTest, public ::testing::WithParamInterface<CodeCase> {};

TEST_P(ControlCodes, Outcome) {
    const CodeCase& c = GetParam();
    Start();
    ASSERT_EQ(ext()->EventsEnabled, 1u) << "start-up switched notification on";
    if (!c.on_before) {
        // Goes through the driver rather than clearing the flag, so that the controller model is
        // switched off as well.
        ASSERT_EQ(RunControl(kCtlEventsOff), 0x01);
    }
    // Counted after the set-up request above, which may itself have posted a message.
    const size_t posts = PostsSinceStart(kEventControlFunction).size();
    SCSI_REQUEST_BLOCK& srb = Control(c.code);

    Run(srb);

    EXPECT_EQ(CompletionsOf(srb), std::vector<UCHAR>{c.status});
    EXPECT_EQ(PostsSinceStart(kEventControlFunction).size() - posts, size_t(c.event_control_posts));
    if (c.event_control_posts != 0) {
        EXPECT_EQ(EventControlBytes(),
                  (std::vector<uint8_t>{0x00, 0x00, c.enable_sent, 0x02, 0x01, 0x00, 0x00, 0x00}));
    }
    EXPECT_EQ(ext()->EventsEnabled, c.on_after ? 1u : 0u);
    // The driver's flag and the controller's own state must agree, whether the request was carried
    // out or refused.
    EXPECT_EQ(model_.events_enabled(), c.on_after);
    // The get is the one code in the table that writes ReturnCode: 0 for no event, with the 36
    // bytes from 28 to 64 left as they were. The others leave even the preset value, on success
    // too.
    if (c.code == kCtlEventGet) {
        EXPECT_EQ(ReturnCode(srb), 0u);
        EXPECT_EQ(std::vector<uint8_t>(Bytes(srb) + 28, Bytes(srb) + 64), std::vector<uint8_t>(36, 0x5A))
            << "nothing after the header";
    } else {
        EXPECT_EQ(ReturnCode(srb), kUntouched);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ControlCodes, ::testing::ValuesIn(kCodeCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A null buffer, or one that cannot hold the header, is refused for every
// code before anything else happens; CTL_EVENT_GET also needs room for the
// record it writes.
TEST_F(IoControlTest, BufferTooSmallForWhatTheCodeUses) {
    Start();
    // Leaves one event pending, so a refused get that had already taken it would be noticed at the
    // end.
    Event(MakeEvent(0x01, 1));
    struct Case {
        uint32_t code;
        bool null_buffer;
        uint32_t length;
        UCHAR status;
    };
    // 27 is one byte short of the header, and 59 is one short of the 28 + 32 = 60 bytes that a get
    // needs. The null rows keep a length of 64, so the length alone must not let them through.
    const Case cases[] = {
        {kCtlPassThrough, true, 64, 0x06}, {kCtlEventsOn, true, 64, 0x06},
        {kCtlEventsOff, true, 64, 0x06},   {kCtlEventWait, true, 64, 0x06},
        {kCtlEventGet, true, 64, 0x06},    {kCtlPassThrough, false, 27, 0x06},
        {kCtlEventsOn, false, 27, 0x06},   {kCtlEventsOff, false, 27, 0x06},
        {kCtlEventWait, false, 27, 0x06},  {kCtlEventGet, false, 27, 0x06},
        {kCtlEventGet, false, 59, 0x06},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.code << " null " << c.null_buffer << " length "
                                        << std::dec << c.length);
        SCSI_REQUEST_BLOCK& srb = Control(c.code, c.length);
        if (c.null_buffer) srb.DataBuffer = nullptr;
        Run(srb);
        EXPECT_EQ(CompletionsOf(srb), std::vector<UCHAR>{c.status});
        // With DataBuffer cleared there is no ReturnCode to reach through the request.
        if (!c.null_buffer) {
            EXPECT_EQ(ReturnCode(srb), kUntouched);
        }
    }
    EXPECT_TRUE(PostsSinceStart(kEventControlFunction).empty());
    EXPECT_TRUE(PostsSinceStart(3).empty());
    EXPECT_EQ(ext()->EventsEnabled, 1u);
    // A refused wait must not be held, or a later event would complete it a second time.
    EXPECT_EQ(ext()->EventWaitSrb, nullptr);

    // The event is still there for a buffer of exactly 60 bytes.
    SCSI_REQUEST_BLOCK& exact = Control(kCtlEventGet, 60);
    Run(exact);
    EXPECT_EQ(CompletionsOf(exact), std::vector<UCHAR>{0x01});
    EXPECT_EQ(ReturnCode(exact), 1u);
    EXPECT_EQ(RecordOf(exact), MakeEvent(0x01, 1));
}

TEST_F(IoControlTest, EventsAreTakenOldestFirst) {
    Start();
    Event(MakeEvent(0x03, 1));
    Event(MakeEvent(0x04, 2));

    SCSI_REQUEST_BLOCK& first = Control(kCtlEventGet);
    SCSI_REQUEST_BLOCK& second = Control(kCtlEventGet);
    SCSI_REQUEST_BLOCK& third = Control(kCtlEventGet);
    Run(first);
    Run(second);
    // Two events for three gets: the last finds the queue empty, which is still a success, with
    // ReturnCode 0 and no record written.
    Run(third);

    EXPECT_EQ(ReturnCode(first), 1u);
    EXPECT_EQ(RecordOf(first), MakeEvent(0x03, 1));
    EXPECT_EQ(ReturnCode(second), 1u);
    EXPECT_EQ(RecordOf(second), MakeEvent(0x04, 2));
    EXPECT_EQ(ReturnCode(third), 0u);
    EXPECT_EQ(std::vector<uint8_t>(Bytes(third) + 28, Bytes(third) + 64), std::vector<uint8_t>(36, 0x5A));
    for (auto* srb : {&first, &second, &third}) EXPECT_EQ(CompletionsOf(*srb), std::vector<UCHAR>{0x01});
}

TEST_F(IoControlTest, DumpModeRefusesWhatNeedsEventRecords) {
    Start({.dump = true});
    ASSERT_EQ(ext()->EventsEnabled, 0u);
    // Notification is off here, yet switching it on is refused, whereas outside dump mode the same
    // request succeeds.
    EXPECT_EQ(RunControl(kCtlEventsOn), 0x06);
    EXPECT_EQ(RunControl(kCtlEventsOff), 0x06);
    EXPECT_EQ(RunControl(kCtlEventWait), 0x06);
    SCSI_REQUEST_BLOCK& get = Control(kCtlEventGet);
    Run(get);
    EXPECT_EQ(CompletionsOf(get), std::vector<UCHAR>{0x01});
    EXPECT_EQ(ReturnCode(get), 0u);
    EXPECT_EQ(ext()->EventsEnabled, 0u);
    EXPECT_TRUE(PostsSinceStart(kEventControlFunction).empty());

    // A direct-path pass-through still works.
    SCSI_REQUEST_BLOCK& status = PassThrough(kBufferPhys + 0x100000, 0xA8, {}, 7);
    Run(status);
    EXPECT_EQ(CompletionsOf(status), std::vector<UCHAR>{0x01});
    EXPECT_EQ(std::vector<uint8_t>(Bytes(status) + 30, Bytes(status) + 37),
              (std::vector<uint8_t>{0x00, 0x02, 0x00, 0x1E, 0x00, 0x00, 0x01}));
}

// ---------------------------------------------------------------------------
// The held event-wait request: completed exactly once.

TEST_F(IoControlTest, WaitCompletesWhenAnEventArrivesAndTheEventCanBeTaken) {
    Start();
    SCSI_REQUEST_BLOCK& wait = Control(kCtlEventWait);
    Run(wait);
    EXPECT_TRUE(Outstanding(wait)) << "held until an event arrives";
    EXPECT_TRUE(CompletionsOf(wait).empty());

    Event(MakeEvent(0x14, 3));  // a device change
    // The wait only signals that an event is there. The record stays queued and is fetched by the
    // separate get below.
    EXPECT_EQ(CompletionsOf(wait), std::vector<UCHAR>{0x01});
    EXPECT_EQ(adapter().bus_changes(), std::vector<UCHAR>{0});

    SCSI_REQUEST_BLOCK& get = Control(kCtlEventGet);
    Run(get);
    EXPECT_EQ(ReturnCode(get), 1u);
    EXPECT_EQ(RecordOf(get), MakeEvent(0x14, 3));

    // The next event has no wait to complete.
    Event(MakeEvent(0x02, 4));
    EXPECT_EQ(CompletionsOf(wait), std::vector<UCHAR>{0x01});
}

TEST_F(IoControlTest, WaitAbortedWhenReplacedAndWhenNotificationGoesOff) {
    Start();
    SCSI_REQUEST_BLOCK& first = Control(kCtlEventWait);
    SCSI_REQUEST_BLOCK& second = Control(kCtlEventWait);
    Run(first);
    // Only one wait is held at a time, so the newer one takes the place and the older one is
    // completed with 0x02 instead of being lost.
    Run(second);
    EXPECT_EQ(CompletionsOf(first), std::vector<UCHAR>{0x02});
    EXPECT_TRUE(Outstanding(second));

    // With notification off no event could ever complete the held wait, so switching off has to
    // end it.
    EXPECT_EQ(RunControl(kCtlEventsOff), 0x01);
    EXPECT_EQ(CompletionsOf(second), std::vector<UCHAR>{0x02});
    EXPECT_EQ(ext()->EventWaitSrb, nullptr);

    // Back on: an event completes nothing that was already completed.
    EXPECT_EQ(RunControl(kCtlEventsOn), 0x01);
    Event(MakeEvent(0x05, 1));
    EXPECT_EQ(CompletionsOf(first), std::vector<UCHAR>{0x02});
    EXPECT_EQ(CompletionsOf(second), std::vector<UCHAR>{0x02});
}

TEST_F(IoControlTest, WaitAbortedWhenTheAdapterStops) {
    Start();
    SCSI_REQUEST_BLOCK& wait = Control(kCtlEventWait);
    Run(wait);

    // The driver must complete the wait itself while stopping, as no event will arrive to do it.
    EXPECT_EQ(adapter().adapter_control(ScsiStopAdapter, nullptr), ScsiAdapterControlSuccess);

    EXPECT_EQ(CompletionsOf(wait), std::vector<UCHAR>{0x02});
    EXPECT_EQ(ext()->EventWaitSrb, nullptr);
}

TEST_F(IoControlTest, BusResetForgetsTheWait) {
    Start();
    SCSI_REQUEST_BLOCK& wait = Control(kCtlEventWait);
    Run(wait);

    // The port driver completes the outstanding request here, so the driver has to drop its
    // pointer without completing the request again.
    adapter().reset_bus(0);
    EXPECT_EQ(CompletionsOf(wait), std::vector<UCHAR>{0x0E}) << "completed by the port driver";

    // A later event completes nothing; the verifier fails the test on a
    // second completion. The event itself is kept.
    Event(MakeEvent(0x06, 1));
    EXPECT_EQ(CompletionsOf(wait), std::vector<UCHAR>{0x0E});
    SCSI_REQUEST_BLOCK& get = Control(kCtlEventGet);
    Run(get);
    EXPECT_EQ(RecordOf(get), MakeEvent(0x06, 1));
}

// A reset of a path the wait was not sent on leaves it held: the port driver
// does not complete it, so the next event must.
TEST_F(IoControlTest, ResetOfAnotherPathKeepsTheWait) {
    Start();
    SCSI_REQUEST_BLOCK& wait = Control(kCtlEventWait);
    Run(wait);

    adapter().reset_bus(1);
    // Still held, because the reset was for path 1; forgetting the wait here would leave it
    // without any completion.
    EXPECT_TRUE(CompletionsOf(wait).empty());

    Event(MakeEvent(0x06, 1));
    EXPECT_EQ(CompletionsOf(wait), std::vector<UCHAR>{0x01});
}

}  // namespace
}  // namespace zsim::test
