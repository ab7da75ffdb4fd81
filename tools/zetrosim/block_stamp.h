// The header each 512-byte block of a verified write carries: which block of
// which disk it belongs to, the write's sequence number and a checksum over
// the whole block, so a read can tell a stale, misplaced or torn block from
// the one last written. The rest of the block is a pattern drawn from the
// header. Stamping and checking move the pattern four 64-bit words at a
// time, in the widest vector registers the build targets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zsim::cli {

constexpr uint64_t kStampMagic = 0x4B4C424D49535A5Aull;  // "ZZSIMBLK"
constexpr size_t kStampMagicOffset = 0;
constexpr size_t kStampTargetOffset = 8;
constexpr size_t kStampLbaOffset = 12;
constexpr size_t kStampSequenceOffset = 20;
constexpr size_t kStampChecksumOffset = 28;
constexpr size_t kStampHeaderSize = 32;

// Fills one 512-byte block: the header, then words derived from it.
void StampBlock(uint8_t* block, uint32_t target, uint64_t lba, uint64_t sequence);
// The same for `count` consecutive blocks from `lba`, all of one write: each
// is the block StampBlock makes for its own address.
void StampBlocks(uint8_t* blocks, uint32_t count, uint32_t target, uint64_t lba, uint64_t sequence);

// What a read found in one block, compared with what should be there.
// `expected` is the sequence of the last completed write, 0 for a block never
// written (it must read as zeros). Returns a description of the first
// difference, or nullopt when the block is right: when it is, to the byte,
// the block StampBlock made (or zeros).
std::optional<std::string> CheckBlock(const uint8_t* block, uint32_t target, uint64_t lba, uint64_t expected);
// Whether CheckBlock finds the block right, by one wide compare and nothing
// more: the check of every block read, CheckBlock naming what differs.
bool BlockMatches(const uint8_t* block, uint32_t target, uint64_t lba, uint64_t expected);

// Fletcher-style sum over the block's 64 words, the checksum field taken as
// zero, folded to 32 bits: order-sensitive, so swapped words are caught too.
uint32_t BlockChecksum(const uint8_t* block);
// True when all 512 bytes are zero.
bool BlockIsZero(const uint8_t* block);

}  // namespace zsim::cli
