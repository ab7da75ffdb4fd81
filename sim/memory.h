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
// Thread-safe: mapping and translation may run on several threads. A block
// must not be unmapped while another thread still translates addresses in it
// or moves data through it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "sim/slot_hash.h"

namespace zsim {

struct Translation {
    uint64_t physical;    // physical address of the byte
    uint32_t contiguous;  // physically contiguous bytes from there to the end of the allocation's run
};

// Each thread's cache of recent translations, shared by every memory of the
// process: an entry names the generation of the memory and layout it was
// taken from, and each map or unmap gives its memory a new generation, drawn
// from one process-wide counter. Internal to PhysicalMemory.
namespace translation_cache {

inline constexpr unsigned kPageShift = 12;
// Host addresses are cached per 512 bytes rather than per page: a buffer in
// pieces smaller than a page would otherwise have its pieces take each
// other's slot, one translation after the other.
inline constexpr unsigned kHostShift = 9;
// 2048 slots: the records, buffers and status blocks of a queue of 32
// fragmented requests rarely share one.
inline constexpr unsigned kSlotBits = 11;
inline constexpr size_t kSlots = size_t{1} << kSlotBits;  // per direction, hashed

// Pages placed a power of two apart (records every 8 KiB, buffers at round
// addresses) would share slots if picked by their low bits: hash them all.
inline size_t Slot(uint64_t address, unsigned shift = kPageShift) {
    return FibonacciSlot(address >> shift, SlotShift(kSlotBits));
}

// Host bytes [start, end) of one piece lie at physical .. physical + (end -
// start); the physical run they belong to ends at host address run_end.
struct HostHit {
    uint64_t generation;
    uintptr_t start;
    uintptr_t end;
    uint64_t physical;
    uintptr_t run_end;
};

// Physical [start, end) of one run lies at host.
struct PhysicalHit {
    uint64_t generation;
    uint64_t start;
    uint64_t end;  // exclusive
    std::byte* host;
};

struct Cache {
    HostHit host[kSlots];
    PhysicalHit physical[kSlots];
};

extern thread_local constinit Cache tls_cache;

}  // namespace translation_cache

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
    // The host cache is two-way: an address looks in its slot, then (out of
    // line) in the slot's partner, its number with bit 0 flipped, where the
    // slot's previous piece went when a new one took the slot.
    std::optional<Translation> to_physical(const void* host) const {
        using namespace translation_cache;
        const auto address = reinterpret_cast<uintptr_t>(host);
        const HostHit& hit = tls_cache.host[Slot(address, kHostShift)];
        // Unsigned: an address below the start wraps to far beyond the piece.
        if (hit.generation == generation_.load(std::memory_order_acquire) &&
            address - hit.start < hit.end - hit.start) {
            const uint64_t left = hit.run_end - address;
            return Translation{hit.physical + (address - hit.start),
                               static_cast<uint32_t>(left < UINT32_MAX ? left : UINT32_MAX)};
        }
        return to_physical_slow(host);
    }

    // What to_physical looks at first: when this thread's cache holds
    // `host` for the current layout, its physical address and the bytes
    // from there to the end of its physical run; otherwise kNotCached, with
    // nothing looked up, for a caller that takes the miss out of line itself
    // (as it must for the one byte whose address kNotCached is: a slower
    // answer, never a wrong one).
    static constexpr uint64_t kNotCached = UINT64_MAX;
    struct CachedRun {
        uint64_t physical;  // kNotCached: not in the cache
        uint64_t left;
    };
    CachedRun cached_run_of(const void* host) const {
        using namespace translation_cache;
        const auto address = reinterpret_cast<uintptr_t>(host);
        const HostHit& hit = tls_cache.host[Slot(address, kHostShift)];
        // Unsigned: an address below the start wraps to far beyond the piece.
        if (hit.generation == generation_.load(std::memory_order_acquire) &&
            address - hit.start < hit.end - hit.start) {
            return {hit.physical + (address - hit.start), hit.run_end - address};
        }
        return {kNotCached, 0};
    }

    // Physical address -> host address; nullptr when unknown.
    void* to_host(uint64_t physical) const {
        using namespace translation_cache;
        const PhysicalHit& hit = tls_cache.physical[Slot(physical)];
        if (hit.generation == generation_.load(std::memory_order_acquire) &&
            physical - hit.start < hit.end - hit.start) {
            return hit.host + (physical - hit.start);
        }
        return to_host_slow(physical);
    }

    // This thread's cache of physical runs as this memory sees it now, for a
    // device that looks up several ranges in a row: the cache is reached and
    // the memory's generation read once for all of them. Used on the thread
    // that took it; a layout changed since only makes its lookups miss (the
    // slow way then answers), never answer wrongly.
    class CachedRuns {
    public:
        // Host address of [physical, physical + length) when a cached run of
        // the generation read holds all of it (and length is not 0); nullptr
        // otherwise.
        std::byte* find(uint64_t physical, size_t length) const {
            using namespace translation_cache;
            const PhysicalHit& hit = slots_[Slot(physical)];
            if (length != 0 && hit.generation == generation_ && physical - hit.start < hit.end - hit.start &&
                length <= hit.end - physical) {
                return hit.host + (physical - hit.start);
            }
            return nullptr;
        }

    private:
        friend class PhysicalMemory;
        CachedRuns(const translation_cache::PhysicalHit* slots, uint64_t generation)
            : slots_(slots), generation_(generation) {}
        const translation_cache::PhysicalHit* slots_;
        uint64_t generation_;
    };
    CachedRuns cached_runs() const {
        const translation_cache::PhysicalHit* slots = translation_cache::tls_cache.physical;
        // An opaque value for the compiler: kept, rather than the thread-local
        // access made again at each lookup (a call, in position-independent
        // code, around which the caller's registers are saved).
        __asm__("" : "+r"(slots));
        return {slots, generation_.load(std::memory_order_acquire)};
    }
    // dma_view and is_dma_memory through cached runs taken before.
    const uint8_t* dma_view(const CachedRuns& runs, uint64_t physical, size_t length) const {
        if (const std::byte* host = runs.find(physical, length)) {
            return reinterpret_cast<const uint8_t*>(host);
        }
        return dma_view_slow(physical, length);
    }
    bool is_dma_memory(const CachedRuns& runs, uint64_t physical, size_t length) const {
        return runs.find(physical, length) != nullptr || is_dma_memory_slow(physical, length);
    }

    // DMA by a device. False, with nothing transferred, when any byte of the
    // range is not DMA memory.
    bool dma_read(uint64_t physical, void* destination, size_t length) const {
        if (const std::byte* host = cached_run(physical, length)) {
            std::memcpy(destination, host, length);
            return true;
        }
        return dma_read_slow(physical, destination, length);
    }
    bool dma_write(uint64_t physical, const void* source, size_t length) {
        // The bytes themselves are the device's and the driver's business, as
        // on a real bus; only the layout is guarded.
        if (std::byte* host = cached_run(physical, length)) {
            std::memcpy(host, source, length);
            return true;
        }
        return dma_write_slow(physical, source, length);
    }

    // Host address of [physical, physical + length) when all of it lies in
    // one physical run, for a device that reads the bytes where they are;
    // nullptr otherwise (a range over several runs, or not DMA memory).
    const uint8_t* dma_view(uint64_t physical, size_t length) const {
        if (const std::byte* host = cached_run(physical, length)) {
            return reinterpret_cast<const uint8_t*>(host);
        }
        return dma_view_slow(physical, length);
    }

    // True when every byte of [physical, physical + length) is DMA memory.
    bool is_dma_memory(uint64_t physical, size_t length) const {
        return cached_run(physical, length) != nullptr || is_dma_memory_slow(physical, length);
    }

    // Label of the allocation that holds `physical`; nullopt when unknown.
    // For reports that name what a stray address hit.
    std::optional<std::string> label_at(uint64_t physical) const;

private:
    // Host address of [physical, physical + length) when this thread's cache
    // knows a run of the current layout that holds all of it (and length is
    // not 0); nullptr otherwise.
    std::byte* cached_run(uint64_t physical, size_t length) const {
        return cached_runs().find(physical, length);
    }
    std::optional<Translation> to_physical_slow(const void* host) const;
    void* to_host_slow(uint64_t physical) const;
    bool dma_read_slow(uint64_t physical, void* destination, size_t length) const;
    bool dma_write_slow(uint64_t physical, const void* source, size_t length);
    bool is_dma_memory_slow(uint64_t physical, size_t length) const;
    const uint8_t* dma_view_slow(uint64_t physical, size_t length) const;

    struct Impl;
    std::atomic<uint64_t> generation_{0};  // see translation_cache; set by Impl
    std::unique_ptr<Impl> impl_;
};

}  // namespace zsim
