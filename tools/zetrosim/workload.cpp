#include "tools/zetrosim/workload.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <random>
#include <set>
#include <thread>

#include "tools/zetrosim/block_stamp.h"

namespace zsim::cli {

namespace {

constexpr uint8_t kRead10 = 0x28;
constexpr uint8_t kWrite10 = 0x2A;
constexpr uint8_t kRead16 = 0x88;
constexpr uint8_t kWrite16 = 0x8A;
constexpr uint64_t kRead10Limit = 1ull << 32;  // blocks a READ(10) can address
constexpr unsigned kPercent = 100;
constexpr uint64_t kProgressEvery = 2048;
constexpr uint32_t kGarbageValue = 0x7E000000;  // designates no lent frame and no record
constexpr uint32_t kPageSize = 4096;
constexpr uint64_t kThreadedStepNs = 1'000;
constexpr uint64_t kJobSeedStep = 0x9E3779B97F4A7C15ull;

struct InFlight {
    Slot* slot = nullptr;
    uint8_t* buffer = nullptr;
    bool write = false;
    uint32_t target = 0;
    uint64_t lba = 0;
    uint32_t blocks = 0;
    uint64_t sequence = 0;
};

uint64_t Key(uint32_t target, uint64_t lba) {
    return static_cast<uint64_t>(target) << 48 | lba;
}

// State shared by the submitting jobs of one phase; `mutex` guards it.
struct Shared {
    std::mutex mutex;
    DiskState* state = nullptr;
    std::set<uint64_t> busy;  // Key of the first block of each request in flight
    PhaseStats* stats = nullptr;
    uint64_t next_sequence = 1;
    uint64_t issued = 0;
    uint64_t done = 0;
    uint64_t total = 0;
    std::vector<uint8_t*> buffers;  // one per queue slot
};

class Job {
public:
    Job(SimMachine& sim, const WorkloadSetup& setup, Shared& shared, unsigned depth, size_t first_buffer,
        uint64_t seed)
        : sim_(sim),
          setup_(setup),
          shared_(shared),
          depth_(depth),
          first_buffer_(first_buffer),
          random_(seed) {}

    void run();

private:
    bool issue(size_t buffer_index);
    void complete(InFlight& io);
    void check_timeouts();
    void inject_controller_faults();

    SimMachine& sim_;
    const WorkloadSetup& setup_;
    Shared& shared_;
    unsigned depth_;
    size_t first_buffer_;
    std::mt19937_64 random_;
    uint64_t sequential_ = 0;
    std::vector<InFlight> inflight_;
    std::vector<size_t> free_buffers_;
};

bool IsWritePattern(Pattern rw) {
    return rw == Pattern::Write || rw == Pattern::RandWrite;
}

bool IsRandom(Pattern rw) {
    return rw == Pattern::RandRead || rw == Pattern::RandWrite || rw == Pattern::RandRw;
}

void Job::inject_controller_faults() {
    for (const FaultRate& fault : setup_.faults) {
        if (fault.rate <= 0) {
            continue;
        }
        std::bernoulli_distribution draw(fault.rate);
        if (fault.kind == Fault::Garbage && draw(random_)) {
            sim_.model().push_outbound(kGarbageValue | static_cast<uint32_t>(random_() & 0xFFFF) << 4);
            std::lock_guard lock(shared_.mutex);
            ++shared_.stats->garbage_injected;
        }
    }
}

bool Job::issue(size_t buffer_index) {
    const WorkloadOptions& options = setup_.options;
    const uint32_t blocks = options.bs / kBlockSize;
    const uint64_t slots_per_disk = setup_.disk_size / options.bs;
    InFlight io;
    {
        std::lock_guard lock(shared_.mutex);
        if (shared_.issued >= shared_.total) {
            return false;
        }
        // Draw until the range is free; with depth far below the disk's
        // slots this ends at once.
        for (;;) {
            if (IsRandom(options.rw)) {
                io.target = static_cast<uint32_t>(random_() % setup_.targets);
                io.lba = random_() % slots_per_disk * blocks;
            } else {
                const uint64_t index = sequential_++;
                io.target = static_cast<uint32_t>(index % setup_.targets);
                io.lba = index / setup_.targets % slots_per_disk * blocks;
            }
            if (!shared_.busy.contains(Key(io.target, io.lba))) {
                break;
            }
        }
        if (options.rw == Pattern::RandRw) {
            io.write = random_() % kPercent >= options.rwmixread;
        } else {
            io.write = IsWritePattern(options.rw);
        }
        shared_.busy.insert(Key(io.target, io.lba));
        ++shared_.issued;
        if (io.write) {
            io.sequence = shared_.next_sequence++;
        }
    }
    io.blocks = blocks;
    io.buffer = shared_.buffers[buffer_index];
    if (options.verify) {
        if (io.write) {
            for (uint32_t block = 0; block < blocks; ++block) {
                StampBlock(io.buffer + block * kBlockSize, io.target, io.lba + block, io.sequence);
            }
        } else {
            std::memset(io.buffer, 0xA5, options.bs);  // stale bytes must not pass for data
        }
    }

    io.slot = &sim_.acquire();
    SCSI_REQUEST_BLOCK& srb = io.slot->srb();
    void* extension = srb.SrbExtension;
    std::memset(&srb, 0, sizeof(srb));
    srb.Length = sizeof(SCSI_REQUEST_BLOCK);
    srb.SrbExtension = extension;
    srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
    srb.TargetId = static_cast<UCHAR>(io.target);
    srb.QueueAction = SRB_SIMPLE_TAG_REQUEST;
    srb.SrbFlags = (io.write ? SRB_FLAGS_DATA_OUT : SRB_FLAGS_DATA_IN) | SRB_FLAGS_QUEUE_ACTION_ENABLE;
    srb.DataBuffer = io.buffer;
    srb.DataTransferLength = options.bs;
    srb.TimeOutValue = static_cast<ULONG>(kRequestTimeoutNs / 1'000'000'000ull);
    srb.SenseInfoBuffer = io.slot->sense.data();
    srb.SenseInfoBufferLength = kSenseBufferSize;
    if (io.lba + blocks <= kRead10Limit) {
        srb.CdbLength = 10;
        srb.Cdb[0] = io.write ? kWrite10 : kRead10;
        for (int i = 0; i < 4; ++i) {
            srb.Cdb[2 + i] = static_cast<UCHAR>(io.lba >> (24 - 8 * i));
        }
        srb.Cdb[7] = static_cast<UCHAR>(blocks >> 8);
        srb.Cdb[8] = static_cast<UCHAR>(blocks);
    } else {
        srb.CdbLength = 16;
        srb.Cdb[0] = io.write ? kWrite16 : kRead16;
        for (int i = 0; i < 8; ++i) {
            srb.Cdb[2 + i] = static_cast<UCHAR>(io.lba >> (56 - 8 * i));
        }
        for (int i = 0; i < 4; ++i) {
            srb.Cdb[10 + i] = static_cast<UCHAR>(blocks >> (24 - 8 * i));
        }
    }
    inject_controller_faults();
    sim_.submit(*io.slot, sim_.latency().next(io.write, options.bs));
    inflight_.push_back(io);
    return true;
}

void Job::complete(InFlight& io) {
    SCSI_REQUEST_BLOCK& srb = io.slot->srb();
    const UCHAR status = SRB_STATUS(srb.SrbStatus);
    const uint64_t latency = sim_.now_ns() - io.slot->submitted_ns;
    const bool success = status == SRB_STATUS_SUCCESS;
    const WorkloadOptions& options = setup_.options;

    std::lock_guard lock(shared_.mutex);
    PhaseStats& stats = *shared_.stats;
    DirectionStats& direction = stats.directions[io.write ? 1 : 0];
    ++direction.requests;
    direction.bytes += options.bs;
    direction.latencies_ns.push_back(latency);
    ++direction.statuses[status];
    if (options.verify) {
        for (uint32_t block = 0; block < io.blocks; ++block) {
            const uint64_t lba = io.lba + block;
            if (io.write) {
                shared_.state->set(io.target, lba, success ? io.sequence : DiskState::kUnknown);
                continue;
            }
            const uint64_t expected = shared_.state->expected(io.target, lba);
            if (!success || expected == DiskState::kUnknown) {
                ++stats.verify.blocks_skipped;
                continue;
            }
            ++stats.verify.blocks_checked;
            if (auto problem = CheckBlock(io.buffer + block * kBlockSize, io.target, lba, expected)) {
                ++stats.verify.mismatches;
                if (!stats.verify.first_mismatch) {
                    char where[96];
                    std::snprintf(where, sizeof(where), "target %" PRIu32 " lba %" PRIu64 ": ", io.target,
                                  lba);
                    stats.verify.first_mismatch = where + *problem;
                }
            }
        }
    }
    shared_.busy.erase(Key(io.target, io.lba));
    ++shared_.done;
    // A request the bus reset completed keeps its record marked until the
    // controller's late completion, which may never come: the port driver
    // gives such a record up, as this does.
    if (status != SRB_STATUS_BUS_RESET) {
        sim_.release(*io.slot);
    }
    if (setup_.progress && shared_.done % kProgressEvery == 0) {
        std::fprintf(stderr, "\r%s: %" PRIu64 "/%" PRIu64 " requests", stats.name.c_str(), shared_.done,
                     shared_.total);
    }
}

void Job::check_timeouts() {
    const uint64_t now = sim_.now_ns();
    for (const InFlight& io : inflight_) {
        if (now >= io.slot->submitted_ns + kRequestTimeoutNs) {
            // The port driver's timeout: it resets the bus, which completes
            // every outstanding request of the path.
            sim_.reset_bus();
            return;
        }
    }
}

void Job::run() {
    for (size_t i = 0; i < depth_; ++i) {
        free_buffers_.push_back(first_buffer_ + i);
    }
    for (;;) {
        while (!free_buffers_.empty()) {
            if (!issue(free_buffers_.back())) {
                break;
            }
            free_buffers_.pop_back();
        }
        if (inflight_.empty()) {
            return;
        }
        sim_.service();
        const std::vector<SCSI_REQUEST_BLOCK*> outstanding = sim_.adapter()->outstanding();
        bool progress = false;
        for (size_t i = 0; i < inflight_.size();) {
            InFlight& io = inflight_[i];
            if (std::find(outstanding.begin(), outstanding.end(), &io.slot->srb()) != outstanding.end()) {
                ++i;
                continue;
            }
            const size_t buffer =
                static_cast<size_t>(std::find(shared_.buffers.begin(), shared_.buffers.end(), io.buffer) -
                                    shared_.buffers.begin());
            complete(io);
            free_buffers_.push_back(buffer);
            inflight_[i] = inflight_.back();
            inflight_.pop_back();
            progress = true;
        }
        if (progress) {
            continue;
        }
        // Nothing completed: move time to the earliest due completion, or,
        // when every request is overdue, to the oldest one's timeout.
        const uint64_t now = sim_.now_ns();
        uint64_t next = UINT64_MAX;
        uint64_t oldest_timeout = UINT64_MAX;
        for (const InFlight& io : inflight_) {
            if (io.slot->due_ns > now) {
                next = std::min(next, io.slot->due_ns);
            }
            oldest_timeout = std::min(oldest_timeout, io.slot->submitted_ns + kRequestTimeoutNs);
        }
        if (sim_.threaded()) {
            // The interrupt thread may not have run yet: time moves only when
            // the controller has nothing left to hand back, and towards a
            // timeout in growing steps.
            std::this_thread::yield();
            if (sim_.model().outbound_pending() != 0 || sim_.model().interrupt_asserted()) {
                continue;
            }
            if (next == UINT64_MAX) {
                uint64_t oldest = UINT64_MAX;
                for (const InFlight& io : inflight_) {
                    oldest = std::min(oldest, io.slot->submitted_ns);
                }
                next = std::min(oldest_timeout, now + std::max<uint64_t>(kThreadedStepNs, now - oldest));
            }
        }
        sim_.advance_to(next != UINT64_MAX ? next : oldest_timeout);
        check_timeouts();
    }
}

}  // namespace

uint64_t DiskState::expected(uint32_t target, uint64_t lba) const {
    const auto found = blocks_.find(Key(target, lba));
    return found == blocks_.end() ? 0 : found->second;
}

void DiskState::set(uint32_t target, uint64_t lba, uint64_t sequence) {
    blocks_[Key(target, lba)] = sequence;
}

uint64_t Percentile(const std::vector<uint64_t>& sorted, double percent) {
    if (sorted.empty()) {
        return 0;
    }
    const double rank = percent / 100.0 * static_cast<double>(sorted.size());
    size_t index = static_cast<size_t>(rank);
    if (static_cast<double>(index) < rank) {
        ++index;
    }
    index = std::clamp<size_t>(index, 1, sorted.size());
    return sorted[index - 1];
}

PhaseStats RunWorkload(SimMachine& sim, const WorkloadSetup& setup, DiskState& state,
                       const std::string& name) {
    PhaseStats stats;
    stats.name = name;
    stats.verify.enabled = setup.options.verify;
    Shared shared;
    shared.state = &state;
    shared.stats = &stats;
    shared.total = setup.options.number_ios;

    // Fragmented data buffers, one per queue slot, in half-page pieces far apart.
    PhysicalMemory& memory = sim.machine().memory();
    const uint32_t bs = setup.options.bs;
    const uint64_t pieces = (bs + kPieceSize - 1) / kPieceSize;
    const uint64_t region = (pieces * kPieceStride + kPageSize - 1) / kPageSize * kPageSize;
    const uint64_t base = sim.config().dma64 ? kBufferPhysical64 : kBufferPhysical32;
    for (unsigned i = 0; i < setup.options.iodepth; ++i) {
        shared.buffers.push_back(static_cast<uint8_t*>(memory.map_scattered(
            bs, kPieceSize, base + i * region, kPieceStride, name + " buffer " + std::to_string(i))));
    }

    for (const FaultRate& fault : setup.faults) {
        switch (fault.kind) {
            case Fault::Short:
                sim.disks().set_fault_rate(FaultKind::ShortTransfer, fault.rate);
                break;
            case Fault::Overrun:
                sim.disks().set_fault_rate(FaultKind::Overrun, fault.rate);
                break;
            case Fault::Recovered:
                sim.disks().set_fault_rate(FaultKind::RecoveredError, fault.rate);
                break;
            case Fault::Hold:
                sim.disks().set_fault_rate(FaultKind::Hold, fault.rate);
                break;
            case Fault::Drop:
                sim.disks().set_fault_rate(FaultKind::Drop, fault.rate);
                break;
            case Fault::Dup:
                // A duplicated completion as faulty firmware makes it: a fast
                // completion's Context posted twice, a reply filled into two
                // lent frames. Posting one reply frame's value twice would
                // hand the driver a frame the firmware no longer holds.
                sim.disks().set_fault_rate(FaultKind::Duplicate, fault.rate);
                break;
            case Fault::Garbage:
                break;  // drawn per request by the job
        }
    }

    const unsigned resets_before = sim.resets();
    const uint64_t duplicates_before =
        sim.disks().counters().faults[static_cast<size_t>(FaultKind::Duplicate)];
    const uint64_t sim_start = sim.now_ns();
    const auto host_start = std::chrono::steady_clock::now();
    const unsigned jobs = std::min(setup.jobs, setup.options.iodepth);
    if (jobs <= 1) {
        Job job(sim, setup, shared, setup.options.iodepth, 0, setup.options.seed);
        job.run();
    } else {
        std::vector<std::thread> threads;
        unsigned first = 0;
        for (unsigned j = 0; j < jobs; ++j) {
            const unsigned depth = setup.options.iodepth / jobs + (j < setup.options.iodepth % jobs ? 1 : 0);
            threads.emplace_back([&, depth, first, j] {
                MachineScope scope(sim.machine());
                Job job(sim, setup, shared, depth, first, setup.options.seed + j * kJobSeedStep);
                job.run();
            });
            first += depth;
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
    }
    stats.host_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - host_start).count();
    stats.sim_ns = sim.now_ns() - sim_start;
    sim.disks().clear_faults();
    // Completions the controller still holds arrive late; the driver must drop them.
    sim.disks().release_held(sim.model());
    sim.advance_to(sim.now_ns() + 1);
    sim.service();
    stats.bus_resets = sim.resets() - resets_before;
    stats.duplicates_injected =
        sim.disks().counters().faults[static_cast<size_t>(FaultKind::Duplicate)] - duplicates_before;
    if (setup.progress) {
        std::fprintf(stderr, "\r%*s\r", 60, "");
    }
    for (DirectionStats& direction : stats.directions) {
        std::sort(direction.latencies_ns.begin(), direction.latencies_ns.end());
    }
    for (uint8_t* buffer : shared.buffers) {
        memory.unmap(buffer);
    }
    return stats;
}

}  // namespace zsim::cli
