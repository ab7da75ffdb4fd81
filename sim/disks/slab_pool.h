// The full slabs of the disks' chunk tables (2 MiB, aligned to their size,
// offered to the kernel for huge pages), made ready ahead of need.
//
// A slab's pages cost their first touch: the kernel finds and clears each
// page, and on a virtual machine that hands its free memory back to the host
// the host has to fault it in again too. Left to the write that first lands
// in a slab, that cost falls on the request path, and on a large disk filled
// at random it is most of a request's time. The pool keeps a few slabs whose
// pages are already touched, made by threads of its own as slabs are taken,
// and keeps the slabs of a destroyed disk, up to the same count, for the next
// one. A table that finds no slab ready makes its own, as it always did.
//
// The bytes of a slab are unspecified (a slab given back holds what its disk
// held): whoever takes a chunk from a table writes every byte of it first.
// The slabs in the pool count in DiskMemory::held() as the disks' own do, and
// the pool makes a slab only within DiskMemory's limit.
#pragma once

#include <cstddef>

namespace zsim {

class SlabPool {
public:
    static constexpr size_t kSlabBytes = size_t(2) << 20;
    static constexpr size_t kReadySlabs = 16;  // kept ready: 32 MiB
    static constexpr unsigned kMakers = 4;     // threads that make them, at most (one core less)

    // A slab of kSlabBytes, counted in DiskMemory::held(): a ready one when
    // the pool has one, else one made here. nullptr when DiskMemory's limit
    // or the host's memory refuses it.
    static void* take();
    // A slab of kSlabBytes that take() gave out and is no longer used, its
    // memory still counted: kept for the next take() when the pool has room,
    // freed otherwise.
    static void give_back(void* slab);
    // Frees one ready slab, its memory no longer counted, and makes no more
    // until the next take(): room for a disk's small slab when DiskMemory's
    // limit is reached. False when none was ready.
    static bool release_one();
    // Slabs ready now (for tests).
    static size_t ready();
    // Makes one slab here, counted, its pages not touched; nullptr when
    // refused. The one way a slab is made, for the pool's threads and for
    // take() when none is ready.
    static void* make();
};

}  // namespace zsim
