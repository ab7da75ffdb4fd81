// The emulation of register access on a register window: the decoder against
// instruction bytes written out here, and 32-bit moves run from a code page of
// the test's own against a window mapped without access, each faulting and
// being carried out on a target that records it.

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <optional>
#include <vector>

#include "sim/image/privileged_emulation.h"

namespace zsim::image {
namespace {

using Kind = RegisterAccessKind;
using Access = RegisterAccessInstruction;
// Marks an operand with no base or no index register. Its companion kRip marks a base that is the
// instruction pointer, which has no number among the sixteen general registers.
constexpr int kNone = Access::kNone;
constexpr int kRip = Access::kRip;

// One row of the decoder table. The expected Access lists, in order, the kind, data register,
// base, index, scale, displacement, immediate and instruction length. For example 42 89 4C 88 10
// stores ecx (1) at rax (0) + r9 (9) * 4 + 0x10 and is 5 bytes long; nullopt means the decoder
// must refuse the bytes.
struct DecodeCase {
    const char* name;
    std::vector<uint8_t> bytes;
    std::optional<Access> expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// DecodeCase. Failures then show the name of the row rather than a dump of the object.
void PrintTo(const DecodeCase& decode, std::ostream* out) {
    *out << decode.name;
}

class DecodeAccess : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeAccess, EmulatesExactlyThe32BitMoves) {
    const DecodeCase& decode = GetParam();
    // The exact size is passed along, so the truncated rows check that the decoder stops at the
    // end of the bytes instead of reading on.
    EXPECT_EQ(DecodeRegisterAccess(decode.bytes.data(), decode.bytes.size()), decode.expected);
}

// The odd encodings are here on purpose. A base of r13 without a displacement would encode as
// rip-relative, so it carries a zero disp8; an rsp base needs a SIB byte; and SIB 0x25 with mod 0
// means a bare disp32, with neither base nor index.
INSTANTIATE_TEST_SUITE_P(
    Instructions, DecodeAccess,
    ::testing::Values(
        DecodeCase{"LoadEaxFromRdi", {0x8B, 0x07}, Access{Kind::Load, 0, 7, kNone, 1, 0, 0, 2}},
        DecodeCase{"LoadR8dDisp8", {0x44, 0x8B, 0x40, 0x34}, Access{Kind::Load, 8, 0, kNone, 1, 0x34, 0, 4}},
        DecodeCase{"StoreEdxDisp8", {0x89, 0x50, 0x34}, Access{Kind::Store, 2, 0, kNone, 1, 0x34, 0, 3}},
        DecodeCase{"StoreEcxBaseIndexScale",
                   {0x42, 0x89, 0x4C, 0x88, 0x10},
                   Access{Kind::Store, 1, 0, 9, 4, 0x10, 0, 5}},
        DecodeCase{"StoreR12Index", {0x43, 0x89, 0x04, 0xA1}, Access{Kind::Store, 0, 9, 12, 4, 0, 0, 4}},
        DecodeCase{"LoadDisp32Negative",
                   {0x8B, 0x87, 0xFC, 0xFF, 0xFF, 0xFF},
                   Access{Kind::Load, 0, 7, kNone, 1, -4, 0, 6}},
        DecodeCase{
            "LoadR13NeedsDisp8", {0x41, 0x8B, 0x45, 0x00}, Access{Kind::Load, 0, 13, kNone, 1, 0, 0, 4}},
        DecodeCase{"LoadRipRelative",
                   {0x8B, 0x05, 0x10, 0x00, 0x00, 0x00},
                   Access{Kind::Load, 0, kRip, kNone, 1, 0x10, 0, 6}},
        DecodeCase{"LoadAbsolute",
                   {0x8B, 0x04, 0x25, 0x00, 0x10, 0x00, 0x00},
                   Access{Kind::Load, 0, kNone, kNone, 1, 0x1000, 0, 7}},
        DecodeCase{"LoadRspBase", {0x8B, 0x44, 0x24, 0x08}, Access{Kind::Load, 0, 4, kNone, 1, 8, 0, 4}},
        DecodeCase{"StoreImmediate",
                   {0xC7, 0x47, 0x30, 0x78, 0x56, 0x34, 0x12},
                   Access{Kind::StoreImmediate, 0, 7, kNone, 1, 0x30, 0x12345678, 7}},
        // Everything else is left alone, to be reported.
        DecodeCase{"Load64Bit", {0x48, 0x8B, 0x07}, std::nullopt},
        DecodeCase{"Load16Bit", {0x66, 0x8B, 0x07}, std::nullopt},
        DecodeCase{"LoadByte", {0x8A, 0x07}, std::nullopt},
        DecodeCase{"ZeroExtendByte", {0x0F, 0xB6, 0x07}, std::nullopt},
        DecodeCase{"LockedOr", {0xF0, 0x83, 0x0F, 0x00}, std::nullopt},
        DecodeCase{"OrToMemory", {0x09, 0x07}, std::nullopt},
        DecodeCase{"CompareMemory", {0x3B, 0x07}, std::nullopt},
        DecodeCase{"RegisterToRegister", {0x8B, 0xC7}, std::nullopt},
        DecodeCase{"ImmediateWithOtherReg", {0xC7, 0x4F, 0x30, 0x01, 0x00, 0x00, 0x00}, std::nullopt},
        DecodeCase{"ImmediateToRegister", {0xC7, 0xC0, 0x01, 0x00, 0x00, 0x00}, std::nullopt},
        DecodeCase{"TruncatedDisplacement", {0x8B, 0x87, 0xFC, 0xFF}, std::nullopt},
        DecodeCase{"TruncatedImmediate", {0xC7, 0x07, 0x01, 0x00}, std::nullopt},
        DecodeCase{"TruncatedSib", {0x8B, 0x04}, std::nullopt}, DecodeCase{"Empty", {}, std::nullopt}),
    [](const ::testing::TestParamInfo<DecodeCase>& param) { return std::string(param.param.name); });

TEST(EffectiveAddress, AddsBaseIndexScaleAndDisplacement) {
    uint64_t registers[16] = {};
    registers[7] = 0x10000;  // rdi
    registers[9] = 3;        // r9
    // 0x10000 + 3 * 4 + 0x10 = 0x1001C.
    EXPECT_EQ(EffectiveAddress(Access{Kind::Store, 1, 7, 9, 4, 0x10, 0, 5}, registers, 0), 0x1001Cu);
    EXPECT_EQ(EffectiveAddress(Access{Kind::Load, 0, 7, kNone, 1, -4, 0, 6}, registers, 0), 0xFFFCu);
    // Rip-relative operands count from the end of the instruction: 0x5000 + length 6 + 0x10 =
    // 0x5016.
    EXPECT_EQ(EffectiveAddress(Access{Kind::Load, 0, kRip, kNone, 1, 0x10, 0, 6}, registers, 0x5000),
              0x5016u);
    // With no base and no index the instruction's address must not leak into the sum, hence the
    // nonzero 0x5000 here.
    EXPECT_EQ(EffectiveAddress(Access{Kind::Load, 0, kNone, kNone, 1, 0x1000, 0, 7}, registers, 0x5000),
              0x1000u);
}

// Snippets, each a function of the System V convention ending in ret: the
// window's address in rdi, a value in rsi.
const std::vector<uint8_t> kLoad = {0x48, 0xC7, 0xC0, 0xFF, 0xFF, 0xFF, 0xFF,  // mov rax, -1
                                    0x8B, 0x07, 0xC3};                         // mov eax, [rdi]
// Loading into r9d makes the emulation write a register that needs a REX bit, not just eax. The
// System V convention lets a function clobber r9, so nothing is saved.
const std::vector<uint8_t> kLoadIndexed = {0x44, 0x8B, 0x4C, 0xB7, 0x10,  // mov r9d, [rdi + rsi*4 + 0x10]
                                           0x4C, 0x89, 0xC8, 0xC3};       // mov rax, r9
const std::vector<uint8_t> kStore = {0x89, 0x37, 0xC3};                   // mov [rdi], esi
const std::vector<uint8_t> kStoreImmediate = {0xC7, 0x47, 0x30, 0x78,
                                              0x56, 0x34, 0x12,  // mov dword [rdi + 0x30], ..
                                              0xC3};
// The registers and flags around an emulated access stay as they were.
const std::vector<uint8_t> kLoadKeepsR11AndCarry = {0x49, 0x89, 0xF3,         // mov r11, rsi
                                                    0xF9,                     // stc
                                                    0x8B, 0x07,               // mov eax, [rdi]
                                                    0x49, 0x83, 0xD3, 0x00,   // adc r11, 0
                                                    0x4C, 0x89, 0xD8, 0xC3};  // mov rax, r11
// This and the 64-bit load below are valid reads of a width the decoder refuses; the death tests
// run them.
const std::vector<uint8_t> kLoadByte = {0x0F, 0xB6, 0x07, 0xC3};              // movzx eax, byte [rdi]
const std::vector<uint8_t> kLoad64 = {0x48, 0x8B, 0x07, 0xC3};                // mov rax, [rdi]

// Snippet i starts at i * 64 in the code page, and no snippet may outgrow its slot. The offsets in
// the death test messages follow from this: slot 5 is at 0x140, slot 6 at 0x180.
constexpr size_t kSlot = 64;
constexpr size_t kPage = 4096;

struct Recorded {
    bool write;
    uintptr_t offset;
    uint32_t value;
    bool operator==(const Recorded&) const = default;
};

// Stands in for the device behind the window. It logs offsets from the base, so expectations don't
// depend on where mmap placed the window.
class RecordingTarget final : public RegisterWindowTarget {
public:
    explicit RecordingTarget(uintptr_t base) : base_(base) {}
    uint32_t read_register(uintptr_t address) override {
        seen.push_back({false, address - base_, 0});
        // The answer names the register read, and its set bit 31 would expose a sign extension
        // into the upper half of rax.
        return 0x80000000u | static_cast<uint32_t>(address - base_);
    }
    void write_register(uintptr_t address, uint32_t value) override {
        seen.push_back({true, address - base_, value});
    }
    std::vector<Recorded> seen;

private:
    uintptr_t base_;
};

class RegisterWindowTest : public ::testing::Test {
protected:
    // The code is copied in while the page is still writable, and only then made executable. The
    // target needs the window's address, and the emulated window needs the target, so they are
    // built in that order.
    RegisterWindowTest() {
        page_ = static_cast<uint8_t*>(
            mmap(nullptr, kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        const std::vector<uint8_t>* snippets[] = {
            &kLoad, &kLoadIndexed, &kStore, &kStoreImmediate, &kLoadKeepsR11AndCarry, &kLoadByte, &kLoad64};
        for (size_t i = 0; i < std::size(snippets); ++i) {
            std::memcpy(page_ + i * kSlot, snippets[i]->data(), snippets[i]->size());
        }
        mprotect(page_, kPage, PROT_READ | PROT_EXEC);
        // Without any access rights each load or store here faults, which is what hands it to the
        // emulation.
        window_ = static_cast<uint8_t*>(
            mmap(nullptr, kPage, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
        target_.emplace(reinterpret_cast<uintptr_t>(window_));
        range_.emplace(page_, kPage, "window test code");
        emulated_window_.emplace(window_, kPage, *target_);
    }
    // The registrations go before the mappings they describe, so none is left covering an address
    // that has been unmapped.
    ~RegisterWindowTest() override {
        emulated_window_.reset();
        range_.reset();
        munmap(window_, kPage);
        munmap(page_, kPage);
    }
    // Slot numbers follow the order of the snippets array in the constructor. The window address
    // plus offset arrives in rdi, the value in rsi, and the result is whatever the snippet leaves
    // in rax.
    uint64_t Call(size_t slot, uintptr_t offset, uint64_t value = 0) {
        return reinterpret_cast<uint64_t (*)(uint8_t*, uint64_t)>(page_ + slot * kSlot)(window_ + offset,
                                                                                        value);
    }
    std::vector<Recorded>& seen() { return target_->seen; }

private:
    uint8_t* page_ = nullptr;
    uint8_t* window_ = nullptr;
    std::optional<RecordingTarget> target_;
    std::optional<EmulatedRange> range_;
    std::optional<EmulatedWindow> emulated_window_;
};

TEST_F(RegisterWindowTest, LoadsAndStoresReachTheTargetInOrder) {
    // The counter may already hold instructions from earlier tests, so only the difference is
    // compared.
    const uint64_t before = EmulatedInstructions();
    EXPECT_EQ(Call(0, 0x44), 0x80000044u) << "the 32-bit result clears the upper half of rax";
    // 0x20 + 3 * 4 + 0x10 = 0x3C, the offset the target then reports.
    EXPECT_EQ(Call(1, 0x20, 3), 0x8000003Cu) << "rdi + rsi*4 + 0x10";
    // The upper half of rsi is all ones, so a store that took more than esi would show in the
    // record.
    Call(2, 0x40, 0xFFFFFFFF00201018u);
    Call(3, 0xF00);
    EXPECT_EQ(
        seen(),
        (std::vector<Recorded>{
            {false, 0x44, 0}, {false, 0x3C, 0}, {true, 0x40, 0x00201018u}, {true, 0xF30, 0x12345678u}}));
    // Only the four accesses to the window count; the other moves in the snippets run natively.
    EXPECT_EQ(EmulatedInstructions() - before, 4u);
}

TEST_F(RegisterWindowTest, RegistersAndFlagsAroundTheAccessAreKept) {
    // The snippet sets carry before the load and adds it to r11 afterwards, so ...CDEF becomes
    // ...CDF0 only if both survived the fault.
    EXPECT_EQ(Call(4, 0x30, 0x1234567890ABCDEFull), 0x1234567890ABCDF0ull) << "r11 + carry";
}

using RegisterWindowDeathTest = RegisterWindowTest;

TEST_F(RegisterWindowDeathTest, AnyOtherAccessToTheWindowIsReportedWithItsPlaceAndBytes) {
    // The threadsafe style runs the test binary again for each death, fixture included, so
    // mappings may land elsewhere. The patterns therefore fix only offsets and the window
    // address's last digits.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        Call(5, 0x10),
        "fault in window test code at \\+0x140 \\(rip 0x[0-9a-f]+\\): access to the register window at "
        "0x[0-9a-f]+10, not a 32-bit load or store the bench emulates \\(bytes 0f b6 07 c3");
    EXPECT_DEATH(Call(6, 0x10), "at \\+0x180 .*access to the register window .*\\(bytes 48 8b 07 c3");
}

}  // namespace
}  // namespace zsim::image
