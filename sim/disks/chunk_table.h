// The stored chunks of a virtual disk, by chunk index, and the memory that
// holds them.
//
// Lookup: an open-addressing table with linear probing over a power-of-two
// array of slots, kept at most half full. A lookup is one multiply, one shift
// and, nearly always, one slot read: no bucket list to walk and no node to
// chase, so a random access on a large disk costs one cache miss for the slot
// and then the chunk itself.
//
// Storage: chunks are carved in order from slabs, page-aligned so that a
// chunk never straddles two pages. Slabs double from a small first one up to
// kFullSlabBytes; full slabs are aligned to their size and offered to the
// kernel for huge pages, so that random access over a large filled disk does
// not miss the TLB on every chunk. They come from the SlabPool, its pages
// touched already, and go back to it with the table. A disk with a few
// written chunks holds a few small slabs only.
//
// Chunks are never removed; a chunk's address stays the same as the table
// grows. Not locked: the disk's owner serialises every access.
#pragma once

#include <sys/mman.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "sim/disks/slab_pool.h"
#include "sim/slot_hash.h"

namespace zsim {

// The host memory the stored chunks of every disk may take together. A
// process whose address space is limited keeps room for everything else
// (threads' stacks, allocator arenas, buffers) this way: past the limit a new
// slab is refused with std::bad_alloc, as when the host has no memory left,
// and the write that needed it fails on its own.
class DiskMemory {
public:
    static void set_limit(uint64_t bytes) { limit_.store(bytes, std::memory_order_relaxed); }
    static uint64_t limit() { return limit_.load(std::memory_order_relaxed); }
    static uint64_t held() { return held_.load(std::memory_order_relaxed); }
    // When the address space is limited (RLIMIT_AS), that limit less
    // `headroom` (nothing when the limit is smaller); no limit otherwise.
    static void limit_to_address_space(uint64_t headroom) {
        rlimit space{};
        if (getrlimit(RLIMIT_AS, &space) == 0 && space.rlim_cur != RLIM_INFINITY) {
            set_limit(space.rlim_cur > headroom ? space.rlim_cur - headroom : 0);
        }
    }
    static bool take(uint64_t bytes) {
        if (held_.fetch_add(bytes, std::memory_order_relaxed) + bytes > limit()) {
            held_.fetch_sub(bytes, std::memory_order_relaxed);
            return false;
        }
        return true;
    }
    static void give_back(uint64_t bytes) { held_.fetch_sub(bytes, std::memory_order_relaxed); }

private:
    static inline std::atomic<uint64_t> limit_{UINT64_MAX};
    static inline std::atomic<uint64_t> held_{0};
};

// Chunks of plain bytes carved in order from slabs: slabs double from a
// small first one up to a full slab of SlabPool::kSlabBytes, page-aligned so
// that a chunk never straddles two pages; full slabs come from the SlabPool
// and go back to it with the carver. Every slab counts in DiskMemory.
template <typename Chunk>
class SlabCarver {
    static_assert(std::is_trivially_copyable_v<Chunk> && std::is_trivially_default_constructible_v<Chunk>,
                  "chunks are plain bytes, carved from raw slabs");

public:
    static constexpr size_t kPageBytes = 4096;
    static constexpr size_t kFullSlabBytes = SlabPool::kSlabBytes;  // one huge page
    static constexpr size_t kFirstSlabChunks = 16;
    static constexpr size_t kFullSlabChunks = std::max<size_t>(1, kFullSlabBytes / sizeof(Chunk));

    // The next chunk; its bytes are unspecified. std::bad_alloc when
    // DiskMemory's limit or the host refuses a new slab.
    Chunk* carve() {
        if (slab_used_ == slab_chunks_) add_slab();
        return slabs_.back().get() + slab_used_++;
    }
    // The chunk the next carve() hands out when its slab is there already;
    // nullptr otherwise.
    const Chunk* next() const {
        return !slabs_.empty() && slab_used_ < slab_chunks_ ? slabs_.back().get() + slab_used_ : nullptr;
    }

private:
    struct SlabFree {
        size_t bytes = 0;
        bool pooled = false;  // a full slab, the pool's
        void operator()(Chunk* slab) const {
            if (pooled) {
                SlabPool::give_back(slab);
                return;
            }
            std::free(slab);
            DiskMemory::give_back(bytes);
        }
    };

    void add_slab() {
        const size_t chunks = slabs_.empty() ? std::min(kFirstSlabChunks, kFullSlabChunks)
                                             : std::min(slab_chunks_ * 2, kFullSlabChunks);
        const size_t bytes = (chunks * sizeof(Chunk) + kPageBytes - 1) / kPageBytes * kPageBytes;
        const bool full = chunks == kFullSlabChunks && bytes == kFullSlabBytes;
        if (slabs_.size() == slabs_.capacity()) slabs_.reserve(std::max<size_t>(8, 2 * slabs_.size()));
        void* memory = nullptr;
        if (full) {
            memory = SlabPool::take();
            if (!memory) throw std::bad_alloc();
        } else {
            // At the limit, the pool's ready slabs make room first.
            while (!DiskMemory::take(bytes)) {
                if (!SlabPool::release_one()) throw std::bad_alloc();
            }
            memory = std::aligned_alloc(kPageBytes, bytes);
            if (!memory) {
                DiskMemory::give_back(bytes);
                throw std::bad_alloc();
            }
        }
        // Room reserved: cannot throw.
        slabs_.emplace_back(static_cast<Chunk*>(memory), SlabFree{bytes, full});
        slab_chunks_ = chunks;
        slab_used_ = 0;
    }

    std::vector<std::unique_ptr<Chunk, SlabFree>> slabs_;
    size_t slab_chunks_ = 0;  // chunks in the newest slab
    size_t slab_used_ = 0;    // of them handed out
};

template <typename Chunk>
class ChunkTable {
public:
    static constexpr size_t kFullSlabBytes = SlabCarver<Chunk>::kFullSlabBytes;

    size_t size() const { return size_; }

    Chunk* find(uint64_t index) const {
        if (slots_.empty()) return nullptr;
        for (size_t at = home(index);; at = (at + 1) & mask()) {
            const Slot& slot = slots_[at];
            if (!slot.chunk) return nullptr;
            if (slot.index == index) return slot.chunk;
        }
    }

    // A new chunk stored under `index`, which the table does not hold yet.
    // Its bytes are unspecified: the caller writes every one.
    Chunk* insert(uint64_t index) {
        if ((size_ + 1) * kLoadDivisor > slots_.size()) grow();
        Chunk* chunk = spare();
        place(Slot{index, chunk});
        ++size_;
        return chunk;
    }

    // A chunk of the table's memory not stored under any index, for a write
    // that may or may not end up stored: adopt() stores it, put_back() keeps
    // it for the next spare() or insert(). Its bytes are unspecified.
    Chunk* spare() { return spare_ != nullptr ? std::exchange(spare_, nullptr) : slabs_.carve(); }
    void put_back(Chunk* chunk) { spare_ = chunk; }
    // Asks the processor to fetch, for writing, the chunk the next spare()
    // or insert() hands out, when the table has it already: a new chunk's
    // lines are then in the cache when its write comes.
    void prefetch_next() const {
        const Chunk* next = spare_ != nullptr ? spare_ : slabs_.next();
        if (next == nullptr) return;
        const auto* bytes = reinterpret_cast<const char*>(next);
        for (size_t at = 0; at < sizeof(Chunk); at += kLineBytes) __builtin_prefetch(bytes + at, 1, 2);
    }
    // Stores `chunk` (from spare()) under `index`, which the table does not
    // hold yet. On std::bad_alloc the chunk is still the caller's.
    void adopt(uint64_t index, Chunk* chunk) {
        if ((size_ + 1) * kLoadDivisor > slots_.size()) grow();
        place(Slot{index, chunk});
        ++size_;
    }

private:
    struct Slot {
        uint64_t index = 0;
        Chunk* chunk = nullptr;  // null: the slot is free
    };

    // The slots of a large table lie in huge pages where the kernel grants
    // them, as the full slabs do: a lookup on a large disk misses the cache
    // for its slot, and should not miss the TLB as well.
    template <typename T>
    struct SlotAllocator {
        using value_type = T;
        SlotAllocator() = default;
        template <typename U>
        SlotAllocator(const SlotAllocator<U>&) {}
        T* allocate(size_t count) {
            const size_t bytes = count * sizeof(T);
            if (bytes < kFullSlabBytes) return std::allocator<T>().allocate(count);
            void* memory = std::aligned_alloc(kFullSlabBytes,
                                              (bytes + kFullSlabBytes - 1) / kFullSlabBytes * kFullSlabBytes);
            if (!memory) throw std::bad_alloc();
            madvise(memory, bytes, MADV_HUGEPAGE);  // only a hint
            return static_cast<T*>(memory);
        }
        void deallocate(T* memory, size_t count) {
            if (count * sizeof(T) < kFullSlabBytes) {
                std::allocator<T>().deallocate(memory, count);
            } else {
                std::free(memory);
            }
        }
        bool operator==(const SlotAllocator&) const { return true; }
    };

    static constexpr size_t kInitialSlots = 64;
    static constexpr size_t kLineBytes = 64;
    static constexpr size_t kLoadDivisor = 2;  // at most one slot in two in use
    static constexpr unsigned kWordBits = 64;

    size_t mask() const { return slots_.size() - 1; }
    // Consecutive indexes land far apart (sim/slot_hash.h).
    size_t home(uint64_t index) const { return FibonacciSlot(index, shift_); }

    void place(Slot slot) {
        size_t at = home(slot.index);
        while (slots_[at].chunk) at = (at + 1) & mask();
        slots_[at] = slot;
    }

    // Both allocate before they change anything: when the host's memory runs
    // out (std::bad_alloc), the table is as it was.
    void grow() {
        const size_t count = slots_.empty() ? kInitialSlots : slots_.size() * 2;
        std::vector<Slot, SlotAllocator<Slot>> old =
            std::exchange(slots_, std::vector<Slot, SlotAllocator<Slot>>(count));
        shift_ = SlotShift(unsigned(__builtin_ctzll(count)));
        for (const Slot& slot : old)
            if (slot.chunk) place(slot);
    }

    std::vector<Slot, SlotAllocator<Slot>> slots_;
    unsigned shift_ = kWordBits;
    size_t size_ = 0;
    SlabCarver<Chunk> slabs_;
    Chunk* spare_ = nullptr;  // carved, put back, stored under no index
};

}  // namespace zsim
