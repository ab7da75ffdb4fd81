#include "tools/nbdkit/disk_service.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstring>
#include <thread>

#include "sim/disks/backing_file.h"
#include "sim/format.h"
#include "sim/spin_lock.h"

namespace zsim::nbd {

namespace {

constexpr unsigned kSlots = 64;             // requests in flight at most; callers beyond wait for a slot
constexpr uint32_t kPageSize = 4096;        // data buffers come in pages...
constexpr uint64_t kPageStride = 3 * 4096;  // ...placed three pages apart
constexpr uint64_t kBufferGap = 1ull << 20;
constexpr auto kNudgeInterval = std::chrono::milliseconds(5);  // a late request looks again after this
constexpr uint64_t kFirstStepNs = 100'000;                     // then doubling...
constexpr unsigned kLateLooks = 17;                            // ...past the 10 s timeout at the 17th look
constexpr uint32_t kGarbageValue = 0x7E000000;                 // designates no lent frame and no record
constexpr uint64_t kDrainLimit = 100000;
// How long stop() lets the driver release what it holds: its own recovery of
// the controller takes 20 to 25 s of virtual time, after 2 s of holding.
constexpr uint64_t kSettleLimitNs = 120'000'000'000ull;
constexpr size_t kUnservedShown = 16;  // requests that could not be served, named in the report
// A requester whose completion is with another thread's interrupt routine
// waits this many looks for its hand-back (pausing, then yielding) before it
// sleeps; the interrupt thread, finding nothing, sleeps up to this long.
constexpr unsigned kHandBackLooks = 256;
constexpr unsigned kHandBackPauses = 32;
constexpr uint64_t kInterruptThreadIdleSleepNs = 200'000;

constexpr uint8_t kReadCapacity16 = 0x9E;
constexpr uint8_t kSaReadCapacity16 = 0x10;
constexpr uint32_t kCapacity16Length = 32;
constexpr uint8_t kModeSense6 = 0x1A;
constexpr uint8_t kModeDbd = 0x08;
constexpr uint8_t kCachingPage = 0x08;
constexpr uint32_t kModeSenseLength = 64;
constexpr size_t kModeDeviceSpecificOffset = 2;
constexpr uint8_t kDpoFua = 0x10;
constexpr size_t kModeHeaderLength = 4;
// Counted from the start of the mode page, not of the data: behind the 4-byte header the flags are
// byte 6.
constexpr size_t kCachingFlagsOffset = 2;
constexpr uint8_t kCachingWce = 0x04;

// Reads a big-endian number: 00 00 02 00 gives 512. It stops at the end of the data, so a short
// buffer yields the number made of the bytes present, not an error; callers check the size first
// where that matters.
uint64_t Be(const std::vector<uint8_t>& data, size_t offset, size_t bytes) {
    uint64_t value = 0;
    for (size_t i = 0; i < bytes && offset + i < data.size(); ++i) {
        value = value << 8 | data[offset + i];
    }
    return value;
}

// Real time from a clock that never steps back, for the time counters only. Request timeouts run
// on the machine's virtual clock, sim_->now_ns().
uint64_t NowNs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// An image for reading and writing, or, when the server may only read it,
// for reading alone.
std::unique_ptr<BackingFile> OpenImage(const std::string& path, bool& read_only, std::string& error) {
    std::string why;
    std::unique_ptr<BackingFile> file = BackingFile::open(path, false, why);
    read_only = !file && access(path.c_str(), R_OK) == 0 && access(path.c_str(), W_OK) != 0;
    if (read_only) {
        why.clear();
        file = BackingFile::open(path, true, why);
    }
    if (!file) {
        error = "file=" + path + ": " + why;
    }
    return file;
}

}  // namespace

// Each image is closed again as soon as it has opened, since the temporary pointer dies with the
// condition. bring_up() opens them anew, so a pass here doesn't replace its own check.
bool DiskService::CheckImages(const ServiceOptions& options, std::string& error) {
    for (const std::string& path : options.files) {
        bool read_only = false;
        if (!OpenImage(path, read_only, error)) {
            return false;
        }
    }
    return true;
}

// One request of this service: the port driver's request, its DMA buffer,
// and the completion the port driver signals when it hands the request back.
// A command is done when `completed` has reached its number; its requester
// sleeps for it only with `sleeping` set, and only then does the hand-back
// take the mutex and notify.
struct DiskService::IoSlot {
    cli::Slot slot;
    uint8_t* buffer = nullptr;
    std::atomic<uint64_t> command{0};    // counts the slot's commands; written by its requester
    std::atomic<uint64_t> completed{0};  // the last command the port driver handed back
    std::atomic<bool> sleeping{false};
    std::mutex mutex;
    std::condition_variable done_cv;
    // Sequentially consistent, as the stores to `sleeping` and `completed` are.
    bool done(uint64_t number) const { return completed.load() == number; }
};

DiskService::DiskService(const ServiceOptions& options)
    : options_(options), free_(kSlots), random_(options.seed ^ 0xC0FFEEull) {}

// The service is owned before bring_up() runs, so a failure halfway goes through the destructor,
// which copes with a machine, trace file or slots that were never made.
std::unique_ptr<DiskService> DiskService::Start(const ServiceOptions& options, std::string& error) {
    std::unique_ptr<DiskService> service(new DiskService(options));
    if (!service->bring_up(error)) {
        return nullptr;
    }
    return service;
}

DiskService::~DiskService() {
    stop();
    if (sim_) {
        for (const std::unique_ptr<IoSlot>& io : slots_) {
            sim_->machine().memory().unmap(io->buffer);
        }
        sim_.reset();
    }
    close_trace();
}

bool DiskService::close_trace() {
    if (trace_ == nullptr) {
        return true;
    }
    if (sim_) {
        sim_->machine().trace().set_echo(nullptr);
    }
    bool ok = std::fflush(trace_) == 0 && std::ferror(trace_) == 0;
    if (trace_ != stderr) {
        ok = std::fclose(trace_) == 0 && ok;
    }
    trace_ = nullptr;
    return ok;
}

bool DiskService::bring_up(std::string& error) {
    cli::MachineConfig config;
    config.dump_mode = options_.dump_mode;
    config.dma64 = options_.dma64;
    config.disks = 0;  // added below, files first
    config.disk_size = options_.disk_size;
    config.seed = options_.seed;
    config.keep_logs = false;
    config.completion_observer = [](void* service, SCSI_REQUEST_BLOCK* srb) {
        static_cast<DiskService*>(service)->completed(srb);
    };
    config.completion_observer_context = this;
    sim_ = std::make_unique<cli::SimMachine>(config);
    if (options_.trace) {
        trace_ = *options_.trace == "-" ? stderr : std::fopen(options_.trace->c_str(), "w");
        if (trace_ == nullptr) {
            error = "trace: cannot write " + *options_.trace + ": " + std::strerror(errno);
            return false;
        }
        sim_->machine().trace().set_echo(trace_);
    }

    unsigned target = 0;
    for (const std::string& path : options_.files) {
        bool read_only = false;
        std::unique_ptr<BackingFile> file = OpenImage(path, read_only, error);
        if (!file) {
            return false;
        }
        if (!sim_->disks().add_file_disk(target, std::move(file))) {
            error = "file=" + path + ": cannot serve it";
            return false;
        }
        ServedDisk disk;
        disk.source = path;
        disk.read_only = read_only;
        disks_.push_back(disk);
        ++target;
    }
    for (unsigned i = 0; i < options_.memory_disks(); ++i, ++target) {
        sim_->disks().add_disk(target, options_.memory_disk_size(i));
        ServedDisk disk;
        disk.source = "memory";
        disks_.push_back(disk);
    }

    if (!cli::BringUp(*sim_, steps_)) {
        error = "the adapter did not come up: " + steps_.back().name + ": " + steps_.back().detail;
        return false;
    }
    on_violation({});
    Adapter& adapter = *sim_->adapter();
    if (take_own_interrupts_) {
        adapter.set_interrupt_thread_idle_sleep(kInterruptThreadIdleSleepNs);
    }
    sim_->start_interrupt_thread();
    std::vector<cli::LifeStep> scan = cli::ScanBus(*sim_, static_cast<unsigned>(disks_.size()) + 1);
    steps_.insert(steps_.end(), scan.begin(), scan.end());
    for (size_t i = 0; i < disks_.size(); ++i) {
        disks_[i].target = static_cast<unsigned>(i);
        if (!scan[i].ok || !probe_disk(static_cast<unsigned>(i), disks_[i], error)) {
            if (error.empty()) {
                error = scan[i].name + ": " + scan[i].detail;
            }
            return false;
        }
    }

    // From now on every completion is due at once (the scan's commands set
    // a service time of their own).
    sim_->model().set_completion_latency(0);

    // The most one command may move: the port configuration's transfer
    // length, and no more pages than it allows breaks.
    const PORT_CONFIGURATION_INFORMATION& port = adapter.config();
    uint64_t limit = port.MaximumTransferLength;
    if (port.NumberOfPhysicalBreaks != 0) {
        limit = std::min<uint64_t>(limit, static_cast<uint64_t>(port.NumberOfPhysicalBreaks) * kPageSize);
    }
    limit -= limit % kDiskBlockSize;
    if (limit == 0) {
        error = "the port configuration allows no transfer";
        return false;
    }
    transfer_limit_ = static_cast<uint32_t>(limit);

    const uint64_t pages = (transfer_limit_ + kPageSize - 1) / kPageSize;
    const uint64_t region = pages * kPageStride + kBufferGap;
    const uint64_t base = options_.dma64 ? cli::kBufferPhysical64 : cli::kBufferPhysical32;
    for (unsigned i = 0; i < kSlots; ++i) {
        auto io = std::make_unique<IoSlot>();
        io->slot.request = &adapter.new_request();
        io->buffer = static_cast<uint8_t*>(
            sim_->machine().memory().map_scattered(transfer_limit_, kPageSize, base + i * region, kPageStride,
                                                   "request buffer " + std::to_string(i)));
        free_.put(io.get());
        slot_by_request_[&io->slot.srb()] = io.get();
        slots_.push_back(std::move(io));
    }
    // The interrupt thread runs already: it reads the map from here on.
    slots_published_.store(true, std::memory_order_release);

    for (const cli::FaultRate& fault : options_.faults) {
        if (const std::optional<FaultKind> disk = cli::FaultInfo(fault.kind).disk_kind) {
            sim_->disks().set_fault_rate(*disk, fault.rate);
        } else {
            garbage_rate_ = fault.rate;  // the one kind the outbound queue takes: drawn per command here
        }
    }
    return true;
}

// Fills in size, block size and cache abilities from two SCSI commands. Only the capacity is
// required; if MODE SENSE fails, the disk is still served, with fua and write_cache left false.
bool DiskService::probe_disk(unsigned target, ServedDisk& disk, std::string& error) {
    const uint8_t id = static_cast<uint8_t>(target);
    cli::CommandResult capacity = sim_->scsi(
        id, {kReadCapacity16, kSaReadCapacity16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, kCapacity16Length, 0, 0},
        true, kCapacity16Length);
    // Twelve bytes are the least that hold both numbers: eight for the last block address and four
    // for the block length.
    if (SRB_STATUS(capacity.srb_status) != SRB_STATUS_SUCCESS || capacity.data.size() < 12) {
        error = Format("target %u: READ CAPACITY (16) ended %s", target,
                       cli::SrbStatusName(capacity.srb_status).c_str());
        return false;
    }
    // The disk reports the address of its last block, hence the + 1: last block 2047 with 512-byte
    // blocks makes 2048 * 512 = 1,048,576 bytes.
    disk.size_bytes = (Be(capacity.data, 0, 8) + 1) * Be(capacity.data, 8, 4);
    disk.block_size = static_cast<uint32_t>(Be(capacity.data, 8, 4));
    // Ruling out zero here is what lets check_range() and the CDB arithmetic divide by block_size
    // without a check.
    if (disk.block_size == 0 || disk.block_size % kDiskBlockSize != 0) {
        error = Format("target %u: block size %u is not served", target, disk.block_size);
        return false;
    }
    cli::CommandResult mode =
        sim_->scsi(id, {kModeSense6, kModeDbd, kCachingPage, 0, kModeSenseLength, 0}, true, kModeSenseLength);
    // A page shorter than the allocation length ends as an underrun, with its bytes.
    const UCHAR mode_status = SRB_STATUS(mode.srb_status);
    if ((mode_status == SRB_STATUS_SUCCESS || mode_status == SRB_STATUS_DATA_OVERRUN) &&
        mode.data.size() > kModeDeviceSpecificOffset) {
        disk.fua = (mode.data[kModeDeviceSpecificOffset] & kDpoFua) != 0;
        // The page follows the header directly because the command asked for no block descriptors
        // (DBD). The page code is compared as well, so the flag isn't read out of some other page.
        const size_t flags = kModeHeaderLength + kCachingFlagsOffset;
        disk.write_cache = mode.data.size() > flags && mode.data[kModeHeaderLength] == kCachingPage &&
                           (mode.data[flags] & kCachingWce) != 0;
    }
    return true;
}

// The flag is set before the callback runs, so a callback that asks violated() already gets true.
// The handler keeps its own copy of the callback.
void DiskService::on_violation(
    std::function<void(const std::string& rule, const std::string& detail)> callback) {
    sim_->machine().verifier().set_handler(
        [this, callback](const std::string& rule, const std::string& detail) {
            violated_ = true;
            if (callback) {
                callback(rule, detail);
            }
        });
}

Verdict DiskService::violation_verdict() const {
    return {EIO, "verifier violation", "the verifier found a violation; nothing more is served"};
}

// The pointer stays valid for the service's life, since disks_ doesn't change once bring_up() is
// done. Null means the target has no disk.
const ServedDisk* DiskService::disk(unsigned target) const {
    return target < disks_.size() ? &disks_[target] : nullptr;
}

// The port driver hands a request back: after HwInterrupt returns, or at
// once from a bus reset, with its request lock held. The slot's command now
// is the one handed back: its requester starts the next only once it has
// seen this one done.
void DiskService::completed(const SCSI_REQUEST_BLOCK* srb) {
    if (!slots_published_.load(std::memory_order_acquire)) {
        return;  // a request of the machine's own (the bus scan)
    }
    const auto found = slot_by_request_.find(srb);
    if (found == slot_by_request_.end()) {
        return;
    }
    IoSlot& io = *found->second;
    // Sequentially consistent, with `sleeping`: either the requester sees
    // the command done before it sleeps, or this sees it sleeping.
    io.completed.store(io.command.load(std::memory_order_acquire));
    if (io.sleeping.load()) {
        { std::lock_guard lock(io.mutex); }
        io.done_cv.notify_one();  // slots live as long as the service: safe after the unlock
    }
}

bool DiskService::take_interrupts() {
    return take_own_interrupts_ && sim_->adapter()->service_interrupts_if_free() != 0;
}

DiskService::IoSlot& DiskService::acquire() {
    return *free_.take();
}

void DiskService::release(IoSlot& io) {
    free_.put(&io);
}

void DiskService::inject_controller_faults() {
    // With no garbage asked for, commands skip the random lock altogether.
    if (garbage_rate_ <= 0) {
        return;
    }
    uint32_t low = 0;
    {
        std::lock_guard lock(random_mutex_);
        if (!std::bernoulli_distribution(garbage_rate_)(random_)) {
            return;
        }
        low = static_cast<uint32_t>(random_() & 0xFFFF);
    }
    // The random 16 bits land above the four lowest bits, which stay zero: 0x1234 gives
    // 0x7E012340, and the values range from 0x7E000000 to 0x7E0FFFF0.
    sim_->model().push_outbound(kGarbageValue | low << 4);
    ++counters_.garbage_injected;
}

// One command through the port driver, to its final outcome: a BUSY answer
// is retried by the port driver itself (a bounded number of times, after a
// pause each), and what it hands back is what the client gets. The record
// stays the slot's whatever the command ended with, as a real port driver's
// pool of records does: the driver never posts a Context the controller may
// still complete.
DiskService::Completed DiskService::execute(IoSlot& io, unsigned target, const Cdb& cdb, bool data_in,
                                            uint32_t length) {
    SCSI_REQUEST_BLOCK& srb = io.slot.srb();
    void* extension = srb.SrbExtension;
    std::memset(&srb, 0, sizeof(srb));
    srb.Length = sizeof(SCSI_REQUEST_BLOCK);
    srb.SrbExtension = extension;
    srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
    srb.TargetId = static_cast<UCHAR>(target);
    srb.QueueAction = SRB_SIMPLE_TAG_REQUEST;
    srb.SrbFlags = SRB_FLAGS_QUEUE_ACTION_ENABLE;
    if (length != 0) {
        srb.SrbFlags |= data_in ? SRB_FLAGS_DATA_IN : SRB_FLAGS_DATA_OUT;
        srb.DataBuffer = io.buffer;
        srb.DataTransferLength = length;
    }
    srb.CdbLength = cdb.length;
    std::memcpy(srb.Cdb, cdb.bytes.data(), cdb.length);
    srb.TimeOutValue = static_cast<ULONG>(cli::kRequestTimeoutNs / 1'000'000'000ull);
    srb.SenseInfoBuffer = io.slot.sense.data();
    srb.SenseInfoBufferLength = cli::kSenseBufferSize;
    const uint64_t command = io.command.load(std::memory_order_relaxed) + 1;
    io.command.store(command, std::memory_order_release);
    inject_controller_faults();
    ++counters_.commands;
    const uint64_t started = NowNs();
    // Straight to the port driver: the start-I/O lock is the only
    // serialisation, as for a real port driver's submitting processors.
    io.slot.submitted_ns = sim_->now_ns();
    sim_->adapter()->start(&srb);
    wait(io, command);
    counters_.driver_ns += NowNs() - started;

    Completed completed;
    completed.srb_status = srb.SrbStatus;
    completed.scsi_status = srb.ScsiStatus;
    completed.moved = srb.DataTransferLength;
    std::memcpy(completed.sense.data(), io.slot.sense.data(), completed.sense.size());
    return completed;
}

void DiskService::wait(IoSlot& io, uint64_t command) {
    // Its completion is on the line (taken here), or with another thread's
    // interrupt routine, whose hand-back comes soon. Neither: it sleeps.
    for (unsigned looks = 0; !io.done(command) && looks < kHandBackLooks; ++looks) {
        if (take_interrupts()) {
            continue;
        }
        if (!sim_->interrupt_thread_behind()) {
            if (io.done(command)) {
                return;  // handed back between the two looks
            }
            break;
        }
        if (looks < kHandBackPauses) {
            spin_detail::Relax();
        } else {
            std::this_thread::yield();
        }
    }
    if (io.done(command)) {
        return;
    }
    unsigned late_looks = 0;
    uint64_t handed_seen = UINT64_MAX;
    io.sleeping.store(true);
    {
        std::unique_lock lock(io.mutex);
        while (!io.done(command)) {
            if (io.done_cv.wait_for(lock, kNudgeInterval, [&] { return io.done(command); })) {
                break;
            }
            lock.unlock();
            take_interrupts();
            nudge(io, command, late_looks, handed_seen);
            take_interrupts();  // what the move of virtual time made due
            lock.lock();
        }
    }
    io.sleeping.store(false);
}

// A request is late. While the controller still has completions for the
// interrupt thread, that thread is only behind. A request waiting in the port
// driver's queue (to be started again after a BUSY answer, or held by a
// pause) is never timed out: virtual time moves to the port driver's next
// due work (a retry, the driver's timer, the end of the pause), which the
// move does. Otherwise each look moves virtual time on, to the request's
// hand-over to the driver plus a step that doubles from look to look (or to
// the port driver's next work, when that comes first), so that the request
// reaches its timeout after kLateLooks of its own looks, however far other
// requests moved the clock; at the timeout the bus is reset, which completes
// every request the driver holds.
void DiskService::nudge(IoSlot& io, uint64_t command, unsigned& late_looks, uint64_t& handed_seen) {
    if (io.done(command)) {
        return;  // taken by the interrupt routine just before
    }
    cli::SimMachine& sim = *sim_;
    if (sim.model().outbound_pending() != 0 || sim.model().interrupt_asserted()) {
        return;
    }
    const std::optional<uint64_t> later = sim.adapter()->next_due_ns();
    const std::optional<uint64_t> handed = sim.adapter()->handed_at_ns(&io.slot.srb());
    if (!handed) {
        late_looks = 0;
        if (later) {
            sim.advance_to(*later);
        }
        return;
    }
    if (*handed != handed_seen) {
        handed_seen = *handed;  // started again since the last look: its time starts over
        late_looks = 0;
    }
    ++late_looks;
    const uint64_t deadline = *handed + cli::kRequestTimeoutNs;
    if (late_looks < kLateLooks) {
        uint64_t step = std::min(deadline, *handed + (kFirstStepNs << late_looks));
        if (later && *later < step) {
            step = *later;
            --late_looks;  // the port driver's work first; this look did not bring the timeout nearer
        }
        sim.advance_to(step);
        return;
    }
    sim.advance_to(deadline);
    std::lock_guard reset(reset_mutex_);
    if (io.done(command)) {
        return;  // another thread's reset took it
    }
    sim.reset_bus();
    ++counters_.bus_resets;
}

// Sets `disk` for the caller even when it refuses the range. A count of 0 passes at any aligned
// offset up to and including the disk's end, and no data command follows.
Verdict DiskService::check_range(unsigned target, uint32_t count, uint64_t offset,
                                 const ServedDisk*& disk) const {
    disk = this->disk(target);
    if (disk == nullptr) {
        return {EINVAL, "no disk", Format("target %u has no disk", target)};
    }
    if (offset % disk->block_size != 0 || count % disk->block_size != 0) {
        return {
            EINVAL, "unaligned request",
            Format("%u bytes at %" PRIu64 " are not whole %u-byte blocks", count, offset, disk->block_size)};
    }
    // Compares with the space left instead of adding offset and count, which could overflow. On a
    // disk of 1,048,576 bytes, 1024 bytes at 1,048,064 fail because only 512 are left.
    if (offset > disk->size_bytes || count > disk->size_bytes - offset) {
        return {ENOSPC, "beyond the disk",
                Format("%u bytes at %" PRIu64 " run past the disk's %" PRIu64 " bytes", count, offset,
                       disk->size_bytes)};
    }
    return {};
}

void DiskService::count_failure(const Verdict& verdict, const char* what, unsigned target, uint64_t offset,
                                uint32_t count, bool reached_driver) {
    ++counters_.failed;
    const std::string key = std::string(std::strerror(verdict.error)) + ": " + verdict.kind;
    std::lock_guard lock(failures_mutex_);
    if (reached_driver) {
        ++counters_.unserved;
        if (unserved_.size() < kUnservedShown) {
            unserved_.push_back(
                Format("%s of %" PRIu32 " bytes at %" PRIu64 " on target %u: ", what, count, offset, target) +
                std::strerror(verdict.error) + ": " + verdict.detail);
        }
    }
    for (auto& [kind, number] : failures_) {
        if (kind == key) {
            ++number;
            return;
        }
    }
    failures_.emplace_back(key, 1);
}

Verdict DiskService::read(unsigned target, void* buffer, uint32_t count, uint64_t offset) {
    const uint64_t started = NowNs();
    MachineScope scope(sim_->machine());
    const ServedDisk* disk = nullptr;
    Verdict verdict = violated() ? violation_verdict() : check_range(target, count, offset, disk);
    const bool reached = verdict.error == 0;
    if (verdict.error == 0) {
        HeldSlot held(*this);
        IoSlot& io = held.io;
        auto* out = static_cast<uint8_t*>(buffer);
        for (uint32_t done = 0; done < count && verdict.error == 0;) {
            const uint32_t length = std::min(count - done, transfer_limit_);
            const Cdb cdb =
                ReadWriteCdb(false, (offset + done) / disk->block_size, length / disk->block_size, false);
            const Completed completed = execute(io, target, cdb, true, length);
            verdict = violated() ? violation_verdict()
                                 : JudgeCompletion(completed.srb_status, completed.scsi_status,
                                                   completed.moved, length, completed.sense);
            if (verdict.error == 0) {
                std::memcpy(out + done, io.buffer, length);
                done += length;
            }
        }
    }
    ++counters_.reads;
    if (verdict.error == 0) {
        counters_.bytes_read += count;
    } else {
        count_failure(verdict, "read", target, offset, count, reached);
    }
    counters_.request_ns += NowNs() - started;
    return verdict;
}

Verdict DiskService::write(unsigned target, const void* buffer, uint32_t count, uint64_t offset, bool fua) {
    const uint64_t started = NowNs();
    MachineScope scope(sim_->machine());
    const ServedDisk* disk = nullptr;
    Verdict verdict = violated() ? violation_verdict() : check_range(target, count, offset, disk);
    const bool reached = verdict.error == 0;
    if (verdict.error == 0) {
        HeldSlot held(*this);
        IoSlot& io = held.io;
        const auto* in = static_cast<const uint8_t*>(buffer);
        for (uint32_t done = 0; done < count && verdict.error == 0;) {
            const uint32_t length = std::min(count - done, transfer_limit_);
            std::memcpy(io.buffer, in + done, length);
            const Cdb cdb =
                ReadWriteCdb(true, (offset + done) / disk->block_size, length / disk->block_size, fua);
            const Completed completed = execute(io, target, cdb, false, length);
            verdict = violated() ? violation_verdict()
                                 : JudgeCompletion(completed.srb_status, completed.scsi_status,
                                                   completed.moved, length, completed.sense);
            done += length;
        }
    }
    ++counters_.writes;
    if (fua) {
        ++counters_.fua_writes;
    }
    if (verdict.error == 0) {
        counters_.bytes_written += count;
    } else {
        count_failure(verdict, fua ? "write with FUA" : "write", target, offset, count, reached);
    }
    counters_.request_ns += NowNs() - started;
    return verdict;
}

Verdict DiskService::flush(unsigned target) {
    const uint64_t started = NowNs();
    MachineScope scope(sim_->machine());
    Verdict verdict;
    bool reached = false;
    if (violated()) {
        verdict = violation_verdict();
    } else if (disk(target) == nullptr) {
        verdict = {EINVAL, "no disk", Format("target %u has no disk", target)};
    } else {
        reached = true;
        HeldSlot held(*this);
        IoSlot& io = held.io;
        const Completed completed = execute(io, target, SynchronizeCacheCdb(), false, 0);
        verdict = violated() ? violation_verdict()
                             : JudgeCompletion(completed.srb_status, completed.scsi_status, completed.moved,
                                               0, completed.sense);
    }
    ++counters_.flushes;
    if (verdict.error != 0) {
        count_failure(verdict, "flush", target, 0, 0, reached);
    }
    counters_.request_ns += NowNs() - started;
    return verdict;
}

void DiskService::stop() {
    if (stopped_ || !sim_) {
        return;
    }
    stopped_ = true;
    MachineScope scope(sim_->machine());
    sim_->disks().clear_faults();
    // Completions the controller still holds arrive late; the driver must drop them.
    sim_->disks().release_held(sim_->model());
    sim_->advance_to(sim_->now_ns() + 1);
    for (uint64_t i = 0; i < kDrainLimit && sim_->interrupt_thread_behind(); ++i) {
        if (!take_interrupts()) {
            std::this_thread::yield();
        }
    }
    sim_->stop_interrupt_thread();
    sim_->service();
    // What the driver still holds it must let go of by itself: late
    // completions, or its own recovery of the controller.
    settled_ = sim_->settle(kSettleLimitNs);
    held_after_stop_ = sim_->held_state();
}

ServiceCounters DiskService::counters() const {
    ServiceCounters out;
    out.reads = counters_.reads;
    out.writes = counters_.writes;
    out.flushes = counters_.flushes;
    out.fua_writes = counters_.fua_writes;
    out.bytes_read = counters_.bytes_read;
    out.bytes_written = counters_.bytes_written;
    out.commands = counters_.commands;
    out.failed = counters_.failed;
    out.unserved = counters_.unserved;
    if (sim_ && sim_->adapter() != nullptr) {
        const LaterCounters later = sim_->adapter()->later_counters();
        out.busy_answers = later.busy_answers;
        out.busy_retries = later.busy_retries;
        out.busy_exhausted = later.busy_exhausted;
    }
    out.bus_resets = counters_.bus_resets;
    out.garbage_injected = counters_.garbage_injected;
    out.driver_ns = counters_.driver_ns;
    out.request_ns = counters_.request_ns;
    return out;
}

std::vector<Violation> DiskService::violations() const {
    return sim_ ? sim_->machine().verifier().violations() : std::vector<Violation>{};
}

std::string DiskService::report() const {
    const ServiceCounters c = counters();
    std::string text = "zetro: report\n";
    text += Format("  machine: %s mode, %d-bit DMA, %zu %s, transfer limit %u bytes\n",
                   options_.dump_mode ? "dump" : "normal", options_.dma64 ? 64 : 32, disks_.size(),
                   disks_.size() == 1 ? "disk" : "disks", transfer_limit_);
    text += Format("  served: %" PRIu64 " reads (%" PRIu64 " bytes), %" PRIu64 " writes (%" PRIu64
                   " bytes, %" PRIu64 " with FUA), %" PRIu64 " flushes, %" PRIu64 " SCSI commands\n",
                   c.reads, c.bytes_read, c.writes, c.bytes_written, c.fua_writes, c.flushes, c.commands);
    text += Format("  failed: %" PRIu64 " requests\n", c.failed);
    {
        std::lock_guard lock(failures_mutex_);
        for (const auto& [kind, count] : failures_) {
            text += Format("    %" PRIu64 " x %s\n", count, kind.c_str());
        }
    }
    {
        std::lock_guard lock(failures_mutex_);
        if (c.unserved != 0) {
            text += Format(
                "  not served: %" PRIu64 " requests the driver could not serve%s\n", c.unserved,
                c.unserved > unserved_.size() ? Format(", the first %zu:", unserved_.size()).c_str() : ":");
            for (const std::string& request : unserved_) {
                text += "    " + request + "\n";
            }
        }
    }
    text += Format("  bus resets: %" PRIu64 ", busy answers: %" PRIu64 " (%" PRIu64
                   " started again by the port driver, %" PRIu64
                   " handed back BUSY after its last retry)"
                   ", garbage values injected: %" PRIu64 "\n",
                   c.bus_resets, c.busy_answers, c.busy_retries, c.busy_exhausted, c.garbage_injected);
    if (sim_ && sim_->adapter() != nullptr && sim_->record() != nullptr) {
        const DeviceExtension* record = sim_->record();
        text +=
            Format("  driver: %" PRIu32 " controller values dropped, %" PRIu32
                   " busy answers, %zu error log entries\n",
                   record->DroppedControllerValues, record->BusyAnswers, sim_->adapter()->error_log().size());
        const DiskCounters disk = sim_->disks().counters();
        std::string faults;
        for (const cli::FaultKindInfo& info : cli::FaultKinds()) {
            if (info.disk_kind && disk.faults[static_cast<size_t>(*info.disk_kind)] != 0) {
                faults += Format("%s%s %" PRIu64, faults.empty() ? "" : ", ", info.name,
                                 disk.faults[static_cast<size_t>(*info.disk_kind)]);
            }
        }
        text += "  faults applied: " + (faults.empty() ? std::string("none") : faults) + "\n";
        const HeldState held = stopped_ ? held_after_stop_ : ReadHeldState(*sim_->adapter(), false);
        text +=
            Format("  held: %" PRIu32 " entries now, %" PRIu32 " at the peak, %" PRIu32 " posted and %" PRIu32
                   " held table slots, bounce buffer %s; %" PRIu32 " recoveries (%" PRIu32 " failed)%s\n",
                   held.held, held.held_peak, held.posted_slots, held.held_slots,
                   held.bounce_busy ? "taken" : "free", held.recoveries, held.recovery_failures,
                   settled_ ? "" : "; NOT released after the server stopped");
    }
    text += Format(
        "  time: %.3f s summed over the requests, which overlap (not wall time), %.3f s of it from "
        "start to completion of their commands\n",
        static_cast<double>(c.request_ns) / 1e9, static_cast<double>(c.driver_ns) / 1e9);
    const std::vector<Violation> found = violations();
    if (found.empty()) {
        text += "  verifier: no violations\n";
    } else {
        text += Format("  verifier: %zu violations\n", found.size());
        for (const Violation& violation : found) {
            text += "    " + violation.rule + ": " + violation.detail + "\n";
        }
    }
    return text;
}

}  // namespace zsim::nbd
