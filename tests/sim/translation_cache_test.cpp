// Translations the physical memory remembers per thread must never outlive
// the layout they came from: not an unmap, not a remap of the same host or
// physical addresses, not another memory of the process, not another thread's
// change.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim/fast_paths.h"
#include "sim/memory.h"

namespace zsim::test {
namespace {

// With the fast paths off (ZETRO_SLOW_PATHS=1: the slow_paths.sim run) the
// memory remembers nothing and every lookup takes the map; with them on, a
// translation is there for the next lookup.
TEST(TranslationCacheTest, NothingIsRememberedWithTheFastPathsOff) {
    const char* slow = std::getenv("ZETRO_SLOW_PATHS");
    const bool fast = slow == nullptr || std::string(slow).empty() || std::string(slow) == "0";
    ASSERT_EQ(FastPaths(), fast);
    PhysicalMemory memory;
    auto* block = static_cast<uint8_t*>(memory.map_contiguous(0x30000000, 0x2000, "block"));
    ASSERT_EQ(memory.to_physical(block + 0x10)->physical, 0x30000010u);
    EXPECT_EQ(memory.cached_run_of(block + 0x10).physical, fast ? 0x30000010u : PhysicalMemory::kNotCached);
    ASSERT_EQ(memory.to_host(0x30000020), block + 0x20);
    EXPECT_EQ(memory.cached_runs().find(0x30000020, 16) != nullptr, fast);
}

TEST(TranslationCacheTest, AnUnmappedBlockTranslatesToNothingInEveryDirection) {
    PhysicalMemory memory;
    auto* block = static_cast<uint8_t*>(memory.map_contiguous(0x30000000, 0x2000, "block"));
    // Warm every lookup of this thread.
    ASSERT_EQ(memory.to_physical(block + 0x10)->physical, 0x30000010u);
    ASSERT_EQ(memory.to_host(0x30000020), block + 0x20);
    std::array<uint8_t, 16> bytes{};
    ASSERT_TRUE(memory.dma_read(0x30000040, bytes.data(), bytes.size()));
    ASSERT_TRUE(memory.is_dma_memory(0x30000040, 16));

    memory.unmap(block);
    EXPECT_EQ(memory.to_physical(block + 0x10), std::nullopt);
    EXPECT_EQ(memory.to_host(0x30000020), nullptr);
    EXPECT_FALSE(memory.dma_read(0x30000040, bytes.data(), bytes.size()));
    EXPECT_FALSE(memory.dma_write(0x30000040, bytes.data(), bytes.size()));
    EXPECT_FALSE(memory.is_dma_memory(0x30000040, 16));
}

TEST(TranslationCacheTest, ARemappedAddressTranslatesByTheNewBlock) {
    PhysicalMemory memory;
    auto* first = static_cast<uint8_t*>(memory.map_contiguous(0x30000000, 0x1000, "first"));
    ASSERT_EQ(memory.to_physical(first + 0x100)->physical, 0x30000100u);
    ASSERT_EQ(memory.to_host(0x30000100), first + 0x100);
    memory.unmap(first);

    // Same size: the allocator is likely to hand back the same host memory.
    auto* second = static_cast<uint8_t*>(memory.map_contiguous(0x58000000, 0x1000, "second"));
    auto* third = static_cast<uint8_t*>(memory.map_contiguous(0x30000000, 0x800, "third"));
    const std::optional<Translation> moved = memory.to_physical(second + 0x100);
    ASSERT_TRUE(moved.has_value());
    EXPECT_EQ(moved->physical, 0x58000100u);
    EXPECT_EQ(moved->contiguous, 0xF00u);
    EXPECT_EQ(memory.to_host(0x30000100), third + 0x100);
    EXPECT_EQ(memory.to_host(0x30000900), nullptr);  // past the shorter block now there
}

TEST(TranslationCacheTest, EachMemoryAnswersForItselfAtTheSamePhysicalAddress) {
    PhysicalMemory one;
    PhysicalMemory other;
    auto* in_one = static_cast<uint8_t*>(one.map_contiguous(0x40000000, 0x1000, "one"));
    auto* in_other = static_cast<uint8_t*>(other.map_contiguous(0x40000000, 0x1000, "other"));
    for (int round = 0; round < 2; ++round) {  // the second round runs on warm caches
        EXPECT_EQ(one.to_host(0x40000010), in_one + 0x10);
        EXPECT_EQ(other.to_host(0x40000010), in_other + 0x10);
        EXPECT_EQ(one.to_physical(in_other), std::nullopt);
        EXPECT_EQ(other.to_physical(in_one), std::nullopt);
    }
    const uint32_t word = 0xA5A55A5A;
    ASSERT_TRUE(other.dma_write(0x40000010, &word, sizeof(word)));
    uint32_t seen = 0;
    std::memcpy(&seen, in_one + 0x10, sizeof(seen));
    EXPECT_EQ(seen, 0u);
    std::memcpy(&seen, in_other + 0x10, sizeof(seen));
    EXPECT_EQ(seen, 0xA5A55A5Au);
}

TEST(TranslationCacheTest, AnotherThreadsUnmapReachesThisThreadsCache) {
    PhysicalMemory memory;
    auto* block = static_cast<uint8_t*>(memory.map_contiguous(0x30000000, 0x1000, "block"));
    ASSERT_TRUE(memory.to_physical(block).has_value());
    ASSERT_NE(memory.to_host(0x30000000), nullptr);
    std::thread([&] { memory.unmap(block); }).join();
    EXPECT_EQ(memory.to_physical(block), std::nullopt);
    EXPECT_EQ(memory.to_host(0x30000000), nullptr);
}

// A cached piece of a scattered buffer covers that piece only: translation
// and DMA that go beyond it must see where the next piece really lies.
TEST(TranslationCacheTest, ACachedPieceEndsWhereThePieceEnds) {
    PhysicalMemory memory;
    // Pieces 0 and 1 follow on physically (one run), piece 2 lies elsewhere.
    auto* data = static_cast<uint8_t*>(
        memory.map_fragmented(0x3000, 0x1000, {0x70000000, 0x70001000, 0x71000000}, "data"));
    ASSERT_EQ(memory.to_physical(data + 0x800)->contiguous, 0x1800u);  // to the end of the run
    EXPECT_EQ(memory.to_physical(data + 0x1800)->physical, 0x70001800u);
    EXPECT_EQ(memory.to_physical(data + 0x1800)->contiguous, 0x800u);
    EXPECT_EQ(memory.to_physical(data + 0x2000)->physical, 0x71000000u);

    std::vector<uint8_t> bytes(0x2000, 0xEE);
    ASSERT_TRUE(memory.dma_write(0x70000F00, bytes.data(), 0x100));   // warms the run
    ASSERT_TRUE(memory.dma_write(0x70001E00, bytes.data(), 0x100));   // from its second page too
    EXPECT_TRUE(memory.dma_write(0x70000F00, bytes.data(), 0x1100));  // within the run
    EXPECT_FALSE(memory.dma_write(0x70001F00, bytes.data(), 0x200));  // runs off its end
    EXPECT_FALSE(memory.dma_read(0x70001F00, bytes.data(), 0x200));
    EXPECT_EQ(data[0x2000], 0u);  // and wrote nothing, not even into the next piece
    EXPECT_EQ(data[0x1FFF], 0xEEu);
}

}  // namespace
}  // namespace zsim::test
