#include "sim/disks/virtual_disk.h"

#include <algorithm>
#include <cstring>

namespace zsim {

bool VirtualDisk::read(uint64_t offset, std::span<uint8_t> out) const {
    if (!in_range(offset, out.size())) return false;
    size_t done = 0;
    while (done < out.size()) {
        uint64_t position = offset + done;
        uint64_t index = position / kChunkSize;
        size_t within = size_t(position % kChunkSize);
        size_t piece = std::min(out.size() - done, kChunkSize - within);
        auto it = chunks_.find(index);
        if (it == chunks_.end())
            std::memset(out.data() + done, 0, piece);
        else
            std::memcpy(out.data() + done, it->second->data() + within, piece);
        done += piece;
    }
    return true;
}

bool VirtualDisk::write(uint64_t offset, std::span<const uint8_t> in) {
    if (!in_range(offset, in.size())) return false;
    size_t done = 0;
    while (done < in.size()) {
        uint64_t position = offset + done;
        uint64_t index = position / kChunkSize;
        size_t within = size_t(position % kChunkSize);
        size_t piece = std::min(in.size() - done, kChunkSize - within);
        const uint8_t* source = in.data() + done;
        auto it = chunks_.find(index);
        if (it == chunks_.end()) {
            // Zeros written over a chunk that was never written change
            // nothing a read can see: keep the disk sparse.
            bool all_zero = std::all_of(source, source + piece, [](uint8_t b) { return b == 0; });
            if (!all_zero) {
                auto chunk = std::make_unique<Chunk>();
                chunk->fill(0);
                std::memcpy(chunk->data() + within, source, piece);
                chunks_.emplace(index, std::move(chunk));
            }
        } else {
            std::memcpy(it->second->data() + within, source, piece);
        }
        done += piece;
    }
    return true;
}

}  // namespace zsim
