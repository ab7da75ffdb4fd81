// The verifier's rules, each made to fire by a miniport that breaks it, and
// the verifier's own bookkeeping.

#include <gtest/gtest.h>

#include "platform/kernel.h"
#include "tests/support/bench_fixture.h"
#include "tests/support/stub_miniport.h"

namespace zsim::test {
namespace {

// Makes the verifier report each rule by driving a stub miniport on the bench. SetUp registers the
// stub first, because the adapter's options carry the index that Register returns. A test then
// sets one of the stub's functions or calls a port service directly, and does so inside
// ExpectViolation or CaptureViolations, which hold back the fixture's failing handler for that one
// action; a violation raised outside them fails the test. The tests at the end need no machine:
// they build a Verifier of their own to check how it stores, counts and hands on reports.
class VerifierRuleTest : public BenchTest {
protected:
    void SetUp() override {
        AdapterOptions options;
        options.registration = stub.Register(port());
        adapter = &OfferAdapter(options);
    }

    // Destroyed before the machine, which sits in the base class, so no entry point may run during
    // the machine's teardown: active() would throw.
    StubMiniport stub;
    Adapter* adapter = nullptr;
};

TEST_F(VerifierRuleTest, SecondCompletionOfARequest) {
    Request& request = adapter->new_request();
    adapter->start(&request.srb);
    // A valid status is needed here: this first completion runs outside any capture, so a status
    // report would fail the test.
    request.srb.SrbStatus = SRB_STATUS_SUCCESS;
    StorPortNotification(RequestComplete, adapter->extension(), &request.srb);
    const auto seen = ExpectViolation(rules::kCompletedTwice, [&] {
        StorPortNotification(RequestComplete, adapter->extension(), &request.srb);
    });
    // The second completion is reported but not recorded, so the list keeps its one entry.
    EXPECT_EQ(adapter->completions().size(), 1u);
}

TEST_F(VerifierRuleTest, CompletionOfARequestNeverStarted) {
    Request& request = adapter->new_request();
    request.srb.SrbStatus = SRB_STATUS_SUCCESS;
    ExpectViolation(rules::kNeverStarted,
                    [&] { StorPortNotification(RequestComplete, adapter->extension(), &request.srb); });
    // A null request falls under the same rule as one that was built but never started, and
    // neither reaches the completion list.
    ExpectViolation(rules::kNeverStarted,
                    [&] { StorPortNotification(RequestComplete, adapter->extension(), nullptr); });
    EXPECT_TRUE(adapter->completions().empty());
}

struct StatusCase {
    UCHAR status;
    bool allowed;
};

class CompletionStatusTest : public VerifierRuleTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(CompletionStatusTest, OnlyTheInterfacesValuesWithTheirQualifiers) {
    Request& request = adapter->new_request();
    adapter->start(&request.srb);
    request.srb.SrbStatus = GetParam().status;
    // CaptureViolations rather than ExpectViolation, since the allowed cases must raise nothing
    // and ExpectViolation fails when its rule stays silent.
    const auto seen =
        CaptureViolations([&] { StorPortNotification(RequestComplete, adapter->extension(), &request.srb); });
    if (GetParam().allowed) {
        EXPECT_TRUE(seen.empty());
    } else {
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].rule, rules::kBadStatus);
    }
    // Unlike a second completion, one with a bad status still counts as the request's completion.
    EXPECT_EQ(adapter->completions().size(), 1u);  // recorded either way
}

// The top two bits are qualifiers laid over a six-bit status, and the rest is judged without them.
// 0x84 passes as 0x04 with 0x80 set; 0x80 fails because it leaves 0x00, which is refused on its
// own too, and 0xFF fails because it leaves 0x3F.
INSTANTIATE_TEST_SUITE_P(Statuses, CompletionStatusTest,
                         ::testing::Values(StatusCase{0x01, true}, StatusCase{0x84, true},
                                           StatusCase{0x4A, true}, StatusCase{0xD2, true},
                                           StatusCase{0x30, true}, StatusCase{0x25, true},
                                           StatusCase{0x00, false}, StatusCase{0x80, false},
                                           StatusCase{0x0C, false}, StatusCase{0x17, false},
                                           StatusCase{0x3F, false}, StatusCase{0xFF, false}),
                         [](const ::testing::TestParamInfo<StatusCase>& param_info) {
                             // Test names must be unique and may hold only letters and digits,
                             // hence the bare hex: 0x4A becomes Status4A, nine bytes with the
                             // terminator.
                             char name[16];
                             std::snprintf(name, sizeof(name), "Status%02X", param_info.param.status);
                             return std::string(name);
                         });

// No request has been started, so the report rests on the status argument alone; 0x3F is refused
// here as it is in the table above.
TEST_F(VerifierRuleTest, CompleteRequestWithAStatusOutsideTheInterface) {
    ExpectViolation(rules::kBadStatus,
                    [&] { StorPortCompleteRequest(adapter->extension(), 0, 0xFF, 0xFF, 0x3F); });
}

TEST_F(VerifierRuleTest, WaitInsideStartIoExceptForShutdown) {
    // The same stall runs for every case below, so the request's function code alone decides
    // whether it is a violation.
    stub.start_io = [](void*, PSCSI_REQUEST_BLOCK) -> BOOLEAN {
        StorPortStallExecution(500);
        return TRUE;
    };
    struct Case {
        UCHAR function;
        bool violation;
    };
    for (const Case c : {Case{SRB_FUNCTION_EXECUTE_SCSI, true}, Case{SRB_FUNCTION_FLUSH, true},
                         Case{SRB_FUNCTION_IO_CONTROL, true}, Case{SRB_FUNCTION_SHUTDOWN, false}}) {
        SCOPED_TRACE(c.function);
        Request& request = adapter->new_request();
        request.srb.Function = c.function;
        const auto seen = CaptureViolations([&] { adapter->start(&request.srb); });
        // Stops the test on a wrong count, so that seen[0] is not read from an empty vector.
        ASSERT_EQ(seen.size(), c.violation ? 1u : 0u);
        if (c.violation) {
            EXPECT_EQ(seen[0].rule, rules::kWaitInStartIo);
        }
    }
    // Waits elsewhere are the driver's business.
    stub.initialize = [](void*) -> BOOLEAN {
        StorPortStallExecution(500);
        return TRUE;
    };
    EXPECT_TRUE(CaptureViolations([&] { adapter->initialize(); }).empty());
}

TEST_F(VerifierRuleTest, LoweringBelowTheLevelOfTheMatchingRaise) {
    stub.start_io = [](void*, PSCSI_REQUEST_BLOCK) -> BOOLEAN {
        KIRQL old = 0;
        // Goes from 2 to 15 and stores 2 in old; the lower that follows asks for 0, which is under
        // the stored 2.
        KeRaiseIrql(HIGH_LEVEL, &old);
        KeLowerIrql(PASSIVE_LEVEL);  // the raise came from DISPATCH_LEVEL
        return TRUE;
    };
    Request& request = adapter->new_request();
    ExpectViolation(rules::kIrqlLowered, [&] { adapter->start(&request.srb); });
    // The bench puts the thread back at its own level after the entry point, whatever level the
    // miniport left behind.
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

// KeRaiseIrql may keep or increase the level but not reduce it, so asking for DISPATCH_LEVEL from
// the interrupt's higher level is reported under the same rule as a bad lower.
TEST_F(VerifierRuleTest, RaisingToALevelBelowTheCurrentOne) {
    stub.interrupt = [](void*) -> BOOLEAN {
        KIRQL old = 0;
        KeRaiseIrql(DISPATCH_LEVEL, &old);  // the interrupt runs above DISPATCH_LEVEL
        KeLowerIrql(old);
        return FALSE;
    };
    ExpectViolation(rules::kIrqlLowered, [&] { adapter->interrupt(); });
}

TEST_F(VerifierRuleTest, LoweringTheLevelThePortDriverRaisedForTheEntryPoint) {
    stub.interrupt = [](void*) -> BOOLEAN {
        KeLowerIrql(DISPATCH_LEVEL);  // no raise of its own: the floor is the device level
        KIRQL old = 0;
        // Climbs back to the level the interrupt was called at, so the return itself gives no
        // cause for a left-raised report, which ExpectViolation would count as a failure.
        KeRaiseIrql(kDeviceLevel, &old);
        return FALSE;
    };
    ExpectViolation(rules::kIrqlLowered, [&] { adapter->interrupt(); });
}

TEST_F(VerifierRuleTest, ReturningWithARaiseNeverLowered) {
    stub.start_io = [](void*, PSCSI_REQUEST_BLOCK) -> BOOLEAN {
        KIRQL old = 0;
        KeRaiseIrql(HIGH_LEVEL, &old);
        return TRUE;
    };
    Request& request = adapter->new_request();
    const auto seen = ExpectViolation(rules::kIrqlLeftRaised, [&] { adapter->start(&request.srb); });
    // ExpectViolation accepts repeats of its rule, so a single report has to be checked
    // separately.
    ASSERT_EQ(seen.size(), 1u);
    // 2 is DISPATCH_LEVEL, at which start_io is entered, and 15 is the HIGH_LEVEL it never gave
    // back.
    EXPECT_EQ(seen[0].detail, "entry point called at 2 returned at 15");
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

// The level goes 2, 2, 15, 2, 2: each lower names the value its own raise stored, taken in reverse
// order, so both land exactly on their floor.
TEST_F(VerifierRuleTest, ProperlyNestedRaisesAreQuiet) {
    stub.start_io = [](void*, PSCSI_REQUEST_BLOCK) -> BOOLEAN {
        KIRQL outer = 0;
        KIRQL inner = 0;
        KeRaiseIrql(DISPATCH_LEVEL, &outer);  // same level: allowed
        KeRaiseIrql(HIGH_LEVEL, &inner);
        KeLowerIrql(inner);
        KeLowerIrql(outer);
        return TRUE;
    };
    Request& request = adapter->new_request();
    EXPECT_TRUE(CaptureViolations([&] { adapter->start(&request.srb); }).empty());
}

TEST_F(VerifierRuleTest, ServiceWithAnUnknownExtension) {
    char not_an_adapter[8] = {};
    ExpectViolation(rules::kUnknownExtension, [&] {
        // The buffer holds zeros and doubles as the register address, so an answer of all ones
        // shows that the service did not read through the pointer.
        EXPECT_EQ(StorPortReadRegisterUlong(not_an_adapter, reinterpret_cast<PULONG>(not_an_adapter)),
                  0xFFFFFFFFu);
    });
}

// --- the verifier itself ---------------------------------------------------------

TEST(VerifierTest, DeviceRulesAreForwardedVerbatimAndKept) {
    Verifier verifier;
    std::vector<Violation> handled;
    verifier.set_handler([&](const std::string& rule, const std::string& detail) {
        handled.push_back({rule, detail});
    });
    // Reports go in through the base interface, as a device would send them; rules are free text
    // there, not limited to the constants in rules.
    ViolationSink& sink = verifier;
    sink.violation("reply frame lent twice", "frame 0x00123460");
    sink.violation("reply frame lent twice", "frame 0x001234c0");
    sink.violation("frame address is not a frame", "0x7");

    const std::vector<Violation> expected = {{"reply frame lent twice", "frame 0x00123460"},
                                             {"reply frame lent twice", "frame 0x001234c0"},
                                             {"frame address is not a frame", "0x7"}};
    EXPECT_EQ(handled, expected);
    EXPECT_EQ(verifier.violations(), expected);
    // Counting goes by the rule's text and ignores the detail, so two different frames add up to
    // 2.
    EXPECT_EQ(verifier.count("reply frame lent twice"), 2u);
    EXPECT_EQ(verifier.count("frame address is not a frame"), 1u);
    verifier.clear();
    EXPECT_TRUE(verifier.violations().empty());
}

TEST(VerifierTest, DefaultHandlerWritesToStandardError) {
    // A separate Verifier is needed because the bench fixture replaces the default handler in its
    // constructor.
    Verifier verifier;
    ::testing::internal::CaptureStderr();
    verifier.violation(rules::kCompletedTwice, "request 0x1");
    // Compares the whole line, so the prefix, the separators, the newline and the wording of
    // kCompletedTwice are all fixed by this test.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "verifier: request completed twice: request 0x1\n");
}

TEST(VerifierTest, ReplacingTheHandlerGivesBackThePreviousOne) {
    Verifier verifier;
    int first = 0;
    verifier.set_handler([&](const std::string&, const std::string&) { ++first; });
    // A null handler is valid and silences reports without dropping them. CaptureViolations
    // depends on the returned handler to put the earlier one back.
    Verifier::Handler previous = verifier.set_handler(nullptr);
    verifier.violation("a", "b");  // kept only
    EXPECT_EQ(first, 0);
    verifier.set_handler(previous);
    verifier.violation("a", "b");
    EXPECT_EQ(first, 1);
    // Includes the report made while no handler was set, although first counted only the later
    // one.
    EXPECT_EQ(verifier.count("a"), 2u);
}

}  // namespace
}  // namespace zsim::test
