#include "tools/zetrosim/block_stamp.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "sim/format.h"
#include "tools/zetrosim/options.h"

namespace zsim::cli {

namespace {

template <typename T>
T Load(const uint8_t* bytes) {
    T value;
    std::memcpy(&value, bytes, sizeof(value));
    return value;
}

template <typename T>
void Store(uint8_t* bytes, T value) {
    std::memcpy(bytes, &value, sizeof(value));
}

}  // namespace

uint32_t BlockChecksum(const uint8_t* block) {
    // FNV-1a over the block with the checksum field taken as zero.
    uint32_t hash = 2166136261u;
    for (size_t i = 0; i < kBlockSize; ++i) {
        const bool in_field = i >= kStampChecksumOffset && i < kStampChecksumOffset + sizeof(uint32_t);
        hash = (hash ^ (in_field ? 0u : block[i])) * 16777619u;
    }
    return hash;
}

void StampBlock(uint8_t* block, uint32_t target, uint64_t lba, uint64_t sequence) {
    Store(block + kStampMagicOffset, kStampMagic);
    Store(block + kStampTargetOffset, target);
    Store(block + kStampLbaOffset, lba);
    Store(block + kStampSequenceOffset, sequence);
    Store<uint32_t>(block + kStampChecksumOffset, 0);
    Store<uint32_t>(block + kStampChecksumOffset + sizeof(uint32_t), 0);
    uint64_t fill = sequence * 0x9E3779B97F4A7C15ull ^ lba;
    for (size_t i = kStampHeaderSize; i < kBlockSize; i += sizeof(uint64_t)) {
        fill ^= fill << 13;
        fill ^= fill >> 7;
        fill ^= fill << 17;
        Store(block + i, fill);
    }
    Store(block + kStampChecksumOffset, BlockChecksum(block));
}

std::optional<std::string> CheckBlock(const uint8_t* block, uint32_t target, uint64_t lba,
                                      uint64_t expected) {
    if (expected == 0) {
        for (size_t i = 0; i < kBlockSize; ++i) {
            if (block[i] != 0) {
                return Format("never written, expected zeros, byte %zu is 0x%02x", i, block[i]);
            }
        }
        return std::nullopt;
    }
    if (Load<uint64_t>(block + kStampMagicOffset) != kStampMagic) {
        return Format("expected write #%" PRIu64 ", the block carries no header", expected);
    }
    const uint32_t found_target = Load<uint32_t>(block + kStampTargetOffset);
    const uint64_t found_lba = Load<uint64_t>(block + kStampLbaOffset);
    const uint64_t found_sequence = Load<uint64_t>(block + kStampSequenceOffset);
    if (found_target != target || found_lba != lba) {
        return Format("expected write #%" PRIu64 ", found the block of target %" PRIu32 " lba %" PRIu64,
                      expected, found_target, found_lba);
    }
    if (found_sequence != expected) {
        return Format("expected write #%" PRIu64 ", found write #%" PRIu64, expected, found_sequence);
    }
    const uint32_t checksum = Load<uint32_t>(block + kStampChecksumOffset);
    if (checksum != BlockChecksum(block)) {
        return Format("write #%" PRIu64 " has a bad checksum (0x%08" PRIx32 ", computed 0x%08" PRIx32 ")",
                      expected, checksum, BlockChecksum(block));
    }
    return std::nullopt;
}

}  // namespace zsim::cli
