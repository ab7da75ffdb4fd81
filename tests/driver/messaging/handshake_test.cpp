// The messaging unit's primitives on a scripted device: the readiness
// handshake with its exact accesses and waits, and interrupt-mask nesting.

#include <gtest/gtest.h>

#include "driver/messaging/messaging_unit.h"
#include "tests/driver/messaging/controller_fixture.h"

namespace zsim::test {
namespace {

constexpr uint32_t kMessage0 = 0x00C0FFEE;

struct HandshakeCase {
    const char* name;
    std::function<uint32_t(unsigned)> status;  // value of the n-th status read
    unsigned reads;                            // status reads expected
    bool ready;
};

class Handshake : public ControllerBench, public ::testing::WithParamInterface<HandshakeCase> {};

TEST_P(Handshake, AccessesAndWaitsInOrder) {
    const HandshakeCase& Case = GetParam();
    Start({});
    device().status_script = Case.status;
    device().outbound_message0 = kMessage0;
    ClearLog();

    EXPECT_EQ(WaitForControllerReady(ext()) != FALSE, Case.ready);

    std::vector<RegisterAccess> expected = {Write(0x10, 0)};
    for (unsigned n = 1; n <= Case.reads; ++n) {
        expected.push_back(Read(0x30, Case.status(n), 1000));
    }
    if (Case.ready) {
        expected.push_back(Read(0x18, kMessage0));
        expected.push_back(Write(0x30, 0));
        expected.push_back(Write(0x30, 1));
    } else {
        expected.push_back(Read(0x18, kMessage0));
        expected.push_back(Write(0x30, kMessage0));
    }
    EXPECT_EQ(device().accesses, expected);
    EXPECT_EQ(device().stalls_since_last_access(), 0u);
    EXPECT_TRUE(Traces().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, Handshake,
    ::testing::Values(
        HandshakeCase{"ReadyAtFirstRead", [](unsigned) { return 1u; }, 1, true},
        HandshakeCase{"ReadyOnlyAt49thRead", [](unsigned n) { return n == 49 ? 1u : 0u; }, 49, true},
        HandshakeCase{"ReadyOnlyAt50thReadTimesOut", [](unsigned n) { return n == 50 ? 1u : 0u; }, 50, false},
        HandshakeCase{"ThreeEveryTimeTimesOut", [](unsigned) { return 3u; }, 50, false}),
    [](const ::testing::TestParamInfo<HandshakeCase>& Param) { return std::string(Param.param.name); });

struct UpperAddressCase {
    const char* name;
    bool use64;
    uint64_t area_physical;
    uint32_t inbound_message0;
};

class UpperAddress : public ControllerBench, public ::testing::WithParamInterface<UpperAddressCase> {};

TEST_P(UpperAddress, InboundMessage0CarriesTheAreaHighHalf) {
    const UpperAddressCase& Case = GetParam();
    BenchOptions options;
    options.use64 = Case.use64;
    options.area_physical = Case.area_physical;
    Start(options);
    ClearLog();

    ASSERT_TRUE(WaitForControllerReady(ext()));
    EXPECT_EQ(device().writes_to(0x10), std::vector<uint32_t>{Case.inbound_message0});
}

INSTANTIATE_TEST_SUITE_P(
    Modes, UpperAddress,
    ::testing::Values(UpperAddressCase{"Mode32Bit", false, 0x00123400, 0},
                      UpperAddressCase{"Mode64BitAreaBelow4GiB", true, 0x00123400, 0},
                      UpperAddressCase{"Mode64BitAreaBetween4And8GiB", true, 0x123450000ULL, 1}),
    [](const ::testing::TestParamInfo<UpperAddressCase>& Param) { return std::string(Param.param.name); });

class MaskNesting : public ControllerBench {};

TEST_F(MaskNesting, MaskWritesAllSourcesAndDeepens) {
    Start({});
    ClearLog();
    ext()->InterruptMaskDepth = 1;
    MaskAdapterInterrupts(ext());
    EXPECT_EQ(ext()->InterruptMaskDepth, 2);
    EXPECT_EQ(device().accesses, (std::vector<RegisterAccess>{Write(0x34, 0x1F)}));
}

TEST_F(MaskNesting, UnmaskAtDepthTwoReadsAndWritesNothing) {
    Start({});
    ClearLog();
    ext()->InterruptMaskDepth = 2;
    device().mask = 0x1F;
    UnmaskAdapterInterrupts(ext());
    EXPECT_EQ(ext()->InterruptMaskDepth, 1);
    EXPECT_EQ(device().accesses, (std::vector<RegisterAccess>{Read(0x34, 0x1F)}));
}

TEST_F(MaskNesting, UnmaskAtDepthOneClearsOnlyTheOutboundQueueBit) {
    Start({});
    const std::pair<uint32_t, uint32_t> cases[] = {{0x1F, 0x17}, {0xFFFFFFFF, 0xFFFFFFF7}, {0x10, 0x10}};
    for (const auto& [mask, written] : cases) {
        SCOPED_TRACE(mask);
        ClearLog();
        ext()->InterruptMaskDepth = 1;
        device().mask = mask;
        UnmaskAdapterInterrupts(ext());
        EXPECT_EQ(ext()->InterruptMaskDepth, 0);
        EXPECT_EQ(device().accesses, (std::vector<RegisterAccess>{Read(0x34, mask), Write(0x34, written)}));
    }
}

}  // namespace
}  // namespace zsim::test
