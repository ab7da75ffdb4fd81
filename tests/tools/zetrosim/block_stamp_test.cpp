// The block stamp catches each way a read can come back wrong.

#include "tools/zetrosim/block_stamp.h"
#include "tools/zetrosim/options.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>

namespace zsim::cli {
namespace {

constexpr uint32_t kTarget = 3;
constexpr uint64_t kLba = 0x123456789;
constexpr uint64_t kSequence = 77;

using Block = std::array<uint8_t, kBlockSize>;

struct Damage {
    const char* name;
    std::function<void(Block&)> apply;
    uint64_t expected;  // the sequence the check expects
    const char* found;  // the start of the message
};

TEST(BlockStamp, EveryDamageIsNamed) {
    const Damage cases[] = {
        {.name = "Intact", .apply = [](Block&) {}, .expected = kSequence, .found = ""},
        {.name = "OlderWrite",
         .apply = [](Block&) {},
         .expected = kSequence + 1,
         .found = "expected write #78, found write #77"},
        {.name = "OtherBlock",
         .apply = [](Block& block) { StampBlock(block.data(), kTarget, kLba + 1, kSequence); },
         .expected = kSequence,
         .found = "expected write #77, found the block of target 3 lba 4886718346"},
        {.name = "StaleHeader",
         .apply = [](Block& block) { std::memset(block.data(), 0xA5, 8); },
         .expected = kSequence,
         .found = "expected write #77, the block carries no header"},
        {.name = "TornBody",
         .apply = [](Block& block) { block[300] ^= 0x01; },
         .expected = kSequence,
         .found = "write #77 has a bad checksum"},
        {.name = "SwappedWords",
         .apply =
             [](Block& block) {
                 std::array<uint8_t, 8> word;
                 std::memcpy(word.data(), &block[64], 8);
                 std::memcpy(&block[64], &block[72], 8);
                 std::memcpy(&block[72], word.data(), 8);
             },
         .expected = kSequence,
         .found = "write #77 has a bad checksum"},
        {.name = "NeverWrittenButStamped",
         .apply = [](Block&) {},
         .expected = 0,
         .found = "never written, expected zeros, byte 0 is 0x5a"},
    };
    for (const Damage& c : cases) {
        Block block;
        StampBlock(block.data(), kTarget, kLba, kSequence);
        c.apply(block);
        const auto problem = CheckBlock(block.data(), kTarget, kLba, c.expected);
        EXPECT_EQ(BlockMatches(block.data(), kTarget, kLba, c.expected), !problem) << c.name;
        if (std::string(c.found).empty()) {
            EXPECT_FALSE(problem) << c.name << ": " << *problem;
        } else {
            ASSERT_TRUE(problem) << c.name;
            EXPECT_EQ(problem->rfind(c.found, 0), 0u) << c.name << ": " << *problem;
        }
    }
}

TEST(BlockStamp, ZerosPassOnlyForABlockNeverWritten) {
    Block block{};
    EXPECT_FALSE(CheckBlock(block.data(), kTarget, kLba, 0));
    block[511] = 1;
    EXPECT_EQ(CheckBlock(block.data(), kTarget, kLba, 0), "never written, expected zeros, byte 511 is 0x01");
}

// Whatever byte of the block is wrong, and whichever bit of it, the check
// finds it: the pattern is compared word for word, in vectors, to its last
// word.
TEST(BlockStamp, EveryWrongByteIsFound) {
    Block stamped;
    StampBlock(stamped.data(), kTarget, kLba, kSequence);
    for (size_t at = 0; at < kBlockSize; ++at) {
        for (const uint8_t flip : {uint8_t{0x01}, uint8_t{0x80}}) {
            Block block = stamped;
            block[at] ^= flip;
            EXPECT_TRUE(CheckBlock(block.data(), kTarget, kLba, kSequence)) << "byte " << at;
            EXPECT_FALSE(BlockMatches(block.data(), kTarget, kLba, kSequence)) << "byte " << at;
            Block zeros{};
            zeros[at] ^= flip;
            EXPECT_TRUE(CheckBlock(zeros.data(), kTarget, kLba, 0)) << "byte " << at;
            EXPECT_FALSE(BlockMatches(zeros.data(), kTarget, kLba, 0)) << "byte " << at;
        }
    }
}

// The pattern words as they lie in the block: base + i * kGolden from the
// header's end, base drawn from the sequence, the block address and the target.
TEST(BlockStamp, PatternWordsAreTheDrawnSequence) {
    Block block;
    StampBlock(block.data(), kTarget, kLba, kSequence);
    constexpr uint64_t kGolden = 0x9E3779B97F4A7C15ull;
    const uint64_t base = (kSequence * kGolden) ^ (kLba << 8) ^ kTarget;
    for (size_t i = kStampHeaderSize / 8; i < kBlockSize / 8; ++i) {
        uint64_t word;
        std::memcpy(&word, &block[i * 8], sizeof(word));
        EXPECT_EQ(word, base + i * kGolden) << "word " << i;
    }
    const uint8_t header[kStampHeaderSize - 4] = {
        0x5A, 0x5A, 0x53, 0x49, 0x4D, 0x42, 0x4C, 0x4B,  // magic
        0x03, 0x00, 0x00, 0x00,                          // target
        0x89, 0x67, 0x45, 0x23, 0x01, 0x00, 0x00, 0x00,  // lba
        0x4D, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // sequence
    };
    EXPECT_EQ(std::memcmp(block.data(), header, sizeof(header)), 0);
}

// A write's blocks stamped in one call are each the block stamped alone for
// its own address, and nothing around them is touched.
TEST(BlockStamp, ARunOfBlocksIsEachBlocksOwnStamp) {
    constexpr uint32_t kCount = 5;
    std::array<uint8_t, (kCount + 2) * kBlockSize> run;
    run.fill(0xEE);
    StampBlocks(run.data() + kBlockSize, kCount, kTarget, kLba, kSequence);
    for (uint32_t at = 0; at < kCount; ++at) {
        Block alone;
        StampBlock(alone.data(), kTarget, kLba + at, kSequence);
        EXPECT_EQ(std::memcmp(run.data() + (at + 1) * kBlockSize, alone.data(), kBlockSize), 0)
            << "block " << at;
        EXPECT_TRUE(BlockMatches(run.data() + (at + 1) * kBlockSize, kTarget, kLba + at, kSequence));
    }
    for (size_t at = 0; at < kBlockSize; ++at) {
        ASSERT_EQ(run[at], 0xEE) << "before, byte " << at;
        ASSERT_EQ(run[(kCount + 1) * kBlockSize + at], 0xEE) << "after, byte " << at;
    }
}

// The stamp's checksum, computed in closed form, is the one the check computes.
TEST(BlockStamp, StoredChecksumIsTheBlocksChecksum) {
    for (uint64_t sequence : {1ull, 2ull, 0xFFFFFFFFFFull}) {
        Block block;
        StampBlock(block.data(), kTarget, kLba, sequence);
        uint32_t stored;
        std::memcpy(&stored, &block[kStampChecksumOffset], sizeof(stored));
        EXPECT_EQ(stored, BlockChecksum(block.data())) << sequence;
    }
}

}  // namespace
}  // namespace zsim::cli
