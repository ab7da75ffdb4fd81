// The bench's port driver: registrations, the adapter it offers, the levels
// and locks of the entry points, the services and their bookkeeping.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/kernel.h"
#include "sim/explore/scheduler.h"
#include "tests/support/bench_fixture.h"
#include "tests/support/stub_miniport.h"

namespace zsim::test {
namespace {

// Options built by `edit` from the defaults.
template <typename Edit>
AdapterOptions With(Edit edit) {
    // The edit works on a default-constructed AdapterOptions, so a test names just the fields it
    // cares about. The result comes back by value and may be changed further before it is offered.
    AdapterOptions options;
    edit(options);
    return options;
}

// Options that differ from the defaults in the PCI device number alone, for tests that offer more
// than one adapter on the same machine.
AdapterOptions At(uint32_t pci_device) {
    return With([&](AdapterOptions& o) { o.pci_device = pci_device; });
}

// The stub device, saying as asked whether it serialises its own calls (it
// does: it has a lock of its own). The port driver then calls it without
// its device lock, on the short path of the register services.
class PortStubDevice : public StubDevice {
public:
    // Answers from the plain flag below, so one stub class serves both locking arrangements and
    // the parameterised register tests can switch between them.
    bool serialises_calls() const override { return serialises; }
    bool serialises = false;  // set before the adapter is made
};

// Gives a test one stub miniport and one stub device. A test steers the miniport by assigning
// callbacks such as stub.start_io, then reads what reached the device or the adapter's records.
// Adapters offered without a device of their own share `device`, and so its access log and its
// pending interrupts.
class PortDriverTest : public BenchTest {
protected:
    // An adapter of the stub miniport, its registers answered by `device`.
    Adapter& StubAdapter(AdapterOptions options = {}) {
        // The stub miniport is registered on the first call, and later adapters of the same test
        // reuse that registration. A test that wants other extension sizes sets them on `stub`
        // before this first call, as the port configuration test does.
        if (!registered_) {
            options.registration = stub.Register(port());
            registration_ = options.registration;
            registered_ = true;
        }
        // Overwrites whatever registration index the caller left in the options. A test that needs
        // a particular index, such as a missing one, calls add_adapter itself.
        options.registration = registration_;
        // A device given by the caller is kept. The stall test relies on this to put a second
        // device beside the shared one.
        if (options.device == nullptr) {
            options.device = &device;
        }
        return OfferAdapter(options);
    }

    // Maps access range 0 of `adapter` the way discovery does.
    PUCHAR MapRegisters(Adapter& adapter) {
        // Asks for exactly the range the adapter reports, by its own start and length. The final
        // FALSE says the range is in memory space and not in I/O port space.
        auto* base = static_cast<PUCHAR>(StorPortGetDeviceBase(adapter.extension(), PCIBus, 0,
                                                               adapter.access_range().RangeStart,
                                                               adapter.access_range().RangeLength, FALSE));
        // An EXPECT and not an ASSERT, because gtest's fatal assertions can be used only in
        // functions that return void. After a failure the null base still goes back to the caller.
        EXPECT_NE(base, nullptr);
        return base;
    }

    StubMiniport stub;
    PortStubDevice device;

private:
    // Kept apart from the index because 0 is a valid registration and could not also mean that
    // none has been made.
    bool registered_ = false;
    size_t registration_ = 0;
};

// --- registration ------------------------------------------------------------

TEST_F(PortDriverTest, InitializeKeepsTheRecordByValueAndReturnsTheChosenStatuses) {
    // Two statuses are queued for three calls: the first two calls take them in order, and the
    // third falls back to 0.
    port().set_initialize_results({0xC0000001u, 0x00000103u});
    // Neither array ends in a zero byte. The kept strings can come out as "abcd" and "12" only if
    // the lengths in the record are honoured.
    char vendor[] = {'a', 'b', 'c', 'd'};
    char device_id[] = {'1', '2'};
    HW_INITIALIZATION_DATA data{};
    data.HwInitializationDataSize = sizeof(data);
    data.SrbExtensionSize = 42;
    data.VendorId = vendor;
    data.VendorIdLength = 4;
    data.DeviceId = device_id;
    data.DeviceIdLength = 2;
    int context = 0;

    EXPECT_EQ(StorPortInitialize(kFakeDriverObject, kFakeRegistryPath, &data, &context), 0xC0000001u);
    // The caller's record and its vendor buffer are both changed between the calls. The first
    // registration must still show 42 and "abcd", while the second shows 99 and "zbcd", so the
    // kept copy has to include the bytes the pointers refer to.
    data.SrbExtensionSize = 99;
    vendor[0] = 'z';
    EXPECT_EQ(StorPortInitialize(nullptr, nullptr, &data, nullptr), 0x00000103u);
    EXPECT_EQ(StorPortInitialize(nullptr, nullptr, &data, nullptr), 0u);  // the list is used up

    const std::vector<Registration> kept = port().registrations();
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept[0].data.SrbExtensionSize, 42u);
    EXPECT_EQ(kept[0].vendor_id, "abcd");
    EXPECT_EQ(kept[0].device_id, "12");
    EXPECT_EQ(kept[0].driver_object, kFakeDriverObject);
    EXPECT_EQ(kept[0].registry_path, kFakeRegistryPath);
    EXPECT_EQ(kept[0].hw_context, &context);
    EXPECT_EQ(kept[0].status, 0xC0000001u);
    EXPECT_EQ(kept[1].data.SrbExtensionSize, 99u);
    EXPECT_EQ(kept[1].vendor_id, "zbcd");
    EXPECT_EQ(kept[1].driver_object, nullptr);
    EXPECT_EQ(kept[2].status, 0u);
}

TEST_F(PortDriverTest, AdapterOfAMissingRegistrationIsRefused) {
    AdapterOptions options;
    // This test registers no miniport, so index 3 names nothing. It goes to add_adapter directly
    // because StubAdapter would register the stub and replace the index.
    options.registration = 3;
    EXPECT_THROW(port().add_adapter(options), std::out_of_range);
}

// --- trace -------------------------------------------------------------------

TEST_F(PortDriverTest, DebugPrintsAreFormattedAndAPrintWithoutLineEndJoinsTheNext) {
    // Five calls give five prints but three lines. The first ends in a line end and stands alone,
    // the second and third have none and run on into the fourth, and "tail" is an unfinished line
    // that is still reported.
    DbgPrint("->CheckAdapter Enter\n");
    DbgPrint("pValue = 0x%x", 0xFFFFFFFFu);
    DbgPrint("DeviceExtension->LinkCtrlSts = 0x%x", 0u);
    DbgPrint("->CheckAdapter Leave\n");
    DbgPrint("tail");

    EXPECT_EQ(trace().prints(), (std::vector<std::string>{"->CheckAdapter Enter\n", "pValue = 0xffffffff",
                                                          "DeviceExtension->LinkCtrlSts = 0x0",
                                                          "->CheckAdapter Leave\n", "tail"}));
    EXPECT_EQ(trace().lines(),
              (std::vector<std::string>{
                  "->CheckAdapter Enter\n",
                  "pValue = 0xffffffffDeviceExtension->LinkCtrlSts = 0x0->CheckAdapter Leave\n", "tail"}));
    EXPECT_EQ(trace().text(),
              "->CheckAdapter Enter\npValue = 0xffffffffDeviceExtension->LinkCtrlSts = 0x0->CheckAdapter "
              "Leave\ntail");
    trace().clear();
    EXPECT_TRUE(trace().prints().empty());
    EXPECT_TRUE(trace().lines().empty());
}

TEST_F(PortDriverTest, EachMachineKeepsItsOwnTrace) {
    Machine other;
    {
        // The scope makes `other` the current machine, which is where DbgPrint sends its text. The
        // inner braces end it before the next print, so that one goes to the fixture's machine
        // again.
        MachineScope scope(other);
        DbgPrint("other\n");
    }
    DbgPrint("mine\n");
    EXPECT_EQ(other.trace().prints(), std::vector<std::string>{"other\n"});
    EXPECT_EQ(trace().prints(), std::vector<std::string>{"mine\n"});
}

// --- port configuration --------------------------------------------------------

TEST_F(PortDriverTest, PortConfigurationIsFilledAsThePortDriverFillsIt) {
    AdapterOptions options;
    options.bus = 3;
    options.pci_device = 0x1D;
    options.pci_function = 5;
    // The function sits at the bus, device and function named in the options and is added before
    // the adapter is offered. Its base address 0xF7E01000 must come back as the start of access
    // range 0.
    machine().pci().add_function({3, 0x1D, 5}, ControllerConfigImage(0x1AB6, 0x6201, 0xF7E01000, 0x0B));
    stub.srb_extension_size = 7352;
    stub.device_extension_size = 4000;
    Adapter& adapter = StubAdapter(options);

    const PORT_CONFIGURATION_INFORMATION& config = adapter.config();
    EXPECT_EQ(config.Length, 0xD0u);
    EXPECT_EQ(config.SystemIoBusNumber, 3u);
    EXPECT_EQ(config.SlotNumber, 0xBDu);  // device 0x1D in bits 0..4, function 5 in bits 5..7
    EXPECT_EQ(config.AdapterInterfaceType, PCIBus);
    EXPECT_EQ(config.NumberOfAccessRanges, 1u);
    EXPECT_EQ(config.Dma64BitAddresses, 0x80);
    EXPECT_EQ(config.InitiatorBusId[0], 0);
    EXPECT_EQ(config.SrbExtensionSize, 7352u);
    EXPECT_EQ(config.DeviceExtensionSize, 4000u);
    const ACCESS_RANGE& range = (*config.AccessRanges)[0];
    EXPECT_EQ(range.RangeStart.QuadPart, 0xF7E01000);
    EXPECT_EQ(range.RangeLength, 0x1000u);
    EXPECT_EQ(range.RangeInMemory, TRUE);

    // The record is zero-filled at the registered size.
    const auto* record = adapter.record<uint8_t>();
    EXPECT_TRUE(std::all_of(record, record + 4000, [](uint8_t b) { return b == 0; }));
}

TEST_F(PortDriverTest, FindAdapterGetsTheArgumentStringAsACopyAndTheTweakedConfiguration) {
    AdapterOptions options;
    options.argument_string = "dump=1";
    Adapter& adapter = StubAdapter(options);
    // Changed after the adapter has been made and before find_adapter runs. The callback must see
    // this 0, which shows that it is handed the adapter's own configuration and not one filled
    // afresh.
    adapter.config().Dma64BitAddresses = 0;
    // Both starting values differ from what the callback should store, so a callback that did not
    // run would fail the checks below.
    std::string seen_argument = "unset";
    UCHAR seen_dma64 = 0xEE;
    stub.find_adapter = [&](void*, PCHAR argument, PPORT_CONFIGURATION_INFORMATION config) -> ULONG {
        // The argument is turned into a std::string inside the callback, with a null pointer
        // stored as the word "null", so the two calls can be compared afterwards without keeping
        // the pointer.
        seen_argument = argument == nullptr ? "null" : argument;
        seen_dma64 = config->Dma64BitAddresses;
        return SP_RETURN_BAD_CONFIG;
    };
    EXPECT_EQ(adapter.find_adapter(), static_cast<ULONG>(SP_RETURN_BAD_CONFIG));
    EXPECT_EQ(seen_argument, "dump=1");
    EXPECT_EQ(seen_dma64, 0);

    // This adapter has no argument string, and the miniport must then get a null pointer and not
    // an empty string. It takes device number 1 to stand beside the first adapter.
    Adapter& plain = StubAdapter(At(1));
    plain.find_adapter();
    EXPECT_EQ(seen_argument, "null");
}

// --- configuration space -------------------------------------------------------

struct BusDataCase {
    const char* name;
    bool present;
    // Left empty, the port driver picks the count itself. A value replaces the count returned and
    // also limits the copy: 64 gives 64 bytes, and 0 leaves the buffer untouched.
    std::optional<ULONG> override_count;
    ULONG bus_data_type;
    ULONG expected_count;
    // Bytes from this index on must keep the test's 0xEE filling, so a copy that runs too far is
    // caught as well as one that stops early.
    size_t expected_bytes_copied;
};

// One case is one test: the case supplies the options and the expected result, and the fixture
// supplies the machine and the stub adapter.
class BusDataTest : public PortDriverTest, public ::testing::WithParamInterface<BusDataCase> {};

TEST_P(BusDataTest, CountAndBytes) {
    const BusDataCase& c = GetParam();
    AdapterOptions options;
    options.bus = 2;
    options.pci_device = 7;
    options.pci_function = 1;
    options.bus_data_count = c.override_count;
    PciConfigSpace::Image image(256);
    for (size_t i = 0; i < image.size(); ++i) {
        // Byte i holds i + 1, so a copy shifted by one byte shows at once. The value wraps at the
        // end: byte 254 is 0xFF and byte 255 is 0. The first 64 bytes hold 1 to 64 and cannot be
        // mistaken for the 0xEE filling, which matters for the short counts.
        image[i] = static_cast<uint8_t>(i + 1);
    }
    if (c.present) {
        machine().pci().add_function({2, 7, 1}, image);
    } else {
        machine().pci().add_function({2, 7, 1}, image);  // let OfferAdapter see a function...
    }
    Adapter& adapter = StubAdapter(options);
    if (!c.present) {
        machine().pci().remove_function({2, 7, 1});  // ...then take it away
    }

    std::array<uint8_t, 256> buffer;
    buffer.fill(0xEE);
    // The slot number packs the device into bits 0 to 4 and the function into bits 5 to 7, so
    // device 7, function 1 is 7 | 0x20 = 0x27.
    EXPECT_EQ(StorPortGetBusData(adapter.extension(), c.bus_data_type, 2, 7 | (1 << 5), buffer.data(), 256),
              c.expected_count);
    for (size_t i = 0; i < buffer.size(); ++i) {
        // Three outcomes for a byte: past the copied count it is still 0xEE, within it a present
        // function gives its image byte, and an absent one gives 0xFF. The absent case thus
        // expects 0xFF, 0xFF and then 254 bytes of 0xEE.
        const uint8_t expected = i >= c.expected_bytes_copied ? 0xEE : (c.present ? image[i] : 0xFF);
        ASSERT_EQ(buffer[i], expected) << "byte " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, BusDataTest,
                         ::testing::Values(BusDataCase{"Present", true, std::nullopt, PCIConfiguration, 256,
                                                       256},
                                           BusDataCase{"Absent", false, std::nullopt, PCIConfiguration, 2, 2},
                                           BusDataCase{"ShortCount", true, 64, PCIConfiguration, 64, 64},
                                           BusDataCase{"CountZero", true, 0, PCIConfiguration, 0, 0},
                                           BusDataCase{"CountTwo", true, 2, PCIConfiguration, 2, 2},
                                           BusDataCase{"OtherBusDataType", true, std::nullopt, Cmos, 0, 0}),
                         [](const ::testing::TestParamInfo<BusDataCase>& param_info) {
                             // gtest builds the test's name from this string, so the case names
                             // must be unique and hold only letters and digits.
                             return std::string(param_info.param.name);
                         });

// --- registers -------------------------------------------------------------------

// Each register test with a device behind the port driver's device lock and
// with one that locks itself.
class RegisterAccessTest : public PortDriverTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        // The fixture is set up first, then the locking answer is chosen. The test body makes its
        // adapter later, so the flag is in place by the time the adapter is made.
        PortDriverTest::SetUp();
        device.serialises = GetParam();
    }
};

INSTANTIATE_TEST_SUITE_P(Devices, RegisterAccessTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param_info) {
                             return std::string(param_info.param ? "SelfLocking" : "DeviceLock");
                         });

TEST_P(RegisterAccessTest, RegisterAccessesReachTheDeviceAtTheirOffsets) {
    Adapter& adapter = StubAdapter();
    PUCHAR base = MapRegisters(adapter);
    device.read_value = 0xCAFEF00D;

    StorPortWriteRegisterUlong(adapter.extension(), reinterpret_cast<PULONG>(base + 0x40), 0x00201018);
    EXPECT_EQ(StorPortReadRegisterUlong(adapter.extension(), reinterpret_cast<PULONG>(base + 0x44)),
              0xCAFEF00Du);
    // The last aligned 32-bit register of the range: 0xFFC + 4 = 0x1000, exactly the range's
    // length. One step further is a stray access.
    StorPortWriteRegisterUlong(adapter.extension(), reinterpret_cast<PULONG>(base + 0xFFC), 2);

    // An entry holds whether it was a write, the offset from the mapped base, and the value. For a
    // read the value is the one the device answered, here read_value.
    EXPECT_EQ(device.accesses(), (std::vector<StubAccess>{
                                     {true, 0x40, 0x00201018}, {false, 0x44, 0xCAFEF00D}, {true, 0xFFC, 2}}));
    ASSERT_EQ(adapter.mappings().size(), 1u);
    EXPECT_EQ(adapter.mappings()[0].physical, kControllerBar0);
    EXPECT_EQ(adapter.mappings()[0].length, 0x1000u);
}

TEST_P(RegisterAccessTest, StrayRegisterAccessesAreViolationsAndNeverReachTheDevice) {
    Adapter& adapter = StubAdapter();
    PUCHAR base = MapRegisters(adapter);
    // Four ways to miss a register: 0x42 is inside but not a multiple of 4, 0x1000 is the first
    // byte past the range, 0xFFE is misaligned and also runs over the end, and base - 4 lies just
    // before the start.
    const std::array<PUCHAR, 4> stray = {base + 0x42, base + 0x1000, base + 0xFFE, base - 4};
    for (PUCHAR address : stray) {
        SCOPED_TRACE(address - base);
        ExpectViolation(rules::kOutsideRegisters, [&] {
            // A refused read still has to return something, and gives all ones. The log checked at
            // the end shows that the device was not asked for it.
            EXPECT_EQ(StorPortReadRegisterUlong(adapter.extension(), reinterpret_cast<PULONG>(address)),
                      0xFFFFFFFFu);
        });
        ExpectViolation(rules::kOutsideRegisters, [&] {
            StorPortWriteRegisterUlong(adapter.extension(), reinterpret_cast<PULONG>(address), 1);
        });
    }
    EXPECT_TRUE(device.accesses().empty());
}

TEST_P(RegisterAccessTest, AccessAfterTheMappingIsFreedIsAViolation) {
    Adapter& adapter = StubAdapter();
    PUCHAR base = MapRegisters(adapter);
    // The base pointer stays in the test's hands after the free. From here on it is just a number
    // that belongs to no live mapping.
    StorPortFreeDeviceBase(adapter.extension(), base);
    EXPECT_EQ(adapter.freed_device_bases(), std::vector<void*>{base});
    ExpectViolation(rules::kOutsideRegisters,
                    [&] { StorPortReadRegisterUlong(adapter.extension(), reinterpret_cast<PULONG>(base)); });
    // Freeing the same base a second time breaks the same rule as an access through it, since
    // neither finds a live mapping at that address.
    ExpectViolation(rules::kOutsideRegisters, [&] { StorPortFreeDeviceBase(adapter.extension(), base); });
    EXPECT_TRUE(device.accesses().empty());
}

TEST_P(RegisterAccessTest, EachMappingDecodesItsOwnRangeUntilItIsFreed) {
    Adapter& adapter = StubAdapter();
    PUCHAR first = MapRegisters(adapter);
    PUCHAR second = MapRegisters(adapter);
    // Mapping one physical range twice must give two distinct bases. Otherwise freeing the first
    // would take the second with it, and the accesses below could not be told apart.
    ASSERT_NE(first, second);
    StorPortWriteRegisterUlong(adapter.extension(), reinterpret_cast<PULONG>(second + 0x20), 7);
    StorPortFreeDeviceBase(adapter.extension(), first);
    // Works after the first mapping has gone, and the device sees 0x24, counted from the second
    // base. The write through the freed base that follows is a violation and leaves no entry in
    // the device's log.
    StorPortWriteRegisterUlong(adapter.extension(), reinterpret_cast<PULONG>(second + 0x24), 8);
    ExpectViolation(rules::kOutsideRegisters, [&] {
        StorPortWriteRegisterUlong(adapter.extension(), reinterpret_cast<PULONG>(first + 0x20), 9);
    });
    EXPECT_EQ(device.accesses(), (std::vector<StubAccess>{{true, 0x20, 7}, {true, 0x24, 8}}));
    const std::vector<DeviceMapping> mappings = adapter.mappings();
    ASSERT_EQ(mappings.size(), 2u);
    // A freed mapping stays in the list and is marked as no longer live, so the indexes of later
    // mappings do not shift.
    EXPECT_FALSE(mappings[0].live);
    EXPECT_TRUE(mappings[1].live);
}

// The adapter a thread found last for an extension is remembered; the
// extension of an adapter that is gone must still be unknown.
TEST_F(PortDriverTest, AnExtensionOutlivingItsAdapterIsUnknown) {
    // Held by pointer so that the test can destroy the machine, and the adapter with it, while it
    // still holds the extension's address.
    auto other = std::make_unique<Machine>();
    size_t registration = 0;
    {
        MachineScope scope(*other);
        registration = stub.Register(other->port());
    }
    AdapterOptions options;
    options.registration = registration;
    Adapter& adapter = other->port().add_adapter(options);
    void* gone = adapter.extension();
    int word = 0;
    ULONG length = 1;
    // This first call also makes the thread remember the adapter for `gone`. Without it the later
    // call would have no remembered lookup to go wrong. `word` is an ordinary local that the
    // machine has no translation for, hence the length of 0.
    StorPortGetPhysicalAddress(gone, nullptr, &word, &length);  // a known extension: no violation
    EXPECT_EQ(length, 0u);
    // The adapter goes away here. The next call passes the same address on the same thread, and an
    // answer from the remembered lookup would raise no violation.
    other.reset();
    ExpectViolation(rules::kUnknownExtension,
                    [&] { StorPortGetPhysicalAddress(gone, nullptr, &word, &length); });
}

// A thread of an interleaving exploration keeps no adapter lookup: every
// service call it makes is a switch point, the same extension again and
// again included.
TEST_F(PortDriverTest, EveryServiceCallOfAnExploredThreadIsASwitchPoint) {
    Adapter& adapter = StubAdapter();
    void* extension = adapter.extension();
    constexpr uint64_t kCalls = 5;
    // Runs the body as the single thread of an exploration and returns how many steps the
    // scheduler counted. With one thread and no change points, the count depends on the body
    // alone.
    auto run = [](std::function<void()> body) {
        explore::ScheduleOptions options;
        options.change_points = 0;
        explore::Scheduler scheduler(options);
        const explore::RunResult result = scheduler.run({std::move(body)}, {"caller"}, [] { return false; });
        EXPECT_EQ(result.end, explore::RunEnd::Finished);
        return result.steps;
    };
    // An empty body measures the steps that starting and ending a thread cost by themselves, so
    // the difference below is due to the service calls.
    const uint64_t idle = run([] {});
    const uint64_t calling = run([&] {
        int word = 0;
        for (uint64_t i = 0; i < kCalls; ++i) {
            ULONG length = 1;
            StorPortGetPhysicalAddress(extension, nullptr, &word, &length);
            EXPECT_EQ(length, 0u);
        }
    });
    // Five calls must add exactly five steps. If a repeated lookup of the same extension skipped
    // its switch point, the difference would be smaller.
    EXPECT_EQ(calling - idle, kCalls);
}

TEST_F(PortDriverTest, DeviceBaseCanBeMadeToFail) {
    Adapter& adapter = StubAdapter(With([](AdapterOptions& o) { o.device_base_fails = true; }));
    EXPECT_EQ(StorPortGetDeviceBase(adapter.extension(), PCIBus, 0, adapter.access_range().RangeStart, 0x1000,
                                    FALSE),
              nullptr);
    // A failed request must leave no entry behind, live or freed.
    EXPECT_TRUE(adapter.mappings().empty());
}

using PortDriverDeathTest = PortDriverTest;

TEST_F(PortDriverDeathTest, DereferencingTheMappedBaseCrashes) {
    // With this style gtest starts the test program anew for the child process instead of only
    // forking, which suits a program that also runs threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Adapter& adapter = StubAdapter();
    volatile ULONG* base = reinterpret_cast<volatile ULONG*>(MapRegisters(adapter));
    // Index 0x10 of a ULONG pointer is byte offset 0x40, a register that the services reach
    // without trouble. The mapped base is an address to hand to those services and not memory to
    // read. The volatile type keeps the compiler from dropping the unused read.
    EXPECT_DEATH({ (void)base[0x10]; }, "");
}

TEST_F(PortDriverTest, PortIoGoesToConfigurationMechanismOne) {
    machine().pci().add_function({0, 3, 0}, ControllerConfigImage(0x1AB6, 0x6101));
    // 0x80001800 is an address for configuration mechanism one: bit 31 enables it, the device
    // number starts at bit 11 (3 << 11 = 0x1800), and bus, function and register are 0. The read
    // from 0xCFC then returns register 0, with the device ID 0x6101 in the upper half and the
    // vendor ID 0x1AB6 in the lower.
    WRITE_PORT_ULONG(reinterpret_cast<PULONG>(uintptr_t{0xCF8}), 0x80001800u);
    EXPECT_EQ(READ_PORT_ULONG(reinterpret_cast<PULONG>(uintptr_t{0xCFC})), 0x61011AB6u);
    EXPECT_EQ(machine().pci().port_log(),
              (std::vector<PortAccess>{{0xCF8, true, 0x80001800u}, {0xCFC, false, 0x61011AB6u}}));
}

// --- time ----------------------------------------------------------------------

TEST_F(PortDriverTest, StallAdvancesTheClockAndRunsEveryDevice) {
    StubDevice second;
    StubAdapter();
    StubAdapter(With([&](AdapterOptions& o) {
        o.pci_device = 1;
        o.device = &second;
    }));
    StorPortStallExecution(500);
    StorPortStallExecution(3);
    EXPECT_EQ(machine().clock().now_ns(), 503000u);
    // Devices are told the clock's new time and not the time that passed: 500 us gives 500000, and
    // 3 us more gives 503000. Both devices get both calls, although the stall names no adapter.
    EXPECT_EQ(device.advances(), (std::vector<uint64_t>{500000, 503000}));
    EXPECT_EQ(second.advances(), (std::vector<uint64_t>{500000, 503000}));
    EXPECT_EQ(port().stall_calls(), 2u);
    EXPECT_EQ(port().stalled_us(), 503u);
}

// --- memory ----------------------------------------------------------------------

TEST_F(PortDriverTest, SharedAreaGoesWhereTheTestPutsItOrFails) {
    Adapter& placed = StubAdapter(With([](AdapterOptions& o) { o.shared_area_physical = 0x123404; }));
    void* area = StorPortGetUncachedExtension(placed.extension(), &placed.config(), 0x680);
    ASSERT_NE(area, nullptr);
    ULONG length = 0;
    // The placement is taken as given, though 0x123404 is aligned to 4 bytes only. The reverse
    // lookup below adds 0x60 to it and must land at the same distance inside the area.
    EXPECT_EQ(StorPortGetPhysicalAddress(placed.extension(), nullptr, area, &length).QuadPart, 0x123404);
    EXPECT_EQ(length, 0x680u);
    EXPECT_EQ(StorPortGetVirtualAddress(placed.extension(), PHYSICAL_ADDRESS{.QuadPart = 0x123404 + 0x60}),
              static_cast<uint8_t*>(area) + 0x60);

    Adapter& failing = StubAdapter(With([](AdapterOptions& o) {
        o.pci_device = 1;
        // An empty address stands for a port driver that cannot provide the area. The call then
        // returns null, which a miniport has to handle.
        o.shared_area_physical = std::nullopt;
    }));
    EXPECT_EQ(StorPortGetUncachedExtension(failing.extension(), &failing.config(), 0x680), nullptr);
}

TEST_F(PortDriverTest, RequestRecordsArePlacedBelowFourGigabytesOrWhereAsked) {
    Adapter& adapter = StubAdapter(With([](AdapterOptions& o) { o.request_physical = 0x40000000; }));
    Request& first = adapter.new_request();
    Request& second = adapter.new_request();
    Request& odd = adapter.new_request(0x50000001);
    EXPECT_EQ(first.extension_physical, 0x40000000u);
    // Records follow one another 0x2000 bytes apart from the requested start. An address passed to
    // new_request is used as it is, even the odd 0x50000001.
    EXPECT_EQ(second.extension_physical, 0x40002000u);
    EXPECT_EQ(odd.extension_physical, 0x50000001u);
    EXPECT_EQ(first.srb.SrbExtension, first.extension);
    EXPECT_EQ(first.srb.Length, sizeof(SCSI_REQUEST_BLOCK));
    ULONG length = 0;
    EXPECT_EQ(StorPortGetPhysicalAddress(adapter.extension(), nullptr, odd.extension, &length).QuadPart,
              0x50000001);
    // From the record's first byte the translation covers the whole extension, 256 bytes here, and
    // not the 0x2000 bytes between records.
    EXPECT_EQ(length, 256u);
    EXPECT_EQ(StorPortGetVirtualAddress(adapter.extension(), PHYSICAL_ADDRESS{.QuadPart = 0x40002000}),
              second.extension);
}

TEST_F(PortDriverTest, DataBufferTranslationIsClippedToTheBufferAndOverridable) {
    Adapter& adapter = StubAdapter();
    // Pieces of 0x1000 bytes, each 0x10000 apart.
    auto* data =
        static_cast<uint8_t*>(machine().memory().map_scattered(0x3000, 0x1000, 0x7000000, 0x10000, "data"));
    Request& request = adapter.new_request();
    request.srb.DataBuffer = data;
    // The transfer is shorter than the mapping: 0x2800 of 0x3000 bytes, ending in the middle of
    // the third piece. The end of the request and the end of a piece are therefore different
    // limits, and both are tested.
    request.srb.DataTransferLength = 0x2800;
    ULONG length = 0;

    // The second pass finds every address in this thread's translation
    // cache: it must answer the same, and still clip and refuse by the request.
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        EXPECT_EQ(
            StorPortGetPhysicalAddress(adapter.extension(), &request.srb, data + 0x10, &length).QuadPart,
            0x7000010);
        // From 0x10 into the first piece 0x1000 - 0x10 = 0xFF0 bytes remain. The next piece lies
        // 0x10000 further on, so the run must stop here although the virtual addresses continue.
        EXPECT_EQ(length, 0xFF0u);
        EXPECT_EQ(
            StorPortGetPhysicalAddress(adapter.extension(), &request.srb, data + 0x2000, &length).QuadPart,
            0x7020000);
        EXPECT_EQ(length, 0x800u);  // the buffer ends before the piece does
        EXPECT_EQ(StorPortGetPhysicalAddress(adapter.extension(), nullptr, data + 0x2800, &length).QuadPart,
                  0x7020800);
        EXPECT_EQ(length, 0x800u);  // no request: to the end of the piece
        // The same address that was just translated without a request is now refused with one. The
        // order matters: the translation is fresh in the thread's cache, and the request's limits
        // must still be applied to it.
        EXPECT_EQ(
            StorPortGetPhysicalAddress(adapter.extension(), &request.srb, data + 0x2800, &length).QuadPart,
            0);
        EXPECT_EQ(length, 0u);  // past the transfer
        EXPECT_EQ(
            StorPortGetPhysicalAddress(adapter.extension(), &request.srb, data - 0x10, &length).QuadPart, 0);
        EXPECT_EQ(length, 0u);  // before the buffer
    }

    // Without the override this address, the start of the second piece, would translate to
    // 0x7010000. The override replaces both the address and the length, so a test can present the
    // miniport with a translation of zero bytes.
    adapter.override_translation(data + 0x1000, 0x9990000, 0);
    EXPECT_EQ(StorPortGetPhysicalAddress(adapter.extension(), &request.srb, data + 0x1000, &length).QuadPart,
              0x9990000);
    EXPECT_EQ(length, 0u);

    int unknown = 0;
    // Set to a value other than 0 so that the check below proves the length was written for an
    // unknown address too.
    length = 7;
    EXPECT_EQ(StorPortGetPhysicalAddress(adapter.extension(), nullptr, &unknown, &length).QuadPart, 0);
    EXPECT_EQ(length, 0u);
    // 0x6FFFFFF is one byte below the first piece, which starts at 0x7000000.
    EXPECT_EQ(StorPortGetVirtualAddress(adapter.extension(), PHYSICAL_ADDRESS{.QuadPart = 0x6FFFFFF}),
              nullptr);
    machine().memory().unmap(data);
}

// --- entry points, levels and locks ------------------------------------------------

TEST_F(PortDriverTest, EntryPointsRunAtThePortDriversLevels) {
    Adapter& adapter = StubAdapter();
    std::vector<std::pair<std::string, KIRQL>> seen;
    auto note = [&](const char* name) { seen.emplace_back(name, KeGetCurrentIrql()); };
    stub.find_adapter = [&](void*, PCHAR, PPORT_CONFIGURATION_INFORMATION) -> ULONG {
        note("find");
        return SP_RETURN_FOUND;
    };
    stub.build_io = [&](void*, PSCSI_REQUEST_BLOCK) -> BOOLEAN {
        note("build");
        return TRUE;
    };
    stub.start_io = [&](void*, PSCSI_REQUEST_BLOCK) -> BOOLEAN {
        note("start");
        return TRUE;
    };
    stub.interrupt = [&](void*) -> BOOLEAN {
        note("interrupt");
        return TRUE;
    };
    stub.reset_bus = [&](void*, ULONG) -> BOOLEAN {
        note("reset");
        return TRUE;
    };
    stub.adapter_control = [&](void*, SCSI_ADAPTER_CONTROL_TYPE type, void*) {
        note(type == ScsiStopAdapter ? "stop" : "query");
        return ScsiAdapterControlSuccess;
    };
    // StorPortSynchronizeAccess takes a plain function and a context pointer, so the routine
    // cannot capture `note`. The recorder travels as a std::function, a type the routine can name
    // in its cast, and it outlives the call to initialize below.
    std::function<void(const char*)> note_copy = note;
    stub.initialize = [&](void* extension) -> BOOLEAN {
        note("initialize");
        return StorPortSynchronizeAccess(
            extension,
            [](PVOID, PVOID context) -> BOOLEAN {
                (*static_cast<std::function<void(const char*)>*>(context))("synchronized");
                return TRUE;
            },
            &note_copy);
    };

    adapter.find_adapter();
    adapter.initialize();
    Request& request = adapter.new_request();
    EXPECT_EQ(adapter.start(&request.srb), TRUE);
    EXPECT_EQ(adapter.interrupt(), TRUE);
    adapter.reset_bus(0);
    adapter.adapter_control(ScsiQuerySupportedControlTypes, nullptr);
    adapter.adapter_control(ScsiStopAdapter, nullptr);

    // The levels are written as numbers: 0 is passive, 2 is dispatch and 5 is the device's level.
    // Adapter control has no single level: the query runs at 0 and the stop at 5. The synchronized
    // routine is called from initialize, which is already at 5, and stays there.
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, KIRQL>>{{"find", 0},
                                                                {"initialize", 5},
                                                                {"synchronized", 5},
                                                                {"build", 2},
                                                                {"start", 2},
                                                                {"interrupt", 5},
                                                                {"reset", 2},
                                                                {"query", 0},
                                                                {"stop", 5}}));
    // The entry points must put the caller's level back when they return, so the thread ends where
    // it began.
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST_F(PortDriverTest, BuildIoThatReturnsFalseSkipsStartIo) {
    Adapter& adapter = StubAdapter();
    bool started = false;
    stub.build_io = [&](void* extension, PSCSI_REQUEST_BLOCK srb) -> BOOLEAN {
        srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
        // HwBuildIo finishes the request itself and then returns FALSE. The one completion
        // expected below comes from this call. Had HwStartIo run as well, the miniport would have
        // been given a request it had already completed.
        StorPortNotification(RequestComplete, extension, srb);
        return FALSE;
    };
    stub.start_io = [&](void*, PSCSI_REQUEST_BLOCK) -> BOOLEAN {
        started = true;
        return TRUE;
    };
    Request& request = adapter.new_request();
    EXPECT_EQ(adapter.start(&request.srb), FALSE);
    EXPECT_FALSE(started);
    ASSERT_EQ(adapter.completions().size(), 1u);
    EXPECT_EQ(adapter.completions()[0].srb_status, SRB_STATUS_INVALID_REQUEST);
}

// --- completions -------------------------------------------------------------------

TEST_F(PortDriverTest, CompletionsAreRecordedInOrderWithWhatTheRequestHeldThen) {
    Adapter& adapter = StubAdapter();
    Request& a = adapter.new_request();
    Request& b = adapter.new_request();
    adapter.start(&a.srb);
    adapter.start(&b.srb);
    EXPECT_EQ(adapter.outstanding(), (std::vector<SCSI_REQUEST_BLOCK*>{&a.srb, &b.srb}));

    b.srb.SrbStatus = 0x84;
    b.srb.ScsiStatus = SCSISTAT_CHECK_CONDITION;
    b.srb.DataTransferLength = 488;
    // The second request is completed first. The records must follow the order of completion, not
    // the order of the starts.
    StorPortNotification(RequestComplete, adapter.extension(), &b.srb);
    b.srb.SrbStatus = SRB_STATUS_SUCCESS;  // later changes do not alter the record
    a.srb.SrbStatus = SRB_STATUS_SUCCESS;
    StorPortNotification(RequestComplete, adapter.extension(), &a.srb);

    const std::vector<Completion> done = adapter.completions();
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(done[0].srb, &b.srb);
    EXPECT_EQ(done[0].srb_status, 0x84);
    EXPECT_EQ(done[0].scsi_status, 0x02);
    EXPECT_EQ(done[0].data_transfer_length, 488u);
    EXPECT_EQ(done[1].srb, &a.srb);
    EXPECT_EQ(done[1].srb_status, 0x01);
    EXPECT_TRUE(adapter.outstanding().empty());

    // A completed request may be started again.
    adapter.start(&a.srb);
    // Starting a request resets the status left by its last completion, so an old SUCCESS cannot
    // be taken for the new result.
    EXPECT_EQ(a.srb.SrbStatus, SRB_STATUS_PENDING);
    EXPECT_EQ(adapter.outstanding(), std::vector<SCSI_REQUEST_BLOCK*>{&a.srb});
}

// A BUSY answer is not handed back: the request goes back to the port
// driver's queue and is started again after the pause, as often as the limit
// allows; the answer after the last retry is handed back. Meanwhile the
// request is not the miniport's: a bus reset does not complete it.
TEST_F(PortDriverTest, BusyAnswersAreRetriedAfterAPauseAndBounded) {
    struct Case {
        const char* name;
        unsigned busy_answers;  // before the miniport takes the request
        // Counts retries and not starts: a limit of 3 allows four starts, the first one and three
        // more.
        unsigned limit;
        UCHAR handed_back;
        uint64_t retries;
    };
    const Case cases[] = {
        {.name = "taken on the third start",
         .busy_answers = 2,
         .limit = 5,
         .handed_back = SRB_STATUS_SUCCESS,
         .retries = 2},
        {.name = "busy past the limit",
         .busy_answers = 9,
         .limit = 3,
         .handed_back = SRB_STATUS_BUSY,
         .retries = 3},
        {.name = "no retries", .busy_answers = 1, .limit = 0, .handed_back = SRB_STATUS_BUSY, .retries = 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Adapter& adapter = StubAdapter(With([&](AdapterOptions& o) {
            o.busy_retry_limit = c.limit;
            o.busy_retry_pause_ns = 1'000'000;
            // The adapters of the three cases live on one machine. The index gives each a PCI
            // device number of its own and memory 0x100000 bytes from its neighbour's, so case 1
            // puts its requests at 0x20100000.
            const auto index = static_cast<uint32_t>(&c - cases);
            o.pci_device = index + 1;
            o.request_physical = 0x20000000 + index * 0x100000ull;
            o.shared_area_physical = 0x10000000 + index * 0x100000ull;
        }));
        std::vector<uint64_t> starts;
        stub.start_io = [&](void* extension, PSCSI_REQUEST_BLOCK srb) -> BOOLEAN {
            starts.push_back(machine().clock().now_ns());
            // The current start has already been added to the list, so its size is the number of
            // this start. With two busy answers, starts 1 and 2 answer BUSY and start 3 succeeds.
            srb->SrbStatus = starts.size() <= c.busy_answers ? SRB_STATUS_BUSY : SRB_STATUS_SUCCESS;
            StorPortNotification(RequestComplete, extension, srb);
            return TRUE;
        };
        Request& request = adapter.new_request();
        const uint64_t began = machine().clock().now_ns();
        adapter.start(&request.srb);
        // A turn of the loop covers one pause. The bound of 20 is well above the three retries any
        // case needs and ends the loop if the queue fails to empty.
        for (int step = 0; step < 20 && adapter.queued() != 0; ++step) {
            // A request waiting for its retry has no time at which it was handed to the miniport,
            // yet it still counts as outstanding, because its requester has not got it back.
            EXPECT_FALSE(adapter.handed_at_ns(&request.srb).has_value());
            EXPECT_EQ(adapter.outstanding(), std::vector<SCSI_REQUEST_BLOCK*>{&request.srb});
            adapter.reset_bus(0);              // spares a request in the port driver's queue
            EXPECT_EQ(adapter.run_due(), 0u);  // not due yet
            const std::optional<uint64_t> due = adapter.next_due_ns();
            ASSERT_TRUE(due.has_value());
            // The clock has not moved since the last start, so the due time is exactly one pause
            // of 1 ms from now.
            EXPECT_EQ(*due, machine().clock().now_ns() + 1'000'000);
            machine().clock().advance_ns(*due - machine().clock().now_ns());
            EXPECT_EQ(adapter.run_due(), 1u);
        }
        ASSERT_EQ(adapter.completions().size(), 1u);
        EXPECT_EQ(adapter.completions()[0].srb_status, c.handed_back);
        // The first start is not a retry, so the cases give 3, 4 and 1 starts.
        EXPECT_EQ(starts.size(), c.retries + 1);
        for (size_t i = 0; i < starts.size(); ++i) {
            EXPECT_EQ(starts[i], began + i * 1'000'000);
        }
        const LaterCounters later = adapter.later_counters();
        EXPECT_EQ(later.busy_retries, c.retries);
        // The miniport can answer BUSY no more often than it is started: min(2, 3) = 2, min(9, 4)
        // = 4 and min(1, 1) = 1.
        EXPECT_EQ(later.busy_answers, std::min<uint64_t>(c.busy_answers, c.retries + 1));
        // Handing back BUSY counts as exhausted only if retries were allowed. With a limit of 0
        // the same status is returned but the counter stays at 0.
        EXPECT_EQ(later.busy_exhausted, c.handed_back == SRB_STATUS_BUSY && c.limit != 0 ? 1u : 0u);
        EXPECT_FALSE(adapter.next_due_ns().has_value());
    }
}

// The miniport's timer: called once, when due, at DISPATCH_LEVEL with the
// start-I/O lock held; a new request replaces the last, 0 cancels it. A
// pause holds requests before HwStartIo until StorPortResume or its time is
// up.
TEST_F(PortDriverTest, TimerAndPauseRunOnTheVirtualClock) {
    Adapter& adapter = StubAdapter();
    // The timer routine is a plain function and can capture nothing, so its results go into
    // statics. These outlive the test body and are cleared here in case the test is run again in
    // the same process.
    static std::vector<uint64_t> fired;
    static KIRQL level_seen = 0;
    fired.clear();
    PHW_TIMER timer = [](PVOID) {
        fired.push_back(Machine::current()->clock().now_ns());
        level_seen = KeGetCurrentIrql();
    };
    StorPortNotification(RequestTimerCall, adapter.extension(), timer, 5000u);
    // The notification takes microseconds while the clock counts nanoseconds: 2000 us is 2'000'000
    // ns. The earlier request for 5000 us is gone and does not fire later.
    StorPortNotification(RequestTimerCall, adapter.extension(), timer, 2000u);  // replaces
    EXPECT_EQ(adapter.next_due_ns(), 2'000'000u);
    // Stops one nanosecond short of the due time, so that the pair of run_due calls pins down the
    // exact moment.
    machine().clock().advance_ns(1'999'999);
    EXPECT_EQ(adapter.run_due(), 0u);
    machine().clock().advance_ns(1);
    EXPECT_EQ(adapter.run_due(), 1u);
    EXPECT_EQ(fired, std::vector<uint64_t>{2'000'000});
    EXPECT_EQ(level_seen, DISPATCH_LEVEL);
    EXPECT_EQ(adapter.run_due(), 0u);  // once
    StorPortNotification(RequestTimerCall, adapter.extension(), timer, 1000u);
    StorPortNotification(RequestTimerCall, adapter.extension(), timer, 0u);  // cancelled
    EXPECT_FALSE(adapter.next_due_ns().has_value());

    unsigned started = 0;
    stub.start_io = [&](void*, PSCSI_REQUEST_BLOCK) -> BOOLEAN {
        ++started;
        return TRUE;
    };
    EXPECT_EQ(StorPortPause(adapter.extension(), 3), TRUE);
    EXPECT_TRUE(adapter.paused());
    Request& held = adapter.new_request();
    adapter.start(&held.srb);
    EXPECT_EQ(started, 0u);
    EXPECT_EQ(adapter.queued(), 1u);
    // StorPortPause takes seconds, so 3 becomes 3'000'000'000 ns. With a request held, the end of
    // the pause is the next time there is something to do.
    EXPECT_EQ(adapter.next_due_ns(), machine().clock().now_ns() + 3'000'000'000u);
    EXPECT_EQ(StorPortResume(adapter.extension()), TRUE);
    // Resuming lifts the pause, and run_due is what then starts the held request, without the
    // clock having moved.
    EXPECT_EQ(adapter.run_due(), 1u);
    EXPECT_EQ(started, 1u);

    // A pause whose time is up ends by itself.
    EXPECT_EQ(StorPortPause(adapter.extension(), 1), TRUE);
    Request& late = adapter.new_request();
    adapter.start(&late.srb);
    machine().clock().advance_ns(1'000'000'000);
    // The pause is over as soon as the clock reaches its end, before run_due has been called.
    EXPECT_FALSE(adapter.paused());
    EXPECT_EQ(adapter.run_due(), 1u);
    EXPECT_EQ(started, 2u);
    EXPECT_EQ(StorPortResume(adapter.extension()), FALSE);  // nothing was paused
    const LaterCounters later = adapter.later_counters();
    EXPECT_EQ(later.timer_calls, 1u);
    EXPECT_EQ(later.pauses, 2u);
    EXPECT_EQ(later.paused_starts, 2u);
}

// The timer and the queue side by side: the timer's time stays the next due
// while a retried request comes and goes before it, and the request's time
// while it comes first; each is run at its own time, once.
TEST_F(PortDriverTest, TimerKeepsItsTimeWhileRequestsComeAndGo) {
    Adapter& adapter = StubAdapter(With([](AdapterOptions& o) { o.busy_retry_pause_ns = 1'000'000; }));
    static unsigned fired;
    fired = 0;
    PHW_TIMER timer = [](PVOID) { ++fired; };
    unsigned started = 0;
    stub.start_io = [&](void* extension, PSCSI_REQUEST_BLOCK srb) -> BOOLEAN {
        // The first start answers BUSY, later ones succeed. This puts the request into the queue
        // for exactly one pause.
        srb->SrbStatus = ++started == 1 ? SRB_STATUS_BUSY : SRB_STATUS_SUCCESS;
        StorPortNotification(RequestComplete, extension, srb);
        return TRUE;
    };
    StorPortNotification(RequestTimerCall, adapter.extension(), timer, 3000u);  // due at 3 ms
    EXPECT_EQ(adapter.next_due_ns(), 3'000'000u);
    Request& request = adapter.new_request();
    adapter.start(&request.srb);  // BUSY: queued again, due at 1 ms
    EXPECT_EQ(adapter.next_due_ns(), 1'000'000u);
    machine().clock().advance_ns(1'000'000);
    EXPECT_EQ(adapter.run_due(), 1u);
    EXPECT_EQ(started, 2u);
    EXPECT_EQ(fired, 0u);
    // With the request gone, the timer's own time must show again. A due time overwritten by the
    // queue's 1 ms would be lost here.
    EXPECT_EQ(adapter.next_due_ns(), 3'000'000u);
    machine().clock().advance_ns(1'999'999);
    EXPECT_EQ(adapter.run_due(), 0u);
    machine().clock().advance_ns(1);
    EXPECT_EQ(adapter.run_due(), 1u);
    EXPECT_EQ(fired, 1u);
    EXPECT_FALSE(adapter.next_due_ns().has_value());
    EXPECT_EQ(adapter.run_due(), 0u);
    ASSERT_EQ(adapter.completions().size(), 1u);
    EXPECT_EQ(adapter.completions()[0].srb_status, SRB_STATUS_SUCCESS);

    // A pause with nothing held, over by its time, leaves nothing to do.
    EXPECT_EQ(StorPortPause(adapter.extension(), 1), TRUE);
    // The adapter is paused, but nothing waits for the end of the pause, so there is no due time
    // to report.
    EXPECT_FALSE(adapter.next_due_ns().has_value());
    machine().clock().advance_ns(1'000'000'000);
    EXPECT_EQ(adapter.run_due(), 0u);
    EXPECT_FALSE(adapter.paused());
    Request& after = adapter.new_request();
    adapter.start(&after.srb);
    EXPECT_EQ(started, 3u);  // not held
}

TEST_F(PortDriverTest, CompleteRequestCompletesTheOutstandingRequestsOfThePath) {
    Adapter& adapter = StubAdapter();
    struct Where {
        UCHAR path, target, lun;
    };
    // Path, target and LUN of the four requests. They are chosen so that one call matches two LUNs
    // of a target, and so that the third request, on path 1, is left out of both calls.
    const std::array<Where, 4> where = {{{0, 0, 0}, {0, 5, 0}, {1, 0, 0}, {0, 5, 1}}};
    std::vector<Request*> requests;
    for (const Where& w : where) {
        Request& request = adapter.new_request();
        request.srb.PathId = w.path;
        request.srb.TargetId = w.target;
        request.srb.Lun = w.lun;
        adapter.start(&request.srb);
        requests.push_back(&request);
    }

    // 0xFF stands for every LUN, so this matches the requests at index 1 and 3, both on path 0,
    // target 5.
    StorPortCompleteRequest(adapter.extension(), 0, 5, 0xFF, SRB_STATUS_ABORTED);
    EXPECT_EQ(adapter.outstanding(),
              (std::vector<SCSI_REQUEST_BLOCK*>{&requests[0]->srb, &requests[2]->srb}));
    // With 0xFF for the target as well, what is left on path 0 is completed, which is index 0. The
    // two requests completed before are no longer outstanding and get no second record.
    StorPortCompleteRequest(adapter.extension(), 0, 0xFF, 0xFF, SRB_STATUS_BUS_RESET);
    EXPECT_EQ(adapter.outstanding(), std::vector<SCSI_REQUEST_BLOCK*>{&requests[2]->srb});

    const std::vector<Completion> done = adapter.completions();
    ASSERT_EQ(done.size(), 3u);
    EXPECT_EQ(done[0].srb, &requests[1]->srb);
    EXPECT_EQ(done[0].srb_status, SRB_STATUS_ABORTED);
    EXPECT_EQ(done[1].srb, &requests[3]->srb);
    EXPECT_EQ(done[2].srb, &requests[0]->srb);
    EXPECT_EQ(done[2].srb_status, SRB_STATUS_BUS_RESET);
    EXPECT_TRUE(done[2].by_complete_request);
    // The status goes into the request block as well as into the completion record.
    EXPECT_EQ(requests[0]->srb.SrbStatus, SRB_STATUS_BUS_RESET);
    EXPECT_EQ(adapter.complete_request_calls(),
              (std::vector<CompleteRequestCall>{{0, 5, 0xFF, 0x02}, {0, 0xFF, 0xFF, 0x0E}}));

    // The driver completing one of them afterwards is a second completion.
    ExpectViolation(rules::kCompletedTwice,
                    [&] { StorPortNotification(RequestComplete, adapter.extension(), &requests[0]->srb); });
}

// A bus reset completes what the miniport holds: a request the port driver
// has not yet handed to HwStartIo (here, one in HwBuildIo, which runs without
// the start-I/O lock while the reset runs) is not the miniport's and is not
// completed. It used to be, and was completed twice once HwStartIo posted it.
TEST_F(PortDriverTest, BusResetSparesARequestNotYetInStartIo) {
    Adapter& adapter = StubAdapter();
    Request& held = adapter.new_request();
    Request& queued = adapter.new_request();
    adapter.start(&held.srb);  // the stub leaves it pending
    // Completes the whole path, as a miniport does at a bus reset. The port driver has to decide
    // which of the path's requests that covers.
    stub.reset_bus = [&](void* extension, ULONG path) {
        StorPortCompleteRequest(extension, static_cast<UCHAR>(path), 0xFF, 0xFF, SRB_STATUS_BUS_RESET);
        return TRUE;
    };
    bool reset_done = false;
    stub.build_io = [&](void*, PSCSI_REQUEST_BLOCK srb) {
        if (srb == &queued.srb) {
            // The reset is issued from inside HwBuildIo on the same thread, which fixes the moment
            // without a second thread. It happens just when `queued` has been accepted but not yet
            // passed to HwStartIo. The flag proves that the reset really ran, as the test would
            // otherwise show nothing.
            reset_done = adapter.reset_bus(0) == TRUE;
        }
        return TRUE;
    };
    adapter.start(&queued.srb);
    ASSERT_TRUE(reset_done);

    const std::vector<Completion> done = adapter.completions();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].srb, &held.srb);
    EXPECT_EQ(adapter.outstanding(), std::vector<SCSI_REQUEST_BLOCK*>{&queued.srb});
    EXPECT_EQ(queued.srb.SrbStatus, SRB_STATUS_PENDING);
    queued.srb.SrbStatus = SRB_STATUS_SUCCESS;
    StorPortNotification(RequestComplete, adapter.extension(), &queued.srb);  // once, and no violation
}

// The observer of completions is told of a request when its requester gets
// it back: at once on the start-I/O path and at a reset, and for the
// requests HwInterrupt completes only when HwInterrupt returns, as from the
// port driver's completion DPC.
TEST_F(PortDriverTest, CompletionsInHwInterruptAreHandedBackWhenItReturns) {
    struct Seen {
        std::vector<SCSI_REQUEST_BLOCK*> srbs;
    } seen;
    AdapterOptions options;
    // The observer is a plain function with a context pointer, so the list it fills is reached
    // through the context set below.
    options.completion_observer = [](void* context, SCSI_REQUEST_BLOCK* srb) {
        static_cast<Seen*>(context)->srbs.push_back(srb);
    };
    options.completion_observer_context = &seen;
    Adapter& adapter = StubAdapter(options);
    Request& first = adapter.new_request();
    Request& second = adapter.new_request();
    Request& at_once = adapter.new_request();
    adapter.start(&first.srb);
    adapter.start(&second.srb);
    std::vector<size_t> seen_inside;
    stub.interrupt = [&](void* extension) -> BOOLEAN {
        first.srb.SrbStatus = SRB_STATUS_SUCCESS;
        StorPortNotification(RequestComplete, extension, &first.srb);
        // Notes how many completions the observer has been told of by now. Both notes taken in the
        // interrupt routine must be 0, although two requests have been completed.
        seen_inside.push_back(seen.srbs.size());
        second.srb.SrbStatus = SRB_STATUS_SUCCESS;
        StorPortNotification(RequestComplete, extension, &second.srb);
        seen_inside.push_back(seen.srbs.size());
        // Returns FALSE although it completed two requests. Handing them back must not depend on
        // the routine's return value.
        return FALSE;
    };
    adapter.interrupt();
    EXPECT_EQ(seen_inside, (std::vector<size_t>{0, 0}));
    EXPECT_EQ(seen.srbs, (std::vector<SCSI_REQUEST_BLOCK*>{&first.srb, &second.srb}));

    stub.start_io = [&](void* extension, PSCSI_REQUEST_BLOCK srb) {
        srb->SrbStatus = SRB_STATUS_SUCCESS;
        StorPortNotification(RequestComplete, extension, srb);
        seen_inside.push_back(seen.srbs.size());
        return TRUE;
    };
    adapter.start(&at_once.srb);
    // Here the observer is told before HwStartIo returns: the two earlier requests and this one
    // make 3.
    EXPECT_EQ(seen_inside.back(), 3u);
}

TEST_F(PortDriverTest, NotificationsAndErrorLogAreRecorded) {
    Adapter& adapter = StubAdapter();
    StorPortNotification(BusChangeDetected, adapter.extension(), (UCHAR)0);
    StorPortNotification(BusChangeDetected, adapter.extension(), (UCHAR)3);
    // Accepted without a violation, and it must add nothing to the bus changes or the error log
    // checked below.
    StorPortNotification(NextRequest, adapter.extension(), nullptr);
    StorPortLogError(adapter.extension(), nullptr, 0, 0, 0, SP_INTERNAL_ADAPTER_ERROR, 0x700);
    EXPECT_EQ(adapter.bus_changes(), (std::vector<UCHAR>{0, 3}));
    EXPECT_EQ(adapter.error_log(), (std::vector<ErrorLogEntry>{{nullptr, 0, 0, 0, 6, 0x700}}));
}

// --- interrupts --------------------------------------------------------------------

TEST_F(PortDriverTest, InterruptsAreDeliveredWhileTheLineIsAsserted) {
    Adapter& adapter = StubAdapter();
    PUCHAR base = MapRegisters(adapter);
    int calls = 0;
    stub.interrupt = [&](void* extension) -> BOOLEAN {
        ++calls;
        // Reading this register is the acknowledgement that takes one pending interrupt off the
        // stub device. Three pending interrupts therefore need three calls before the line drops.
        StorPortReadRegisterUlong(extension, reinterpret_cast<PULONG>(base + 0x44));
        return FALSE;
    };
    device.pending_interrupts = 3;
    EXPECT_EQ(adapter.service_interrupts(), 3u);
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(adapter.service_interrupts(), 0u);

    // A line that never drops is bounded.
    stub.interrupt = [&](void*) -> BOOLEAN { return FALSE; };
    device.pending_interrupts = 1;
    // This routine does not read the register, so one pending interrupt keeps the line up for
    // good. The count passed in ends the loop after 7 calls.
    EXPECT_EQ(adapter.service_interrupts(7), 7u);
}

// A requester that finds the line up takes the interrupt on its own thread,
// at the device's level, unless another thread holds the interrupt lock:
// then it leaves the line to that thread and returns at once.
TEST_F(PortDriverTest, ConcurrencyServiceIfFreeLeavesTheLineToTheLocksHolder) {
    Adapter& adapter = StubAdapter();
    PUCHAR base = MapRegisters(adapter);
    std::vector<KIRQL> levels;
    stub.interrupt = [&](void* extension) -> BOOLEAN {
        levels.push_back(KeGetCurrentIrql());
        StorPortReadRegisterUlong(extension, reinterpret_cast<PULONG>(base + 0x44));
        return TRUE;
    };
    device.pending_interrupts = 2;
    // The two flags form a handshake: the test goes on once the other thread is inside the
    // interrupt lock, and that thread stays there until it is told to leave.
    std::atomic<bool> holding{false};
    std::atomic<bool> let_go{false};
    std::thread holder([&] {
        // A new thread does not share the test thread's machine scope and opens its own before it
        // uses the adapter.
        MachineScope scope(machine());
        adapter.exclude_interrupt([&] {
            holding = true;
            while (!let_go) {
                std::this_thread::yield();
            }
        });
    });
    while (!holding) {
        std::this_thread::yield();
    }
    // Returning 0 is not enough by itself: the routine must not have run, and the line must still
    // be up for whoever holds the lock.
    EXPECT_EQ(adapter.service_interrupts_if_free(), 0u);
    EXPECT_TRUE(levels.empty());
    EXPECT_TRUE(adapter.interrupt_asserted());
    let_go = true;
    // Joining first makes certain that the lock has been released, so the next attempt cannot fail
    // by timing.
    holder.join();
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_EQ(adapter.service_interrupts_if_free(), 2u);
    EXPECT_EQ(levels, (std::vector<KIRQL>{kDeviceLevel, kDeviceLevel}));
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_FALSE(adapter.interrupt_asserted());
    EXPECT_EQ(adapter.service_interrupts_if_free(), 0u);
}

TEST_F(PortDriverTest, ConcurrencySynchronizedAccessExcludesTheInterruptRoutine) {
    Adapter& adapter = StubAdapter();
    std::atomic<bool> inside{false};
    std::atomic<int> overlaps{0};
    auto body = [&]() {
        // exchange returns the old value, so finding true means that another thread is in the body
        // at this moment.
        if (inside.exchange(true)) {
            ++overlaps;
        }
        // Stretches the time spent inside so that an overlap has a chance to show. The signal
        // fence emits no processor instruction but keeps the compiler from removing the otherwise
        // empty loop.
        for (int i = 0; i < 200; ++i) {
            std::atomic_signal_fence(std::memory_order_seq_cst);
        }
        inside = false;
    };
    stub.interrupt = [&](void*) -> BOOLEAN {
        body();
        return FALSE;
    };
    std::thread interrupts([&] {
        MachineScope scope(machine());
        for (int i = 0; i < 2000; ++i) {
            adapter.interrupt();
        }
    });
    for (int i = 0; i < 2000; ++i) {
        StorPortSynchronizeAccess(
            adapter.extension(),
            [](PVOID, PVOID context) -> BOOLEAN {
                (*static_cast<decltype(body)*>(context))();
                return TRUE;
            },
            &body);
    }
    // The join comes before the count is read, and before the locals that the thread refers to go
    // out of scope.
    interrupts.join();
    EXPECT_EQ(overlaps.load(), 0);
}

TEST_F(PortDriverTest, ConcurrencyInterruptThreadCompletesWhatStartIoPosted) {
    Adapter& adapter = StubAdapter();
    PUCHAR base = MapRegisters(adapter);
    // StartIo posts by raising the line; the interrupt routine completes the
    // oldest posted request and acknowledges once.
    std::mutex posted_mutex;
    std::deque<PSCSI_REQUEST_BLOCK> posted;
    stub.start_io = [&](void*, PSCSI_REQUEST_BLOCK srb) -> BOOLEAN {
        // HwStartIo runs on the test's thread and the interrupt routine on the adapter's own, so
        // the queue needs a lock. The request is queued and the line raised under one hold of it,
        // so the interrupt raised for a request finds that request in the queue.
        std::lock_guard lock(posted_mutex);
        posted.push_back(srb);
        device.pending_interrupts_add(1);
        return TRUE;
    };
    stub.interrupt = [&](void* extension) -> BOOLEAN {
        PSCSI_REQUEST_BLOCK srb = nullptr;
        {
            std::lock_guard lock(posted_mutex);
            if (!posted.empty()) {
                srb = posted.front();
                posted.pop_front();
            }
        }
        // One acknowledgement goes with at most one request taken from the queue, which keeps the
        // number of pending interrupts in step with the number of posted requests.
        StorPortReadRegisterUlong(extension, reinterpret_cast<PULONG>(base + 0x44));
        // An interrupt that finds nothing posted is acknowledged and completes nothing.
        if (srb != nullptr) {
            srb->SrbStatus = SRB_STATUS_SUCCESS;
            StorPortNotification(RequestComplete, extension, srb);
        }
        return TRUE;
    };
    constexpr int kRequests = 200;
    std::vector<Request*> requests;
    for (int i = 0; i < kRequests; ++i) {
        // The requests are created before the interrupt thread starts, so new_request does not run
        // beside it.
        requests.push_back(&adapter.new_request());
    }
    adapter.start_interrupt_thread();
    for (Request* request : requests) {
        adapter.start(&request->srb);
    }
    while (adapter.completions().size() < kRequests) {
        std::this_thread::yield();
    }
    // The thread is stopped before the lists and the counter are checked, so they no longer change
    // under the checks.
    adapter.stop_interrupt_thread();
    EXPECT_TRUE(adapter.outstanding().empty());
    EXPECT_GE(adapter.threaded_interrupts(), 1u);
    for (const Completion& completion : adapter.completions()) {
        ASSERT_EQ(completion.srb_status, SRB_STATUS_SUCCESS);
    }
}

// --- interrupt level -----------------------------------------------------------

TEST_F(PortDriverTest, InterruptLevelIsTrackedPerThread) {
    KIRQL old = 0xEE;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    EXPECT_EQ(old, PASSIVE_LEVEL);
    KIRQL other_thread_level = 0xEE;
    std::thread other([&] {
        MachineScope scope(machine());
        other_thread_level = KeGetCurrentIrql();
    });
    other.join();
    // The new thread starts at passive level although its creator is at dispatch level, and
    // reading its level leaves the creator's as it was.
    EXPECT_EQ(other_thread_level, PASSIVE_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);

    KIRQL inner = 0;
    KeRaiseIrql(HIGH_LEVEL, &inner);
    EXPECT_EQ(inner, DISPATCH_LEVEL);
    // Lowering goes back to the level that this raise saved, which is dispatch and not passive.
    // Nested raises are undone in reverse order, each with its own saved value.
    KeLowerIrql(inner);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KeLowerIrql(old);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST_F(PortDriverTest, RaisesWithoutALowerAreBoundedAndStillUnwind) {
    // Fills the nesting to its limit. The first raise saves passive level, and the others save
    // dispatch level because the thread is already there.
    std::vector<KIRQL> old(kMaxOpenRaises);
    for (KIRQL& level : old) {
        KeRaiseIrql(DISPATCH_LEVEL, &level);
    }
    KIRQL one_more = 0;
    ExpectViolation(rules::kRaiseNesting, [&] { KeRaiseIrql(HIGH_LEVEL, &one_more); });
    // Even the raise that breaks the rule reports the level before it, so the caller has a valid
    // value to lower to.
    EXPECT_EQ(one_more, DISPATCH_LEVEL);
    KeLowerIrql(one_more);  // undoes the raise that found no room
    // The condition tests i before lowering it, so the body sees the indexes from size - 1 down to
    // 1. Index 0 is left for the end because it holds the passive level; until then the thread
    // must stay at dispatch.
    for (size_t i = old.size(); i-- > 1;) {
        KeLowerIrql(old[i]);
    }
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KeLowerIrql(old[0]);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

}  // namespace
}  // namespace zsim::test
