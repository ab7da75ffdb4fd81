#include "tools/zetrosim/block_stamp.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "sim/fast_paths.h"
#include "sim/format.h"
#include "tools/zetrosim/options.h"

// The vector loops run in the widest registers the host has: on x86-64 each
// is compiled a second time for AVX2, taken when the processor has it and
// the fast paths are on (sim/fast_paths.h), so that the slow-path runs
// test the baseline form of the same loop.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define ZSIM_AVX2_FORMS 1
#else
#define ZSIM_AVX2_FORMS 0
#endif

namespace zsim::cli {

namespace {

constexpr size_t kWords = kBlockSize / sizeof(uint64_t);
constexpr size_t kChecksumWord = kStampChecksumOffset / sizeof(uint64_t);
constexpr uint64_t kChecksumMask = 0x00000000FFFFFFFFull;  // the word's checksum half taken as zero
constexpr uint64_t kGolden = 0x9E3779B97F4A7C15ull;
static_assert(kStampChecksumOffset % sizeof(uint64_t) == sizeof(uint32_t),
              "the checksum is a word's upper half");

// Sums over the pattern's word numbers i (after the header's four words):
// of 1, of i, of the weight (kWords - i), of i times the weight.
constexpr uint64_t PatternSum(bool index, bool weight) {
    uint64_t total = 0;
    for (uint64_t i = kStampHeaderSize / sizeof(uint64_t); i < kWords; ++i) {
        total += (index ? i : 1) * (weight ? kWords - i : 1);
    }
    return total;
}
constexpr uint64_t kPatternWords = PatternSum(false, false);
constexpr uint64_t kPatternIndexSum = PatternSum(true, false);
constexpr uint64_t kPatternWeightSum = PatternSum(false, true);
constexpr uint64_t kPatternWeightedIndexSum = PatternSum(true, true);

template <typename T>
T Load(const uint8_t* bytes) {
    T value;
    std::memcpy(&value, bytes, sizeof(value));
    return value;
}

// Four words at a time, in one vector the compiler keeps in the widest
// registers the target has (two halves on plain x86-64).
constexpr size_t kLaneWords = 4;
using Lanes = uint64_t __attribute__((vector_size(kLaneWords * sizeof(uint64_t))));
static_assert(kWords % kLaneWords == 0, "a block is whole vectors");

uint32_t Fold(uint64_t sum, uint64_t running) {
    const uint64_t mixed = (sum ^ (running * kGolden)) * kGolden;
    return static_cast<uint32_t>(mixed >> 32) ^ static_cast<uint32_t>(mixed);
}

}  // namespace

uint32_t BlockChecksum(const uint8_t* block) {
    // The running sum of the running sums is the sum of each word weighted
    // by the number of sums it enters: no chain from word to word.
    uint64_t sum = 0;
    uint64_t running = 0;
    for (size_t i = 0; i < kWords; ++i) {
        uint64_t word = Load<uint64_t>(block + i * sizeof(uint64_t));
        if (i == kChecksumWord) {
            word &= kChecksumMask;
        }
        sum += word;
        running += (kWords - i) * word;
    }
    return Fold(sum, running);
}

namespace {

[[gnu::always_inline]] inline bool IsZero(const uint8_t* block) {
    Lanes any{};
    for (size_t i = 0; i < kWords; i += kLaneWords) {
        Lanes words;
        std::memcpy(&words, block + i * sizeof(uint64_t), sizeof(words));
        any |= words;
    }
    return (any[0] | any[1] | any[2] | any[3]) == 0;
}

#if ZSIM_AVX2_FORMS
// Decided when the program starts (no stamp is made before main), so that
// the choice of form is one load: no guard of a first call on the way.
const bool kHasAvx2 = [] {
    __builtin_cpu_init();
    return FastPaths() && __builtin_cpu_supports("avx2") != 0;
}();

bool HasAvx2() {
    return kHasAvx2;
}

__attribute__((target("avx2"))) bool IsZeroAvx2(const uint8_t* block) {
    return IsZero(block);
}
#endif

}  // namespace

bool BlockIsZero(const uint8_t* block) {
#if ZSIM_AVX2_FORMS
    if (HasAvx2()) {
        return IsZeroAvx2(block);
    }
#endif
    return IsZero(block);
}

namespace {

// The header's words as they lie in the block (little-endian), the checksum
// half of word 3 zero.
static_assert(kStampTargetOffset == 8 && kStampLbaOffset == 12 && kStampSequenceOffset == 20 &&
                  kStampHeaderSize == 32,
              "the header's words below follow its layout");
constexpr size_t kHeaderWords = kStampHeaderSize / sizeof(uint64_t);

struct Header {
    uint64_t words[kHeaderWords];
};

Header HeaderOf(uint32_t target, uint64_t lba, uint64_t sequence) {
    return {{kStampMagic, target | lba << 32, lba >> 32 | sequence << 32, sequence >> 32}};
}

uint64_t PatternBase(uint32_t target, uint64_t lba, uint64_t sequence) {
    return (sequence * kGolden) ^ (lba << 8) ^ target;
}

static_assert((kWords - kHeaderWords) % kLaneWords == 0, "the pattern is whole vectors");
constexpr uint64_t kLaneStride = kGolden * kLaneWords;
constexpr Lanes kLaneStep = {kLaneStride, kLaneStride, kLaneStride, kLaneStride};

// What base adds to the pattern's first four words: i * kGolden for i from
// the header's end.
constexpr Lanes kFirstLanes = {kHeaderWords * kGolden, (kHeaderWords + 1) * kGolden,
                               (kHeaderWords + 2) * kGolden, (kHeaderWords + 3) * kGolden};

// The pattern after the header, four words to a store, each lane stepping
// by four words' worth of kGolden.
[[gnu::always_inline]] inline void PatternInto(uint8_t* block, uint64_t base) {
    Lanes words = base + kFirstLanes;
    for (size_t i = kHeaderWords; i < kWords; i += kLaneWords) {
        std::memcpy(block + i * sizeof(uint64_t), &words, sizeof(words));
        words += kLaneStep;
    }
}

// True when any word after the header is not the pattern's.
[[gnu::always_inline]] inline bool PatternDiffersIn(const uint8_t* block, uint64_t base) {
    Lanes words = base + kFirstLanes;
    Lanes difference{};
    for (size_t i = kHeaderWords; i < kWords; i += kLaneWords) {
        Lanes found;
        std::memcpy(&found, block + i * sizeof(uint64_t), sizeof(found));
        difference |= found ^ words;
        words += kLaneStep;
    }
    return (difference[0] | difference[1] | difference[2] | difference[3]) != 0;
}

// The checksum of the block StampBlock makes, without making it: the
// pattern's words are base + i * kGolden, so their part of both sums has a
// closed form.
[[gnu::always_inline]] inline uint32_t StampChecksum(const Header& header, uint64_t base) {
    uint64_t sum = 0;
    uint64_t running = 0;
    for (size_t i = 0; i < kHeaderWords; ++i) {
        sum += header.words[i];
        running += (kWords - i) * header.words[i];
    }
    sum += kPatternWords * base + kPatternIndexSum * kGolden;
    running += kPatternWeightSum * base + kPatternWeightedIndexSum * kGolden;
    return Fold(sum, running);
}

// The stamp's first four words as they lie in the block, the checksum in
// the upper half of the last, and the base of its pattern.
struct Stamp {
    Lanes header;
    uint64_t base;
};

[[gnu::always_inline]] inline Stamp StampOf(uint32_t target, uint64_t lba, uint64_t sequence) {
    const Header header = HeaderOf(target, lba, sequence);
    const uint64_t base = PatternBase(target, lba, sequence);
    const uint64_t checksum = StampChecksum(header, base);
    static_assert(kStampChecksumOffset == 3 * sizeof(uint64_t) + sizeof(uint32_t),
                  "the last word's upper half");
    const Lanes words = {header.words[0], header.words[1], header.words[2], header.words[3] | checksum << 32};
    return {words, base};
}

// Each block a whole stamp: its header in one store, then its pattern.
[[gnu::always_inline]] inline void StampsInto(uint8_t* blocks, uint32_t count, uint32_t target, uint64_t lba,
                                              uint64_t sequence) {
    for (uint32_t at = 0; at < count; ++at) {
        uint8_t* block = blocks + static_cast<size_t>(at) * kBlockSize;
        const Stamp stamp = StampOf(target, lba + at, sequence);
        std::memcpy(block, &stamp.header, sizeof(stamp.header));
        PatternInto(block, stamp.base);
    }
}

// True when the block is, to the byte, the stamp of `expected`'s write, or
// zeros for 0.
[[gnu::always_inline]] inline bool MatchesIn(const uint8_t* block, uint32_t target, uint64_t lba,
                                             uint64_t expected) {
    if (expected == 0) {
        return IsZero(block);
    }
    const Stamp stamp = StampOf(target, lba, expected);
    Lanes found;
    std::memcpy(&found, block, sizeof(found));
    const Lanes header = found ^ stamp.header;
    return (header[0] | header[1] | header[2] | header[3]) == 0 && !PatternDiffersIn(block, stamp.base);
}

// Each form in a function of its own, so that the choice between them is
// a jump and no more.
[[gnu::noinline]] void StampsBaseline(uint8_t* blocks, uint32_t count, uint32_t target, uint64_t lba,
                                      uint64_t sequence) {
    StampsInto(blocks, count, target, lba, sequence);
}
[[gnu::noinline]] bool MatchesBaseline(const uint8_t* block, uint32_t target, uint64_t lba,
                                       uint64_t expected) {
    return MatchesIn(block, target, lba, expected);
}

#if ZSIM_AVX2_FORMS
__attribute__((target("avx2"))) void StampsAvx2(uint8_t* blocks, uint32_t count, uint32_t target,
                                                uint64_t lba, uint64_t sequence) {
    StampsInto(blocks, count, target, lba, sequence);
}
__attribute__((target("avx2"))) bool MatchesAvx2(const uint8_t* block, uint32_t target, uint64_t lba,
                                                 uint64_t expected) {
    return MatchesIn(block, target, lba, expected);
}
#endif

}  // namespace

bool BlockMatches(const uint8_t* block, uint32_t target, uint64_t lba, uint64_t expected) {
#if ZSIM_AVX2_FORMS
    if (HasAvx2()) {
        return MatchesAvx2(block, target, lba, expected);
    }
#endif
    return MatchesBaseline(block, target, lba, expected);
}

void StampBlocks(uint8_t* blocks, uint32_t count, uint32_t target, uint64_t lba, uint64_t sequence) {
#if ZSIM_AVX2_FORMS
    if (HasAvx2()) {
        StampsAvx2(blocks, count, target, lba, sequence);
        return;
    }
#endif
    StampsBaseline(blocks, count, target, lba, sequence);
}

void StampBlock(uint8_t* block, uint32_t target, uint64_t lba, uint64_t sequence) {
    StampBlocks(block, 1, target, lba, sequence);
}

std::optional<std::string> CheckBlock(const uint8_t* block, uint32_t target, uint64_t lba,
                                      uint64_t expected) {
    if (BlockMatches(block, target, lba, expected)) {
        return std::nullopt;
    }
    // Something differs: found and named below, field by field.
    if (expected == 0) {
        for (size_t i = 0; i < kBlockSize; ++i) {
            if (block[i] != 0) {
                return Format("never written, expected zeros, byte %zu is 0x%02x", i, block[i]);
            }
        }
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
    // The header is right: what differs is the pattern it stands for, or
    // the checksum stamped; the checksum names what was found.
    const uint32_t checksum = Load<uint32_t>(block + kStampChecksumOffset);
    const uint32_t computed = BlockChecksum(block);
    return Format("write #%" PRIu64 " has a bad checksum (0x%08" PRIx32 ", computed 0x%08" PRIx32 ")",
                  expected, checksum, computed);
}

}  // namespace zsim::cli
