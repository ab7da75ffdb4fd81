// A virtual disk of the controller model: a size in 512-byte blocks and the
// contents of the blocks that have been written. Storage is sparse: only
// 4 KiB chunks that hold written data take host memory, so a disk of many
// gigabytes costs next to nothing until it is filled; unwritten bytes read as
// zero, and zeros written over a chunk that was never written store nothing.
//
// Besides the copying read() and write(), a range that lies inside one chunk
// can be reached in place (chunk_view(), stored_chunk_bytes(), and
// begin_fresh_write() for a chunk not stored yet), so that a
// command's data moves by DMA straight between the host and the medium.
//
// A disk may instead keep its medium in a raw image file (BackingFile): every
// read and write goes to the file, nothing is held in memory and nothing is
// reached in place.
//
// Not locked: the firmware that owns the disk serialises every access.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "sim/disks/backing_file.h"
#include "sim/disks/chunk_table.h"

namespace zsim {

constexpr uint32_t kDiskBlockSize = 512;

class VirtualDisk {
public:
    static constexpr size_t kChunkSize = 4096;

    // `size_bytes` is a non-zero multiple of kDiskBlockSize (checked by the caller).
    VirtualDisk(uint64_t size_bytes, std::string serial)
        : size_bytes_(size_bytes), serial_(std::move(serial)) {}
    // A disk whose medium is `file`, of the file's size.
    VirtualDisk(std::unique_ptr<BackingFile> file, std::string serial)
        : size_bytes_(file->size_bytes()), serial_(std::move(serial)), file_(std::move(file)) {}

    uint64_t size_bytes() const { return size_bytes_; }
    uint64_t block_count() const { return size_bytes_ / kDiskBlockSize; }
    const std::string& serial() const { return serial_; }

    // Byte-addressed access. False, with nothing moved, when the range does
    // not lie wholly inside the disk.
    bool read(uint64_t offset, std::span<uint8_t> out) const;
    bool write(uint64_t offset, std::span<const uint8_t> in);

    // What a read of [offset, offset + length) would return, in place, when
    // the range lies inside the disk and inside one chunk: the stored chunk's
    // own bytes, or zeros for a chunk never written. nullopt when the range
    // leaves the disk or crosses a chunk boundary. Valid until the disk is
    // next written or destroyed.
    std::optional<std::span<const uint8_t>> chunk_view(uint64_t offset, size_t length) const {
        if (file_ || !in_range(offset, length) || !within_one_chunk(offset, length)) return std::nullopt;
        const Chunk* chunk = chunks_.find(offset / kChunkSize);
        return std::span<const uint8_t>(chunk ? *chunk : kZeroChunk)
            .subspan(size_t(offset % kChunkSize), length);
    }
    // The stored bytes of [offset, offset + length) for writing in place, when
    // the range lies inside the disk and inside one chunk that is already
    // stored; empty otherwise (a chunk not stored yet is written through
    // write(), which keeps zeros sparse). Valid until the disk is destroyed.
    std::span<uint8_t> stored_chunk_bytes(uint64_t offset, size_t length);

    // A write of [offset, offset + length) into a chunk not stored yet, made
    // in place: the bytes of the chunk it will become, for the caller to
    // fill, when the range lies inside the disk and inside one chunk that is
    // not stored; empty otherwise. finish_fresh_write() must follow, before
    // any other access. May throw std::bad_alloc, with nothing changed.
    std::span<uint8_t> begin_fresh_write(uint64_t offset, size_t length);
    // The first `moved` bytes of the range begun were written (0: nothing
    // moved): the chunk is stored, cleared around them, unless they are all
    // zeros, which store nothing, as with write(). On std::bad_alloc nothing
    // is stored.
    void finish_fresh_write(uint64_t offset, size_t moved);

    // Host memory held for written contents.
    size_t stored_bytes() const { return chunks_.size() * kChunkSize; }

    // What was written reaches stable storage: the image file is synced; a
    // disk in memory has nothing to do. False when the file's sync failed.
    bool sync() { return !file_ || file_->sync(); }
    const BackingFile* file() const { return file_.get(); }

private:
    using Chunk = std::array<uint8_t, kChunkSize>;
    bool in_range(uint64_t offset, size_t length) const {
        return offset <= size_bytes_ && length <= size_bytes_ - offset;
    }
    static bool within_one_chunk(uint64_t offset, size_t length) {
        return offset % kChunkSize + length <= kChunkSize;
    }

    // How a chunk never stored takes `length` written bytes at `within`:
    // not at all when they are all zeros (a read sees the same), otherwise
    // with every other byte of it cleared. The one rule for write() and for
    // a fresh write made in place.
    static bool StoresNothing(const uint8_t* written, size_t length);
    static void ClearAround(Chunk& chunk, size_t within, size_t length);

    // What unwritten chunks read as.
    static constexpr Chunk kZeroChunk{};

    uint64_t size_bytes_;
    std::string serial_;
    ChunkTable<Chunk> chunks_;           // by chunk index; unused with a file
    Chunk* fresh_ = nullptr;             // the chunk of a fresh write begun, not finished
    std::unique_ptr<BackingFile> file_;  // the medium, when it is an image file
};

}  // namespace zsim
