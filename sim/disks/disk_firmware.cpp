/*
 * Plays the disk side of the controller: runs each SCSI frame the model hands over against the
 * virtual disk at its target, and bends some completions by injected faults. A frame enters at
 * scsi(), which picks a fault, lets the target execute the CDB, and turns the result into either a
 * plain completion or a reply with a status block. The data itself moves through FrameDataPhase,
 * straight between the target and the frame's scatter list. One lock guards disks, armed faults,
 * rates, random state and counters, and is held for a whole SCSI command; calls out to the model
 * or to the pass-through handler are made after it is let go.
 */
#include "sim/disks/disk_firmware.h"

#include <algorithm>
#include <cstdio>

#include "sim/model/controller_model.h"

namespace zsim {

namespace {

constexpr size_t kMaxSerialLength = 64;
constexpr char kSerialFirstPrintable = 0x20;
constexpr char kSerialLastPrintable = 0x7E;
constexpr double kUnitFromTop53Bits = 1.0 / 9007199254740992.0;  // 2^-53
constexpr unsigned kRandomDropBits = 11;                         // 64 - 53
constexpr Sense kRecoveredWithCorrection{scsi::kKeyRecoveredError, scsi::kAscRecoveredWithCorrection, 0};

// A short transfer keeps whole blocks where it can: half of the data,
// rounded down to a block once there are at least two.
uint32_t shortened_length(size_t length) {
    // With 512-byte blocks, 1536 bytes halve to 768 and round down to 512, while a single block of
    // 512 becomes 256. One byte becomes nothing at all.
    if (length >= 2 * size_t(kDiskBlockSize)) return uint32_t(length / 2 / kDiskBlockSize * kDiskBlockSize);
    return uint32_t(length / 2);
}

// The command's data moves through the frame's own list.
class FrameDataPhase : public DataPhase {
public:
    // Keeps references to the frame and the DMA access, so it must not outlive the call that made
    // it.
    FrameDataPhase(const DecodedScsiFrame& frame, DmaAccess& dma, bool shorten)
        : frame_(frame), dma_(dma), shorten_(shorten) {}

    uint32_t host_in_length() const override { return frame_.data_in() ? frame_.data_length : 0; }
    uint32_t host_out_length() const override { return frame_.data_out() ? frame_.data_length : 0; }

    // nullopt stands for a failed transfer only. An empty span, including one shortened to
    // nothing, is 0 bytes moved and never reaches the scatter list.
    std::optional<uint32_t> to_host(std::span<const uint8_t> data) override {
        data = limit(data);
        if (data.empty()) return 0;
        SgTransfer t = dma_.to_host(frame_.list, frame_.data_length, data);
        if (!t.ok) return std::nullopt;
        return t.bytes;
    }
    std::optional<uint32_t> from_host(std::span<uint8_t> data) override {
        data = limit(data);
        if (data.empty()) return 0;
        SgTransfer t = dma_.from_host(frame_.list, frame_.data_length, data);
        if (!t.ok) return std::nullopt;
        return t.bytes;
    }
    bool shortened() const { return shortened_; }

private:
    // Cuts each piece of data separately. The flag is raised only when there was data to cut, so
    // scsi() can tell that a short-transfer fault had no effect on a command without data.
    template <typename T>
    std::span<T> limit(std::span<T> data) {
        if (!shorten_ || data.empty()) return data;
        shortened_ = true;
        return data.first(shortened_length(data.size()));
    }

    const DecodedScsiFrame& frame_;
    DmaAccess& dma_;
    bool shorten_;
    bool shortened_ = false;
};

using StatusBlock = std::array<uint8_t, fmt::kStatusBlockSize>;

// Builds a whole new outcome: a hold, duplicate or delay set earlier would be lost when the result
// is assigned.
ScsiOutcome reply(uint8_t completion_code, uint8_t scsi_status, const StatusBlock& block) {
    ScsiOutcome outcome;
    outcome.kind = CompletionKind::Reply;
    outcome.completion_code = completion_code;
    outcome.scsi_status = scsi_status;
    outcome.status_block = block;
    return outcome;
}

// The flag is OR-ed in, so a residual or overrun already noted in the block stays.
void put_sense(StatusBlock& block, const Sense& sense) {
    auto bytes = fixed_sense(sense);
    block[kStatusFlagsOffset] |= kStatusSenseValid;
    fmt::store32(block.data() + kStatusSenseLengthOffset, uint32_t(bytes.size()));
    std::copy(bytes.begin(), bytes.end(), block.begin() + kStatusSenseDataOffset);
}

// True for an empty text, which add_medium() relies on to let through a request for a generated
// serial. Bytes above 0x7E fail whether char is signed or not.
bool printable(const std::string& text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return c >= kSerialFirstPrintable && c <= kSerialLastPrintable; });
}

}  // namespace

DiskFirmware::DiskFirmware(uint64_t seed) : random_(seed) {}
DiskFirmware::~DiskFirmware() = default;

// ---- Disks ----

bool DiskFirmware::add_disk(unsigned target, uint64_t size_bytes, std::string serial) {
    return add_medium(target, size_bytes, nullptr, std::move(serial));
}

bool DiskFirmware::add_file_disk(unsigned target, std::unique_ptr<BackingFile> file, std::string serial) {
    if (!file) return false;
    // Read before the call: the arguments may be evaluated in any order, and the pointer might be
    // moved from by then.
    const uint64_t size_bytes = file->size_bytes();
    return add_medium(target, size_bytes, std::move(file), std::move(serial));
}

// A null `file` makes a disk held in memory. An occupied target is refused, so a disk has to be
// removed before another takes its place.
bool DiskFirmware::add_medium(unsigned target, uint64_t size_bytes, std::unique_ptr<BackingFile> file,
                              std::string serial) {
    if (target >= kTargets || size_bytes == 0 || size_bytes % kDiskBlockSize != 0) return false;
    if (serial.size() > kMaxSerialLength || !printable(serial)) return false;
    std::lock_guard lock(lock_);
    if (targets_[target]) return false;
    // Counts disks with a serial of their own too, and remove_disk() leaves it alone, so a target
    // filled again gets a different generated serial. The fifth disk added, at target 3, becomes
    // ZVD030000005.
    ++disks_added_;
    if (serial.empty()) {
        char text[32];
        std::snprintf(text, sizeof text, "ZVD%02u%07llu", target,
                      static_cast<unsigned long long>(disks_added_));
        serial = text;
    }
    targets_[target] = std::make_unique<ScsiTarget>(file ? VirtualDisk(std::move(file), std::move(serial))
                                                         : VirtualDisk(size_bytes, std::move(serial)));
    return true;
}

bool DiskFirmware::remove_disk(unsigned target) {
    std::lock_guard lock(lock_);
    if (target >= kTargets || !targets_[target]) return false;
    // No command can be running on the disk here, since scsi() keeps the lock until its command is
    // done.
    targets_[target].reset();
    return true;
}

bool DiskFirmware::has_disk(unsigned target) const {
    std::lock_guard lock(lock_);
    return target < kTargets && targets_[target];
}

std::optional<std::string> DiskFirmware::serial(unsigned target) const {
    std::lock_guard lock(lock_);
    if (target >= kTargets || !targets_[target]) return std::nullopt;
    return targets_[target]->disk().serial();
}

std::optional<uint64_t> DiskFirmware::disk_size(unsigned target) const {
    std::lock_guard lock(lock_);
    if (target >= kTargets || !targets_[target]) return std::nullopt;
    return targets_[target]->disk().size_bytes();
}

std::optional<size_t> DiskFirmware::stored_bytes(unsigned target) const {
    std::lock_guard lock(lock_);
    if (target >= kTargets || !targets_[target]) return std::nullopt;
    return targets_[target]->disk().stored_bytes();
}

// Goes straight to the disk: no fault is picked and no command or byte is counted.
bool DiskFirmware::read_medium(unsigned target, uint64_t offset, std::span<uint8_t> out) const {
    std::lock_guard lock(lock_);
    return target < kTargets && targets_[target] && targets_[target]->disk().read(offset, out);
}

bool DiskFirmware::write_medium(unsigned target, uint64_t offset, std::span<const uint8_t> in) {
    std::lock_guard lock(lock_);
    return target < kTargets && targets_[target] && targets_[target]->disk().write(offset, in);
}

// ---- Faults ----

void DiskFirmware::inject_once(FaultKind kind, int target) {
    std::lock_guard lock(lock_);
    // Faults queue up, and the oldest that fits a command's target is tried first. A Delay armed
    // this way has no length of its own; it is drawn from the delay range when applied.
    armed_.push_back({kind, target, std::nullopt});
}

void DiskFirmware::inject_delay(uint64_t delay_ns, int target) {
    std::lock_guard lock(lock_);
    armed_.push_back({FaultKind::Delay, target, delay_ns});
}

void DiskFirmware::set_delay_range(uint64_t min_ns, uint64_t max_ns) {
    std::lock_guard lock(lock_);
    // Accepts the bounds in either order. draw_delay_locked() needs min <= max, or its subtraction
    // would wrap.
    delay_min_ns_ = std::min(min_ns, max_ns);
    delay_max_ns_ = std::max(min_ns, max_ns);
}

void DiskFirmware::set_fault_rate(FaultKind kind, double rate) {
    std::lock_guard lock(lock_);
    rates_[size_t(kind)] = std::clamp(rate, 0.0, 1.0);
    any_rate_ = std::any_of(rates_.begin(), rates_.end(), [](double r) { return r > 0.0; });
}

// The delay range and the count of held completions stay as they are.
void DiskFirmware::clear_faults() {
    std::lock_guard lock(lock_);
    armed_.clear();
    rates_.fill(0.0);
    any_rate_ = false;
}

// The model calls scsi() with its own lock held, so the order is the model's lock, then this one.
// Calling the model with this lock still held would reverse that order and could deadlock.
size_t DiskFirmware::release_held(ControllerModel& model) {
    {
        std::lock_guard lock(lock_);
        held_ = 0;
    }
    return model.release_held();
}

size_t DiskFirmware::held_count() const {
    std::lock_guard lock(lock_);
    return held_;
}

// The top 53 bits fit a double exactly, giving a value from 0 up to but not including 1. A rate of
// 1.0 therefore always hits and 0.0 never does.
bool DiskFirmware::draw_locked(double rate) {
    double unit = double(random_() >> kRandomDropBits) * kUnitFromTop53Bits;
    return unit < rate;
}

uint64_t DiskFirmware::draw_delay_locked() {
    const uint64_t span = delay_max_ns_ - delay_min_ns_;
    // Both ends are included: 100 to 200 gives a span of 100 and remainders 0 to 100. For the full
    // 64-bit range span + 1 would wrap to 0 and divide by zero, and there any random value will
    // do.
    if (span == UINT64_MAX) return random_();
    return delay_min_ns_ + random_() % (span + 1);
}

// Yields at most one fault: armed ones first, then the rates in order of kind, where the first hit
// wins. With two kinds at 0.5 each, the later one comes up for only a quarter of the commands. An
// armed fault is not removed here but returned with its index, as it may turn out not to apply.
std::optional<DiskFirmware::Candidate> DiskFirmware::pick_armed_or_drawn_locked(uint8_t target) {
    for (size_t i = 0; i < armed_.size(); ++i)
        if (armed_[i].target == kAnyTarget || armed_[i].target == int(target))
            return Candidate{armed_[i].kind, i, armed_[i].delay_ns};
    for (size_t k = 0; k < kFaultKinds; ++k)
        if (rates_[k] > 0.0 && draw_locked(rates_[k]))
            return Candidate{FaultKind(k), std::nullopt, std::nullopt};
    return std::nullopt;
}

// The handler is not owned: it must stay alive while set. Null restores the default outcome.
void DiskFirmware::set_pass_through_handler(FrameHandler* handler) {
    std::lock_guard lock(lock_);
    pass_through_handler_ = handler;
}

DiskCounters DiskFirmware::counters() const {
    std::lock_guard lock(lock_);
    return counters_;
}

// ---- FrameHandler ----

// Called by the controller model, its lock held, for every SCSI frame that
// passed its checks.
//
// One outcome, returned from every path, so that it is built in the caller's
// place: a fast completion is not copied on its way out.
ScsiOutcome DiskFirmware::scsi(const DecodedScsiFrame& frame, DmaAccess& dma) {
    std::lock_guard lock(lock_);
    ScsiOutcome outcome;
    StatusBlock block{};
    if (frame.target >= kTargets || !targets_[frame.target]) {
        // Returns before a fault is picked, so a frame to an empty target uses up no armed fault.
        ++counters_.no_disk;
        outcome = reply(kCompletionSelectionTimeout, scsi::kStatusGood, block);
        return outcome;
    }
    ScsiTarget& target = *targets_[frame.target];

    // Picked before the command runs because a short transfer has to shape the data phase; the
    // other kinds act on the finished result.
    std::optional<Candidate> fault = pick_fault_locked(frame.target);
    FrameDataPhase phase(frame, dma, fault && fault->kind == FaultKind::ShortTransfer);
    uint8_t cdb_length = uint8_t(std::min<size_t>(frame.cdb_length, fmt::kScsiCdbMax));
    CommandResult result =
        target.execute(std::span<const uint8_t, 16>(frame.cdb), cdb_length, phase, scratch_);
    // Without a working transport there is no completion: the command is not counted and an armed
    // fault stays armed.
    if (!result.transport_ok) {
        outcome.kind = CompletionKind::None;
        return outcome;
    }

    ++counters_.commands[frame.cdb[0]];
    if (result.disk_read) counters_.bytes_read += result.moved;
    if (result.disk_written) counters_.bytes_written += result.moved;

    const bool good = result.status == scsi::kStatusGood;
    if (!good) {
        ++counters_.check_conditions;
        if (result.sense && result.sense->key == scsi::kKeyDataProtect &&
            result.sense->asc == scsi::kAscWriteProtected &&
            result.sense->ascq == scsi::kAscqSpaceAllocationFailed) {
            ++counters_.out_of_memory;
        }
        // A failed command that brought no sense still reports a default one.
        put_sense(block, result.sense.value_or(Sense{}));
    } else if (phase.shortened()) {
        block[kStatusFlagsOffset] |= kStatusResidualValid;
        fmt::store32(block.data() + kStatusResidualOffset, frame.data_length - result.moved);
    } else if (result.wanted > result.moved) {
        block[kStatusFlagsOffset] |= kStatusOverrun;
    } else if (result.moved < frame.data_length) {
        // A frame offering 4096 bytes for a command that moved 512 reports a residual of 3584.
        block[kStatusFlagsOffset] |= kStatusResidualValid;
        fmt::store32(block.data() + kStatusResidualOffset, frame.data_length - result.moved);
    }

    // Stays false when the fault could not take effect, such as an overrun on a failed command.
    // The fault is then not counted and, if armed, waits for a later command.
    bool applied = false;
    if (fault) {
        switch (fault->kind) {
            case FaultKind::ShortTransfer:
                applied = phase.shortened();
                break;
            case FaultKind::Overrun:
                applied = good;
                if (applied) block[kStatusFlagsOffset] |= kStatusOverrun;
                break;
            case FaultKind::RecoveredError:
                applied = good;
                // The SCSI status stays good; only the sense data tells of the recovered error.
                if (applied) put_sense(block, kRecoveredWithCorrection);
                break;
            // The model carries out the timing faults, for any completion.
            case FaultKind::Hold:
            case FaultKind::Duplicate:
            case FaultKind::Delay:
            case FaultKind::Drop:
                applied = true;
                break;
        }
        if (applied) {
            ++counters_.faults[size_t(fault->kind)];
            // The index still holds: the lock has been kept since the fault was picked, and
            // nothing has changed the list.
            if (fault->armed_index) armed_.erase(armed_.begin() + std::ptrdiff_t(*fault->armed_index));
        }
    }
    // Must come before the timing faults below, as reply() replaces the whole outcome. A good
    // command with no flags keeps the default outcome and sends no status block.
    if (block[kStatusFlagsOffset] != 0 || !good) outcome = reply(kCompletionSuccess, result.status, block);
    if (applied) {
        switch (fault->kind) {
            case FaultKind::Drop:
                // Only the completion is lost: the command has run, its data has moved and it has
                // been counted.
                outcome = ScsiOutcome{CompletionKind::None, 0, 0, 0, std::nullopt};
                return outcome;
            case FaultKind::Hold:
                ++held_;
                outcome.hold = true;
                break;
            case FaultKind::Duplicate:
                outcome.duplicate = true;
                break;
            case FaultKind::Delay:
                // A delay armed with inject_delay() brings its own length; the others draw one
                // from the range.
                outcome.delay_ns = fault->armed_delay_ns ? *fault->armed_delay_ns : draw_delay_locked();
                break;
            default:
                break;
        }
    }
    return outcome;
}

// Called by the controller model, its lock held, for every pass-through frame.
PassThroughOutcome DiskFirmware::pass_through(const DecodedPassThroughFrame& frame, DmaAccess& dma) {
    FrameHandler* forward;
    {
        std::lock_guard lock(lock_);
        // Copied out so that the handler runs without this lock, and may call back into this
        // object.
        forward = pass_through_handler_;
    }
    if (forward) return forward->pass_through(frame, dma);
    return PassThroughOutcome{};
}

}  // namespace zsim
