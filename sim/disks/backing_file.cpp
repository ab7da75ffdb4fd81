/*
 * Opens an image file or block device as a disk's medium and moves byte ranges in and out of it at
 * explicit offsets. open() settles the size and the access mode once; read() and write() check
 * each range against them before they touch the descriptor. The object owns that descriptor until
 * its destructor closes it.
 */
#include "sim/disks/backing_file.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sim/disks/virtual_disk.h"

namespace zsim {

// `error` doubles as the failure flag once the descriptor is open, so it must come in empty.
std::unique_ptr<BackingFile> BackingFile::open(const std::string& path, bool read_only, std::string& error) {
    const int fd = ::open(path.c_str(), (read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC);
    if (fd < 0) {
        error = path + ": " + std::strerror(errno);
        return nullptr;
    }
    struct stat info {};
    uint64_t size = 0;
    if (fstat(fd, &info) != 0) {
        error = path + ": " + std::strerror(errno);
    } else if (S_ISREG(info.st_mode)) {
        size = static_cast<uint64_t>(info.st_size);
    } else if (S_ISBLK(info.st_mode)) {
        // fstat gives no usable size for a block device, so the kernel is asked for it in bytes.
        if (ioctl(fd, BLKGETSIZE64, &size) != 0) {
            error = path + ": " + std::strerror(errno);
        }
    } else {
        error = path + ": not a regular file or block device";
    }
    if (error.empty() && (size == 0 || size % kDiskBlockSize != 0)) {
        error = path + ": size " + std::to_string(size) + " is not a non-zero multiple of " +
                std::to_string(kDiskBlockSize) + " bytes";
    }
    if (!error.empty()) {
        ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<BackingFile>(new BackingFile(fd, size, read_only, path));
}

BackingFile::~BackingFile() {
    ::close(fd_);
}

bool BackingFile::read(uint64_t offset, std::span<uint8_t> out) const {
    if (!in_range(offset, out.size())) return false;
    size_t done = 0;
    while (done < out.size()) {
        // pread may deliver less than asked for, so each round goes on from `done`.
        const ssize_t got =
            ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;  // an error, or the file shrank under us
        done += static_cast<size_t>(got);
    }
    return true;
}

bool BackingFile::write(uint64_t offset, std::span<const uint8_t> in) {
    if (read_only_ || !in_range(offset, in.size())) return false;
    size_t done = 0;
    while (done < in.size()) {
        const ssize_t put =
            ::pwrite(fd_, in.data() + done, in.size() - done, static_cast<off_t>(offset + done));
        if (put < 0 && errno == EINTR) continue;
        // A result of 0 counts as failure too, or the loop might never end.
        if (put <= 0) return false;
        done += static_cast<size_t>(put);
    }
    return true;
}

bool BackingFile::sync() {
    // Nothing is written through a read-only file, so there is nothing to flush.
    return read_only_ || ::fdatasync(fd_) == 0;
}

}  // namespace zsim
