/*
 * Serves byte ranges from a sparse table of 4 KiB chunks, or passes them to the image file when
 * the disk has one. read() and write() check the whole range first, then copy it chunk by chunk.
 * The in-place calls hand out spans of chunk memory instead: begin_fresh_write() parks a spare
 * chunk in fresh_, and finish_fresh_write() adopts it into the table or puts it back.
 */
#include "sim/disks/virtual_disk.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace zsim {

bool VirtualDisk::read(uint64_t offset, std::span<uint8_t> out) const {
    if (!in_range(offset, out.size())) return false;
    if (file_) return file_->read(offset, out);
    size_t done = 0;
    while (done < out.size()) {
        uint64_t position = offset + done;
        size_t within = size_t(position % kChunkSize);
        // Stops at the chunk's end: 200 bytes at offset 4000 move as 96 from chunk 0, then 104
        // from the start of chunk 1.
        size_t piece = std::min(out.size() - done, kChunkSize - within);
        const Chunk* chunk = chunks_.find(position / kChunkSize);
        std::memcpy(out.data() + done, (chunk ? chunk->data() : kZeroChunk.data()) + within, piece);
        done += piece;
    }
    return true;
}

bool VirtualDisk::write(uint64_t offset, std::span<const uint8_t> in) {
    if (!in_range(offset, in.size())) return false;
    if (file_) return file_->write(offset, in);
    size_t done = 0;
    while (done < in.size()) {
        uint64_t position = offset + done;
        uint64_t index = position / kChunkSize;
        size_t within = size_t(position % kChunkSize);
        size_t piece = std::min(in.size() - done, kChunkSize - within);
        const uint8_t* source = in.data() + done;
        done += piece;
        if (Chunk* stored = chunks_.find(index)) {
            std::memcpy(stored->data() + within, source, piece);
            continue;
        }
        if (StoresNothing(source, piece)) continue;
        Chunk* chunk = chunks_.insert(index);
        std::memcpy(chunk->data() + within, source, piece);
        // A new chunk's bytes are unspecified, so those outside the piece must be zeroed: 512
        // bytes at 512 clear 0 to 511 and 1024 to 4095.
        ClearAround(*chunk, within, piece);
    }
    return true;
}

// Zeros written over a chunk that was never written change nothing a read
// can see: the disk stays sparse.
bool VirtualDisk::StoresNothing(const uint8_t* written, size_t length) {
    return std::all_of(written, written + length, [](uint8_t b) { return b == 0; });
}

// A write of a whole chunk, the common case, leaves nothing around it.
void VirtualDisk::ClearAround(Chunk& chunk, size_t within, size_t length) {
    const size_t after = kChunkSize - within - length;
    if (within != 0) std::memset(chunk.data(), 0, within);
    if (after != 0) std::memset(chunk.data() + within + length, 0, after);
}

std::span<uint8_t> VirtualDisk::begin_fresh_write(uint64_t offset, size_t length) {
    // Length 0 is turned away because its empty span would look like a refusal while fresh_ stayed
    // set.
    if (file_ || !in_range(offset, length) || !within_one_chunk(offset, length) || length == 0) return {};
    if (chunks_.find(offset / kChunkSize)) return {};
    fresh_ = chunks_.spare();
    return std::span<uint8_t>(*fresh_).subspan(size_t(offset % kChunkSize), length);
}

void VirtualDisk::finish_fresh_write(uint64_t offset, size_t moved) {
    Chunk* chunk = std::exchange(fresh_, nullptr);
    const size_t within = size_t(offset % kChunkSize);
    // With moved 0 the test holds over no bytes, so the spare chunk goes back and nothing is
    // stored.
    if (StoresNothing(chunk->data() + within, moved)) {
        chunks_.put_back(chunk);
        return;
    }
    ClearAround(*chunk, within, moved);
    try {
        chunks_.adopt(offset / kChunkSize, chunk);
    } catch (const std::bad_alloc&) {
        // The table did not take the chunk, and fresh_ no longer points to it, so it is returned
        // here before the error goes on.
        chunks_.put_back(chunk);
        throw;
    }
    chunks_.prefetch_next();
}

std::span<uint8_t> VirtualDisk::stored_chunk_bytes(uint64_t offset, size_t length) {
    if (file_ || !in_range(offset, length) || !within_one_chunk(offset, length)) return {};
    Chunk* chunk = chunks_.find(offset / kChunkSize);
    if (!chunk) return {};
    return std::span<uint8_t>(*chunk).subspan(size_t(offset % kChunkSize), length);
}

}  // namespace zsim
