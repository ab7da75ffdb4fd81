// The upstream link-state query on the bench's configuration mechanism #1:
// configuration addresses, the address latch kept intact, the interrupt level
// around each access, the capability walk and its trace.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "driver/discovery/link_state.h"
#include "sim/thread_context.h"
#include "tests/driver/discovery/trace_probe.h"
#include "tests/support/bench_fixture.h"

namespace {

using zsim::PciConfigSpace;
using zsim::PciLocation;
using Strings = std::vector<std::string>;
using Dwords = std::vector<std::pair<uint32_t, uint32_t>>;  // (offset, value)

// What CONFIG_ADDRESS holds before every query: each read must put it back.
constexpr uint32_t kLatchBefore = 0x80FF00FC;

// The folder of this source file, where its data files live.
std::string SourceDir() {
    // `__FILE__` is the path the compiler was given, so a relative one resolves against the
    // working directory of the test run.
    return std::filesystem::path(__FILE__).parent_path().string();
}

// Starts from all zeros and lays each dword over it in host byte order, so on a little-endian host
// {0x40, 0x00005001} puts 0x01 at 0x40 and 0x50 at 0x41. The copy has no bounds check: offset + 4
// must not exceed `size`.
PciConfigSpace::Image ImageOf(const Dwords& dwords, size_t size = 256) {
    PciConfigSpace::Image image(size, 0);
    for (const auto& [offset, value] : dwords) {
        std::memcpy(&image[offset], &value, sizeof(value));
    }
    return image;
}

// Gives each test a known address latch and an empty port log, so that whatever the log holds
// afterwards comes from the query under test.
class LinkStateTest : public zsim::test::BenchTest {
protected:
    LinkStateTest() {
        // The latch has to be seeded before the log is cleared, or this write would count as the
        // first address write in every expectation.
        pci().port_write32(zsim::kConfigAddressPort, kLatchBefore);
        pci().clear_port_log();
    }

    PciConfigSpace& pci() { return machine().pci(); }

    // Places the function at device 0 of the bus. Bytes not named in `dwords` read as zero, which
    // also ends a capability list whose next pointer was left out.
    void Put(uint32_t bus, const Dwords& dwords, uint32_t function = 0) {
        pci().add_function(PciLocation{bus, 0, function}, ImageOf(dwords));
    }

    // Values written to CONFIG_ADDRESS, in order.
    std::vector<uint32_t> AddressWrites() const {
        // Keeps the restores of the latch as well as the configuration addresses; compare it with
        // the output of WithRestores, not with a bare address list.
        std::vector<uint32_t> writes;
        for (const auto& access : machine_const().pci().port_log()) {
            if (access.is_write && access.port == zsim::kConfigAddressPort) {
                writes.push_back(access.value);
            }
        }
        return writes;
    }

    // Each configuration address with the restore of the latch after it.
    static std::vector<uint32_t> WithRestores(const std::vector<uint32_t>& addresses) {
        // One address A becomes the two writes A, kLatchBefore, so n addresses expect 2n writes
        // and a missing restore shifts the whole comparison.
        std::vector<uint32_t> writes;
        for (uint32_t address : addresses) {
            writes.push_back(address);
            writes.push_back(kLatchBefore);
        }
        return writes;
    }

private:
    // Lets the const helper reach machine(), which the fixture offers to non-const callers;
    // AddressWrites only reads the log through it.
    zsim::Machine& machine_const() const { return const_cast<LinkStateTest*>(this)->machine(); }
};

TEST_F(LinkStateTest, DwordReadIsOnePairBetweenSaveAndRestoreOfTheLatch) {
    Put(7, {{0x08, 0x01060400}});
    ULONG value = 0;
    EXPECT_EQ(ReadPciConfigDword(7, 0x08, &value), TRUE);
    EXPECT_EQ(value, 0x01060400u);

    const auto log = pci().port_log();
    ASSERT_EQ(log.size(), 5u);
    // Five accesses in order: save the latch, write the address, read the data port twice, restore
    // the latch. The address 0x80070008 is the enable bit 31, bus 7 shifted left by 16, and offset
    // 0x08.
    const std::vector<std::tuple<uint16_t, bool, uint32_t>> expected = {
        {0xCF8, false, kLatchBefore}, {0xCF8, true, 0x80070008},   {0xCFC, false, 0x01060400},
        {0xCFC, false, 0x01060400},   {0xCF8, true, kLatchBefore},
    };
    // The size check above has to stop the test on a mismatch, because `expected` is indexed by
    // the length of the log.
    for (size_t i = 0; i < log.size(); ++i) {
        EXPECT_EQ(std::make_tuple(log[i].port, log[i].is_write, log[i].value), expected[i]) << "access " << i;
    }
    EXPECT_EQ(trace().prints(), Strings{"pValue = 0x1060400"});
    // This read goes through the port itself, so it runs after the log was copied and does not
    // disturb the five entries checked above.
    EXPECT_EQ(pci().port_read32(zsim::kConfigAddressPort), kLatchBefore);
}

// The level seen while the pair runs: the debug print happens between the
// address write and the restore.
TEST_F(LinkStateTest, RaisesToDispatchForThePairAndNeverLowersTheCaller) {
    struct LevelCase {
        KIRQL caller;
        KIRQL during;
    };
    // A caller below DISPATCH_LEVEL is raised to 2 for the pair, while one already at device level
    // 5 stays at 5: lowering it would break the protection that caller relies on.
    const LevelCase cases[] = {
        {PASSIVE_LEVEL, 2}, {APC_LEVEL, 2}, {DISPATCH_LEVEL, 2}, {zsim::kDeviceLevel, 5}};
    for (const LevelCase& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.caller));
        std::vector<KIRQL> levels;
        {
            // The probe is declared before the guard and so destroyed after it: the caller's level
            // is put back first, then the echo is detached.
            zsim::test::TraceProbe probe(
                trace(), [&](const char*, size_t) { levels.push_back(zsim::CurrentThread().irql); });
            zsim::IrqlGuard caller(c.caller);
            ULONG value = 0;
            // No function was placed on bus 1. The read still prints its value once, and that
            // print is what yields the sample.
            ReadPciConfigDword(1, 0, &value);
            EXPECT_EQ(zsim::CurrentThread().irql, c.caller);
        }
        // Comparing with a one-element vector also checks that the read printed exactly once.
        EXPECT_EQ(levels, std::vector<KIRQL>{c.during});
        EXPECT_EQ(zsim::CurrentThread().irql, PASSIVE_LEVEL);
    }
    EXPECT_TRUE(verifier().violations().empty());
}

// The length is in bytes and rounds up to whole dwords: 5 bytes read the dwords at 0x40 and 0x44,
// and the 0xA5 filler shows that the third entry is left alone.
TEST_F(LinkStateTest, BlockReadsOneDwordPerStartedFourBytes) {
    Put(2, {{0x40, 0x11111111}, {0x44, 0x22222222}, {0x48, 0x33333333}});
    ULONG buffer[3] = {0xA5A5A5A5, 0xA5A5A5A5, 0xA5A5A5A5};

    // A length of zero succeeds without touching the ports or the buffer, so the log is still
    // empty when the next call starts.
    EXPECT_EQ(ReadPciConfigBlock(2, 0x40, buffer, 0), TRUE);
    EXPECT_TRUE(pci().port_log().empty());
    EXPECT_EQ(buffer[0], 0xA5A5A5A5u);

    EXPECT_EQ(ReadPciConfigBlock(2, 0x40, buffer, 5), TRUE);
    EXPECT_EQ(buffer[0], 0x11111111u);
    EXPECT_EQ(buffer[1], 0x22222222u);
    EXPECT_EQ(buffer[2], 0xA5A5A5A5u);
    EXPECT_EQ(AddressWrites(), WithRestores({0x80020040, 0x80020044}));

    // An unaligned start gives all-ones in every dword, without a port access.
    pci().clear_port_log();
    // Success is reported here too, so a caller can't tell an unaligned start from the return
    // value, only from the all-ones data.
    EXPECT_EQ(ReadPciConfigBlock(2, 0x41, buffer, 12), TRUE);
    EXPECT_EQ(buffer[0], 0xFFFFFFFFu);
    EXPECT_EQ(buffer[1], 0xFFFFFFFFu);
    EXPECT_EQ(buffer[2], 0xFFFFFFFFu);
    EXPECT_TRUE(pci().port_log().empty());
}

// The gate: the identity read of bus d - 1 and whether a walk of d - 2 follows.
struct GateCase {
    // Doubles as the test's name suffix, so it must be unique in the table and made of letters,
    // digits and underscores.
    const char* name;
    uint32_t adapter_bus;
    bool switch_present;
    uint32_t identity;  // dword 0 at the bus above, when present
    // Configuration addresses in the order they are expected, without the restores; the test adds
    // those.
    std::vector<uint32_t> addresses;
    ULONG result;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name on failure instead
// of a dump of its bytes.
void PrintTo(const GateCase& c, std::ostream* os) {
    *os << c.name;
}

class ProbeGate : public LinkStateTest, public ::testing::WithParamInterface<GateCase> {};

TEST_P(ProbeGate, ReadsTheBusAboveAndWalksOnlyBehindTheSwitch) {
    const GateCase& c = GetParam();
    if (c.switch_present) {
        // Bus 0 - 1 wraps to 0xFFFFFFFF; the decode sees bus 255.
        Put((c.adapter_bus - 1) & 0xFF, {{0x00, c.identity}});
    }
    // The bridge that adapter bus 4 leads to: the pointer at 0x34 names 0x40, where ID 0x10 marks
    // the PCI Express capability, and the link dword lies 0x10 further on, at 0x50.
    Put(2, {{0x34, 0x40}, {0x40, 0x00000010}, {0x50, 0x00120001}});
    EXPECT_EQ(ProbeUpstreamLink(c.adapter_bus), c.result);
    EXPECT_EQ(AddressWrites(), WithRestores(c.addresses));
}

// Only identity 0x851810B5 opens the gate; the two near misses on bus 3 each differ from it in one
// bit. Bus 2 has the right identity above it but stops after that read, since d - 2 would be bus
// 0. For bus 4 the walk reads the pointer at 0x34 and the header at 0x40, then all eight dwords of
// the capability from 0x40 to 0x5C, so the header is read twice.
INSTANTIATE_TEST_SUITE_P(
    Buses, ProbeGate,
    ::testing::Values(GateCase{"Bus0WrapsAndReadsNothingElse", 0, false, 0, {0xFFFF0000}, 0},
                      GateCase{"Bus1ReadsBus0", 1, false, 0, {0x80000000}, 0},
                      GateCase{"Bus2SwitchAboveButNoBridgeBus", 2, true, 0x851810B5, {0x80010000}, 0},
                      GateCase{"Bus3OtherDeviceOfTheVendor", 3, true, 0x851910B5, {0x80020000}, 0},
                      GateCase{"Bus3OneBitOff", 3, true, 0x851810B4, {0x80020000}, 0},
                      GateCase{"Bus3NothingAbove", 3, false, 0, {0x80020000}, 0},
                      GateCase{"Bus4SwitchThenWalkOfBus2",
                               4,
                               true,
                               0x851810B5,
                               {0x80030000, 0x80020034, 0x80020040, 0x80020040, 0x80020044, 0x80020048,
                                0x8002004C, 0x80020050, 0x80020054, 0x80020058, 0x8002005C},
                               0x00120001}),
    [](const ::testing::TestParamInfo<GateCase>& row) { return row.param.name; });

// The walk of one bridge's capability list, with its whole trace.
struct WalkCase {
    const char* name;
    Dwords config;
    ULONG result;
    // The complete trace in order, so an added, lost or reworded print fails the row.
    Strings prints;
};

void PrintTo(const WalkCase& c, std::ostream* os) {
    *os << c.name;
}

class BridgeWalk : public LinkStateTest, public ::testing::WithParamInterface<WalkCase> {};

// The walk is called directly, without the gate, so bus 5 needs no switch identity.
TEST_P(BridgeWalk, ResultAndTrace) {
    const WalkCase& c = GetParam();
    Put(5, c.config);
    EXPECT_EQ(QueryBridgeLinkState(5), c.result);
    EXPECT_EQ(trace().prints(), c.prints);
    const auto writes = AddressWrites();
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes[0], 0x80050034u);
    // Even entries are configuration addresses and odd ones the restores. The addresses after the
    // first aren't compared here; the trace already shows what was read.
    for (size_t i = 1; i < writes.size(); i += 2) {
        EXPECT_EQ(writes[i], kLatchBefore) << "write " << i;
    }
}

// Printed once for each capability visited, which lets the 48-capability test count visits by this
// line.
const std::string kSearch = "Search PCIe Cap\n";
const std::string kZero = "pValue = 0x0";

// A header's low byte is the ID and its second byte the next pointer: 0x00005001 is ID 1 with the
// next capability at 0x50. The link dword splits into status above and control below, so
// 0x00411008 traces as 0x41 and 0x1008. A next pointer is printed before it is judged, which is
// why 0x41, 0x0 and the revisited 0x40 each appear as the last line of a walk that ends with
// result 0.
INSTANTIATE_TEST_SUITE_P(
    Lists, BridgeWalk,
    ::testing::Values(
        WalkCase{
            "PciExpressFirst",
            {{0x34, 0x40}, {0x40, 0x00020010}, {0x50, 0x00411008}},
            0x00411008,
            {"pValue = 0x40", "brg_bus_number = 0x5\n", kSearch, "pValue = 0x20010",
             "pcie_cap.Pcie_CapID = 0x10\n", "pValue = 0x20010", kZero, kZero, kZero, "pValue = 0x411008",
             kZero, kZero, kZero, "pcie_cap.Pcie_LinkSts = 0x41\n", "pcie_cap.Pcie_LinkCtrl = 0x1008\n"}},
        WalkCase{
            "PciExpressAfterOthers",
            {{0x34, 0x40}, {0x40, 0x00005001}, {0x50, 0x00806005}, {0x60, 0x00000010}, {0x70, 0x00221003}},
            0x00221003,
            {"pValue = 0x40",
             "brg_bus_number = 0x5\n",
             kSearch,
             "pValue = 0x5001",
             "pcie_cap.Pcie_CapID = 0x1\n",
             "pci_offset = 0x50\n",
             kSearch,
             "pValue = 0x806005",
             "pcie_cap.Pcie_CapID = 0x5\n",
             "pci_offset = 0x60\n",
             kSearch,
             "pValue = 0x10",
             "pcie_cap.Pcie_CapID = 0x10\n",
             "pValue = 0x10",
             kZero,
             kZero,
             kZero,
             "pValue = 0x221003",
             kZero,
             kZero,
             kZero,
             "pcie_cap.Pcie_LinkSts = 0x22\n",
             "pcie_cap.Pcie_LinkCtrl = 0x1003\n"}},
        WalkCase{"ListWithoutPciExpress",
                 {{0x34, 0x40}, {0x40, 0x00005001}, {0x50, 0x00000005}},
                 0,
                 {"pValue = 0x40", "brg_bus_number = 0x5\n", kSearch, "pValue = 0x5001",
                  "pcie_cap.Pcie_CapID = 0x1\n", "pci_offset = 0x50\n", kSearch, "pValue = 0x5",
                  "pcie_cap.Pcie_CapID = 0x5\n", "pci_offset = 0x0\n"}},
        WalkCase{"UnalignedNextPointerEndsTheWalk",
                 {{0x34, 0x40}, {0x40, 0x00004101}, {0x44, 0x00000010}},
                 0,
                 {"pValue = 0x40", "brg_bus_number = 0x5\n", kSearch, "pValue = 0x4101",
                  "pcie_cap.Pcie_CapID = 0x1\n", "pci_offset = 0x41\n"}},
        WalkCase{"UnalignedFirstPointer", {{0x34, 0x41}}, 0, {"pValue = 0x41", "brg_bus_number = 0x5\n"}},
        WalkCase{"NoCapabilityList", {{0x00, 0x851810B5}}, 0, {"pValue = 0x0", "brg_bus_number = 0x5\n"}},
        WalkCase{"LoopEndsAtTheFirstRevisit",
                 {{0x34, 0x40}, {0x40, 0x00005001}, {0x50, 0x00004005}},
                 0,
                 {"pValue = 0x40", "brg_bus_number = 0x5\n", kSearch, "pValue = 0x5001",
                  "pcie_cap.Pcie_CapID = 0x1\n", "pci_offset = 0x50\n", kSearch, "pValue = 0x4005",
                  "pcie_cap.Pcie_CapID = 0x5\n", "pci_offset = 0x40\n"}},
        WalkCase{"SelfLoop",
                 {{0x34, 0x40}, {0x40, 0x00004009}},
                 0,
                 {"pValue = 0x40", "brg_bus_number = 0x5\n", kSearch, "pValue = 0x4009",
                  "pcie_cap.Pcie_CapID = 0x9\n", "pci_offset = 0x40\n"}}),
    [](const ::testing::TestParamInfo<WalkCase>& row) { return row.param.name; });

TEST_F(LinkStateTest, WalkGivesUpAfterFortyEightCapabilities) {
    // A chain through every dword from 0x0C on, vendor-specific capabilities
    // (ID 9) each pointing at the next; the 49th one would be the PCI Express
    // capability. The capabilities pointer at 0x34 sits inside the chain.
    PciConfigSpace::Image image(256, 0);
    // At the last offset, 0xFC, the sum 0x100 is cut to 0 by the cast, so the chain ends there
    // instead of running out of the image.
    for (uint32_t offset = 0x0C; offset < 0x100; offset += 4) {
        image[offset] = 0x09;
        image[offset + 1] = static_cast<uint8_t>(offset + 4);
    }
    // Only the ID byte changes; the next pointer at 0x35 still says 0x38, so the chain passes
    // through this capability unbroken.
    image[0x34] = 0x0C;  // the pointer, read as the ID of the capability at 0x34
    // The 48th capability is at 0x0C + 47 * 4 = 0xC8 and points here. Going one further would
    // return the filler dword at 0xDC, 0x0000E009, so a result of 0 proves that the walk stopped.
    image[0xCC] = 0x10;  // 0x0C + 48 * 4
    image[0xCC + 1] = 0;
    pci().add_function(PciLocation{5, 0, 0}, image);

    EXPECT_EQ(QueryBridgeLinkState(5), 0u);
    const auto prints = trace().prints();
    size_t searches = 0;
    for (const auto& line : prints) {
        searches += line == kSearch ? 1 : 0;
    }
    EXPECT_EQ(searches, 48u);
    ASSERT_FALSE(prints.empty());
    // The last capability's next pointer is still printed; the limit takes effect before 0xCC is
    // searched.
    EXPECT_EQ(prints.back(), "pci_offset = 0xcc\n");
}

TEST_F(LinkStateTest, CapabilityAtF0ReadsIntoFunctionOne) {
    // Function 1 registers 0x00..0x0C answer for offsets 0x100..0x10C.
    Put(2, {{0x34, 0xF0}, {0xF0, 0x00420010}, {0xF4, 0xF4F4F4F4}, {0xF8, 0xF8F8F8F8}, {0xFC, 0xFCFCFCFC}});
    // The capability's 32 bytes run from 0xF0 to 0x10F. Offset 0x100 carries into bit 8 of the
    // configuration address, the lowest function bit, so the link dword at 0xF0 + 0x10 is register
    // 0 of function 1.
    Put(2, {{0x00, 0x00431011}, {0x04, 0x10410104}, {0x08, 0x10810108}, {0x0C, 0x10C1010C}}, 1);

    EXPECT_EQ(QueryBridgeLinkState(2), 0x00431011u);
    EXPECT_EQ(AddressWrites(), WithRestores({0x80020034, 0x800200F0, 0x800200F0, 0x800200F4, 0x800200F8,
                                             0x800200FC, 0x80020100, 0x80020104, 0x80020108, 0x8002010C}));
    const Strings prints = trace().prints();
    // Must stop the test when it fails, since taking end() - 9 of a shorter vector is undefined.
    ASSERT_GE(prints.size(), 9u);
    EXPECT_EQ(
        Strings(prints.end() - 9, prints.end()),
        (Strings{"pValue = 0xf4f4f4f4", "pValue = 0xf8f8f8f8", "pValue = 0xfcfcfcfc", "pValue = 0x431011",
                 "pValue = 0x10410104", "pValue = 0x10810108", "pValue = 0x10c1010c",
                 "pcie_cap.Pcie_LinkSts = 0x43\n", "pcie_cap.Pcie_LinkCtrl = 0x1011\n"}));
}

// A configuration-space image of a switch port kept as a file beside this
// test: the same image answers as the switch above the adapter and as the
// device whose link is read.
TEST_F(LinkStateTest, SwitchImageFromFile) {
    const std::string image = SourceDir() + "/switch_port_config.bin";
    pci().load_function(PciLocation{3, 0, 0}, image);
    pci().load_function(PciLocation{2, 0, 0}, image);

    // With the adapter on bus 4, the copy on bus 3 supplies the identity and the one on bus 2 the
    // link dword, whose halves 0x1043 and 0x40 end the trace.
    EXPECT_EQ(ProbeUpstreamLink(4), 0x10430040u);
    const Strings prints = trace().prints();
    ASSERT_GE(prints.size(), 2u);
    EXPECT_EQ(Strings(prints.end() - 2, prints.end()),
              (Strings{"pcie_cap.Pcie_LinkSts = 0x1043\n", "pcie_cap.Pcie_LinkCtrl = 0x40\n"}));
}

}  // namespace
