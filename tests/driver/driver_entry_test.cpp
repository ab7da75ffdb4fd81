// DriverEntry: the three registrations and the one status folded from them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/adapter_record.h"
#include "driver/entry_points.h"
#include "tests/support/bench_fixture.h"

namespace zsim::test {
namespace {

class DriverEntryTest : public BenchTest {};

// `statuses` holds one result per registration, in the order the driver makes them, and `expected`
// is what DriverEntry must return for them.
struct FoldCase {
    const char* name;
    std::vector<ULONG> statuses;
    ULONG expected;
};

class DriverEntryFoldTest : public DriverEntryTest, public ::testing::WithParamInterface<FoldCase> {};

TEST_P(DriverEntryFoldTest, ResultIsTheUnsignedMinimumAndAllThreeAreMade) {
    // The results have to be in place before LoadDriver, since the registrations take them while
    // it runs.
    port().set_initialize_results(GetParam().statuses);
    // The cast makes the comparison unsigned, so statuses with the top bit set count as large
    // numbers rather than negative ones.
    EXPECT_EQ(static_cast<ULONG>(LoadDriver()), GetParam().expected);
    const std::vector<Registration> made = port().registrations();
    ASSERT_EQ(made.size(), 3u);
    // Matching each status by position shows that an early failure does not stop the later
    // registrations and an early success does not skip them.
    for (size_t i = 0; i < made.size(); ++i) {
        EXPECT_EQ(made[i].status, GetParam().statuses[i]) << "registration " << i + 1;
    }
}

// A single success gives 0, the smallest value there is. The mixed rows tell an unsigned fold from
// a signed one: of 0xC0000001, 0x103 and 0xC000009A the unsigned minimum is 0x103, while a signed
// comparison would pick 0xC0000001. AllFail and AllFailSmallestFirst put the smallest status last
// and first, so the result cannot depend on order.
INSTANTIATE_TEST_SUITE_P(
    Statuses, DriverEntryFoldTest,
    ::testing::Values(FoldCase{"AllSucceed", {0, 0, 0}, 0},
                      FoldCase{"FirstFailsSecondSucceeds", {0xC0000001u, 0, 0xC0000001u}, 0},
                      FoldCase{"OnlyTheLastSucceeds", {0xC0000001u, 0xC0000002u, 0}, 0},
                      FoldCase{"AllFail", {0xC0000001u, 0xC0000002u, 0x80000005u}, 0x80000005u},
                      FoldCase{"AllFailSmallestFirst", {0x80000005u, 0xC0000002u, 0xC0000001u}, 0x80000005u},
                      FoldCase{"NegativeMeetsSmallPositive", {0xC0000001u, 0x00000103u, 0xC000009Au}, 0x103u},
                      FoldCase{
                          "HighPositiveBelowNegative", {0xC0000001u, 0x80000005u, 0x40000000u}, 0x40000000u}),
    [](const ::testing::TestParamInfo<FoldCase>& param_info) { return std::string(param_info.param.name); });

// A null driver object selects the second pair of trace lines, which differ by an underscore
// before the word. The log is cleared between the loads so that each comparison sees one load's
// lines.
TEST_F(DriverEntryTest, TraceLinesWithAndWithoutADriverObject) {
    LoadDriver();
    EXPECT_EQ(trace().lines(),
              (std::vector<std::string>{"->DriverEntry Enter...\n", "->DriverEntry Leave...\n"}));
    trace().clear();
    LoadDriver(nullptr, nullptr);
    EXPECT_EQ(trace().lines(),
              (std::vector<std::string>{"->DriverEntry _Enter...\n", "->DriverEntry _Leave...\n"}));
}

TEST_F(DriverEntryTest, ArgumentsArePassedOnUnchanged) {
    LoadDriver();
    // The second load passes a null driver object but keeps the registry path, which shows that
    // the two arguments are handed on independently.
    LoadDriver(nullptr, kFakeRegistryPath);
    const std::vector<Registration> made = port().registrations();
    ASSERT_EQ(made.size(), 6u);
    // Records pile up over both loads: 0 to 2 belong to the first and 3 to 5 to the second, so `i
    // + 3` is the same registration made again.
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(made[i].driver_object, kFakeDriverObject);
        EXPECT_EQ(made[i].registry_path, kFakeRegistryPath);
        EXPECT_EQ(made[i].hw_context, nullptr);
        EXPECT_EQ(made[i + 3].driver_object, nullptr);
        EXPECT_EQ(made[i + 3].registry_path, kFakeRegistryPath);
    }
}

TEST_F(DriverEntryTest, EveryRecordCarriesAllFieldsWithItsIdentifiers) {
    LoadDriver(nullptr, nullptr);  // the dump path registers the same records
    const std::vector<Registration> made = port().registrations();
    ASSERT_EQ(made.size(), 3u);
    // Identifiers are compared as text, so the case of the letters matters. The order follows the
    // registrations, and four characters each agree with the two length fields of 4 checked below.
    const char* const kVendors[] = {"1AB6", "1AB6", "cafe"};
    const char* const kDevices[] = {"6201", "6101", "babe"};
    for (size_t i = 0; i < made.size(); ++i) {
        SCOPED_TRACE("registration " + std::to_string(i + 1));
        const HW_INITIALIZATION_DATA& data = made[i].data;
        EXPECT_EQ(made[i].vendor_id, kVendors[i]);
        EXPECT_EQ(made[i].device_id, kDevices[i]);
        // The sizes are written as plain numbers so that a change in structure layout or packing
        // fails here. DeviceExtensionSize is the exception: it follows sizeof and may grow with
        // the record.
        EXPECT_EQ(data.HwInitializationDataSize, 136u);
        EXPECT_EQ(data.AdapterInterfaceType, 5);
        EXPECT_EQ(data.HwInitialize, &ZetroHwInitialize);
        EXPECT_EQ(data.HwStartIo, &ZetroStartIo);
        EXPECT_EQ(data.HwInterrupt, &ZetroInterrupt);
        EXPECT_EQ(data.HwFindAdapter, &ZetroFindAdapter);
        EXPECT_EQ(data.HwResetBus, &ZetroResetBus);
        EXPECT_EQ(data.HwDmaStarted, nullptr);
        EXPECT_EQ(data.HwAdapterState, nullptr);
        EXPECT_EQ(data.DeviceExtensionSize, sizeof(DeviceExtension));
        EXPECT_EQ(data.SpecificLuExtensionSize, 4u);
        EXPECT_EQ(data.SrbExtensionSize, 7352u);
        EXPECT_EQ(data.NumberOfAccessRanges, 1u);
        EXPECT_EQ(data.Reserved, nullptr);
        EXPECT_EQ(data.MapBuffers, 2);
        EXPECT_EQ(data.NeedPhysicalAddresses, 1);
        EXPECT_EQ(data.TaggedQueuing, 1);
        EXPECT_EQ(data.AutoRequestSense, 1);
        EXPECT_EQ(data.MultipleRequestPerLu, 0);
        EXPECT_EQ(data.ReceiveEvent, 0);
        EXPECT_EQ(data.VendorIdLength, 4);
        EXPECT_EQ(data.PortVersionFlags, 0);
        EXPECT_EQ(data.DeviceIdLength, 4);
        EXPECT_EQ(data.HwAdapterControl, &ZetroAdapterControl);
        EXPECT_EQ(data.HwBuildIo, &ZetroBuildIo);
    }
}

}  // namespace
}  // namespace zsim::test
