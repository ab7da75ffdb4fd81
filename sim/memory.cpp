// The simulated machine's physical address space.
//
// Each allocation is one block of host memory, contiguous on the host side,
// described physically by a list of runs: maximal stretches whose physical
// addresses follow on from each other. A contiguous block has one run; a
// fragmented block has one run per piece, except where consecutive pieces
// happen to sit physically side by side, which then count as one run.
//
// Two sorted indexes serve the lookups: blocks by host address (for
// to_physical) and runs of every block by physical address (for to_host and
// DMA). Both are rebuilt under the exclusive lock by map and unmap; every
// lookup that goes to them takes the shared lock only.
//
// Before that, each thread looks in a small cache of its own: the piece it
// last translated per host page, and the run it last reached per physical
// page, each stamped with the generation of the memory it came from. Every
// map and unmap gives the memory a new generation, drawn from one counter
// for all memories of the process, so a stamp matches only the memory and
// the layout it was taken from, and a hit needs neither lock nor shared
// write: the request path translates the same records and buffers over and
// over. A cached entry holds the values a translation needs, never a pointer
// into the indexes; DMA through a cached run copies from or to the block's
// host bytes directly, so a block must not be unmapped while a device still
// moves data through it on another thread (no real bus allows that either).
//
// Host memory is a page-aligned allocation of exactly the bytes needed, so
// that the block's last byte is the allocation's last byte and an overrun off
// its end lands in the allocator's red zone (a large block has pages of its
// own instead, see Impl::allocate). The block starts at the same
// offset within its page as its first physical byte, as virtual and physical
// addresses of a real machine share their page offset; under AddressSanitizer
// the lead-in before the block is poisoned, so an underrun is caught as well
// (all of it when the block starts on a multiple of 8; otherwise its last few
// bytes share the block's first 8-byte granule and stay addressable).
#include "sim/memory.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>
#include <limits>
#include <new>
#include <stdexcept>

#include <sys/mman.h>

#include "sim/fast_paths.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZSIM_MEMORY_POISONING 1
#endif
#endif
#if !defined(ZSIM_MEMORY_POISONING) && defined(__SANITIZE_ADDRESS__)
#define ZSIM_MEMORY_POISONING 1
#endif
#if defined(ZSIM_MEMORY_POISONING)
#include <sanitizer/asan_interface.h>
#endif

namespace zsim {

namespace {

constexpr size_t kPageSize = 4096;
constexpr uint64_t kPageOffsetMask = kPageSize - 1;
constexpr std::align_val_t kHostAlignment{kPageSize};
constexpr size_t kPageMappedBlock = 64 * 1024;  // blocks from this size on get pages of their own
constexpr uint64_t kMaxContiguousReport = std::numeric_limits<uint32_t>::max();

// A physically contiguous stretch of one block.
struct Run {
    size_t host_offset;  // from the block's first byte
    uint64_t physical;
    size_t length;
};

// One piece as placed by the caller, with where its physical run ends, so
// that a host-to-physical translation is one division and two loads.
struct Piece {
    uint64_t physical;
    size_t run_end;  // host offset just past the run this piece belongs to
};

struct Block {
    std::byte* storage = nullptr;  // what the allocator returned
    size_t mapped = 0;             // bytes of a page mapping (storage from mmap), else 0
    size_t lead = 0;               // bytes of storage before the block
    std::byte* host = nullptr;     // first byte of the block
    size_t size = 0;
    std::string label;
    size_t piece_size = 0;     // the whole size for a contiguous block
    unsigned piece_shift = 0;  // log2(piece_size) when that is a power of two, else 0
    std::vector<Piece> pieces;
    std::vector<Run> runs;  // sorted by host_offset, covering [0, size)

    size_t piece_index(size_t offset) const {
        return piece_shift != 0 ? offset >> piece_shift : offset / piece_size;
    }
};

struct HostEntry {
    uintptr_t start;
    uintptr_t end;  // exclusive
    Block* block;
};

struct PhysicalEntry {
    uint64_t start;
    uint64_t end;  // exclusive; never wraps (checked at map time)
    std::byte* host;
    const Block* block;
};

std::string hex(uint64_t value) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    do {
        text.insert(text.begin(), kDigits[value & 0xF]);
        value >>= 4;
    } while (value != 0);
    return "0x" + text;
}

// Generations of every memory of the process; 0 is never handed out, so a
// zeroed cache entry matches nothing.
std::atomic<uint64_t> g_next_generation{1};

uint64_t NewGeneration() {
    return g_next_generation.fetch_add(1, std::memory_order_relaxed);
}

using translation_cache::HostHit;
using translation_cache::PhysicalHit;
using translation_cache::Slot;
using translation_cache::tls_cache;

}  // namespace

namespace translation_cache {
thread_local constinit Cache tls_cache{};
}  // namespace translation_cache

struct PhysicalMemory::Impl {
    explicit Impl(std::atomic<uint64_t>& owner_generation) : generation(owner_generation) {
        generation.store(NewGeneration(), std::memory_order_relaxed);
    }

    // The memory's generation: changed under the exclusive lock, before the
    // indexes change.
    std::atomic<uint64_t>& generation;
    mutable std::shared_mutex mutex;
    std::vector<std::unique_ptr<Block>> blocks;
    std::vector<HostEntry> by_host;          // sorted by start
    std::vector<PhysicalEntry> by_physical;  // sorted by start
    // Index into by_host of the block last translated: the request path
    // translates one element after another of the same buffer. Only a hint,
    // checked against by_host on every use; reset when by_host changes.
    mutable std::atomic<size_t> last_host_hit{0};
    mutable std::atomic<size_t> last_physical_hit{0};  // the same for by_physical

    // Called with the lock held (either kind).
    const HostEntry* find_host(uintptr_t address) const {
        const size_t hint = last_host_hit.load(std::memory_order_relaxed);
        if (hint < by_host.size() && by_host[hint].start <= address && address < by_host[hint].end) {
            return &by_host[hint];
        }
        auto it = std::upper_bound(by_host.begin(), by_host.end(), address,
                                   [](uintptr_t a, const HostEntry& e) { return a < e.start; });
        if (it == by_host.begin()) {
            return nullptr;
        }
        --it;
        if (address >= it->end) {
            return nullptr;
        }
        last_host_hit.store(static_cast<size_t>(it - by_host.begin()), std::memory_order_relaxed);
        return &*it;
    }

    // Called with the lock held (either kind).
    const PhysicalEntry* find_physical(uint64_t physical) const {
        // The last run hit, or the one after it: a device walking a list
        // meets the runs of a buffer in order.
        const size_t hint = last_physical_hit.load(std::memory_order_relaxed);
        for (size_t i = hint; i < by_physical.size() && i <= hint + 1; ++i) {
            if (by_physical[i].start <= physical && physical < by_physical[i].end) {
                if (i != hint) {
                    last_physical_hit.store(i, std::memory_order_relaxed);
                }
                return &by_physical[i];
            }
        }
        auto it = std::upper_bound(by_physical.begin(), by_physical.end(), physical,
                                   [](uint64_t p, const PhysicalEntry& e) { return p < e.start; });
        if (it == by_physical.begin()) {
            return nullptr;
        }
        --it;
        if (physical >= it->end) {
            return nullptr;
        }
        last_physical_hit.store(static_cast<size_t>(it - by_physical.begin()), std::memory_order_relaxed);
        return &*it;
    }

    // Calls `step(host, length)` for each physically contiguous part of
    // [physical, physical + length), in order, but only after checking that
    // every byte of the range is mapped; returns false, calling nothing, when
    // one is not. Called with the lock held (either kind).
    template <typename Step>
    bool for_each_part(uint64_t physical, size_t length, Step step) const {
        if (length == 0) {
            return true;
        }
        if (length - 1 > std::numeric_limits<uint64_t>::max() - physical) {
            return false;  // the range would wrap around the address space
        }
        const PhysicalEntry* first = find_physical(physical);
        if (first == nullptr) {
            return false;
        }
        const auto begin = by_physical.begin() + (first - by_physical.data());
        // First pass: the range must be covered without a gap.
        {
            uint64_t at = physical;
            size_t remaining = length;
            for (auto it = begin;; ++it) {
                if (it == by_physical.end() || it->start > at) {
                    return false;
                }
                const uint64_t take = std::min<uint64_t>(remaining, it->end - at);
                remaining -= take;
                if (remaining == 0) {
                    break;
                }
                at += take;
            }
        }
        uint64_t at = physical;
        size_t remaining = length;
        for (auto it = begin; remaining != 0; ++it) {
            const size_t take = static_cast<size_t>(std::min<uint64_t>(remaining, it->end - at));
            step(it->host + (at - it->start), take);
            remaining -= take;
            at += take;
        }
        return true;
    }

    // Called with the exclusive lock held. Refuses, before changing anything,
    // a block whose label or physical runs collide with what is mapped.
    void* add(std::unique_ptr<Block> block) {
        if (!block->label.empty()) {
            for (const auto& other : blocks) {
                if (other->label == block->label) {
                    throw std::invalid_argument("physical memory: label '" + block->label +
                                                "' is already mapped");
                }
            }
        }
        std::vector<PhysicalEntry> fresh;
        fresh.reserve(block->runs.size());
        for (const Run& run : block->runs) {
            fresh.push_back({run.physical, run.physical + run.length, nullptr, block.get()});
        }
        std::sort(fresh.begin(), fresh.end(),
                  [](const PhysicalEntry& a, const PhysicalEntry& b) { return a.start < b.start; });
        for (size_t i = 1; i < fresh.size(); ++i) {
            if (fresh[i].start < fresh[i - 1].end) {
                throw std::invalid_argument("physical memory: pieces of '" + block->label + "' overlap at " +
                                            hex(fresh[i].start));
            }
        }
        for (const PhysicalEntry& entry : fresh) {
            auto it = std::lower_bound(by_physical.begin(), by_physical.end(), entry.end,
                                       [](const PhysicalEntry& e, uint64_t end) { return e.start < end; });
            // `it` is the first existing run starting at or after the new
            // run's end; the one before it is the only candidate for overlap.
            if (it != by_physical.begin() && std::prev(it)->end > entry.start) {
                throw std::invalid_argument("physical memory: '" + block->label + "' at " + hex(entry.start) +
                                            " overlaps '" + std::prev(it)->block->label + "'");
            }
        }

        allocate(*block);
        Block* raw = block.get();
        blocks.push_back(std::move(block));
        generation.store(NewGeneration(), std::memory_order_release);

        const uintptr_t start = reinterpret_cast<uintptr_t>(raw->host);
        const HostEntry host_entry{start, start + raw->size, raw};
        by_host.insert(std::upper_bound(by_host.begin(), by_host.end(), start,
                                        [](uintptr_t s, const HostEntry& e) { return s < e.start; }),
                       host_entry);
        last_host_hit.store(0, std::memory_order_relaxed);
        last_physical_hit.store(0, std::memory_order_relaxed);
        for (const Run& run : raw->runs) {
            const PhysicalEntry entry{run.physical, run.physical + run.length, raw->host + run.host_offset,
                                      raw};
            by_physical.insert(
                std::upper_bound(by_physical.begin(), by_physical.end(), entry.start,
                                 [](uint64_t s, const PhysicalEntry& e) { return s < e.start; }),
                entry);
        }
        return raw->host;
    }

    // Host storage for the block, zero-filled. A large block (a shared DMA
    // area) gets pages of its own, zero from the kernel and touched only
    // where used, with a page that may not be accessed after them: a bench
    // that starts an adapter for every fuzz input would spend most of its
    // time clearing and faulting in areas it never reads. Under
    // AddressSanitizer the bytes of the last page past the block are
    // poisoned, so an overrun is caught there as in a heap block.
    static void allocate(Block& block) {
        const size_t storage_size = block.lead + block.size;
        if (storage_size >= kPageMappedBlock) {
            const size_t used_pages = (storage_size + kPageSize - 1) & ~static_cast<size_t>(kPageOffsetMask);
            void* base = mmap(nullptr, used_pages + kPageSize, PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (base == MAP_FAILED) {
                throw std::bad_alloc();
            }
            if (mprotect(static_cast<std::byte*>(base) + used_pages, kPageSize, PROT_NONE) != 0) {
                munmap(base, used_pages + kPageSize);
                throw std::bad_alloc();
            }
            block.storage = static_cast<std::byte*>(base);
            block.mapped = used_pages + kPageSize;
#if defined(ZSIM_MEMORY_POISONING)
            if (used_pages != storage_size) {
                ASAN_POISON_MEMORY_REGION(block.storage + storage_size, used_pages - storage_size);
            }
#endif
        } else {
            block.storage = static_cast<std::byte*>(::operator new(storage_size, kHostAlignment));
            std::memset(block.storage + block.lead, 0, block.size);
        }
        block.host = block.storage + block.lead;
#if defined(ZSIM_MEMORY_POISONING)
        if (block.lead != 0) {
            ASAN_POISON_MEMORY_REGION(block.storage, block.lead);
        }
#endif
    }

    static void release(Block& block) {
        if (block.mapped != 0) {
#if defined(ZSIM_MEMORY_POISONING)
            ASAN_UNPOISON_MEMORY_REGION(block.storage, block.mapped - kPageSize);
#endif
            munmap(block.storage, block.mapped);
            block.storage = nullptr;
            return;
        }
#if defined(ZSIM_MEMORY_POISONING)
        if (block.lead != 0) {
            ASAN_UNPOISON_MEMORY_REGION(block.storage, block.lead);
        }
#endif
        ::operator delete(block.storage, kHostAlignment);
        block.storage = nullptr;
    }
};

namespace {

// A new block of `size` bytes in pieces of `piece_size`, whose host start
// shares the page offset of `first_physical`.
std::unique_ptr<Block> new_block(size_t size, size_t piece_size, uint64_t first_physical,
                                 const std::string& label) {
    if (size == 0) {
        throw std::invalid_argument("physical memory: '" + label + "' has size 0");
    }
    auto block = std::make_unique<Block>();
    block->size = size;
    block->lead = static_cast<size_t>(first_physical & kPageOffsetMask);
    block->label = label;
    block->piece_size = piece_size;
    if ((piece_size & (piece_size - 1)) == 0 && piece_size > 1) {
        block->piece_shift = static_cast<unsigned>(__builtin_ctzll(piece_size));
    }
    return block;
}

// Appends a piece to the block's runs, joining it to the previous run when it
// follows on physically.
void append_piece(Block& block, size_t host_offset, uint64_t physical, size_t length) {
    if (length - 1 > std::numeric_limits<uint64_t>::max() - physical ||
        physical + length == 0 /* would end exactly at 2^64 */) {
        throw std::invalid_argument("physical memory: '" + block.label + "' piece at " + hex(physical) +
                                    " runs past the end of the address space");
    }
    block.pieces.push_back({physical, 0});
    if (!block.runs.empty()) {
        Run& last = block.runs.back();
        if (last.physical + last.length == physical) {
            last.length += length;
            return;
        }
    }
    block.runs.push_back({host_offset, physical, length});
}

// Once every piece is appended: tells each piece where its run ends.
void seal(Block& block) {
    size_t piece = 0;
    for (const Run& run : block.runs) {
        const size_t end = run.host_offset + run.length;
        while (piece < block.pieces.size() && piece * block.piece_size < end) {
            block.pieces[piece++].run_end = end;
        }
    }
}

}  // namespace

PhysicalMemory::PhysicalMemory() : impl_(std::make_unique<Impl>(generation_)) {}

PhysicalMemory::~PhysicalMemory() {
    for (auto& block : impl_->blocks) {
        Impl::release(*block);
    }
}

void* PhysicalMemory::map_contiguous(uint64_t physical, size_t size, const std::string& label) {
    auto block = new_block(size, size, physical, label);
    append_piece(*block, 0, physical, size);
    seal(*block);
    std::unique_lock lock(impl_->mutex);
    return impl_->add(std::move(block));
}

void* PhysicalMemory::map_fragmented(size_t size, size_t piece_size,
                                     const std::vector<uint64_t>& piece_physical, const std::string& label) {
    if (piece_size == 0) {
        throw std::invalid_argument("physical memory: '" + label + "' has piece size 0");
    }
    const size_t pieces = size / piece_size + (size % piece_size != 0 ? 1 : 0);
    if (piece_physical.size() != pieces) {
        throw std::invalid_argument("physical memory: '" + label + "' needs " + std::to_string(pieces) +
                                    " piece addresses, got " + std::to_string(piece_physical.size()));
    }
    auto block = new_block(size, piece_size, pieces != 0 ? piece_physical[0] : 0, label);
    for (size_t i = 0; i < pieces; ++i) {
        const size_t offset = i * piece_size;
        append_piece(*block, offset, piece_physical[i], std::min(piece_size, size - offset));
    }
    seal(*block);
    std::unique_lock lock(impl_->mutex);
    return impl_->add(std::move(block));
}

void* PhysicalMemory::map_scattered(size_t size, size_t piece_size, uint64_t first_physical, uint64_t stride,
                                    const std::string& label) {
    if (piece_size == 0) {
        throw std::invalid_argument("physical memory: '" + label + "' has piece size 0");
    }
    const size_t pieces = size / piece_size + (size % piece_size != 0 ? 1 : 0);
    std::vector<uint64_t> addresses;
    addresses.reserve(pieces);
    for (size_t i = 0; i < pieces; ++i) {
        if (i != 0 && stride > std::numeric_limits<uint64_t>::max() / i) {
            throw std::invalid_argument("physical memory: '" + label +
                                        "' stride runs past the address space");
        }
        const uint64_t step = stride * i;
        if (step > std::numeric_limits<uint64_t>::max() - first_physical) {
            throw std::invalid_argument("physical memory: '" + label +
                                        "' stride runs past the address space");
        }
        addresses.push_back(first_physical + step);
    }
    return map_fragmented(size, piece_size, addresses, label);
}

void PhysicalMemory::unmap(void* host) {
    if (host == nullptr) {
        return;
    }
    std::unique_lock lock(impl_->mutex);
    auto found = std::find_if(impl_->blocks.begin(), impl_->blocks.end(),
                              [host](const std::unique_ptr<Block>& b) { return b->host == host; });
    if (found == impl_->blocks.end()) {
        throw std::invalid_argument("physical memory: unmap of a host address that was never mapped");
    }
    Block* block = found->get();
    impl_->generation.store(NewGeneration(), std::memory_order_release);
    std::erase_if(impl_->by_host, [block](const HostEntry& e) { return e.block == block; });
    impl_->last_host_hit.store(0, std::memory_order_relaxed);
    impl_->last_physical_hit.store(0, std::memory_order_relaxed);
    std::erase_if(impl_->by_physical, [block](const PhysicalEntry& e) { return e.block == block; });
    Impl::release(*block);
    impl_->blocks.erase(found);
}

namespace {

// Called with the lock held (either kind), so that the generation is the
// one of the layout `entry` belongs to. With the fast paths off
// (sim/fast_paths.h) nothing is remembered: every lookup takes the map.
template <typename Impl, typename Entry>
void RememberRun(const Impl& impl, uint64_t physical, const Entry& entry) {
    if (!FastPaths()) return;
    tls_cache.physical[Slot(physical)] = {impl.generation.load(std::memory_order_relaxed), entry.start,
                                          entry.end, entry.host};
}

}  // namespace

std::optional<Translation> PhysicalMemory::to_physical_slow(const void* host) const {
    const uintptr_t address = reinterpret_cast<uintptr_t>(host);
    const size_t slot = Slot(address, translation_cache::kHostShift);
    HostHit& hit = tls_cache.host[slot];
    if (const HostHit& partner = tls_cache.host[slot ^ 1];
        partner.generation == generation_.load(std::memory_order_acquire) &&
        address - partner.start < partner.end - partner.start) {
        const uint64_t left = partner.run_end - address;
        return Translation{partner.physical + (address - partner.start),
                           static_cast<uint32_t>(std::min(left, kMaxContiguousReport))};
    }
    std::shared_lock lock(impl_->mutex);
    const HostEntry* entry = impl_->find_host(address);
    if (entry == nullptr) {
        return std::nullopt;
    }
    const Block& block = *entry->block;
    const size_t offset = address - entry->start;
    const size_t index = block.piece_index(offset);
    const Piece& piece = block.pieces[index];
    const uint64_t left = piece.run_end - offset;
    const uintptr_t piece_start = entry->start + index * block.piece_size;
    if (!FastPaths()) {
        return Translation{piece.physical + (offset - index * block.piece_size),
                           static_cast<uint32_t>(std::min(left, kMaxContiguousReport))};
    }
    if (hit.generation == impl_->generation.load(std::memory_order_relaxed)) {
        tls_cache.host[slot ^ 1] = hit;  // the slot's piece until now stays cached in its partner
    }
    hit = {impl_->generation.load(std::memory_order_relaxed), piece_start,
           std::min<uintptr_t>(piece_start + block.piece_size, entry->end), piece.physical,
           entry->start + piece.run_end};
    return Translation{piece.physical + (offset - index * block.piece_size),
                       static_cast<uint32_t>(std::min(left, kMaxContiguousReport))};
}

void* PhysicalMemory::to_host_slow(uint64_t physical) const {
    std::shared_lock lock(impl_->mutex);
    const PhysicalEntry* entry = impl_->find_physical(physical);
    if (entry == nullptr) {
        return nullptr;
    }
    RememberRun(*impl_, physical, *entry);
    return entry->host + (physical - entry->start);
}

// The slow paths below run when this thread's cache does not know the run;
// each remembers the run it found for the next access.
bool PhysicalMemory::dma_read_slow(uint64_t physical, void* destination, size_t length) const {
    auto* out = static_cast<std::byte*>(destination);
    std::shared_lock lock(impl_->mutex);
    if (const PhysicalEntry* entry = impl_->find_physical(physical)) {
        RememberRun(*impl_, physical, *entry);
    }
    return impl_->for_each_part(physical, length, [&out](const std::byte* from, size_t n) {
        std::memcpy(out, from, n);
        out += n;
    });
}

bool PhysicalMemory::dma_write_slow(uint64_t physical, const void* source, size_t length) {
    const auto* in = static_cast<const std::byte*>(source);
    std::shared_lock lock(impl_->mutex);
    if (const PhysicalEntry* entry = impl_->find_physical(physical)) {
        RememberRun(*impl_, physical, *entry);
    }
    return impl_->for_each_part(physical, length, [&in](std::byte* to, size_t n) {
        std::memcpy(to, in, n);
        in += n;
    });
}

bool PhysicalMemory::is_dma_memory_slow(uint64_t physical, size_t length) const {
    std::shared_lock lock(impl_->mutex);
    if (const PhysicalEntry* entry = impl_->find_physical(physical)) {
        RememberRun(*impl_, physical, *entry);  // a device checks a buffer, then moves data through it
    }
    return impl_->for_each_part(physical, length, [](std::byte*, size_t) {});
}

const uint8_t* PhysicalMemory::dma_view_slow(uint64_t physical, size_t length) const {
    std::shared_lock lock(impl_->mutex);
    const PhysicalEntry* entry = impl_->find_physical(physical);
    if (entry == nullptr || length == 0 || length > entry->end - physical) {
        return nullptr;
    }
    RememberRun(*impl_, physical, *entry);
    return reinterpret_cast<const uint8_t*>(entry->host + (physical - entry->start));
}

std::optional<std::string> PhysicalMemory::label_at(uint64_t physical) const {
    std::shared_lock lock(impl_->mutex);
    const PhysicalEntry* entry = impl_->find_physical(physical);
    if (entry == nullptr) {
        return std::nullopt;
    }
    return entry->block->label;
}

}  // namespace zsim
