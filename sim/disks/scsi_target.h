// The SCSI target behind one target number of the controller: a direct-access
// logical unit 0 on a VirtualDisk, answering the commands a Windows disk
// stack sends (identification, capacity, mode pages, reads and writes, cache
// flushes) the way a real disk does: allocation lengths truncate, errors are
// CHECK CONDITION with fixed-format sense kept for REQUEST SENSE.
//
// The target moves data through a DataPhase and reports what the command
// wanted to move and what it moved; the firmware turns that into the
// controller's completion. A read or write that lies inside one chunk of the
// medium moves straight between the host and the chunk; any other goes
// through a work buffer the caller lends.
//
// Not locked: the firmware serialises every call.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "sim/disks/virtual_disk.h"
#include "sim/fast_paths.h"
#include "sim/scsi.h"

namespace zsim {

namespace scsi {

// Identification of every virtual disk.
constexpr char kVendor[] = "ZETRO   ";           // 8 bytes
constexpr char kProduct[] = "VIRTUAL DISK    ";  // 16 bytes
constexpr char kRevision[] = "1.0 ";             // 4 bytes

}  // namespace scsi

struct Sense {
    uint8_t key = scsi::kKeyNoSense;
    uint8_t asc = scsi::kAscNone;
    uint8_t ascq = 0;
};

// The 18 bytes of fixed-format sense for `sense`.
std::array<uint8_t, scsi::kFixedSenseLength> fixed_sense(const Sense& sense);

// The data phase of one command, as the target sees it.
class DataPhase {
public:
    virtual ~DataPhase() = default;
    // Bytes the host offers in the direction of the command (0 when the
    // command's direction is not the frame's).
    virtual uint32_t host_in_length() const = 0;
    virtual uint32_t host_out_length() const = 0;
    // Move `data` (at most the host's length); the bytes moved, or nullopt
    // when the host's buffers broke a DMA rule and nothing may complete. On
    // nullopt nothing has moved: from_host() has left `data` as it was (it
    // may be the medium itself).
    virtual std::optional<uint32_t> to_host(std::span<const uint8_t> data) = 0;
    virtual std::optional<uint32_t> from_host(std::span<uint8_t> data) = 0;
};

struct CommandResult {
    bool transport_ok = true;  // false: DMA violation, the command gets no completion
    uint8_t status = scsi::kStatusGood;
    std::optional<Sense> sense;  // with CHECK CONDITION
    uint64_t wanted =
        0;  // bytes the command would move (CDB length, or data available within the allocation length)
    uint32_t moved = 0;         // bytes actually moved
    bool disk_read = false;     // moved bytes came from the medium
    bool disk_written = false;  // moved bytes went to the medium
};

// A work buffer reused from command to command: it grows to the largest
// transfer seen (up to kKeptBytes it is kept for the next command) and is
// never cleared, so whoever takes bytes from it writes them before reading.
class ScratchBuffer {
public:
    static constexpr size_t kKeptBytes = 1u << 20;

    // `length` bytes of whatever the buffer last held.
    std::span<uint8_t> take(size_t length);
    // Gives back a buffer that grew beyond kKeptBytes.
    void trim() {
        if (size_ > kKeptBytes) release();
    }
    size_t capacity() const { return size_; }

private:
    void release();
    std::unique_ptr<uint8_t[]> bytes_;
    size_t size_ = 0;
};

class ScsiTarget {
public:
    explicit ScsiTarget(VirtualDisk disk) : disk_(std::move(disk)) {}

    // Runs one command. `cdb` is the frame's CDB area; `cdb_length` the bytes
    // of it the host filled. `scratch` carries data that cannot move in place.
    CommandResult execute(std::span<const uint8_t, 16> cdb, uint8_t cdb_length, DataPhase& data,
                          ScratchBuffer& scratch);

    VirtualDisk& disk() { return disk_; }
    const VirtualDisk& disk() const { return disk_; }

private:
    CommandResult check_condition(Sense sense);
    CommandResult data_in(std::span<const uint8_t> available, uint64_t allocation, DataPhase& data);
    // `force_unit_access`: the written data reaches the medium's stable
    // storage before the command completes (the CDB's FUA bit).
    CommandResult read_write(bool write, uint64_t lba, uint64_t blocks, DataPhase& data,
                             ScratchBuffer& scratch, bool force_unit_access = false);
    CommandResult range_only(uint64_t lba, uint64_t blocks);
    // `blocks` from `lba` on lie inside the disk.
    bool in_range(uint64_t lba, uint64_t blocks) const {
        const uint64_t count = disk_.block_count();
        return lba < count && blocks <= count - lba;
    }
    CommandResult synchronize_cache(uint64_t lba, uint64_t blocks);

    CommandResult inquiry(std::span<const uint8_t, 16> cdb, DataPhase& data);
    CommandResult mode_sense(std::span<const uint8_t, 16> cdb, bool ten, DataPhase& data);
    CommandResult read_capacity10(DataPhase& data);
    CommandResult read_capacity16(std::span<const uint8_t, 16> cdb, DataPhase& data);
    CommandResult report_luns(std::span<const uint8_t, 16> cdb, DataPhase& data);
    CommandResult request_sense(std::span<const uint8_t, 16> cdb, DataPhase& data);

    VirtualDisk disk_;
    // A write into a chunk not stored yet goes straight into the chunk; with
    // the fast paths off (sim/fast_paths.h), through the work buffer.
    const bool fresh_in_place_ = FastPaths();
    std::optional<Sense> last_sense_;  // of the last CHECK CONDITION, until REQUEST SENSE returns it
};

}  // namespace zsim
