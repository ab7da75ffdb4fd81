// PCI configuration space of the bench: function images, direct reads and
// writes, and configuration mechanism #1 on ports 0xCF8/0xCFC.
#include "sim/pci.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace zsim {
namespace {

// Feeds googletest the suffix of each parameterised test, so a `Case` needs a `name` that is
// unique in its suite and made of letters, digits and underscores.
template <typename Case>
std::string case_name(const ::testing::TestParamInfo<Case>& param_info) {
    return param_info.param.name;
}

}  // namespace

// Readable port accesses in failure messages.
static void PrintTo(const PortAccess& a, std::ostream* os) {
    *os << (a.is_write ? "out 0x" : "in 0x") << std::hex << a.port << " 0x" << a.value;
}

namespace {

// An image whose dword at `offset` is `value` (little-endian), zero elsewhere.
PciConfigSpace::Image image_with(std::initializer_list<std::pair<uint32_t, uint32_t>> dwords,
                                 size_t size = 256) {
    // `at` below throws when an offset does not fit in `size`, so a wrong table entry stops the
    // test instead of writing past the image.
    PciConfigSpace::Image image(size, 0);
    for (const auto& [offset, value] : dwords) {
        for (unsigned i = 0; i < 4; ++i) {
            // Low byte first: 0x851810B5 at offset 0 is stored as B5 10 18 85, the order in which
            // configuration space holds a dword.
            image.at(offset + i) = static_cast<uint8_t>(value >> (8 * i));
        }
    }
    return image;
}

// --- Decode ---------------------------------------------------------------

struct DecodeCase {
    const char* name;
    uint32_t value;
    // Field order in the initialisers below is enabled, reserved, bus, device, function, register.
    ConfigAddress expected;
};

class Decode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Decode, SplitsTheFields) {
    const DecodeCase& c = GetParam();
    // Each field gets its own EXPECT, so a wrong shift or mask is reported by the field it
    // damages.
    const ConfigAddress d = DecodeConfigAddress(c.value);
    EXPECT_EQ(d.enabled, c.expected.enabled);
    EXPECT_EQ(d.reserved, c.expected.reserved);
    EXPECT_EQ(d.bus, c.expected.bus);
    EXPECT_EQ(d.device, c.expected.device);
    EXPECT_EQ(d.function, c.expected.function);
    EXPECT_EQ(d.reg, c.expected.reg);
}

// Traced for 0x8012FB37: bit 31 is the enable, bits 16 to 23 give bus 0x12, and 0xFB splits into
// device 0x1F (upper five bits) and function 3 (lower three). 0x37 loses its two low bits and
// becomes register 0x34.
INSTANTIATE_TEST_SUITE_P(
    Addresses, Decode,
    ::testing::Values(DecodeCase{"Bus5CapabilitiesPointer", 0x80050034, {true, 0, 5, 0, 0, 0x34}},
                      DecodeCase{"BusMinusOne", 0xFFFF0000, {true, 0x7F, 0xFF, 0, 0, 0}},
                      DecodeCase{"OffsetSpillsIntoFunction", 0x80020100, {true, 0, 2, 0, 1, 0}},
                      DecodeCase{"EnableClear", 0x00050034, {false, 0, 5, 0, 0, 0x34}},
                      DecodeCase{"EveryFieldAndLowBits", 0x8012FB37, {true, 0, 0x12, 0x1F, 3, 0x34}},
                      DecodeCase{"ReservedBitsOnly", 0x7F000000, {false, 0x7F, 0, 0, 0, 0}}),
    case_name<DecodeCase>);

// --- Mechanism #1 ---------------------------------------------------------

class Mechanism1 : public ::testing::Test {
protected:
    // The four functions are placed so that a misread field lands on an absent function or on a
    // different value.
    void SetUp() override {
        pci_.add_function({5, 0, 0}, image_with({{0x00, 0x851810B5}, {0x34, 0x00000040}}));
        // Bus 255 answers the address 0xFFFF0000, whose reserved bits are set as well. It must be
        // found from the bus field alone.
        pci_.add_function({255, 0, 0}, image_with({{0x00, 0xA5A55A5A}}));
        // Bus 2 has function 1 but no function 0. Register 0 of function 0 therefore floats, while
        // offset 0x100 added to the same address reaches 0x12345678.
        pci_.add_function({2, 0, 1}, image_with({{0x00, 0x12345678}, {0x0C, 0x00800000}}));
        pci_.add_function({0x12, 0x1F, 3}, image_with({{0x34, 0xCAFEF00D}}));
    }
    // googletest builds a new fixture for each test, so the port log starts empty and register
    // writes do not leak from one test to the next.
    PciConfigSpace pci_;
};

struct DataReadCase {
    const char* name;
    uint32_t address;
    uint32_t expected;
};

// `Mechanism1` already derives from `::testing::Test`. The parameter comes in through
// WithParamInterface because TestWithParam would add a second Test base.
class Mechanism1Read : public Mechanism1, public ::testing::WithParamInterface<DataReadCase> {};

TEST_P(Mechanism1Read, DataPortReachesTheLatchedRegister) {
    const DataReadCase& c = GetParam();
    // The address write latches the target, and the data port read then acts on the latch. The
    // order of these two accesses is the protocol itself.
    pci_.port_write32(kConfigAddressPort, c.address);
    EXPECT_EQ(pci_.port_read32(kConfigDataPort), c.expected);
    // The whole log is compared, so an extra or missing access fails too. The address is logged as
    // it was written, with its reserved and low bits, even where decoding ignores them.
    EXPECT_EQ(pci_.port_log(),
              (std::vector<PortAccess>{{0xCF8, true, c.address}, {0xCFC, false, c.expected}}));
}

// Three neighbours of 0x80050034 isolate one rule each: 0x80050037 reads the same register because
// the low bits are dropped, 0x80060034 floats because bus 6 is empty, and 0x00050034 floats
// because bit 31 is clear.
INSTANTIATE_TEST_SUITE_P(Addresses, Mechanism1Read,
                         ::testing::Values(DataReadCase{"Bus5Register34", 0x80050034, 0x00000040},
                                           DataReadCase{"Bus5Identity", 0x80050000, 0x851810B5},
                                           DataReadCase{"ReservedBitsIgnored", 0xFFFF0000, 0xA5A55A5A},
                                           DataReadCase{"OffsetSpillReachesFunction1", 0x80020100,
                                                        0x12345678},
                                           DataReadCase{"Function1Register0C", 0x8002010C, 0x00800000},
                                           DataReadCase{"AbsentFunction0", 0x80020000, 0xFFFFFFFF},
                                           DataReadCase{"AbsentBus", 0x80060034, 0xFFFFFFFF},
                                           DataReadCase{"LowBitsIgnored", 0x80050037, 0x00000040},
                                           DataReadCase{"DeviceAndFunctionFields", 0x8012FB34, 0xCAFEF00D},
                                           DataReadCase{"EnableClearFloats", 0x00050034, 0xFFFFFFFF}),
                         case_name<DataReadCase>);

TEST_F(Mechanism1, DataWritesReachTheRegisterOnlyWhenEnabled) {
    pci_.port_write32(kConfigAddressPort, 0x00050034);
    pci_.port_write32(kConfigDataPort, 0x11111111);  // floats: ignored
    // Checked through `read32`, which names the function directly and so does not depend on the
    // latch under test.
    EXPECT_EQ(pci_.read32({5, 0, 0}, 0x34), 0x00000040u);

    pci_.port_write32(kConfigAddressPort, 0x80050036);
    pci_.port_write32(kConfigDataPort, 0x22222222);  // register 0x34, low bits dropped
    EXPECT_EQ(pci_.read32({5, 0, 0}, 0x34), 0x22222222u);
    // Had the low bits been kept, four bytes written from 0x36 would have run into 0x38 and 0x39.
    // A zero here shows that they did not.
    EXPECT_EQ(pci_.read32({5, 0, 0}, 0x38), 0u);

    pci_.port_write32(kConfigAddressPort, 0x80070000);
    pci_.port_write32(kConfigDataPort, 0x33333333);  // absent: ignored
    // A write to an absent function must not bring one into being.
    EXPECT_FALSE(pci_.present({7, 0, 0}));
    EXPECT_EQ(pci_.read32({7, 0, 0}, 0), 0xFFFFFFFFu);
}

// The driver's own dword read: keep CONFIG_ADDRESS, select, read data twice,
// put the kept value back. The latch must read back exactly what was written,
// reserved and low bits included.
TEST_F(Mechanism1, AddressLatchReadsBackAndIsRestored) {
    // This value has bit 31 clear, reserved bits set and both low bits set, so a latch that stored
    // only the decoded fields could not return it.
    pci_.port_write32(kConfigAddressPort, 0x7F00AB03);
    const uint32_t kept = pci_.port_read32(kConfigAddressPort);
    pci_.port_write32(kConfigAddressPort, 0x80050034);
    pci_.port_read32(kConfigDataPort);
    pci_.port_read32(kConfigDataPort);
    pci_.port_write32(kConfigAddressPort, kept);
    EXPECT_EQ(pci_.port_read32(kConfigAddressPort), 0x7F00AB03u);
    // Reads are logged with the value they returned. The two equal data reads also show that
    // reading the data port neither moves nor clears the latch.
    EXPECT_EQ(pci_.port_log(), (std::vector<PortAccess>{{0xCF8, true, 0x7F00AB03},
                                                        {0xCF8, false, 0x7F00AB03},
                                                        {0xCF8, true, 0x80050034},
                                                        {0xCFC, false, 0x00000040},
                                                        {0xCFC, false, 0x00000040},
                                                        {0xCF8, true, 0x7F00AB03},
                                                        {0xCF8, false, 0x7F00AB03}}));
    pci_.clear_port_log();
    EXPECT_TRUE(pci_.port_log().empty());
}

TEST_F(Mechanism1, OtherPortsFloatAndAreLogged) {
    pci_.port_write32(kConfigAddressPort, 0x80050034);
    // 0xCFA lies inside the four bytes that start at 0xCF8, yet it is a port of its own here: the
    // latch answers at exactly 0xCF8.
    EXPECT_EQ(pci_.port_read32(0xCFA), 0xFFFFFFFFu);
    pci_.port_write32(0xCF9, 0x06);
    pci_.port_write32(0x80, 0x12);
    // Neither the write to 0xCF9, the byte next to the latch's port, nor the one to 0x80 may
    // disturb the latch. The data read that follows confirms it still selects register 0x34.
    EXPECT_EQ(pci_.port_read32(kConfigAddressPort), 0x80050034u);
    EXPECT_EQ(pci_.port_read32(kConfigDataPort), 0x00000040u);
    EXPECT_EQ(pci_.port_log(), (std::vector<PortAccess>{{0xCF8, true, 0x80050034},
                                                        {0xCFA, false, 0xFFFFFFFF},
                                                        {0xCF9, true, 0x06},
                                                        {0x80, true, 0x12},
                                                        {0xCF8, false, 0x80050034},
                                                        {0xCFC, false, 0x00000040}}));
}

// A PCI Express capability at 0xF0 read as eight dwords: the last four
// offsets, 0x100 to 0x10C, select function 1, registers 0x00 to 0x0C.
TEST(Mechanism1Spill, CapabilityAtF0ReadsIntoFunction1) {
    PciConfigSpace pci;
    // Function 0 gets a full 4096-byte image with its own value at 0x100. That value, 0x00010001,
    // must not turn up among the results, since mechanism #1 cannot address it.
    pci.add_function({3, 0, 0}, image_with({{0xF0, 0x00420010},
                                            {0xF4, 0x00008001},
                                            {0xF8, 0x00002010},
                                            {0xFC, 0x0000C823},
                                            {0x100, 0x00010001}},
                                           4096));
    pci.add_function(
        {3, 0, 1},
        image_with({{0x00, 0x851810B5}, {0x04, 0x00100407}, {0x08, 0x06040000}, {0x0C, 0x00010010}}));
    std::vector<uint32_t> seen;
    // Eight steps, 0xF0 to 0x10C. The first four stay in the 256 bytes that the register field can
    // name.
    for (uint32_t offset = 0xF0; offset < 0x110; offset += 4) {
        // The offset is ORed in without a mask. For 0x100 the address is 0x80030100, whose bit 8
        // belongs to the function field, so the read goes to function 1, register 0.
        pci.port_write32(kConfigAddressPort, ((3u | 0x8000u) << 16) | offset);
        seen.push_back(pci.port_read32(kConfigDataPort));
    }
    EXPECT_EQ(seen, (std::vector<uint32_t>{0x00420010, 0x00008001, 0x00002010, 0x0000C823, 0x851810B5,
                                           0x00100407, 0x06040000, 0x00010010}));
}

// --- Direct access --------------------------------------------------------

TEST(DirectAccess, UnalignedAndPastTheEnd) {
    PciConfigSpace pci;
    PciConfigSpace::Image image(4096, 0);
    for (uint32_t i = 0; i < 8; ++i) {
        // Every byte of the pattern differs, so an off-by-one offset or a swapped byte order shows
        // in the assembled dword.
        image[i] = static_cast<uint8_t>(0x10 * i);  // 00 10 20 ... 70
    }
    image[0xFFE] = 0xAA;
    image[0xFFF] = 0xBB;
    pci.add_function({1, 2, 3}, image);

    EXPECT_EQ(pci.read32({1, 2, 3}, 0), 0x30201000u);
    // Bytes 10 20 30 40 at offsets 1 to 4 give 0x40302010: direct access does not align the offset
    // down, unlike the data port.
    EXPECT_EQ(pci.read32({1, 2, 3}, 1), 0x40302010u);
    // Two bytes lie inside the image and two outside. Missing bytes are filled with 0xFF one by
    // one, and the dword as a whole is not refused.
    EXPECT_EQ(pci.read32({1, 2, 3}, 0xFFE), 0xFFFFBBAAu);
    EXPECT_EQ(pci.read32({1, 2, 3}, 0x1000), 0xFFFFFFFFu);
    // Here offset plus 3 overflows 32 bits. If the sum wrapped, the upper two bytes would come
    // from offsets 0 and 1, which hold 00 and 10.
    EXPECT_EQ(pci.read32({1, 2, 3}, 0xFFFFFFFE), 0xFFFFFFFFu);

    std::vector<uint8_t> block(6, 0);
    pci.read_bytes({1, 2, 3}, 0xFFD, block.data(), 6);
    EXPECT_EQ(block, (std::vector<uint8_t>{0x00, 0xAA, 0xBB, 0xFF, 0xFF, 0xFF}));
    // A count of 3 replaces the first three bytes only. The last three still hold the 0xFF of the
    // previous call.
    pci.read_bytes({1, 2, 3}, 3, block.data(), 3);
    EXPECT_EQ(block, (std::vector<uint8_t>{0x30, 0x40, 0x50, 0xFF, 0xFF, 0xFF}));

    pci.write32({1, 2, 3}, 0xFFE, 0x44332211);  // only the two bytes inside land
    // Bytes AA BB CC DD land at 5, 6, 7 and 8. The dword at 4 therefore keeps its old low byte
    // 0x40, and DD becomes the low byte of the dword at 8.
    pci.write32({1, 2, 3}, 5, 0xDDCCBBAA);
    EXPECT_EQ(pci.read32({1, 2, 3}, 0xFFC), 0x22110000u);
    EXPECT_EQ(pci.read32({1, 2, 3}, 4), 0xCCBBAA40u);
    EXPECT_EQ(pci.read32({1, 2, 3}, 8), 0x000000DDu);
}

TEST(DirectAccess, AbsentOrRemovedFunctionReadsAllOnes) {
    PciConfigSpace pci;
    // The image holds 256 bytes, while the function is padded to the full 4096. Reads past the
    // given image but below 0x1000 give zero, not 0xFF.
    pci.add_function({0, 0, 0}, image_with({{0x00, 0x62011AB6}}));
    EXPECT_TRUE(pci.present({0, 0, 0}));
    EXPECT_EQ(pci.read32({0, 0, 0}, 0), 0x62011AB6u);
    EXPECT_EQ(pci.read32({0, 0, 0}, 0x100), 0u);  // the rest of the 4096 bytes is zero

    pci.remove_function({0, 0, 0});
    EXPECT_FALSE(pci.present({0, 0, 0}));
    EXPECT_EQ(pci.read32({0, 0, 0}, 0), 0xFFFFFFFFu);
    // Writing after removal is ignored. It must neither fail nor bring the function back.
    pci.write32({0, 0, 0}, 0, 0);
    EXPECT_FALSE(pci.present({0, 0, 0}));
    std::vector<uint8_t> block(3, 0);
    pci.read_bytes({0, 0, 0}, 0, block.data(), 3);
    EXPECT_EQ(block, (std::vector<uint8_t>{0xFF, 0xFF, 0xFF}));
}

TEST(DirectAccess, RefusesOversizedImagesAndImpossibleLocations) {
    PciConfigSpace pci;
    // One byte more than the 4096 of a full configuration space.
    EXPECT_THROW(pci.add_function({0, 0, 0}, PciConfigSpace::Image(4097, 0)), std::invalid_argument);
    // Each of these three locations is one past the highest valid number: bus 255, device 31 and
    // function 7.
    EXPECT_THROW(pci.add_function({256, 0, 0}, {}), std::invalid_argument);
    EXPECT_THROW(pci.add_function({0, 32, 0}, {}), std::invalid_argument);
    EXPECT_THROW(pci.add_function({0, 0, 8}, {}), std::invalid_argument);
    // The refused image left no function behind at its otherwise valid location.
    EXPECT_FALSE(pci.present({0, 0, 0}));
}

// --- Image files ----------------------------------------------------------

class ImageFile : public ::testing::Test {
protected:
    // Repeated calls within a test reuse and truncate the same file, so its content must be loaded
    // before the next call. The stream closes on return, which puts the bytes on disk before the
    // caller opens the path.
    std::string write_file(const std::vector<uint8_t>& content) {
        // The test's name is part of the file name, which keeps tests of this fixture off each
        // other's files.
        path_ = std::filesystem::path(::testing::TempDir()) /
                (std::string("pci_image_") + ::testing::UnitTest::GetInstance()->current_test_info()->name() +
                 ".bin");
        std::ofstream out(path_, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(content.data()),
                  static_cast<std::streamsize>(content.size()));
        return path_.string();
    }
    void TearDown() override {
        // Stays empty when a test never called `write_file`, and then there is nothing to remove.
        if (!path_.empty()) {
            std::filesystem::remove(path_);
        }
    }
    std::filesystem::path path_;
};

TEST_F(ImageFile, LoadsARawDump) {
    const std::string path =
        write_file(image_with({{0x00, 0x851810B5}, {0x34, 0x00000040}, {0x40, 0x00035010}}));
    PciConfigSpace pci;
    pci.load_function({4, 0, 0}, path);
    EXPECT_EQ(pci.read32({4, 0, 0}, 0x00), 0x851810B5u);
    EXPECT_EQ(pci.read32({4, 0, 0}, 0x40), 0x00035010u);
    // The dump is 256 bytes long, so this offset lies beyond it and reads as zero padding.
    EXPECT_EQ(pci.read32({4, 0, 0}, 0x100), 0u);
    // A loaded function is reached through the ports just like an added one: 0x80040034 selects
    // bus 4, register 0x34.
    pci.port_write32(kConfigAddressPort, 0x80040034);
    EXPECT_EQ(pci.port_read32(kConfigDataPort), 0x00000040u);
}

TEST_F(ImageFile, ErrorsNameTheFile) {
    PciConfigSpace pci;
    // Passes only if loading throws a runtime_error whose text contains the path. An exception of
    // another type escapes the handler and fails the test.
    auto expect_error_naming = [&pci](const std::string& path) {
        try {
            pci.load_function({4, 0, 0}, path);
            ADD_FAILURE() << "no error for " << path;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
        }
    };
    // Three ways to fail: a file that cannot be opened, one byte too many, and no bytes at all.
    // The last two share one path, which works because each file is loaded before the next is
    // written.
    expect_error_naming("/nonexistent/dir/switch.bin");
    expect_error_naming(write_file(std::vector<uint8_t>(4097, 0)));
    expect_error_naming(write_file({}));
    // None of the failed loads may leave a function behind, not even a partly filled one.
    EXPECT_FALSE(pci.present({4, 0, 0}));

    // A full 4096-byte image is fine.
    pci.load_function({4, 0, 0}, write_file(std::vector<uint8_t>(4096, 0x5A)));
    // The last dword of the space, so the whole file must have been taken in.
    EXPECT_EQ(pci.read32({4, 0, 0}, 0xFFC), 0x5A5A5A5Au);
}

}  // namespace
}  // namespace zsim
