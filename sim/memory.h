// The simulated machine's physical address space.
//
// Every DMA-visible allocation (the shared DMA area, request records, data
// buffers) is host memory with a physical address chosen by the test or the
// scenario: below or above 4 GiB, odd, misaligned. A data buffer can be split
// into pieces placed far apart, so that the contiguous length reported for an
// address is what a real scatter/gather list would see. Translation works both
// ways; an address that belongs to no allocation translates to null.
//
// Host memory of a block starts at the same offset within its 4 KiB page as
// its first physical byte, and ends exactly at the end of its allocation.
// Labels, when not empty, name one block each.
//
// Thread-safe: mapping and translation may run on several threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

namespace zsim {

struct Translation {
    uint64_t physical;    // physical address of the byte
    uint32_t contiguous;  // physically contiguous bytes from there to the end of the allocation's run
};

class PhysicalMemory {
public:
    PhysicalMemory();
    ~PhysicalMemory();
    PhysicalMemory(const PhysicalMemory&) = delete;
    PhysicalMemory& operator=(const PhysicalMemory&) = delete;

    // A physically contiguous block of `size` bytes at `physical`, zero-filled.
    // Returns its host address. Throws std::invalid_argument when it would
    // overlap another block, physically or by its label, when `size` is 0, or
    // when the block would run past the top of the 64-bit address space (the
    // same holds for the two calls below, and for pieces that overlap each
    // other).
    void* map_contiguous(uint64_t physical, size_t size, const std::string& label);

    // A block that is contiguous in host memory but split into pieces of
    // `piece_size` bytes (the last one may be shorter), piece i placed at
    // `piece_physical[i]`. `piece_physical` must hold one address per piece.
    void* map_fragmented(size_t size, size_t piece_size, const std::vector<uint64_t>& piece_physical,
                         const std::string& label);

    // Places pieces of `piece_size` bytes from `first_physical` on, each
    // `stride` bytes after the previous one (stride > piece_size: pieces apart).
    void* map_scattered(size_t size, size_t piece_size, uint64_t first_physical, uint64_t stride,
                        const std::string& label);

    // Removes an allocation made by one of the map calls; nullptr is ignored,
    // any other address that is not a block's start throws std::invalid_argument.
    void unmap(void* host);

    // Host address -> physical address and contiguous length; nullopt when the
    // address belongs to no allocation.
    std::optional<Translation> to_physical(const void* host) const;

    // Physical address -> host address; nullptr when unknown.
    void* to_host(uint64_t physical) const;

    // DMA by a device. False, with nothing transferred, when any byte of the
    // range is not DMA memory.
    bool dma_read(uint64_t physical, void* destination, size_t length) const;
    bool dma_write(uint64_t physical, const void* source, size_t length);

    // True when every byte of [physical, physical + length) is DMA memory.
    bool is_dma_memory(uint64_t physical, size_t length) const;

    // Label of the allocation that holds `physical`; nullopt when unknown.
    // For reports that name what a stray address hit.
    std::optional<std::string> label_at(uint64_t physical) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace zsim
