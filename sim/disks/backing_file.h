// A raw image file that holds a virtual disk's medium: every byte the disk
// stores lives in the file at the same offset, so an image served through
// the bench keeps what was written to it. The file's size is the disk's size
// and must be a non-zero multiple of 512 bytes; it never grows.
//
// Thread-safe as far as the file descriptor is (positional reads and writes);
// the disk's owner serialises every access anyway.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace zsim {

class BackingFile {
public:
    // Opens `path` for reading and writing (read only with `read_only`).
    // nullptr with `error` set when it cannot be opened, is not a regular
    // file or block device, or its size is not a usable disk size.
    static std::unique_ptr<BackingFile> open(const std::string& path, bool read_only, std::string& error);
    ~BackingFile();
    BackingFile(const BackingFile&) = delete;
    BackingFile& operator=(const BackingFile&) = delete;

    uint64_t size_bytes() const { return size_bytes_; }
    bool read_only() const { return read_only_; }
    const std::string& path() const { return path_; }

    // Whole transfers or nothing: false when the range leaves the file, the
    // file refuses (a write to a read-only file) or the system call fails.
    bool read(uint64_t offset, std::span<uint8_t> out) const;
    bool write(uint64_t offset, std::span<const uint8_t> in);
    // The written data reaches stable storage (fdatasync).
    bool sync();

private:
    BackingFile(int fd, uint64_t size_bytes, bool read_only, std::string path)
        : fd_(fd), size_bytes_(size_bytes), read_only_(read_only), path_(std::move(path)) {}
    bool in_range(uint64_t offset, size_t length) const {
        return offset <= size_bytes_ && length <= size_bytes_ - offset;
    }

    int fd_;
    uint64_t size_bytes_;
    bool read_only_;
    std::string path_;
};

}  // namespace zsim
