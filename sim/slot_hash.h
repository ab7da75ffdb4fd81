// The one hash of the bench's open-addressing tables and caches (the
// memory's translation cache, the port driver's request tracker, the disks'
// chunk table): Fibonacci hashing, the key times 2^64 over the golden ratio,
// of which a table of 2^bits slots takes the top bits. Keys a power of two
// apart (records every 8 KiB, buffers at round addresses, consecutive
// chunk numbers) land far apart.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zsim {

inline constexpr uint64_t kFibonacciMultiplier = 0x9E3779B97F4A7C15ull;

// The slot of `key` in a table of 2^bits slots, given as `shift` = 64 - bits
// (bits from 1 to 64), which a table that grows keeps instead of its bits.
constexpr size_t FibonacciSlot(uint64_t key, unsigned shift) {
    return static_cast<size_t>((key * kFibonacciMultiplier) >> shift);
}
constexpr unsigned SlotShift(unsigned bits) {
    return 64 - bits;
}

}  // namespace zsim
