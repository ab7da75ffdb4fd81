// The emulation of CR8 moves and port I/O: the decoder against instruction
// bytes written out here, and the instructions themselves run from a code
// page of the test's own, faulting and being carried out on the machine.

#include "sim/image/privileged_emulation.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <vector>

#include "platform/kernel.h"
#include "sim/thread_context.h"
#include "tests/support/bench_fixture.h"

namespace zsim::image {
namespace {

struct DecodeCase {
    const char* name;
    std::vector<uint8_t> bytes;
    std::optional<PrivilegedInstruction> expected;
};

void PrintTo(const DecodeCase& decode, std::ostream* out) {
    *out << decode.name;
}

class Decode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Decode, EmulatesExactlyTheKernelsInlineForms) {
    const DecodeCase& decode = GetParam();
    EXPECT_EQ(DecodePrivileged(decode.bytes.data(), decode.bytes.size()), decode.expected);
}

using Op = PrivilegedOp;
INSTANTIATE_TEST_SUITE_P(
    Instructions, Decode,
    ::testing::Values(
        DecodeCase{.name = "MovRaxFromCr8",
                   .bytes = {0x44, 0x0F, 0x20, 0xC0},
                   .expected = PrivilegedInstruction{.op = Op::ReadCr8, .reg = 0, .length = 4}},
        DecodeCase{.name = "MovRdiFromCr8",
                   .bytes = {0x44, 0x0F, 0x20, 0xC7},
                   .expected = PrivilegedInstruction{.op = Op::ReadCr8, .reg = 7, .length = 4}},
        DecodeCase{.name = "MovR9FromCr8",
                   .bytes = {0x45, 0x0F, 0x20, 0xC1},
                   .expected = PrivilegedInstruction{.op = Op::ReadCr8, .reg = 9, .length = 4}},
        DecodeCase{.name = "MovCr8FromRcxRexW",
                   .bytes = {0x4C, 0x0F, 0x22, 0xC1},
                   .expected = PrivilegedInstruction{.op = Op::WriteCr8, .reg = 1, .length = 4}},
        DecodeCase{.name = "MovCr8FromR15",
                   .bytes = {0x45, 0x0F, 0x22, 0xC7},
                   .expected = PrivilegedInstruction{.op = Op::WriteCr8, .reg = 15, .length = 4}},
        DecodeCase{.name = "InEaxDx",
                   .bytes = {0xED, 0xC3},
                   .expected = PrivilegedInstruction{.op = Op::InDword, .reg = 0, .length = 1}},
        DecodeCase{.name = "OutDxEax",
                   .bytes = {0xEF},
                   .expected = PrivilegedInstruction{.op = Op::OutDword, .reg = 0, .length = 1}},
        // Everything else is left alone, to fail loudly.
        DecodeCase{.name = "MovRaxFromCr0", .bytes = {0x0F, 0x20, 0xC0}, .expected = std::nullopt},
        DecodeCase{.name = "MovRaxFromCr3", .bytes = {0x0F, 0x20, 0xD8}, .expected = std::nullopt},
        DecodeCase{.name = "MovRaxFromCr11", .bytes = {0x44, 0x0F, 0x20, 0xD8}, .expected = std::nullopt},
        DecodeCase{.name = "Cr8WithMemoryOperandEncoding",
                   .bytes = {0x44, 0x0F, 0x20, 0x00},
                   .expected = std::nullopt},
        DecodeCase{.name = "LockMovCr0", .bytes = {0xF0, 0x0F, 0x20, 0xC0}, .expected = std::nullopt},
        DecodeCase{.name = "TruncatedMove", .bytes = {0x44, 0x0F, 0x20}, .expected = std::nullopt},
        DecodeCase{.name = "InAlDx", .bytes = {0xEC}, .expected = std::nullopt},
        DecodeCase{.name = "InAxDx", .bytes = {0x66, 0xED}, .expected = std::nullopt},
        DecodeCase{.name = "InEaxImmediate", .bytes = {0xE5, 0xF8}, .expected = std::nullopt},
        DecodeCase{.name = "OutDxAl", .bytes = {0xEE}, .expected = std::nullopt},
        DecodeCase{.name = "Cli", .bytes = {0xFA}, .expected = std::nullopt},
        DecodeCase{.name = "Hlt", .bytes = {0xF4}, .expected = std::nullopt},
        DecodeCase{.name = "Wrmsr", .bytes = {0x0F, 0x30}, .expected = std::nullopt},
        DecodeCase{.name = "Empty", .bytes = {}, .expected = std::nullopt}),
    [](const ::testing::TestParamInfo<DecodeCase>& param) { return std::string(param.param.name); });

// Snippets, each a function of the System V convention ending in ret.
const std::vector<uint8_t> kReadLevel = {0x44, 0x0F, 0x20, 0xC0, 0xC3};           // mov rax, cr8
const std::vector<uint8_t> kReadLevelR9 = {0x45, 0x0F, 0x20, 0xC1,                // mov r9, cr8
                                           0x4C, 0x89, 0xC8, 0xC3};               // mov rax, r9
const std::vector<uint8_t> kWriteLevel = {0x44, 0x0F, 0x22, 0xC7, 0xC3};          // mov cr8, rdi
const std::vector<uint8_t> kInDword = {0x48, 0xC7, 0xC0, 0xFF, 0xFF, 0xFF, 0xFF,  // mov rax, -1
                                       0x48, 0x89, 0xFA,                          // mov rdx, rdi
                                       0xED, 0xC3};                               // in eax, dx
const std::vector<uint8_t> kOutDword = {0x48, 0x89, 0xFA,                         // mov rdx, rdi
                                        0x89, 0xF0,                               // mov eax, esi
                                        0xEF, 0xC3};                              // out dx, eax
const std::vector<uint8_t> kCli = {0xFA, 0xC3};
const std::vector<uint8_t> kMovFromCr0 = {0x0F, 0x20, 0xC0, 0xC3};
const std::vector<uint8_t> kLoadFromEight = {0x48, 0x8B, 0x04, 0x25, 0x08, 0x00, 0x00, 0x00, 0xC3};
// The registers and flags around an emulated instruction stay as they were:
// r11 (which the bench's own calls may clobber) and the carry flag...
const std::vector<uint8_t> kInKeepsR11AndCarry = {0x49, 0x89, 0xF3,         // mov r11, rsi
                                                  0x48, 0x89, 0xFA,         // mov rdx, rdi
                                                  0xF9,                     // stc
                                                  0xED,                     // in eax, dx
                                                  0x49, 0x83, 0xD3, 0x00,   // adc r11, 0
                                                  0x4C, 0x89, 0xD8, 0xC3};  // mov rax, r11
// ...and xmm0.
const std::vector<uint8_t> kOutKeepsXmm0 = {0x66, 0x48, 0x0F, 0x6E, 0xC6,         // movq xmm0, rsi
                                            0x48, 0x89, 0xFA,                     // mov rdx, rdi
                                            0xEF,                                 // out dx, eax
                                            0x66, 0x48, 0x0F, 0x7E, 0xC0, 0xC3};  // movq rax, xmm0

constexpr size_t kSlot = 64;

// A page of snippets, executable and registered for emulation.
class EmulationTest : public test::BenchTest {
protected:
    EmulationTest() {
        page_ = static_cast<uint8_t*>(
            mmap(nullptr, kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        const std::vector<uint8_t>* snippets[] = {
            &kReadLevel,  &kReadLevelR9,   &kWriteLevel,         &kInDword,     &kOutDword, &kCli,
            &kMovFromCr0, &kLoadFromEight, &kInKeepsR11AndCarry, &kOutKeepsXmm0};
        for (size_t i = 0; i < std::size(snippets); ++i) {
            std::memcpy(page_ + i * kSlot, snippets[i]->data(), snippets[i]->size());
        }
        mprotect(page_, kPage, PROT_READ | PROT_EXEC);
        range_.emplace(page_, kPage, "emulation test code");
    }
    ~EmulationTest() override {
        range_.reset();
        munmap(page_, kPage);
    }
    uint64_t Call(size_t slot, uint64_t first = 0, uint64_t second = 0) {
        return reinterpret_cast<uint64_t (*)(uint64_t, uint64_t)>(page_ + slot * kSlot)(first, second);
    }
    uint64_t ReadLevel() { return Call(0); }
    uint64_t ReadLevelR9() { return Call(1); }
    void WriteLevel(uint64_t level) { Call(2, level); }
    uint64_t InDword(uint16_t port) { return Call(3, port); }
    void OutDword(uint16_t port, uint32_t value) { Call(4, port, value); }
    void Cli() { Call(5); }
    void MovFromCr0() { Call(6); }
    void LoadFromEight() { Call(7); }
    uint64_t InKeepsR11AndCarry(uint16_t port, uint64_t value) { return Call(8, port, value); }
    uint64_t OutKeepsXmm0(uint16_t port, uint64_t value) { return Call(9, port, value); }

private:
    static constexpr size_t kPage = 4096;
    uint8_t* page_ = nullptr;
    std::optional<EmulatedRange> range_;
};

TEST_F(EmulationTest, Cr8MovesAreTheInterruptLevelWithItsChecks) {
    EXPECT_EQ(ReadLevel(), PASSIVE_LEVEL);
    WriteLevel(DISPATCH_LEVEL);  // a raise
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    EXPECT_EQ(ReadLevel(), DISPATCH_LEVEL);
    EXPECT_EQ(ReadLevelR9(), DISPATCH_LEVEL);
    WriteLevel(DISPATCH_LEVEL);  // the same level: nothing changes
    EXPECT_EQ(CurrentThread().raise_depth, 1u);
    WriteLevel(PASSIVE_LEVEL);  // the matching lower
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_EQ(CurrentThread().raise_depth, 0u);

    // Inside an entry point run at DISPATCH_LEVEL, a lower to PASSIVE_LEVEL
    // goes below where the port driver called it.
    IrqlGuard entry(DISPATCH_LEVEL);
    ExpectViolation(rules::kIrqlLowered, [&] { WriteLevel(PASSIVE_LEVEL); });
}

TEST_F(EmulationTest, PortInAndOutReachTheMachinesConfigurationPorts) {
    PciConfigSpace::Image header(256, 0);
    const uint32_t id = 0x851810B5;
    std::memcpy(header.data(), &id, sizeof(id));
    machine().pci().add_function({1, 0, 0}, header);
    const uint64_t before = EmulatedInstructions();

    OutDword(0xCF8, 0x80010000);  // bus 1, device 0, function 0, offset 0
    EXPECT_EQ(InDword(0xCFC), id) << "the 32-bit result clears the upper half of rax";
    EXPECT_EQ(InDword(0xCF8), 0x80010000u);

    // Each instruction faulted and was carried out by the bench: the process
    // has no I/O privilege (IOPL 0) and the host's ports were never touched.
    EXPECT_EQ(EmulatedInstructions() - before, 3u);
    EXPECT_EQ(__builtin_ia32_readeflags_u64() & 0x3000, 0u);
}

TEST_F(EmulationTest, RegistersAndFlagsAroundTheInstructionAreKept) {
    EXPECT_EQ(InKeepsR11AndCarry(0xCF8, 0x1234567890ABCDEFull), 0x1234567890ABCDF0ull) << "r11 + carry";
    EXPECT_EQ(OutKeepsXmm0(0xCF8, 0xFEDCBA9876543210ull), 0xFEDCBA9876543210ull);
}

using EmulationDeathTest = EmulationTest;

TEST_F(EmulationDeathTest, AnyOtherFaultInTheCodeIsReportedWithItsPlace) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(Cli(),
                 "fault in emulation test code at \\+0x140 \\(rip 0x[0-9a-f]+\\): general protection, not an "
                 "instruction the bench emulates \\(bytes fa c3 00");
    EXPECT_DEATH(
        MovFromCr0(),
        "at \\+0x180 .*general protection, not an instruction the bench emulates \\(bytes 0f 20 c0 c3");
    EXPECT_DEATH(LoadFromEight(), "at \\+0x1c0 \\(rip 0x[0-9a-f]+\\): memory access at 0x8\n");
}

}  // namespace
}  // namespace zsim::image
