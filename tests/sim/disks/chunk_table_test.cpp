// The table of a disk's stored chunks: every stored index is found again, at
// its own chunk, through the table's growth, its probe runs and the slabs the
// chunks are carved from; an index never stored is not found.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "sim/disks/chunk_table.h"
#include "sim/disks/slab_pool.h"
#include "sim/disks/virtual_disk.h"

namespace zsim::test {
namespace {

template <size_t kBytes>
void StoreAndFindAgain(const std::vector<uint64_t>& stored) {
    using Chunk = std::array<uint8_t, kBytes>;
    ChunkTable<Chunk> table;
    EXPECT_EQ(table.find(0), nullptr) << "empty";
    std::vector<Chunk*> chunks;
    for (uint64_t index : stored) {
        Chunk* chunk = table.insert(index);
        chunk->fill(uint8_t(index * 3 + 1));
        chunks.push_back(chunk);
    }
    EXPECT_EQ(table.size(), stored.size());
    for (size_t i = 0; i < stored.size(); ++i) {
        ASSERT_EQ(table.find(stored[i]), chunks[i]) << "index " << stored[i];
        EXPECT_EQ(chunks[i]->front(), uint8_t(stored[i] * 3 + 1)) << "chunks do not overlap";
        EXPECT_EQ(chunks[i]->back(), uint8_t(stored[i] * 3 + 1)) << "chunks do not overlap";
        if (kBytes == 4096) {
            EXPECT_EQ(reinterpret_cast<uintptr_t>(chunks[i]) % 4096, 0u) << "page-aligned";
        }
    }
    const uint64_t absent_indexes[] = {3001, 0x7700000000, UINT64_MAX - 1, (1ull << 63) + 1, 0x10000001};
    for (uint64_t absent : absent_indexes) EXPECT_EQ(table.find(absent), nullptr) << "index " << absent;
}

// The extremes, a dense run (neighbours on a disk), and a sparse spread.
std::vector<uint64_t> Indexes(uint64_t run) {
    std::vector<uint64_t> stored = {0, UINT64_MAX, 1ull << 63, 0x123456789ABCull};
    for (uint64_t i = 1; i <= run; ++i) stored.push_back(i);
    for (uint64_t i = 1; i <= run; ++i) stored.push_back(i * 0x10000001ull + 0x7700000000ull);
    return stored;
}

TEST(ChunkTableTest, ManySmallChunksThroughGrowth) {
    StoreAndFindAgain<16>(Indexes(3000));
}

// Past the small slabs into full ones: 1,204 chunks of 4 KiB.
TEST(ChunkTableTest, DiskChunksAcrossSlabs) {
    StoreAndFindAgain<4096>(Indexes(600));
}

// A full slab of a destroyed disk goes back to the pool and becomes another
// disk's, holding what the first disk wrote: the chunks carved from it read
// as never written wherever the second disk has not written, whether a write
// copied into the chunk or was made in place (half the chunks each way).
TEST(ChunkTableTest, ASlabOfADestroyedDiskReadsAsFreshOnTheNext) {
    constexpr size_t kChunk = VirtualDisk::kChunkSize;
    constexpr size_t kChunks = 2048;  // past the small slabs, into several full ones
    const std::vector<uint8_t> ones(kChunks * kChunk, 0xFF);
    {
        VirtualDisk first(kChunks * kChunk, "first");
        ASSERT_TRUE(first.write(0, ones));
    }
    EXPECT_GT(SlabPool::ready(), 0u) << "the full slabs kept";
    VirtualDisk second(kChunks * kChunk, "second");
    const std::vector<uint8_t> block(512, 0x3C);
    for (size_t chunk = 0; chunk < kChunks; ++chunk) {
        const uint64_t offset = chunk * kChunk + (chunk % 8) * 512;
        if (chunk % 2 == 0) {
            ASSERT_TRUE(second.write(offset, block));
            continue;
        }
        // Zeros first: they store nothing, and the chunk goes back unstored.
        std::span<uint8_t> zeros = second.begin_fresh_write(offset, block.size());
        ASSERT_EQ(zeros.size(), block.size());
        std::fill(zeros.begin(), zeros.end(), 0);
        second.finish_fresh_write(offset, zeros.size());
        EXPECT_EQ(second.stored_bytes(), chunk * kChunk) << "zeros store nothing";
        std::span<uint8_t> fresh = second.begin_fresh_write(offset, block.size());
        ASSERT_EQ(fresh.size(), block.size());
        std::copy(block.begin(), block.end(), fresh.begin());
        second.finish_fresh_write(offset, fresh.size());
        EXPECT_TRUE(second.begin_fresh_write(offset, block.size()).empty()) << "stored now";
    }
    std::vector<uint8_t> read(kChunks * kChunk);
    ASSERT_TRUE(second.read(0, read));
    for (size_t at = 0; at < read.size(); ++at) {
        const size_t chunk = at / kChunk;
        const bool written = at % kChunk / 512 == chunk % 8;
        ASSERT_EQ(read[at], written ? 0x3C : 0x00) << "byte " << at;
    }
}

// At the disks' memory limit, the slabs the pool holds ready make room for a
// new disk's first small slab: the pool's readiness never refuses a write
// that the memory given back would allow.
TEST(ChunkTableTest, ThePoolsReadySlabsGiveWayAtTheLimit) {
    constexpr size_t kChunk = VirtualDisk::kChunkSize;
    constexpr size_t kChunks = 1024;  // into full slabs, which go back to the pool
    {
        VirtualDisk first(kChunks * kChunk, "first");
        ASSERT_TRUE(first.write(0, std::vector<uint8_t>(kChunks * kChunk, 0x5A)));
    }
    ASSERT_GT(SlabPool::ready(), 0u);
    DiskMemory::set_limit(DiskMemory::held());
    VirtualDisk second(kChunks * kChunk, "second");
    bool written = false;
    EXPECT_NO_THROW(written = second.write(0, std::vector<uint8_t>(512, 0x3C)));
    DiskMemory::set_limit(UINT64_MAX);
    EXPECT_TRUE(written);
    std::vector<uint8_t> read(kChunk);
    ASSERT_TRUE(second.read(0, read));
    EXPECT_EQ(read, [] {
        std::vector<uint8_t> expected(kChunk, 0);
        std::fill(expected.begin(), expected.begin() + 512, 0x3C);
        return expected;
    }());
}

}  // namespace
}  // namespace zsim::test
