// A virtual disk of the controller model: a size in 512-byte blocks and the
// contents of the blocks that have been written. Storage is sparse: only
// 4 KiB chunks that hold written data take host memory, so a disk of many
// gigabytes costs next to nothing until it is filled; unwritten bytes read as
// zero.
//
// Not locked: the firmware that owns the disk serialises every access.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>

namespace zsim {

constexpr uint32_t kDiskBlockSize = 512;

class VirtualDisk {
public:
    static constexpr size_t kChunkSize = 4096;

    // `size_bytes` is a non-zero multiple of kDiskBlockSize (checked by the caller).
    VirtualDisk(uint64_t size_bytes, std::string serial)
        : size_bytes_(size_bytes), serial_(std::move(serial)) {}

    uint64_t size_bytes() const { return size_bytes_; }
    uint64_t block_count() const { return size_bytes_ / kDiskBlockSize; }
    const std::string& serial() const { return serial_; }

    // Byte-addressed access. False, with nothing moved, when the range does
    // not lie wholly inside the disk.
    bool read(uint64_t offset, std::span<uint8_t> out) const;
    bool write(uint64_t offset, std::span<const uint8_t> in);

    // Host memory held for written contents.
    size_t stored_bytes() const { return chunks_.size() * kChunkSize; }

private:
    using Chunk = std::array<uint8_t, kChunkSize>;
    bool in_range(uint64_t offset, size_t length) const {
        return offset <= size_bytes_ && length <= size_bytes_ - offset;
    }

    uint64_t size_bytes_;
    std::string serial_;
    std::unordered_map<uint64_t, std::unique_ptr<Chunk>> chunks_;  // by chunk index
};

}  // namespace zsim
