// Start-up, stop, restart and the control-type query, through the entry
// points, on a scripted device: register accesses in order with the waits
// between them, trace lines in order, and the adapter record's state.

#include <gtest/gtest.h>

#include <cstring>

#include "driver/entry_points.h"
#include "driver/messaging/messaging_unit.h"
#include "tests/driver/messaging/controller_fixture.h"

namespace zsim::test {
namespace {

constexpr uint32_t kMessage0 = 0x00C0FFEE;
// The shared area's physical base in these tests, and where its parts lie.
constexpr uint32_t kAreaBase = 0x00123400;
constexpr uint32_t kReplyFrameStep = 96;
constexpr uint32_t kSlot1Normal = 0x0012F660;  // base + 49248 + 512

// Handshake ready at the first read, after 1000 stalls.
std::vector<RegisterAccess> ReadyHandshake(uint64_t stalls_before_first = 0) {
    return {Write(0x10, 0, stalls_before_first), Read(0x30, 1, 1000), Read(0x18, kMessage0), Write(0x30, 0),
            Write(0x30, 1)};
}

// Handshake that never sees ready: 50 reads of 3, then the timeout sequence.
std::vector<RegisterAccess> TimedOutHandshake(uint64_t stalls_before_first = 0) {
    std::vector<RegisterAccess> accesses = {Write(0x10, 0, stalls_before_first)};
    for (int n = 0; n < 50; ++n) {
        accesses.push_back(Read(0x30, 3, 1000));
    }
    accesses.push_back(Read(0x18, kMessage0));
    accesses.push_back(Write(0x30, kMessage0));
    return accesses;
}

void Append(std::vector<RegisterAccess>& to, const std::vector<RegisterAccess>& more) {
    to.insert(to.end(), more.begin(), more.end());
}

// Reply frames 1..count lent in ascending order.
void AppendReplyFrames(std::vector<RegisterAccess>& to, uint32_t count) {
    for (uint32_t frame = 1; frame <= count; ++frame) {
        to.push_back(Write(0x44, kAreaBase + kReplyFrameStep * frame));
    }
}

class StartUp : public ControllerBench {
protected:
    void SetUpAdapter(bool dump) {
        BenchOptions options;
        options.dump = dump;
        options.area_physical = kAreaBase;
        Start(options);
        device().outbound_message0 = kMessage0;
        ClearLog();
    }
};

TEST_F(StartUp, NormalModeLendsAllFramesThenEnablesEventsUnmasksAndRuns) {
    SetUpAdapter(false);
    // Prefill the event-control slot: only its first eight bytes are written.
    std::memset(ext()->SlotVa[1], 0xEE, 512);

    EXPECT_TRUE(adapter().initialize());

    std::vector<RegisterAccess> expected = {Write(0x34, 0x1F)};
    Append(expected, ReadyHandshake());
    AppendReplyFrames(expected, 512);
    expected.push_back(Write(0x40, kSlot1Normal));
    expected.push_back(Read(0x34, 0x1F));
    expected.push_back(Write(0x34, 0x17));
    expected.push_back(Write(0xFF0, 2));
    EXPECT_EQ(device().accesses, expected);
    EXPECT_EQ(device().stalls_since_last_access(), 5000u);

    const unsigned char frame[8] = {0x00, 0x00, 0x01, 0x02, 0x01, 0x00, 0x00, 0x00};
    const unsigned char* slot = static_cast<const unsigned char*>(ext()->SlotVa[1]);
    EXPECT_EQ(std::memcmp(slot, frame, sizeof(frame)), 0);
    for (int i = 8; i < 512; ++i) {
        ASSERT_EQ(slot[i], 0xEE) << "slot byte " << i;
    }

    EXPECT_EQ(ext()->EventsEnabled, 1u);
    EXPECT_EQ(ext()->InterruptMaskDepth, 0);
    EXPECT_EQ(Traces(),
              (std::vector<std::string>{"->ZetroHwInitialize Enter...\n", "->ZetroHwInitialize Leave...\n"}));
}

TEST_F(StartUp, DumpModeLendsSixteenFramesAndLeavesEventsOff) {
    SetUpAdapter(true);

    EXPECT_TRUE(adapter().initialize());

    std::vector<RegisterAccess> expected = {Write(0x34, 0x1F)};
    Append(expected, ReadyHandshake());
    AppendReplyFrames(expected, 16);
    expected.push_back(Read(0x34, 0x1F));
    expected.push_back(Write(0x34, 0x17));
    expected.push_back(Write(0xFF0, 2));
    EXPECT_EQ(device().accesses, expected);
    EXPECT_EQ(device().stalls_since_last_access(), 5000u);
    EXPECT_EQ(ext()->EventsEnabled, 0u);
    // The event pool is built in dump mode too.
    EXPECT_EQ(ext()->EventFreeHead, &ext()->EventNodes[0]);
    EXPECT_EQ(ext()->InterruptMaskDepth, 0);
}

TEST_F(StartUp, HandshakeTimeoutUnmasksAndWritesNoQueueOrHostState) {
    SetUpAdapter(false);
    device().status_script = [](unsigned) { return 3u; };

    EXPECT_FALSE(adapter().initialize());

    std::vector<RegisterAccess> expected = {Write(0x34, 0x1F)};
    Append(expected, TimedOutHandshake());
    expected.push_back(Read(0x34, 0x1F));
    expected.push_back(Write(0x34, 0x17));
    EXPECT_EQ(device().accesses, expected);
    EXPECT_TRUE(device().writes_to(0x44).empty());
    EXPECT_TRUE(device().writes_to(0xFF0).empty());
    EXPECT_EQ(ext()->EventsEnabled, 0u);
    EXPECT_EQ(ext()->EventFreeHead, nullptr);
    EXPECT_EQ(ext()->InterruptMaskDepth, 0);
    EXPECT_EQ(Traces(),
              (std::vector<std::string>{"->ZetroHwInitialize Enter...\n", "->ZetroHwInitialize Err1\n"}));
}

class AdapterControl : public StartUp {
protected:
    void StartRunning() {
        SetUpAdapter(false);
        ASSERT_TRUE(adapter().initialize());
        ClearLog();
    }
};

TEST_F(AdapterControl, StopThenRestartRestoresMaskDepthInRestartOrder) {
    StartRunning();

    EXPECT_EQ(adapter().adapter_control(ScsiStopAdapter, nullptr), ScsiAdapterControlSuccess);
    EXPECT_EQ(device().accesses, (std::vector<RegisterAccess>{Write(0x34, 0x1F), Write(0xFF0, 1)}));
    EXPECT_EQ(device().stalls_since_last_access(), 5000u);
    EXPECT_EQ(ext()->InterruptMaskDepth, 1);
    EXPECT_EQ(Traces(), (std::vector<std::string>{"->ZetroAdapterControl Enter\n",
                                                  "->ZetroAdapterControl:ScsiStopAdapter\n",
                                                  "->ZetroAdapterControl Leave\n"}));

    ClearLog();
    ext()->EventsEnabled = 0;  // as an events-off control request leaves it
    EXPECT_EQ(adapter().adapter_control(ScsiRestartAdapter, nullptr), ScsiAdapterControlSuccess);

    // 15 s before the handshake, no masking; host state, 2.5 s, then unmask.
    std::vector<RegisterAccess> expected = ReadyHandshake(30000);
    AppendReplyFrames(expected, 512);
    expected.push_back(Write(0x40, kSlot1Normal));
    expected.push_back(Write(0xFF0, 2));
    expected.push_back(Read(0x34, 0x1F, 5000));
    expected.push_back(Write(0x34, 0x17));
    EXPECT_EQ(device().accesses, expected);
    EXPECT_EQ(device().stalls_since_last_access(), 0u);
    EXPECT_EQ(ext()->InterruptMaskDepth, 0);
    EXPECT_EQ(ext()->EventsEnabled, 1u);
    EXPECT_EQ(Traces(), (std::vector<std::string>{"->ZetroAdapterControl Enter\n",
                                                  "->ZetroAdapterControl:ScsiRestartAdapter\n",
                                                  "->ZetroAdapterControl Leave\n"}));
}

// A frame may still hold a reply the controller posted before a restart and
// the driver never handled; lent afresh as it was, a controller that posted
// it again unwritten would complete the record's next request with that old
// status. Every frame is lent pointing nowhere.
TEST_F(AdapterControl, RestartLendsEveryFramePointingNowhere) {
    StartRunning();
    EXPECT_EQ(adapter().adapter_control(ScsiStopAdapter, nullptr), ScsiAdapterControlSuccess);
    for (uint32_t frame = 1; frame <= 512; ++frame) {
        auto* bytes = static_cast<unsigned char*>(ext()->ReplyFrameVa[frame]);
        const unsigned char reply[8] = {0x80, 0x22, 0x00, 0x03,
                                        0x00, 0x10, 0x00, 0x00};  // an event, a Context
        std::memcpy(bytes, reply, sizeof(reply));
        bytes[8] = 0x02;
    }
    EXPECT_EQ(adapter().adapter_control(ScsiRestartAdapter, nullptr), ScsiAdapterControlSuccess);
    const unsigned char poisoned[9] = {0x00, 0x22, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x02};
    for (uint32_t frame = 1; frame <= 512; ++frame) {
        ASSERT_EQ(std::memcmp(ext()->ReplyFrameVa[frame], poisoned, sizeof(poisoned)), 0)
            << "frame " << frame;
    }
}

// A controller that failed its handshake stays masked: the stop's depth is
// balanced, but nothing touches the mask register.
TEST_F(AdapterControl, RestartTimeoutStaysMaskedAndSkipsTheLeaveTrace) {
    StartRunning();
    ASSERT_EQ(adapter().adapter_control(ScsiStopAdapter, nullptr), ScsiAdapterControlSuccess);
    ClearLog();
    device().status_script = [](unsigned) { return 3u; };

    EXPECT_EQ(adapter().adapter_control(ScsiRestartAdapter, nullptr), ScsiAdapterControlUnsuccessful);

    EXPECT_EQ(device().accesses, TimedOutHandshake(30000));
    EXPECT_EQ(ext()->InterruptMaskDepth, 0);
    EXPECT_EQ(Traces(), (std::vector<std::string>{"->ZetroAdapterControl Enter\n",
                                                  "->ZetroAdapterControl:ScsiRestartAdapter\n",
                                                  "->ZetroAdapterControl:ScsiRestartAdapter Err1\n"}));
}

// After a failed restart the port driver may restart again with or without a
// stop in between: the depth never goes below 0, and the restart that
// succeeds unmasks.
TEST_F(AdapterControl, RestartAfterAFailedRestartUnmasksOnce) {
    StartRunning();
    for (bool stop_between : {false, true}) {
        SCOPED_TRACE(stop_between ? "stop between" : "no stop between");
        ASSERT_EQ(adapter().adapter_control(ScsiStopAdapter, nullptr), ScsiAdapterControlSuccess);
        device().status_script = [](unsigned) { return 3u; };
        ASSERT_EQ(adapter().adapter_control(ScsiRestartAdapter, nullptr), ScsiAdapterControlUnsuccessful);
        if (stop_between) {
            ASSERT_EQ(adapter().adapter_control(ScsiStopAdapter, nullptr), ScsiAdapterControlSuccess);
            EXPECT_EQ(ext()->InterruptMaskDepth, 1);
        }
        device().status_script = [](unsigned) { return CONTROLLER_READY; };
        ClearLog();

        EXPECT_EQ(adapter().adapter_control(ScsiRestartAdapter, nullptr), ScsiAdapterControlSuccess);

        EXPECT_EQ(ext()->InterruptMaskDepth, 0);
        ASSERT_GE(device().accesses.size(), 2u);
        // Unmasked last, after the 2.5 s settle.
        EXPECT_EQ(device().accesses[device().accesses.size() - 2], Read(0x34, 0x1F, 5000));
        EXPECT_EQ(device().accesses.back(), Write(0x34, 0x17));
    }
}

TEST_F(AdapterControl, UnsupportedTypesFailWithEnterAndLeaveOnly) {
    StartRunning();
    // Any 32-bit value the port driver passes is a value of the type (UBSan
    // reported 8 and above when the type was narrower).
    for (int type : {int(ScsiSetBootConfig), int(ScsiSetRunningConfig), 5, 7, 8, 0x100, 0x7FFFFFFF, -1}) {
        SCOPED_TRACE(type);
        ClearLog();
        EXPECT_EQ(adapter().adapter_control(static_cast<SCSI_ADAPTER_CONTROL_TYPE>(type), nullptr),
                  ScsiAdapterControlUnsuccessful);
        EXPECT_TRUE(device().accesses.empty());
        EXPECT_EQ(Traces(), (std::vector<std::string>{"->ZetroAdapterControl Enter\n",
                                                      "->ZetroAdapterControl Leave\n"}));
    }
}

struct QueryCase {
    const char* name;
    uint32_t max_control_type;
    unsigned char entries[8];
};

class QuerySupportedTypes : public ControllerBench, public ::testing::WithParamInterface<QueryCase> {};

TEST_P(QuerySupportedTypes, WritesAtMostFiveEntries) {
    const QueryCase& Case = GetParam();
    Start({});
    ClearLog();
    alignas(4) unsigned char buffer[4 + 8];
    std::memcpy(buffer, &Case.max_control_type, 4);
    std::memset(buffer + 4, 0xEE, 8);

    EXPECT_EQ(adapter().adapter_control(ScsiQuerySupportedControlTypes, buffer), ScsiAdapterControlSuccess);

    EXPECT_EQ(std::memcmp(buffer + 4, Case.entries, 8), 0);
    uint32_t max_after = 0;
    std::memcpy(&max_after, buffer, 4);
    EXPECT_EQ(max_after, Case.max_control_type);
    EXPECT_TRUE(device().accesses.empty());
    EXPECT_EQ(Traces(), (std::vector<std::string>{"->ZetroAdapterControl Enter\n",
                                                  "->ZetroAdapterControl:ScsiQuerySupportedControlTypes\n",
                                                  "->ZetroAdapterControl Leave\n"}));
}

INSTANTIATE_TEST_SUITE_P(
    MaxControlType, QuerySupportedTypes,
    ::testing::Values(QueryCase{"Zero", 0, {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},
                      QueryCase{"Three", 3, {1, 1, 1, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},
                      QueryCase{"Five", 5, {1, 1, 1, 0, 0, 0xEE, 0xEE, 0xEE}},
                      QueryCase{"Seven", 7, {1, 1, 1, 0, 0, 0xEE, 0xEE, 0xEE}},
                      QueryCase{"HighBitSet", 0x80000000u, {1, 1, 1, 0, 0, 0xEE, 0xEE, 0xEE}}),
    [](const ::testing::TestParamInfo<QueryCase>& Param) { return std::string(Param.param.name); });

}  // namespace
}  // namespace zsim::test
