/*
 * Moves bytes between a caller's buffer and the disk, after one range check that comes before any
 * copying. With an image file the whole request is handed on; otherwise a loop cuts it at chunk
 * boundaries and looks each chunk up by index. Reads leave the table as it is, while writes may
 * add to it.
 */
#include "sim/disks/virtual_disk.h"

#include <algorithm>
#include <cstring>

namespace zsim {

bool VirtualDisk::read(uint64_t offset, std::span<uint8_t> out) const {
    if (!in_range(offset, out.size())) return false;
    if (file_) return file_->read(offset, out);
    size_t done = 0;
    while (done < out.size()) {
        uint64_t position = offset + done;
        size_t within = size_t(position % kChunkSize);
        // Stops at the request's end or the chunk's, whichever is nearer: 200 bytes at offset 4000
        // go as 96 from chunk 0, then 104 from chunk 1.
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
        // Advanced before the copy because both continue paths below skip the rest of the body;
        // source already holds the old position.
        done += piece;
        if (Chunk* stored = chunks_.find(index)) {
            std::memcpy(stored->data() + within, source, piece);
            continue;
        }
        // Zeros written over a chunk that was never written change nothing a
        // read can see: keep the disk sparse.
        if (std::all_of(source, source + piece, [](uint8_t b) { return b == 0; })) continue;
        Chunk* chunk = chunks_.insert(index);
        // A new chunk is filled completely, since later reads may copy any part of it: 1024 bytes
        // at 512 leave zeros in 0-511 and 1536-4095.
        std::memset(chunk->data(), 0, within);
        std::memcpy(chunk->data() + within, source, piece);
        std::memset(chunk->data() + within + piece, 0, kChunkSize - within - piece);
    }
    return true;
}

std::span<uint8_t> VirtualDisk::stored_chunk_bytes(uint64_t offset, size_t length) {
    if (file_ || !in_range(offset, length) || !within_one_chunk(offset, length)) return {};
    Chunk* chunk = chunks_.find(offset / kChunkSize);
    if (!chunk) return {};
    return std::span<uint8_t>(*chunk).subspan(size_t(offset % kChunkSize), length);
}

}  // namespace zsim
