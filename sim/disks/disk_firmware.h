// The controller firmware's SCSI side: up to 64 targets, each with or without
// a virtual disk, answering the SCSI frames the controller model fetches.
//
// Completions:
// - good status, every byte the host offered moved: a fast completion;
// - good status with a length mismatch: a reply with CompletionCode 0x00,
//   DetailStatus 0 and a status block that says what happened. The CDB (or the
//   data that exists within an allocation length) asked for less than
//   DataLength: STATUS_RESIDUAL_VALID with Residual = DataLength - bytes
//   moved, the way a real target reports an underrun (INQUIRY with a 255-byte
//   buffer included). The CDB asked for more than DataLength: DataLength bytes
//   move and the status block says STATUS_OVERRUN;
// - CHECK CONDITION: a reply with CompletionCode 0x00, DetailStatus 0x02 and
//   18 bytes of fixed-format sense (STATUS_SENSE_VALID, SenseLength 18);
// - no disk at the target (or a target number above 63): a reply with
//   CompletionCode 0x22 (selection timeout) and DetailStatus 0;
// - a DMA rule broken by the host's buffers: no completion (the violation is
//   reported through the DmaAccess).
// Every reply carries a whole status block, flags 0 when there is nothing to
// say: the driver never clears the block and reads it with every reply.
//
// A data direction in the frame that is not the command's counts as a host
// buffer of 0 bytes for that command.
//
// Faults (deterministic: every random choice comes from the seed):
//   ShortTransfer   moves about half of the data, reports the rest as residual
//   Overrun         moves everything, reports STATUS_OVERRUN
//   RecoveredError  good status with RECOVERED ERROR sense (18h/00h)
//   Hold            the completion (fast or reply, status block written) is
//                   kept by the controller model until release_held(): a late
//                   completion, e.g. after a bus reset
//   Duplicate       the controller answers twice: a fast completion's Context
//                   posted twice, a reply in two reply frames
//   Drop            no completion ever
//   Delay           the completion comes later than the others: an armed
//                   delay, or one drawn from the delay range; completions with
//                   different delays overtake each other
// Hold, Duplicate and Delay are carried out by the controller model from the
// outcome's timing fields (frame_handler.h).
// inject_once() arms one fault for the next command it applies to (a
// ShortTransfer waits for a command that moves data, Overrun and
// RecoveredError for one that succeeds; the others take any command that
// reaches a disk); set_fault_rate() applies a kind to each command with a
// probability. Armed faults go first, in arming order. A target without a
// disk answers with a selection timeout and takes no fault.
//
// Thread-safe: one lock guards all state. The controller model calls scsi()
// with its own lock held, or, for a frame queued by a posting scope, on
// several threads at once without it; release_held() takes the model's lock
// only after dropping this one, so the two never nest the other way round.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "sim/disks/scsi_target.h"
#include "sim/model/frame_handler.h"
#include "sim/spin_lock.h"

namespace zsim {

class ControllerModel;

enum class FaultKind : uint8_t { ShortTransfer, Overrun, RecoveredError, Hold, Duplicate, Drop, Delay };
constexpr size_t kFaultKinds = 7;

// The delay range a Delay fault draws from unless it was armed with its own.
constexpr uint64_t kDefaultDelayMinNs = 100'000;    // 100 us
constexpr uint64_t kDefaultDelayMaxNs = 2'000'000;  // 2 ms

// Controller completion codes the firmware uses.
constexpr uint8_t kCompletionSuccess = 0x00;
constexpr uint8_t kCompletionSelectionTimeout = 0x22;

// Status block flags.
constexpr uint8_t kStatusSenseValid = 0x02;
constexpr uint8_t kStatusOverrun = 0x04;
constexpr uint8_t kStatusResidualValid = 0x08;
constexpr size_t kStatusFlagsOffset = 0x02;
constexpr size_t kStatusResidualOffset = 0x04;
constexpr size_t kStatusSenseLengthOffset = 0x08;
constexpr size_t kStatusSenseDataOffset = 0x10;

struct DiskCounters {
    std::array<uint64_t, 256> commands{};  // by operation code, commands that reached a disk
    uint64_t bytes_read = 0;               // medium to host
    uint64_t bytes_written = 0;            // host to medium
    uint64_t no_disk = 0;                  // commands answered with a selection timeout
    uint64_t check_conditions = 0;
    // Writes refused with DATA PROTECT, space allocation failed (27h/07h):
    // the host had no memory left to hold a disk's newly written chunks.
    uint64_t out_of_memory = 0;
    std::array<uint64_t, kFaultKinds> faults{};  // faults applied, by kind
};

class DiskFirmware : public FrameHandler {
public:
    static constexpr unsigned kTargets = 64;
    static constexpr int kAnyTarget = -1;

    explicit DiskFirmware(uint64_t seed = 1);
    ~DiskFirmware() override;

    // ---- Disks (may be called while the model runs: a device change) ----
    // False when the target number is out of range, the target already has
    // a disk, the size is not a non-zero multiple of 512, or the serial is
    // longer than 64 bytes or not printable ASCII. An empty serial gives
    // "ZVD" + the target in two digits + the disk's sequence number in seven.
    bool add_disk(unsigned target, uint64_t size_bytes, std::string serial = {});
    // A disk whose medium is an image file, of the file's size; the same
    // refusals and serial as add_disk.
    bool add_file_disk(unsigned target, std::unique_ptr<BackingFile> file, std::string serial = {});
    bool remove_disk(unsigned target);
    bool has_disk(unsigned target) const;
    std::optional<std::string> serial(unsigned target) const;
    // Host memory held for the disk's written contents.
    std::optional<size_t> stored_bytes(unsigned target) const;
    std::optional<uint64_t> disk_size(unsigned target) const;  // in bytes
    // Direct access to a disk's medium, for setting up and checking contents.
    bool read_medium(unsigned target, uint64_t offset, std::span<uint8_t> out) const;
    bool write_medium(unsigned target, uint64_t offset, std::span<const uint8_t> in);

    // ---- Faults ----
    void inject_once(FaultKind kind, int target = kAnyTarget);
    // Arms a Delay of exactly `delay_ns` beyond the model's latency;
    // inject_once(FaultKind::Delay) arms one drawn from the delay range.
    void inject_delay(uint64_t delay_ns, int target = kAnyTarget);
    void set_fault_rate(FaultKind kind, double rate);  // 0 switches the kind off
    // Where unarmed Delay faults draw from, both ends included (swapped when
    // given the wrong way round). Kept by clear_faults().
    void set_delay_range(uint64_t min_ns, uint64_t max_ns);
    void clear_faults();  // armed faults and rates; held completions stay
    // Delivers every completion the model holds (ControllerModel::release_held),
    // as they were and in the order the commands came. Returns how many were
    // released. Must not be called from inside a handler.
    size_t release_held(ControllerModel& model);
    // Completions this firmware has held since its last release_held().
    size_t held_count() const;

    // Pass-through frames go to `handler` when set (not owned), else they get
    // a reply with completion code 0.
    void set_pass_through_handler(FrameHandler* handler);

    DiskCounters counters() const;

    // ---- FrameHandler ----
    ScsiOutcome scsi(const DecodedScsiFrame& frame, DmaAccess& dma) override;
    PassThroughOutcome pass_through(const DecodedPassThroughFrame& frame, DmaAccess& dma) override;

private:
    struct Armed {
        FaultKind kind;
        int target;
        std::optional<uint64_t> delay_ns;  // a Delay's own length
    };
    struct Candidate {
        FaultKind kind;
        std::optional<size_t> armed_index;  // into armed_, when it came from inject_once
        std::optional<uint64_t> armed_delay_ns;
    };

    bool add_medium(unsigned target, uint64_t size_bytes, std::unique_ptr<BackingFile> file,
                    std::string serial);
    // No fault at all, the common case, without a call.
    std::optional<Candidate> pick_fault_locked(uint8_t target) {
        if (armed_.empty() && !any_rate_) return std::nullopt;
        return pick_armed_or_drawn_locked(target);
    }
    std::optional<Candidate> pick_armed_or_drawn_locked(uint8_t target);
    bool draw_locked(double rate);
    uint64_t draw_delay_locked();

    // Taken at every command, under the controller model's own lock, and by
    // the configuration calls of other threads: uncontended almost always.
    mutable SpinLock lock_;
    std::array<std::unique_ptr<ScsiTarget>, kTargets> targets_;
    ScratchBuffer scratch_;  // data of reads and writes that do not move in place
    uint64_t disks_added_ = 0;
    std::mt19937_64 random_;
    std::deque<Armed> armed_;
    std::array<double, kFaultKinds> rates_{};
    bool any_rate_ = false;  // some kind of rates_ is above 0: commands draw from the seed
    uint64_t delay_min_ns_ = kDefaultDelayMinNs;
    uint64_t delay_max_ns_ = kDefaultDelayMaxNs;
    size_t held_ = 0;  // holds since the last release_held()
    FrameHandler* pass_through_handler_ = nullptr;
    DiskCounters counters_;
};

}  // namespace zsim
