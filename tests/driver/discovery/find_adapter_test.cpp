// Discovery on the bench: every failure with its trace, result and what is
// released and logged; the DMA and mode choices; the port configuration and
// the adapter record after success; the link state read on the way.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "driver/adapter_record.h"
#include "driver/discovery/discovery.h"
#include "sim/device.h"
#include "tests/driver/discovery/trace_probe.h"
#include "tests/support/bench_fixture.h"

namespace {

using zsim::Adapter;
using zsim::AdapterOptions;
using zsim::PciLocation;
using Strings = std::vector<std::string>;

// Register accesses as the controller sees them; the mask register reads
// back what was last written.
class RecordingDevice : public zsim::RegisterDevice {
public:
    // One register access. Comparing whole vectors of these checks the order and number of
    // accesses as well as their values.
    struct Access {
        bool is_write;
        uint32_t offset;
        uint32_t value;
        bool operator==(const Access&) const = default;
    };

    uint32_t register_window() const override { return 0x1000; }
    uint32_t read32(uint32_t offset) override {
        // Registers other than the mask read as 0. The mask needs real read-back because discovery
        // derives its second mask write from the value it reads.
        const uint32_t value = offset == kMask ? mask_ : 0;
        accesses.push_back({false, offset, value});
        return value;
    }
    void write32(uint32_t offset, uint32_t value) override {
        if (offset == kMask) {
            mask_ = value;
        }
        accesses.push_back({true, offset, value});
    }
    void bad_width_access(uint32_t offset, unsigned width, bool is_write) override {
        // An access of the wrong width fails the running test at once and is not added to the
        // recorded list.
        ADD_FAILURE() << "register access of " << width << " bytes at 0x" << std::hex << offset
                      << (is_write ? " (write)" : " (read)");
    }

    std::vector<Access> accesses;

private:
    static constexpr uint32_t kMask = 0x34;
    uint32_t mask_ = 0;
};

const RecordingDevice::Access kMaskAll{true, 0x34, 0x1F};
const RecordingDevice::Access kReadMask{false, 0x34, 0x1F};
// 0x17 is 0x1F with bit 3 cleared: the driver reads the mask back and opens one source while the
// other four bits stay set.
const RecordingDevice::Access kUnmaskQueue{true, 0x34, 0x17};

// The trace of CheckAdapter for an adapter on bus 0 with nothing on bus 255.
const Strings kFoundPrefix = {"->ZetroFindAdapter Enter...\n", "->CheckAdapter Enter\n",
                              "pValue = 0xffffffff", "DeviceExtension->LinkCtrlSts = 0x0",
                              "->CheckAdapter Leave\n"};

// Works on a copy of the common prefix, so a test names just the line that ends its own trace.
Strings FoundPrefixThen(const std::string& last) {
    Strings lines = kFoundPrefix;
    lines.push_back(last);
    return lines;
}

class FindAdapterTest : public zsim::test::BenchTest {
protected:
    void SetUp() override {
        ASSERT_EQ(LoadDriver(), STATUS_SUCCESS);
        // Loading the driver may print as well; clearing here lets the tests compare the complete
        // trace of discovery alone.
        trace().clear();
    }

    // Adapters of one test each get a shared area of their own.
    Adapter& Offer(AdapterOptions options = {}) {
        // Adapters offered in the same test share one device, so their register accesses gather in
        // a single list.
        options.device = &device_;
        // The default address counts as "not chosen" and is replaced. An explicit address, or
        // nullopt for no area at all, differs from it and passes through unchanged. Successive
        // defaults lie 0x100000 bytes apart, which leaves room for the 318080-byte area used in
        // normal mode.
        if (options.shared_area_physical == zsim::kDefaultSharedAreaPhysical) {
            options.shared_area_physical = zsim::kDefaultSharedAreaPhysical + offered_++ * 0x100000;
        }
        return OfferAdapter(std::move(options));
    }

    static DeviceExtension* Record(Adapter& adapter) { return adapter.record<DeviceExtension>(); }
    // Gives the byte distance from base. A null pointer or one below base wraps to a huge number
    // and so fails the comparison with a real offset.
    static uintptr_t Offset(const void* pointer, const void* base) {
        return reinterpret_cast<uintptr_t>(pointer) - reinterpret_cast<uintptr_t>(base);
    }

    RecordingDevice device_;
    uint64_t offered_ = 0;
};

TEST_F(FindAdapterTest, SuccessTracesRegistersAndRecord) {
    Adapter& adapter = Offer();
    ASSERT_EQ(adapter.find_adapter(), static_cast<ULONG>(SP_RETURN_FOUND));

    EXPECT_EQ(trace().prints(), FoundPrefixThen("->ZetroFindAdapter Leave...\n"));
    // The order matters: everything is masked first, and the queue's source is opened last. The
    // failure table shows that a shared area refused in between leaves just the first write.
    EXPECT_EQ(device_.accesses, (std::vector<RecordingDevice::Access>{kMaskAll, kReadMask, kUnmaskQueue}));

    const DeviceExtension* record = Record(adapter);
    const auto mappings = adapter.mappings();
    ASSERT_EQ(mappings.size(), 1u);
    // The record must hold the address the mapping call returned, since the driver reaches its
    // registers through it.
    EXPECT_EQ(record->RegisterBase, mappings[0].base);
    EXPECT_EQ(mappings[0].physical, 0xFEB00000u);
    EXPECT_EQ(mappings[0].length, 0x1000u);
    EXPECT_TRUE(mappings[0].live);
    EXPECT_EQ(record->UncachedBase, adapter.shared_area());
    EXPECT_EQ(adapter.shared_area_size(), 318080u);
    // The default shared area lies below 4 GiB, so the upper half of its physical address is 0.
    EXPECT_EQ(record->UncachedPhysHigh, 0u);
    // Zero means the masking done early in discovery has been undone. Discovery that fails over
    // the shared area leaves the depth at 1.
    EXPECT_EQ(record->InterruptMaskDepth, 0);
    EXPECT_EQ(record->EventsEnabled, 0u);
    EXPECT_EQ(record->BusNumber, 0u);
    EXPECT_EQ(record->LinkCtrlSts, 0u);
    EXPECT_EQ(record->RequestCount, 512u);
    // Configuration space is little-endian: B6 1A is vendor 0x1AB6, and 01 62 is device 0x6201.
    const uint8_t identity[] = {0xB6, 0x1A, 0x01, 0x62};
    EXPECT_EQ(std::memcmp(record->PciConfig, identity, sizeof(identity)), 0);
    // Offset 0x3C of a PCI header is the interrupt line. The same 0x0B is expected as
    // BusInterruptVector in the configuration test.
    EXPECT_EQ(record->PciConfig[0x3C], 0x0B);
    // Frames are 96 bytes apart, so index 512 starts at 512 * 96 = 49152. It is one frame beyond
    // those numbered 0 to 511 for the 512 requests.
    EXPECT_EQ(Offset(record->ReplyFrameVa[512], record->UncachedBase), 49152u);
    EXPECT_EQ(Offset(record->BounceBuffer, record->UncachedBase), 312544u);
    EXPECT_TRUE(adapter.freed_device_bases().empty());
    EXPECT_TRUE(adapter.error_log().empty());
}

TEST_F(FindAdapterTest, PortConfigurationAfterSuccess) {
    Adapter& adapter = Offer();
    // Start from the opposite of every value discovery must set.
    PORT_CONFIGURATION_INFORMATION& config = adapter.config();
    config.AlignmentMask = 0;
    config.NumberOfBuses = 8;
    config.ScatterGather = FALSE;
    config.Master = FALSE;
    config.CachesData = FALSE;
    config.MaximumNumberOfTargets = 0;
    config.BufferAccessScsiPortControlled = FALSE;
    config.MaximumNumberOfLogicalUnits = 0;
    config.ResetTargetSupported = TRUE;
    config.AdapterScansDown = TRUE;
    config.InterruptMode = Latched;
    config.MapBuffers = STOR_MAP_ALL_BUFFERS;
    config.WmiDataProvider = TRUE;
    config.MultipleRequestPerLu = FALSE;
    config.TaggedQueuing = FALSE;
    config.AutoRequestSense = FALSE;
    config.SynchronizationModel = StorSynchronizeHalfDuplex;
    config.BusInterruptVector = 0;
    ASSERT_EQ(adapter.find_adapter(), static_cast<ULONG>(SP_RETURN_FOUND));

    // A mask of 3 asks for buffers aligned to 4 bytes.
    EXPECT_EQ(config.AlignmentMask, 3u);
    EXPECT_EQ(config.NumberOfBuses, 1);
    // Not preset above: the 1 comes from discovery replacing an initiator ID of 0, which the next
    // test covers on its own.
    EXPECT_EQ(config.InitiatorBusId[0], 1);
    EXPECT_EQ(config.ScatterGather, TRUE);
    EXPECT_EQ(config.Master, TRUE);
    EXPECT_EQ(config.CachesData, TRUE);
    EXPECT_EQ(config.MaximumNumberOfTargets, 64);
    EXPECT_EQ(config.BufferAccessScsiPortControlled, TRUE);
    EXPECT_EQ(config.MaximumNumberOfLogicalUnits, 1);
    EXPECT_EQ(config.ResetTargetSupported, FALSE);
    EXPECT_EQ(config.AdapterScansDown, FALSE);
    // 0 is LevelSensitive, the opposite of the Latched set above.
    EXPECT_EQ(config.InterruptMode, 0);
    // 2 is STOR_MAP_NON_READ_WRITE_BUFFERS: the port driver maps buffers for requests other than
    // reads and writes.
    EXPECT_EQ(config.MapBuffers, 2);
    EXPECT_EQ(config.WmiDataProvider, FALSE);
    EXPECT_EQ(config.MultipleRequestPerLu, TRUE);
    EXPECT_EQ(config.TaggedQueuing, TRUE);
    EXPECT_EQ(config.AutoRequestSense, TRUE);
    // 1 is StorSynchronizeFullDuplex, under which the start-I/O and interrupt paths may run at the
    // same time.
    EXPECT_EQ(config.SynchronizationModel, 1);
    EXPECT_EQ(config.BusInterruptVector, 0x0Bu);
}

TEST_F(FindAdapterTest, InitiatorIdAndInterruptLine) {
    struct Case {
        CCHAR initiator_in;
        CCHAR initiator_out;
        uint8_t line;
        ULONG vector;
    };
    // An initiator ID of 0 becomes 1, while a nonzero one such as 7 is kept. The interrupt line is
    // copied without interpretation, so even 0xFF arrives as vector 255.
    const Case cases[] = {{0, 1, 0x0B, 11}, {7, 7, 0xFF, 255}};
    uint32_t bus = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.initiator_in));
        // The function must exist before discovery reads its configuration space. Each case uses a
        // bus of its own, so an earlier image can't answer for a later case.
        machine().pci().add_function(PciLocation{bus, 0, 0},
                                     zsim::test::ControllerConfigImage(0x1AB6, 0x6201, 0xFEB00000, c.line));
        AdapterOptions options;
        options.bus = bus++;
        Adapter& adapter = Offer(options);
        // Offer creates the configuration, so the input ID can be set only after it and must be
        // set before find_adapter.
        adapter.config().InitiatorBusId[0] = c.initiator_in;
        ASSERT_EQ(adapter.find_adapter(), static_cast<ULONG>(SP_RETURN_FOUND));
        EXPECT_EQ(adapter.config().InitiatorBusId[0], c.initiator_out);
        EXPECT_EQ(adapter.config().BusInterruptVector, c.vector);
    }
}

TEST_F(FindAdapterTest, AcceptsEveryPairOfSupportedIdentities) {
    // The first four rows are every pairing of the two vendors with the two devices. The refused
    // rows include a near miss in either half and the right numbers in swapped places, which
    // catches a comparison that mixes up the two fields.
    const std::tuple<uint16_t, uint16_t, bool> identities[] = {
        {0x1AB6, 0x6101, true},  {0x1AB6, 0x6201, true},  {0x14D6, 0x6101, true},  {0x14D6, 0x6201, true},
        {0x1AB6, 0x6102, false}, {0x14D6, 0x6200, false}, {0x1AB7, 0x6201, false}, {0x6201, 0x1AB6, false},
    };
    uint32_t bus = 20;
    for (const auto& [vendor, device, supported] : identities) {
        SCOPED_TRACE(testing::Message() << std::hex << vendor << ":" << device);
        machine().pci().add_function(PciLocation{bus, 0, 0},
                                     zsim::test::ControllerConfigImage(vendor, device));
        AdapterOptions options;
        options.bus = bus++;
        EXPECT_EQ(Offer(options).find_adapter(),
                  static_cast<ULONG>(supported ? SP_RETURN_FOUND : SP_RETURN_NOT_FOUND));
    }
}

// --- Failures --------------------------------------------------------------

struct FailureCase {
    const char* name;
    // Runs before the adapter is offered, for inputs that are fixed at its creation, such as the
    // shared area's address.
    std::function<void(AdapterOptions&)> options;
    // Runs after the offer, because the port configuration belongs to the adapter. It also
    // receives configuration space, so that a row can add its own PCI function.
    std::function<void(PORT_CONFIGURATION_INFORMATION&, zsim::PciConfigSpace&)> config;
    ULONG result;
    // The complete trace, not an extract: a missing, extra or reordered line fails the row.
    Strings prints;
    size_t freed;                // device bases released
    bool logged;                 // SP_INTERNAL_ADAPTER_ERROR 0x700 logged
    bool released_before_trace;  // the release and the log come before the last trace line
    // Empty for failures that come before the first mask write; a failure over the area's address
    // has that one write.
    std::vector<RecordingDevice::Access> registers;
};

void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name;
}

void NoOptions(AdapterOptions&) {}
void NoConfig(PORT_CONFIGURATION_INFORMATION&, zsim::PciConfigSpace&) {}

// Takes the driver loading and Offer from the fixture and adds the parameter interface, since the
// fixture itself is not parameterised.
class FindAdapterFailure : public FindAdapterTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FindAdapterFailure, TraceResultReleaseAndLog) {
    const FailureCase& c = GetParam();
    AdapterOptions options;
    c.options(options);
    Adapter& adapter = Offer(options);
    c.config(adapter.config(), machine().pci());

    // What had been released and logged when each line was printed.
    std::vector<std::pair<size_t, size_t>> at_print;
    ULONG result = 0;
    {
        // The probe's callback samples both counts at each print, which shows what had already
        // happened at that moment. Final counts alone could not tell a release before the last
        // line from one after it.
        zsim::test::TraceProbe probe(trace(), [&](const char*, size_t) {
            at_print.emplace_back(adapter.freed_device_bases().size(), adapter.error_log().size());
        });
        result = adapter.find_adapter();
    }

    EXPECT_EQ(result, c.result);
    EXPECT_EQ(trace().prints(), c.prints);
    EXPECT_EQ(adapter.freed_device_bases().size(), c.freed);
    const auto log = adapter.error_log();
    if (c.logged) {
        ASSERT_EQ(log.size(), 1u);
        // The 6 is SP_INTERNAL_ADAPTER_ERROR and 0x700 the driver's own identifier. The null and
        // zeros show that the entry names no request, bus, target or unit.
        EXPECT_EQ(log[0], (zsim::ErrorLogEntry{nullptr, 0, 0, 0, 6, 0x700}));
    } else {
        EXPECT_TRUE(log.empty());
    }
    // A released mapping must be the very one that was made, and it must no longer be live. Rows
    // that fail before a mapping exists skip these checks.
    if (c.freed != 0) {
        const auto mappings = adapter.mappings();
        ASSERT_EQ(mappings.size(), 1u);
        EXPECT_FALSE(mappings[0].live);
        EXPECT_EQ(adapter.freed_device_bases()[0], mappings[0].base);
        ASSERT_FALSE(at_print.empty());
        // For Err7 the last line must see one release and one log entry, (1, 1). For Err6 it must
        // see (0, 0), since there the mapping is released after the line is printed.
        const auto expected_at_last = c.released_before_trace
                                          ? std::make_pair(c.freed, c.logged ? size_t{1} : size_t{0})
                                          : std::make_pair(size_t{0}, size_t{0});
        EXPECT_EQ(at_print.back(), expected_at_last);
    }
    EXPECT_EQ(device_.accesses, c.registers);
}

const Strings kCheckAdapterStart = {"->ZetroFindAdapter Enter...\n", "->CheckAdapter Enter\n"};

// A failure inside CheckAdapter prints its own line, and ZetroFindAdapter then adds Err2,
// whichever check failed.
Strings CheckAdapterFails(const std::string& check_line) {
    Strings lines = kCheckAdapterStart;
    lines.push_back(check_line);
    lines.push_back("->ZetroFindAdapter Err2...\n");
    return lines;
}

// Rows follow the order of the steps, and a row passes the steps before its own. A register range
// of 0xFF3 is one byte short of covering the 32-bit register at 0xFF0, which ends at 0xFF4. A
// shared area at 0xFFFFF000 has 4096 bytes left below 4 GiB, far fewer than 318080, so it crosses
// the boundary and is refused even with 64-bit DMA. Err8BeforeErr9 breaks both address rules at
// once to fix which one is reported.
INSTANTIATE_TEST_SUITE_P(
    Steps, FindAdapterFailure,
    ::testing::Values(
        FailureCase{"Err1WrongConfigLength",
                    NoOptions,
                    [](auto& config, auto&) { config.Length = 0xCF; },
                    SP_RETURN_BAD_CONFIG,
                    Strings{"->ZetroFindAdapter Enter...\n", "->ZetroFindAdapter Err1...\n"},
                    0,
                    false,
                    false,
                    {}},
        FailureCase{"Err2NothingRead",
                    [](AdapterOptions& o) { o.bus_data_count = 0; },
                    NoConfig,
                    SP_RETURN_NOT_FOUND,
                    CheckAdapterFails("->CheckAdapter Err1\n"),
                    0,
                    false,
                    false,
                    {}},
        FailureCase{"Err2EmptySlot",
                    [](AdapterOptions& o) { o.bus_data_count = 2; },
                    NoConfig,
                    SP_RETURN_NOT_FOUND,
                    CheckAdapterFails("->CheckAdapter Err2\n"),
                    0,
                    false,
                    false,
                    {}},
        FailureCase{
            "Err2WrongDevice",
            [](AdapterOptions& o) { o.bus = 3; },
            [](auto&, zsim::PciConfigSpace& pci) {
                // The vendor is a supported one and the device is not, so the row gets past the
                // empty-slot check and fails on the identity.
                pci.add_function(PciLocation{3, 0, 0}, zsim::test::ControllerConfigImage(0x1AB6, 0x6102));
            },
            SP_RETURN_NOT_FOUND,
            CheckAdapterFails("->CheckAdapter Err3\n"),
            0,
            false,
            false,
            {}},
        FailureCase{"Err3EmptyRange",
                    NoOptions,
                    [](auto& config, auto&) { (*config.AccessRanges)[0].RangeLength = 0; },
                    SP_RETURN_NOT_FOUND,
                    FoundPrefixThen("->ZetroFindAdapter Err3...\n"),
                    0,
                    false,
                    false,
                    {}},
        // This used to map the range and then write HostState at 0xFF0,
        // past its end (found by fuzz_startup, regress_short_register_range).
        FailureCase{"Err3RangeShorterThanTheRegisters",
                    NoOptions,
                    [](auto& config, auto&) { (*config.AccessRanges)[0].RangeLength = 0xFF3; },
                    SP_RETURN_NOT_FOUND,
                    FoundPrefixThen("->ZetroFindAdapter Err3...\n"),
                    0,
                    false,
                    false,
                    {}},
        FailureCase{"Err3RangeInIoSpace",
                    NoOptions,
                    [](auto& config, auto&) { (*config.AccessRanges)[0].RangeInMemory = FALSE; },
                    SP_RETURN_NOT_FOUND,
                    FoundPrefixThen("->ZetroFindAdapter Err3...\n"),
                    0,
                    false,
                    false,
                    {}},
        FailureCase{"Err3RangeInMemoryNotExactlyTrue",
                    NoOptions,
                    [](auto& config, auto&) { (*config.AccessRanges)[0].RangeInMemory = 2; },
                    SP_RETURN_NOT_FOUND,
                    FoundPrefixThen("->ZetroFindAdapter Err3...\n"),
                    0,
                    false,
                    false,
                    {}},
        FailureCase{"Err3NoAccessRanges",
                    NoOptions,
                    [](auto& config, auto&) { config.NumberOfAccessRanges = 0; },
                    SP_RETURN_NOT_FOUND,
                    FoundPrefixThen("->ZetroFindAdapter Err3...\n"),
                    0,
                    false,
                    false,
                    {}},
        FailureCase{"Err5MappingFails",
                    [](AdapterOptions& o) { o.device_base_fails = true; },
                    NoConfig,
                    SP_RETURN_BAD_CONFIG,
                    FoundPrefixThen("->ZetroFindAdapter Err5...\n"),
                    0,
                    false,
                    false,
                    {}},
        FailureCase{"Err6NotPciReleasedAfterTrace",
                    NoOptions,
                    [](auto& config, auto&) { config.AdapterInterfaceType = Isa; },
                    SP_RETURN_BAD_CONFIG,
                    FoundPrefixThen("->ZetroFindAdapter Err6...\n"),
                    1,
                    false,
                    false,
                    {}},
        FailureCase{"Err7NoSharedArea",
                    [](AdapterOptions& o) { o.shared_area_physical = std::nullopt; },
                    NoConfig,
                    SP_RETURN_NOT_FOUND,
                    FoundPrefixThen("->ZetroFindAdapter Err7...\n"),
                    1,
                    true,
                    true,
                    {}},
        FailureCase{"Err8AreaEndsIn4",
                    [](AdapterOptions& o) { o.shared_area_physical = 0x10000004; },
                    NoConfig,
                    SP_RETURN_NOT_FOUND,
                    FoundPrefixThen("->ZetroFindAdapter Err8...\n"),
                    1,
                    true,
                    true,
                    {kMaskAll}},
        FailureCase{"Err8BeforeErr9",
                    [](AdapterOptions& o) { o.shared_area_physical = 0x100000004; },
                    [](auto& config, auto&) { config.Dma64BitAddresses = 0; },
                    SP_RETURN_NOT_FOUND,
                    FoundPrefixThen("->ZetroFindAdapter Err8...\n"),
                    1,
                    true,
                    true,
                    {kMaskAll}},
        FailureCase{"Err9Above4GiBWithout64BitDma",
                    [](AdapterOptions& o) { o.shared_area_physical = 0x100000000; },
                    [](auto& config, auto&) { config.Dma64BitAddresses = 0; },
                    SP_RETURN_NOT_FOUND,
                    FoundPrefixThen("->ZetroFindAdapter Err9...\n"),
                    1,
                    true,
                    true,
                    {kMaskAll}},
        FailureCase{"Err9Crossing4GiBWith64BitDma",
                    [](AdapterOptions& o) { o.shared_area_physical = 0xFFFFF000; },
                    NoConfig,
                    SP_RETURN_NOT_FOUND,
                    FoundPrefixThen("->ZetroFindAdapter Err9...\n"),
                    1,
                    true,
                    true,
                    {kMaskAll}}),
    [](const ::testing::TestParamInfo<FailureCase>& row) { return row.param.name; });

TEST_F(FindAdapterTest, AreaFailuresLeaveInterruptsMasked) {
    AdapterOptions options;
    // The same address as the Err8AreaEndsIn4 row: the area is refused after interrupts were
    // masked and before they are opened again.
    options.shared_area_physical = 0x10000004;
    Adapter& adapter = Offer(options);
    ASSERT_EQ(adapter.find_adapter(), static_cast<ULONG>(SP_RETURN_NOT_FOUND));
    EXPECT_EQ(Record(adapter)->InterruptMaskDepth, 1);
}

TEST_F(FindAdapterTest, ShortBusDataCountGoesOnToTheIdentity) {
    AdapterOptions options;
    // A read of 64 bytes still includes the vendor and device IDs in the first four, so a short
    // count alone doesn't end discovery.
    options.bus_data_count = 64;
    ASSERT_EQ(Offer(options).find_adapter(), static_cast<ULONG>(SP_RETURN_FOUND));
}

TEST_F(FindAdapterTest, SharedAreaAbove4GiBWith64BitDma) {
    AdapterOptions options;
    // 0x180000000 splits into an upper half of 1 and a lower half of 0x80000000. The area ends
    // well before the next 4 GiB boundary, so one upper half serves all of it.
    options.shared_area_physical = 0x180000000;
    Adapter& adapter = Offer(options);
    ASSERT_EQ(adapter.find_adapter(), static_cast<ULONG>(SP_RETURN_FOUND));
    EXPECT_EQ(Record(adapter)->UncachedPhysHigh, 1u);
    EXPECT_EQ(Record(adapter)->Use64BitSgl, TRUE);
}

// --- DMA and mode ----------------------------------------------------------

struct ModeCase {
    const char* name;
    // Compared as a whole value: 0x80 turns on 64-bit DMA, while 0x81 is treated like 0 although
    // it contains the same bit.
    UCHAR dma64_in;
    // nullopt stands for an adapter that has no argument string, as opposed to one whose string
    // lacks the key.
    std::optional<std::string> argument;
    ULONG max_transfer;
    ULONG breaks;
    BOOLEAN use64;
    // Discovery answers in the same field it read: 0x80 goes in and 1 comes out when 64-bit DMA is
    // taken, otherwise 0.
    UCHAR dma64_out;
    BOOLEAN dma32;
    ULONG request_count;
    size_t area_size;
};

void PrintTo(const ModeCase& c, std::ostream* os) {
    *os << c.name;
}

class FindAdapterMode : public FindAdapterTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(FindAdapterMode, DmaLimitsRequestCountAndArea) {
    const ModeCase& c = GetParam();
    AdapterOptions options;
    options.argument_string = c.argument;
    Adapter& adapter = Offer(options);
    // Replaces the value the bench supplied, and must come before find_adapter, which reads this
    // field and then overwrites it.
    adapter.config().Dma64BitAddresses = c.dma64_in;
    ASSERT_EQ(adapter.find_adapter(), static_cast<ULONG>(SP_RETURN_FOUND));

    const PORT_CONFIGURATION_INFORMATION& config = adapter.config();
    const DeviceExtension* record = Record(adapter);
    EXPECT_EQ(config.MaximumTransferLength, c.max_transfer);
    EXPECT_EQ(config.NumberOfPhysicalBreaks, c.breaks);
    EXPECT_EQ(record->Use64BitSgl, c.use64);
    EXPECT_EQ(config.Dma64BitAddresses, c.dma64_out);
    EXPECT_EQ(config.Dma32BitAddresses, c.dma32);
    EXPECT_EQ(record->RequestCount, c.request_count);
    EXPECT_EQ(adapter.shared_area_size(), c.area_size);

    const void* base = record->UncachedBase;
    // Sixteen requests mark dump mode, whose small area holds the frames but no slots, event data
    // or bounce buffer. Their pointers must stay null, so code that runs in this mode can't rely
    // on them.
    if (c.request_count == 16) {
        // The same 96-byte spacing as in normal mode: 16 * 96 = 1536. Index 16 is the one extra
        // frame, and the entry after it stays null.
        EXPECT_EQ(Offset(record->ReplyFrameVa[16], base), 1536u);
        EXPECT_EQ(record->ReplyFrameVa[17], nullptr);
        EXPECT_EQ(record->SlotVa[0], nullptr);
        EXPECT_EQ(record->EventDataVa[0], nullptr);
        EXPECT_EQ(record->BounceBuffer, nullptr);
    } else {
        // Slots begin right after the extra frame: 49152 + 96 = 49248.
        EXPECT_EQ(Offset(record->SlotVa[0], base), 49248u);
        EXPECT_EQ(Offset(record->EventDataVa[0], base), 311488u);
        EXPECT_EQ(Offset(record->BounceBuffer, base), 312544u);
    }
}

// Dump mode depends on the parsed value and not on the parser's result: "dump=0x1F" is reported as
// a failure but leaves 1, which still selects it. "dump=7" selects it as well, and "dump=0" does
// not. The transfer limits depend on the DMA width in normal mode alone; both dump variants share
// 0x80000 bytes and 128 breaks.
INSTANTIATE_TEST_SUITE_P(
    Table, FindAdapterMode,
    ::testing::Values(
        ModeCase{"Dma64Normal", 0x80, std::nullopt, 0x38000, 294, TRUE, 1, FALSE, 512, 318080},
        ModeCase{"Dma64Dump", 0x80, "dump=1", 0x80000, 128, TRUE, 1, FALSE, 16, 1664},
        ModeCase{"Dma32Normal", 0, std::nullopt, 0x20000, 589, FALSE, 0, TRUE, 512, 318080},
        ModeCase{"Dma32Dump", 0, "dump=1", 0x80000, 128, FALSE, 0, TRUE, 16, 1664},
        ModeCase{"NotExactlySystemSupportedNormal", 0x81, "dump=0", 0x20000, 589, FALSE, 0, TRUE, 512,
                 318080},
        ModeCase{"NotExactlySystemSupportedDump", 0x81, "dump=7", 0x80000, 128, FALSE, 0, TRUE, 16, 1664},
        ModeCase{"ValueCutShortStillCounts", 0x80, "dump=0x1F", 0x80000, 128, TRUE, 1, FALSE, 16, 1664},
        ModeCase{"OtherKeysOnly", 0x80, "other=1", 0x38000, 294, TRUE, 1, FALSE, 512, 318080}),
    [](const ::testing::TestParamInfo<ModeCase>& row) { return row.param.name; });

// --- Link state ------------------------------------------------------------

TEST_F(FindAdapterTest, ReadsTheLinkStateTwoBusesUp) {
    // Bus 5 carries the switch; bus 4 holds the port whose link is read.
    auto image = [](std::vector<std::pair<uint32_t, uint32_t>> dwords) {
        // Starts from 256 zero bytes and copies in the given dwords, so a register that the test
        // doesn't list reads as 0.
        zsim::PciConfigSpace::Image bytes(256, 0);
        for (const auto& [offset, value] : dwords) {
            std::memcpy(&bytes[offset], &value, sizeof(value));
        }
        return bytes;
    };
    machine().pci().add_function(PciLocation{5, 0, 0}, image({{0x00, 0x851810B5}}));
    // The pointer at 0x34 leads to 0x40, where 0x5001 means capability ID 0x01 with the next one
    // at 0x50. There the low byte 0x10 is the PCI Express ID. Link control and status lie 0x10
    // into that capability, at 0x60.
    machine().pci().add_function(
        PciLocation{4, 0, 0},
        image(
            {{0x00, 0x851810B5}, {0x34, 0x40}, {0x40, 0x00005001}, {0x50, 0x00520010}, {0x60, 0x10430040}}));
    AdapterOptions options;
    options.bus = 6;
    Adapter& adapter = Offer(options);
    ASSERT_EQ(adapter.find_adapter(), static_cast<ULONG>(SP_RETURN_FOUND));

    // The low half, 0x0040, is link control and the high half, 0x1043, is link status; the trace
    // below prints them separately.
    EXPECT_EQ(Record(adapter)->LinkCtrlSts, 0x10430040u);
    EXPECT_EQ(Record(adapter)->BusNumber, 6u);
    const std::string zero = "pValue = 0x0";
    // 0x520010 appears twice because the search reads it to recognise the capability and the copy
    // then starts again at 0x50. The copy takes eight dwords, 0x50 to 0x6C, and the fifth, at
    // 0x60, is the link register. The other six are zeros from the blank image.
    EXPECT_EQ(trace().prints(), (Strings{"->ZetroFindAdapter Enter...\n",
                                         "->CheckAdapter Enter\n",
                                         "pValue = 0x851810b5",
                                         "pValue = 0x40",
                                         "brg_bus_number = 0x4\n",
                                         "Search PCIe Cap\n",
                                         "pValue = 0x5001",
                                         "pcie_cap.Pcie_CapID = 0x1\n",
                                         "pci_offset = 0x50\n",
                                         "Search PCIe Cap\n",
                                         "pValue = 0x520010",
                                         "pcie_cap.Pcie_CapID = 0x10\n",
                                         "pValue = 0x520010",
                                         zero,
                                         zero,
                                         zero,
                                         "pValue = 0x10430040",
                                         zero,
                                         zero,
                                         zero,
                                         "pcie_cap.Pcie_LinkSts = 0x1043\n",
                                         "pcie_cap.Pcie_LinkCtrl = 0x40\n",
                                         "DeviceExtension->LinkCtrlSts = 0x10430040",
                                         "->CheckAdapter Leave\n",
                                         "->ZetroFindAdapter Leave...\n"}));
    // The value's line has no end of its own: the debugger shows it joined.
    const Strings lines = trace().lines();
    // lines() cuts the output at newlines and not at print calls, so the value's text runs on into
    // the next print.
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "DeviceExtension->LinkCtrlSts = 0x10430040->CheckAdapter Leave\n"),
              lines.end());
}

}  // namespace
