// The bench's physical address space: placement, translation both ways, DMA
// piece by piece, and what it refuses.
#include "sim/memory.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

namespace zsim {
namespace {

uint8_t* bytes(void* host) {
    return static_cast<uint8_t*>(host);
}

// Names each case of a table after its `name` field.
template <typename Case>
std::string case_name(const ::testing::TestParamInfo<Case>& param_info) {
    // GoogleTest accepts only letters, digits and underscores in these names and needs them
    // distinct within a suite, so a new row in a table has to keep to that.
    return param_info.param.name;
}

// --- Contiguous blocks anywhere -------------------------------------------

struct PlacementCase {
    const char* name;
    uint64_t physical;
    size_t size;
    size_t offset;           // byte of the block looked at
    uint64_t expected_phys;  // its physical address
    uint32_t expected_run;   // contiguous bytes from there
};

// Every case maps its block into a PhysicalMemory of its own, which is why two rows can use the
// same physical address and label.
class Placement : public ::testing::TestWithParam<PlacementCase> {};

TEST_P(Placement, TranslatesBothWaysWithLengthToTheEndOfTheBlock) {
    const PlacementCase& c = GetParam();
    PhysicalMemory memory;
    void* host = memory.map_contiguous(c.physical, c.size, "block");
    ASSERT_NE(host, nullptr);

    // The run counts from the byte looked at to the end of the block, so offset plus expected_run
    // equals size in every row: 0x1CB0 + 0x4BDD0 = 0x4DA80.
    const auto t = memory.to_physical(bytes(host) + c.offset);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->physical, c.expected_phys);
    EXPECT_EQ(t->contiguous, c.expected_run);
    EXPECT_EQ(memory.to_host(c.expected_phys), bytes(host) + c.offset);

    // Virtual and physical addresses share their offset within a page.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(host) & 0xFFF, c.physical & 0xFFF);
    // The block is zero-filled.
    EXPECT_EQ(bytes(host)[c.offset], 0);
    // The byte after the block is not memory.
    EXPECT_FALSE(memory.to_physical(bytes(host) + c.size).has_value());
}

// Two rows sit on address limits. In MisalignedAcrossFourGiB, 0xFFFFFF04 + 0xFC is exactly
// 0x100000000, which would become 0 if cut to 32 bits. TopOfAddressSpace ends one page below the
// top, because a block that reaches the very top is refused (PastTopOfAddressSpace below).
INSTANTIATE_TEST_SUITE_P(
    Blocks, Placement,
    ::testing::Values(PlacementCase{"BelowFourGiB", 0x00100000, 0x4DA80, 0, 0x00100000, 0x4DA80},
                      PlacementCase{"BelowFourGiBMiddle", 0x00100000, 0x4DA80, 0x1CB0, 0x00101CB0, 0x4BDD0},
                      PlacementCase{"AboveFourGiB", 0x123456000, 0x2000, 0x10, 0x123456010, 0x1FF0},
                      PlacementCase{"OddAddress", 0x7FFF0001, 0x1CB8, 0x1CB7, 0x7FFF1CB8, 1},
                      PlacementCase{"MisalignedAcrossFourGiB", 0xFFFFFF04, 0x200, 0xFC, 0x100000000, 0x104},
                      PlacementCase{"TopOfAddressSpace", 0xFFFFFFFFFFFFE000, 0x1000, 0xFFF,
                                    0xFFFFFFFFFFFFEFFF, 1}),
    case_name<PlacementCase>);

// --- Fragmented buffers ---------------------------------------------------

// 0x4800 bytes in 4 KiB pieces (the last one 0x800). Pieces 1 and 2 happen to
// be physically adjacent, so they form one run of 0x2000 bytes; piece 3 sits
// at an odd address.
const std::vector<uint64_t> kPieces = {0x20000000, 0x100000000, 0x100001000, 0x30000123, 0x08000000};
// Four full pieces and a half one, so kPieces must hold five addresses. A change of this size has
// to keep the two in step.
constexpr size_t kFragmentedSize = 0x4800;

struct FragmentCase {
    const char* name;
    size_t offset;
    uint64_t expected_phys;
    uint32_t expected_run;
};

// The buffer is one unbroken range for the host, while its physical addresses jump from piece to
// piece. Offsets index the host side, and the expected values describe the physical side.
class Fragmented : public ::testing::TestWithParam<FragmentCase> {
protected:
    void SetUp() override { host_ = memory_.map_fragmented(kFragmentedSize, 0x1000, kPieces, "data"); }
    PhysicalMemory memory_;
    void* host_ = nullptr;
};

TEST_P(Fragmented, ContiguousLengthEndsWithThePhysicalRun) {
    const FragmentCase& c = GetParam();
    const auto t = memory_.to_physical(bytes(host_) + c.offset);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->physical, c.expected_phys);
    // A run stops where the next host byte is no longer the next physical byte, not at each piece
    // boundary. From offset 0x1800 it passes the boundary at 0x2000 and ends at 0x3000, which
    // gives 0x1800 bytes.
    EXPECT_EQ(t->contiguous, c.expected_run);
    EXPECT_EQ(memory_.to_host(c.expected_phys), bytes(host_) + c.offset);
}

INSTANTIATE_TEST_SUITE_P(Offsets, Fragmented,
                         ::testing::Values(FragmentCase{"FirstByte", 0x0, 0x20000000, 0x1000},
                                           FragmentCase{"LastByteOfFirstPiece", 0xFFF, 0x20000FFF, 1},
                                           FragmentCase{"StartOfJoinedRun", 0x1000, 0x100000000, 0x2000},
                                           FragmentCase{"InsideJoinedRun", 0x1800, 0x100000800, 0x1800},
                                           FragmentCase{"SecondHalfOfJoinedRun", 0x2004, 0x100001004, 0xFFC},
                                           FragmentCase{"OddPiece", 0x3000, 0x30000123, 0x1000},
                                           FragmentCase{"OddPieceLastByte", 0x3FFF, 0x30001122, 1},
                                           FragmentCase{"ShortLastPiece", 0x4000, 0x08000000, 0x800},
                                           FragmentCase{"LastByte", 0x47FF, 0x080007FF, 1}),
                         case_name<FragmentCase>);

TEST(FragmentedBuffer, GapsAndEndsTranslateToNothing) {
    PhysicalMemory memory;
    void* host = memory.map_fragmented(kFragmentedSize, 0x1000, kPieces, "data");
    EXPECT_FALSE(memory.to_physical(bytes(host) + kFragmentedSize).has_value());
    // Each address lies one byte outside a run: before and after piece 0, before and after the
    // joined pieces 1 and 2, before and after the odd piece 3, and after the short piece 4, whose
    // 0x800 bytes end at 0x080007FF.
    for (uint64_t gap : {0x1FFFFFFFull, 0x20001000ull, 0xFFFFFFFFull, 0x100002000ull, 0x30000122ull,
                         0x30001123ull, 0x08000800ull}) {
        EXPECT_EQ(memory.to_host(gap), nullptr) << std::hex << gap;
        EXPECT_FALSE(memory.label_at(gap).has_value()) << std::hex << gap;
    }
    // The last byte of the joined run still belongs to the buffer, so the end at 0x100002000 is
    // exact.
    EXPECT_EQ(memory.label_at(0x100001FFF), "data");
}

TEST(FragmentedBuffer, ScatteredPiecesSitAStrideApart) {
    PhysicalMemory memory;
    // Piece i starts at 0x40000000 + i * 0x100000. The 0x2800 bytes make two full pieces and a
    // last one of 0x800 bytes at 0x40200000.
    void* host = memory.map_scattered(0x2800, 0x1000, 0x40000000, 0x100000, "scattered");
    struct Expect {
        size_t offset;
        uint64_t physical;
        uint32_t run;
    };
    // Offset 0x1004 is byte 4 of piece 1, hence physical 0x40100004 with 0x1000 - 4 = 0xFFC bytes
    // left. The stride leaves gaps, so no run goes on into the next piece.
    for (const Expect& e : {Expect{0x0, 0x40000000, 0x1000}, Expect{0x1004, 0x40100004, 0xFFC},
                            Expect{0x2000, 0x40200000, 0x800}}) {
        const auto t = memory.to_physical(bytes(host) + e.offset);
        ASSERT_TRUE(t.has_value()) << e.offset;
        EXPECT_EQ(t->physical, e.physical) << e.offset;
        EXPECT_EQ(t->contiguous, e.run) << e.offset;
    }
    EXPECT_EQ(memory.to_host(0x40001000), nullptr);
}

TEST(Translation, UnknownAddressesTranslateToNothing) {
    PhysicalMemory memory;
    // Nothing is mapped yet, so this covers the lookup in an empty map. The stack variable is
    // tried again further down, once there is a block to compare it with.
    EXPECT_EQ(memory.to_host(0), nullptr);
    int local = 0;
    EXPECT_FALSE(memory.to_physical(&local).has_value());

    void* host = memory.map_contiguous(0x5008, 0x100, "block");
    // The block starts 8 bytes into its page. The byte before it shares that page but is not part
    // of the block.
    EXPECT_FALSE(memory.to_physical(bytes(host) - 1).has_value());
    EXPECT_FALSE(memory.to_physical(&local).has_value());
    EXPECT_EQ(memory.to_host(0x5007), nullptr);
    // The end is exclusive: 0x5008 + 0x100 = 0x5108 is the first address outside, and 0x5107 is
    // the last byte, host offset 0xFF.
    EXPECT_EQ(memory.to_host(0x5108), nullptr);
    EXPECT_EQ(memory.to_host(0x5108 - 1), bytes(host) + 0xFF);
}

// --- DMA ------------------------------------------------------------------

// Two pieces placed in reverse: piece 0 at 0x51000, piece 1 at 0x50000, so
// the physical range 0x50800..0x517FF is the second half of piece 1 followed
// by the first half of piece 0 in host memory. Then a 0x100-byte gap, and a
// separate block physically adjacent to nothing.
class Dma : public ::testing::Test {
protected:
    void SetUp() override {
        // Physically the two pieces join into 0x50000..0x51FFF, but host offset 0 is at 0x51000
        // and host offset 0x1000 at 0x50000. A copy that translated only the start address would
        // run off the end of the host buffer.
        buffer_ = bytes(memory_.map_fragmented(0x2000, 0x1000, {0x51000, 0x50000}, "reversed"));
        other_ = bytes(memory_.map_contiguous(0x52100, 0x100, "other"));
    }
    PhysicalMemory memory_;
    uint8_t* buffer_ = nullptr;
    uint8_t* other_ = nullptr;
};

TEST_F(Dma, WriteAndReadGoPieceByPiece) {
    std::vector<uint8_t> pattern(0x1000);
    for (size_t i = 0; i < pattern.size(); ++i) {
        pattern[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    ASSERT_TRUE(memory_.dma_write(0x50800, pattern.data(), pattern.size()));
    // Physical 0x50800 is host offset 0x1800; physical 0x51000 is host offset 0.
    EXPECT_EQ(std::memcmp(buffer_ + 0x1800, pattern.data(), 0x800), 0);
    EXPECT_EQ(std::memcmp(buffer_, pattern.data() + 0x800, 0x800), 0);
    // These are the host bytes just before the first copied part and just after the second. They
    // keep their initial zero, so neither part was copied too far.
    EXPECT_EQ(buffer_[0x17FF], 0);
    EXPECT_EQ(buffer_[0x800], 0);

    // The last host byte is physical 0x50FFF and the first is physical 0x51000. A two-byte read at
    // 0x50FFF therefore has to fetch them from opposite ends of the buffer.
    buffer_[0x1FFF] = 0xAB;
    buffer_[0x0000] = 0xCD;
    std::array<uint8_t, 2> seen{};
    ASSERT_TRUE(memory_.dma_read(0x50FFF, seen.data(), seen.size()));
    EXPECT_EQ(seen, (std::array<uint8_t, 2>{0xAB, 0xCD}));
}

TEST_F(Dma, RangeTouchingANonDmaByteTransfersNothing) {
    std::vector<uint8_t> source(0x200, 0x5A);
    // Runs from the end of piece 0 into the gap before "other".
    EXPECT_FALSE(memory_.dma_write(0x51F80, source.data(), source.size()));
    // Physical 0x51F80 is host offset 0xF80. The first 0x80 bytes of the range are valid memory,
    // so a copy that began before the whole range was checked would leave 0x5A here.
    EXPECT_EQ(buffer_[0xF80], 0);
    EXPECT_EQ(buffer_[0xFFF], 0);

    // The filler value makes a partial read visible: the destination must come back with all of
    // its 0x11 bytes.
    std::vector<uint8_t> destination(0x200, 0x11);
    EXPECT_FALSE(memory_.dma_read(0x51F80, destination.data(), destination.size()));
    EXPECT_EQ(destination, std::vector<uint8_t>(0x200, 0x11));
    // The range ends at 0x5217F, inside "other", so the write must not skip the gap and carry on
    // there either.
    EXPECT_EQ(other_[0], 0);
}

struct RangeCase {
    const char* name;
    uint64_t physical;
    size_t length;
    // The expected answer both of is_dma_memory and of a real read over the same range.
    bool dma;
};

class DmaRange : public Dma, public ::testing::WithParamInterface<RangeCase> {};

TEST_P(DmaRange, IsDmaMemoryOnlyWhenEveryByteIs) {
    const RangeCase& c = GetParam();
    // The query and the transfer have to agree, so a caller can rely on the query before it starts
    // a transfer.
    EXPECT_EQ(memory_.is_dma_memory(c.physical, c.length), c.dma);
    std::vector<uint8_t> scratch(c.length);
    EXPECT_EQ(memory_.dma_read(c.physical, scratch.data(), c.length), c.dma);
}

// OverTheGapIntoOther begins and ends in mapped memory and fails only for the gap at
// 0x52000..0x520FF, so checking both ends is not enough. In WrapsAroundTheTop, start plus length
// overflows 64 bits to 0x10, so the computed end lies below the start.
INSTANTIATE_TEST_SUITE_P(Ranges, DmaRange,
                         ::testing::Values(RangeCase{"WholeBuffer", 0x50000, 0x2000, true},
                                           RangeCase{"AcrossReversedPieces", 0x50FF0, 0x20, true},
                                           RangeCase{"OneByteBefore", 0x4FFFF, 2, false},
                                           RangeCase{"OneByteAfter", 0x51FFF, 2, false},
                                           RangeCase{"InTheGap", 0x52000, 0x10, false},
                                           RangeCase{"OverTheGapIntoOther", 0x51FF0, 0x200, false},
                                           RangeCase{"OtherBlock", 0x52100, 0x100, true},
                                           RangeCase{"PastOtherBlock", 0x52100, 0x101, false},
                                           RangeCase{"WrapsAroundTheTop", 0xFFFFFFFFFFFFFFF0, 0x20, false}),
                         case_name<RangeCase>);

TEST(DmaAcrossBlocks, PhysicallyAdjacentBlocksFormOneRange) {
    PhysicalMemory memory;
    uint8_t* a = bytes(memory.map_contiguous(0x9000, 0x1000, "a"));
    uint8_t* b = bytes(memory.map_contiguous(0xA000, 0x1000, "b"));
    const std::array<uint8_t, 4> data{1, 2, 3, 4};
    // The four bytes cover 0x9FFE..0xA001, two in each block. DMA goes by physical addresses alone
    // and may cross from one allocation into another, unlike the translation checked below.
    ASSERT_TRUE(memory.dma_write(0x9FFE, data.data(), data.size()));
    EXPECT_EQ(a[0xFFE], 1);
    EXPECT_EQ(a[0xFFF], 2);
    EXPECT_EQ(b[0], 3);
    EXPECT_EQ(b[1], 4);
    // Translation stays within one allocation.
    EXPECT_EQ(memory.to_physical(a + 0xFFE)->contiguous, 2u);
}

// --- Refusals -------------------------------------------------------------

struct RefusalCase {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing; each
    // gets the memory under test as its argument.
    void (*map)(PhysicalMemory&);
};

class Refusal : public ::testing::TestWithParam<RefusalCase> {};

// Existing: "area" at 0x10000..0x11FFF.
TEST_P(Refusal, ThrowsAndLeavesTheMapAlone) {
    PhysicalMemory memory;
    void* area = memory.map_contiguous(0x10000, 0x2000, "area");
    EXPECT_THROW(GetParam().map(memory), std::invalid_argument);
    EXPECT_EQ(memory.to_host(0x10000), area);
    // Contains and OverlapsTail would cover this address if a refused block were entered in part;
    // Contains and OverlapsHead would cover 0xFFFF in the same way.
    EXPECT_EQ(memory.to_host(0x12000), nullptr);
    EXPECT_EQ(memory.to_host(0xFFFF), nullptr);
    EXPECT_EQ(memory.label_at(0x11FFF), "area");
    // A block next to it on either side is fine.
    EXPECT_NO_THROW(memory.map_contiguous(0x12000, 0x10, "after"));
    // This block ends at 0xFFFF, directly against "area". Touching is allowed, and only a shared
    // byte is an overlap.
    EXPECT_NO_THROW(memory.map_contiguous(0xF000, 0x1000, "before"));
}

// The overlaps are as small as one byte: 0xFF00 + 0x101 ends on 0x10000, and 0x11FFF is the last
// byte of "area". Two rows overflow 64 bits: 0xFFFFFFFFFFFFF000 + 0x1000 wraps to 0, and two
// strides of 0x8000000000000000 bring the third piece back to 0x90000.
INSTANTIATE_TEST_SUITE_P(
    Maps, Refusal,
    ::testing::Values(
        RefusalCase{"SameStart", [](PhysicalMemory& m) { m.map_contiguous(0x10000, 0x10, "x"); }},
        RefusalCase{"OverlapsTail", [](PhysicalMemory& m) { m.map_contiguous(0x11FFF, 0x10, "x"); }},
        RefusalCase{"OverlapsHead", [](PhysicalMemory& m) { m.map_contiguous(0xFF00, 0x101, "x"); }},
        RefusalCase{"Contains", [](PhysicalMemory& m) { m.map_contiguous(0x8000, 0x10000, "x"); }},
        RefusalCase{"Inside", [](PhysicalMemory& m) { m.map_contiguous(0x10801, 0x3, "x"); }},
        RefusalCase{"OnePieceOverlaps",
                    [](PhysicalMemory& m) {
                        // The first piece is free and only the second, 0x11800..0x127FF, runs into
                        // "area". One bad piece refuses the whole buffer.
                        m.map_fragmented(0x2000, 0x1000, {0x90000, 0x11800}, "x");
                    }},
        RefusalCase{"PiecesOverlapEachOther",
                    [](PhysicalMemory& m) {
                        m.map_fragmented(0x2000, 0x1000, {0x90000, 0x90800}, "x");
                    }},
        RefusalCase{"StrideShorterThanPiece",
                    [](PhysicalMemory& m) { m.map_scattered(0x3000, 0x1000, 0x90000, 0x800, "x"); }},
        RefusalCase{"SameLabel", [](PhysicalMemory& m) { m.map_contiguous(0x90000, 0x10, "area"); }},
        RefusalCase{"SizeZero", [](PhysicalMemory& m) { m.map_contiguous(0x90000, 0, "x"); }},
        RefusalCase{"PastTopOfAddressSpace",
                    [](PhysicalMemory& m) { m.map_contiguous(0xFFFFFFFFFFFFF000, 0x1000, "x"); }},
        RefusalCase{"TooFewPieceAddresses",
                    [](PhysicalMemory& m) {
                        // 0x2001 bytes need three pieces, the last of a single byte, so two
                        // addresses are one short.
                        m.map_fragmented(0x2001, 0x1000, {0x90000, 0xA0000}, "x");
                    }},
        RefusalCase{"PieceSizeZero", [](PhysicalMemory& m) { m.map_fragmented(0x10, 0, {}, "x"); }},
        RefusalCase{
            "StrideRunsPastTop",
            [](PhysicalMemory& m) { m.map_scattered(0x3000, 0x1000, 0x90000, 0x8000000000000000, "x"); }}),
    case_name<RefusalCase>);

TEST(Unmap, ForgetsTheBlockAndFreesItsRange) {
    PhysicalMemory memory;
    void* data = memory.map_scattered(0x2000, 0x1000, 0x70000, 0x10000, "data");
    void* keep = memory.map_contiguous(0x60000, 0x10, "keep");
    // One call with the host start address removes both pieces, at 0x70000 and at 0x80000. From
    // here on the pointer serves only as a key for lookups and must not be dereferenced.
    memory.unmap(data);
    EXPECT_FALSE(memory.to_physical(data).has_value());
    EXPECT_EQ(memory.to_host(0x70000), nullptr);
    EXPECT_EQ(memory.to_host(0x80000), nullptr);
    EXPECT_EQ(memory.to_host(0x60000), keep);
    // A block can be unmapped only once, since its address is unknown afterwards. Null is accepted
    // and does nothing, as with free.
    EXPECT_THROW(memory.unmap(data), std::invalid_argument);
    EXPECT_NO_THROW(memory.unmap(nullptr));
    // Range and label are free again.
    void* again = memory.map_contiguous(0x70000, 0x20000, "data");
    EXPECT_EQ(memory.to_host(0x80000), bytes(again) + 0x10000);
}

// A shared DMA area is large enough to get pages of its own: it must still be
// zero-filled every time, placed at its page offset and writable to its last byte.
TEST(LargeBlock, IsZeroFilledAtItsPageOffsetEveryTime) {
    PhysicalMemory memory;
    // The second round maps the same range and label after the first has dirtied and released
    // them, so memory reused without clearing would show up.
    for (int round = 0; round < 2; ++round) {
        auto* area = bytes(memory.map_contiguous(0x10000348, 0x4DA80, "area"));
        EXPECT_EQ(reinterpret_cast<uintptr_t>(area) & 0xFFF, 0x348u);
        std::vector<uint8_t> zeros(0x4DA80, 0);
        EXPECT_EQ(std::memcmp(area, zeros.data(), zeros.size()), 0);
        EXPECT_EQ(memory.to_host(0x10000348 + 0x4DA7F), area + 0x4DA7F);
        // The writes show that both end bytes are usable, and they leave nonzero values behind for
        // the next round's zero check to find.
        area[0] = 0xA5;
        area[0x4DA7F] = 0x5A;
        memory.unmap(area);
    }
}

// --- Threads --------------------------------------------------------------

TEST(MemoryConcurrency, TranslationsStayRightWhileOtherBlocksComeAndGo) {
    PhysicalMemory memory;
    // The pieces start at 0x200000, 0x202000, 0x204000 and 0x206000. Offset 0x2010 is thus 0x10
    // into the third, at 0x204010 with 0xFF0 bytes left, and offset 0x3000 is the start of the
    // fourth.
    void* stable = memory.map_scattered(0x4000, 0x1000, 0x200000, 0x2000, "stable");
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r) {
        // The threads hold references to locals of this test, so they must be joined before it
        // returns.
        readers.emplace_back([&] {
            while (!done.load()) {
                const auto t = memory.to_physical(bytes(stable) + 0x2010);
                if (!t || t->physical != 0x204010 || t->contiguous != 0xFF0) {
                    wrong.fetch_add(1);
                }
                if (memory.to_host(0x206000) != bytes(stable) + 0x3000) {
                    wrong.fetch_add(1);
                }
            }
        });
    }
    // Four addresses, 0x1000000 to 0x1030000, are used in turn. Each block is unmapped before the
    // next is mapped, because the label "churn" may exist only once at a time.
    for (int i = 0; i < 200; ++i) {
        void* block =
            memory.map_contiguous(0x1000000 + 0x10000 * static_cast<uint64_t>(i % 4), 0x1000, "churn");
        memory.unmap(block);
    }
    // This has to come before the joins: the readers loop until they see it, and join would
    // otherwise wait for ever.
    done.store(true);
    for (auto& t : readers) {
        t.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

// --- Sanitizer sees stray accesses ----------------------------------------

#if defined(ZETRO_SANITIZER_ASAN) && !defined(ZETRO_SANITIZER_FUZZ)
TEST(MemoryDeathTest, AddressSanitizerCatchesAccessesOutsideABlock) {
    // In this style the child process runs the test binary afresh instead of carrying on from a
    // fork, which is the safer choice when the process may have had other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The memory is created inside the statement, so it exists only in the child that dies. The
    // access is volatile so that the compiler cannot drop a store nobody reads. Index 0x1CB8 is
    // the first byte past the block.
    EXPECT_DEATH(
        {
            PhysicalMemory memory;
            auto* host = static_cast<volatile uint8_t*>(memory.map_contiguous(0x1000, 0x1CB8, "record"));
            host[0x1CB8] = 1;
        },
        "heap-buffer-overflow");
    // The byte before this block is refused by explicit poisoning, not by the edge of a heap
    // allocation, which is why the expected report differs from the one above.
    EXPECT_DEATH(
        {
            PhysicalMemory memory;
            // The sanitizer poisons in 8-byte granules: the lead-in before a
            // block at page offset 0x348 is 0x348 bytes, all of them poisoned.
            auto* host = static_cast<volatile uint8_t*>(memory.map_contiguous(0x2348, 0x10, "misaligned"));
            host[-1] = 1;
        },
        "use-after-poison");
    // 0x4DA80 bytes from a page start end 0xA80 into the last page. The remaining 0x580 bytes are
    // addressable to the processor, so only the poisoning catches the store.
    EXPECT_DEATH(
        {
            PhysicalMemory memory;
            // A large block's last page: the bytes after its end are poisoned.
            auto* host = static_cast<volatile uint8_t*>(memory.map_contiguous(0x10000000, 0x4DA80, "area"));
            host[0x4DA80] = 1;
        },
        "use-after-poison");
}
#endif

}  // namespace
}  // namespace zsim
