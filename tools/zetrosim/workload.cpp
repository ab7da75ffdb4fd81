#include "tools/zetrosim/workload.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>

#include "sim/format.h"
#include "sim/scsi.h"
#include "sim/spin_lock.h"
#include "tools/zetrosim/block_stamp.h"
#include "tools/zetrosim/progress.h"

namespace zsim::cli {

std::atomic<bool> g_stop_requested{false};

const char kIoLogHeader[] =
    "# start_ns,complete_ns,latency_ns,direction,target,offset,bytes,transferred,status\n";

namespace {

constexpr uint64_t kRead10Limit = 1ull << 32;  // blocks a READ(10) can address
constexpr unsigned kPercent = 100;
constexpr uint64_t kProgressEvery = 64;         // completions between looks at the clock
constexpr uint32_t kGarbageValue = 0x7E000000;  // designates no lent frame and no record
constexpr uint32_t kPageSize = 4096;
constexpr uint64_t kJobSeedStep = 0x9E3779B97F4A7C15ull;
constexpr uint64_t kStaleWord = 0xA5A5A5A5A5A5A5A5ull;  // neither a stamp's magic nor zero
// How long the end of a phase lets the driver release what it holds: its own
// recovery of the controller takes 20 to 25 s, after 2 s of holding, and is
// tried again when a restart fails.
constexpr uint64_t kSettleLimitNs = 120'000'000'000ull;

constexpr unsigned kTargetShift = 48;  // a key: the target above the block address

uint64_t Key(uint32_t target, uint64_t lba) {
    return static_cast<uint64_t>(target) << kTargetShift | lba;
}

// The first blocks of the requests in flight: an open-addressing set with
// linear probing and backward-shift deletion, four times as large as the
// depth, so a lookup is one or two probes.
class BusySet {
public:
    // The size must be a power of two, because home() and next() wrap with a mask: depth 5 asks
    // for 20 slots and gets 32. At most a quarter of the slots is ever taken, so there is an empty
    // slot to end every probe.
    explicit BusySet(unsigned depth) {
        size_t size = 16;
        while (size < 4 * static_cast<size_t>(depth)) {
            size *= 2;
        }
        slots_.assign(size, kEmpty);
    }
    bool contains(uint64_t key) const {
        for (size_t at = home(key);; at = next(at)) {
            if (slots_[at] == key) {
                return true;
            }
            if (slots_[at] == kEmpty) {
                return false;
            }
        }
    }
    // Does not look for the key first. issue() calls contains() under the same lock, so a key is
    // never in the set twice and one erase() removes it.
    void insert(uint64_t key) {
        size_t at = home(key);
        while (slots_[at] != kEmpty) {
            at = next(at);
        }
        slots_[at] = key;
    }
    // An absent key leaves the set as it was.
    void erase(uint64_t key) {
        size_t at = home(key);
        while (slots_[at] != key) {
            if (slots_[at] == kEmpty) {
                return;
            }
            at = next(at);
        }
        // Shift back the entries of the run that follows, so no lookup stops early.
        for (size_t gap = at, probe = next(at);; probe = next(probe)) {
            if (slots_[probe] == kEmpty) {
                slots_[gap] = kEmpty;
                return;
            }
            const size_t wanted = home(slots_[probe]);
            // An entry may move back only if its home does not lie after the gap, up to its own
            // place. With the gap at 3 and the probe at 5, homes 4 and 5 stay, since a lookup from
            // there never passes 3, and others move. The second form is for a run that wraps: gap
            // 15, probe 1 of 16 slots, where homes 0 and 1 stay.
            const bool movable =
                gap <= probe ? (wanted <= gap || wanted > probe) : (wanted <= gap && wanted > probe);
            if (movable) {
                slots_[gap] = slots_[probe];
                gap = probe;
            }
        }
    }

private:
    static constexpr uint64_t kEmpty = UINT64_MAX;
    size_t home(uint64_t key) const {
        return static_cast<size_t>((key * kJobSeedStep) >> 40) & (slots_.size() - 1);
    }
    size_t next(size_t at) const { return (at + 1) & (slots_.size() - 1); }
    std::vector<uint64_t> slots_;
};

// State shared by the submitting jobs of one phase; `mutex` guards it (a
// spin lock: taken twice a request, and nearly always by one job alone).
struct Shared {
    explicit Shared(unsigned depth) : busy(depth) {}
    SpinLock mutex;
    DiskState* state = nullptr;
    BusySet busy;
    PhaseStats* stats = nullptr;
    uint64_t issued = 0;
    uint64_t done = 0;
    uint64_t total = 0;
    // Recoveries already seen when the phase began, and the virtual time the
    // phase's first one was seen (UINT64_MAX: none yet).
    uint64_t recoveries_before = 0;
    uint64_t first_recovery_ns = UINT64_MAX;
    ProgressLine* progress = nullptr;  // null: none shown
};

// One queue slot of a job: a request record and a data buffer, and what the
// request in it does. Linked in submission order while in flight.
struct Io {
    // Kept from one request to the next; null before the first one and after the record was given
    // up, which makes issue() acquire another.
    Slot* slot = nullptr;
    uint8_t* buffer = nullptr;
    bool write = false;
    uint32_t target = 0;
    uint64_t lba = 0;
    uint64_t sequence = 0;
    uint64_t* entries = nullptr;  // the blocks' verify state when in one chunk (DiskState::span)
    Io* older = nullptr;
    Io* newer = nullptr;
};

bool IsWritePattern(Pattern rw) {
    return rw == Pattern::Write || rw == Pattern::RandWrite;
}

bool IsRandom(Pattern rw) {
    return rw == Pattern::RandRead || rw == Pattern::RandWrite || rw == Pattern::RandRw;
}

class Job {
public:
    Job(SimMachine& sim, const WorkloadSetup& setup, Shared& shared, std::vector<uint8_t*> buffers,
        uint64_t seed)
        : sim_(sim),
          setup_(setup),
          shared_(shared),
          random_(seed),
          blocks_(setup.options.bs / kBlockSize),
          slots_per_disk_(setup.disk_size / setup.options.bs),
          ios_(buffers.size()) {
        for (size_t i = 0; i < ios_.size(); ++i) {
            ios_[i].buffer = buffers[i];
            free_.push_back(&ios_[i]);
        }
        for (const FaultRate& fault : setup.faults) {
            if (fault.kind == Fault::Garbage && fault.rate > 0) {
                garbage_ = std::bernoulli_distribution(fault.rate);
                garbage_on_ = true;
            }
        }
    }
    ~Job() {
        for (Io& io : ios_) {
            if (io.slot != nullptr) {
                sim_.release(*io.slot);
            }
        }
    }

    void run();

private:
    bool issue(Io& io);
    void complete(Io& io);
    void abandon(Io& io);
    static std::optional<uint64_t> EarliestDeadline(void* job);
    void link(Io& io);
    void unlink(Io& io);

    SimMachine& sim_;
    const WorkloadSetup& setup_;
    Shared& shared_;
    std::mt19937_64 random_;
    const uint32_t blocks_;          // of a request
    const uint64_t slots_per_disk_;  // requests' ranges on the smallest disk
    // Counted by each job for itself, from 0 in each phase.
    uint64_t sequential_ = 0;
    std::vector<Io> ios_;
    std::vector<Io*> free_;
    CompletionQueue queue_;
    Io* oldest_ = nullptr;
    Io* newest_ = nullptr;
    size_t in_flight_ = 0;
    bool garbage_on_ = false;
    std::bernoulli_distribution garbage_;
};

// Appends at the newest end. The conditional picks the pointer to set: the former newest request's
// `newer`, or `oldest_` when the list was empty.
void Job::link(Io& io) {
    io.older = newest_;
    io.newer = nullptr;
    (newest_ != nullptr ? newest_->newer : oldest_) = &io;
    newest_ = &io;
    ++in_flight_;
}

// Works at any position, since requests complete in any order. The links of `io` itself keep their
// old values until link() sets both again.
void Job::unlink(Io& io) {
    (io.older != nullptr ? io.older->newer : oldest_) = io.newer;
    (io.newer != nullptr ? io.newer->older : newest_) = io.older;
    --in_flight_;
}

bool Job::issue(Io& io) {
    const WorkloadOptions& options = setup_.options;
    const uint32_t blocks = blocks_;
    const uint64_t slots_per_disk = slots_per_disk_;
    {
        std::lock_guard lock(shared_.mutex);
        if (shared_.issued >= shared_.total || g_stop_requested.load(std::memory_order_relaxed)) {
            return false;
        }
        // Draw until the range is free; the options leave more ranges than
        // the depth, so this ends.
        for (;;) {
            if (IsRandom(options.rw)) {
                io.target = setup_.target(random_() % setup_.targets);
                io.lba = random_() % slots_per_disk * blocks;
            } else {
                const uint64_t index = sequential_++;
                io.target = setup_.target(index % setup_.targets);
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
        io.sequence = io.write ? shared_.state->next_sequence() : 0;
        if (options.verify) {
            // Found now, read or written at completion: the entries are
            // fetched while the request is in flight.
            io.entries = shared_.state->span(io.target, io.lba, blocks, io.write);
            if (io.entries != nullptr) {
                __builtin_prefetch(io.entries);
            }
        }
    }
    if (options.verify) {
        if (io.write) {
            StampBlocks(io.buffer, blocks, io.target, io.lba, io.sequence);
        } else {
            // Each block's first word spoiled: a block the read did not fill
            // carries no header (or is not zero), whatever the buffer held.
            for (uint32_t block = 0; block < blocks; ++block) {
                std::memcpy(io.buffer + block * kBlockSize, &kStaleWord, sizeof(kStaleWord));
            }
        }
    }

    if (io.slot == nullptr) {
        io.slot = &sim_.acquire();
        io.slot->queue.store(&queue_, std::memory_order_relaxed);
        io.slot->owner = &io;
    }
    SimMachine::clear_request(*io.slot);
    SCSI_REQUEST_BLOCK& srb = io.slot->srb();
    srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
    srb.TargetId = static_cast<UCHAR>(io.target);
    srb.QueueAction = SRB_SIMPLE_TAG_REQUEST;
    srb.SrbFlags = (io.write ? SRB_FLAGS_DATA_OUT : SRB_FLAGS_DATA_IN) | SRB_FLAGS_QUEUE_ACTION_ENABLE;
    srb.DataBuffer = io.buffer;
    srb.DataTransferLength = options.bs;
    srb.TimeOutValue = static_cast<ULONG>(sim_.config().request_timeout_ns / kNsPerSecond);
    srb.SenseInfoBuffer = io.slot->sense.data();
    srb.SenseInfoBufferLength = kSenseBufferSize;
    io.slot->sense[0] = 0;
    if (io.lba + blocks <= kRead10Limit) {
        srb.CdbLength = 10;
        srb.Cdb[0] = io.write ? scsi::kWrite10 : scsi::kRead10;
        for (int i = 0; i < 4; ++i) {
            srb.Cdb[2 + i] = static_cast<UCHAR>(io.lba >> (24 - 8 * i));
        }
        srb.Cdb[7] = static_cast<UCHAR>(blocks >> 8);
        srb.Cdb[8] = static_cast<UCHAR>(blocks);
    } else {
        srb.CdbLength = 16;
        srb.Cdb[0] = io.write ? scsi::kWrite16 : scsi::kRead16;
        for (int i = 0; i < 8; ++i) {
            srb.Cdb[2 + i] = static_cast<UCHAR>(io.lba >> (56 - 8 * i));
        }
        for (int i = 0; i < 4; ++i) {
            srb.Cdb[10 + i] = static_cast<UCHAR>(blocks >> (24 - 8 * i));
        }
    }
    if (garbage_on_ && garbage_(random_)) {
        sim_.model().push_outbound(kGarbageValue | static_cast<uint32_t>(random_() & 0xFFFF) << 4);
        std::lock_guard lock(shared_.mutex);
        ++shared_.stats->faults[static_cast<size_t>(Fault::Garbage)].injected;
    }
    link(io);
    sim_.submit(*io.slot, sim_.service_time(io.write, options.bs));
    return true;
}

void Job::complete(Io& io) {
    unlink(io);
    // The completion call published the request (the queue's lock orders
    // it after the port driver's last write to it).
    const SCSI_REQUEST_BLOCK& srb = io.slot->srb();
    const UCHAR status = SRB_STATUS(srb.SrbStatus);
    const ULONG transferred = srb.DataTransferLength;
    // Sense is there when the driver says so, or when it copied sense data
    // with a good status (a recovered error): the buffer's response code was
    // cleared before the request went out.
    const bool autosense = (srb.SrbStatus & SRB_STATUS_AUTOSENSE_VALID) != 0 || SenseFilled(io.slot->sense);
    const uint64_t now = io.slot->completed_ns;
    const uint64_t latency = now - io.slot->submitted_ns;
    const bool success = status == SRB_STATUS_SUCCESS;
    const WorkloadOptions& options = setup_.options;

    std::lock_guard lock(shared_.mutex);
    PhaseStats& stats = *shared_.stats;
    DirectionStats& direction = stats.directions[io.write ? 1 : 0];
    ++direction.statuses[status % kStatusCount];
    if (success) {
        ++direction.ios;
        direction.io_bytes += transferred;
        direction.lat.add(latency);
        if (shared_.first_recovery_ns == UINT64_MAX && sim_.recoveries_seen() > shared_.recoveries_before)
            [[unlikely]] {
            shared_.first_recovery_ns = sim_.recovery_seen_at(shared_.recoveries_before);
        }
        if (now >= shared_.first_recovery_ns) [[unlikely]] {
            ++stats.served_after_recovery;
        }
    } else {
        ++direction.errors;
    }
    if (status == SRB_STATUS_PENDING) {
        ++stats.never_completed;
    } else if (status == SRB_STATUS_BUS_RESET) {
        ++stats.timed_out;
    } else if (status == SRB_STATUS_DATA_OVERRUN) {
        ++stats.faults[static_cast<size_t>(transferred < options.bs ? Fault::Short : Fault::Overrun)]
              .observed;
    }
    if (autosense) {
        const uint8_t key = io.slot->sense[scsi::kSenseKeyByte] & scsi::kSenseKeyMask;
        const uint8_t asc = io.slot->sense[scsi::kSenseAscByte];
        const uint8_t ascq = io.slot->sense[scsi::kSenseAscqByte];
        if (success && key == scsi::kKeyRecoveredError) {
            ++stats.faults[static_cast<size_t>(Fault::Recovered)].observed;
        }
        auto seen = std::find_if(stats.sense.begin(), stats.sense.end(), [&](const SenseCount& sense) {
            return sense.key == key && sense.asc == asc && sense.ascq == ascq;
        });
        if (seen == stats.sense.end()) {
            stats.sense.push_back({key, asc, ascq, 0});
            seen = stats.sense.end() - 1;
        }
        ++seen->count;
    }
    if (options.verify) {
        const uint32_t blocks = blocks_;
        DiskState& state = *shared_.state;
        if (io.write) {
            const uint64_t value = success ? io.sequence : DiskState::kUnknown;
            if (io.entries != nullptr) {
                std::fill(io.entries, io.entries + blocks, value);
            } else {
                for (uint32_t block = 0; block < blocks; ++block) {
                    state.set(io.target, io.lba + block, value);
                }
            }
        } else if (!success) {
            stats.verify.blocks_skipped += blocks;
        } else {
            // No entries for blocks in one chunk: the chunk was never written
            // when the read went out, and no write could touch these blocks since.
            const uint64_t* entries = io.entries;
            const bool whole = DiskState::InOneChunk(io.lba, blocks);
            uint32_t unknown = 0;
            for (uint32_t block = 0; block < blocks; ++block) {
                const uint64_t lba = io.lba + block;
                const uint64_t expected =
                    entries != nullptr ? entries[block] : (whole ? 0 : state.expected(io.target, lba));
                if (expected == DiskState::kUnknown) {
                    ++unknown;
                    continue;
                }
                const uint8_t* data = io.buffer + block * kBlockSize;
                if (BlockMatches(data, io.target, lba, expected)) [[likely]] {
                    continue;
                }
                if (auto problem = CheckBlock(data, io.target, lba, expected)) {
                    ++stats.verify.mismatches;
                    if (!stats.verify.first_mismatch) {
                        stats.verify.first_mismatch =
                            Format("target %" PRIu32 " lba %" PRIu64 ": ", io.target, lba) + *problem;
                    }
                }
            }
            stats.verify.blocks_skipped += unknown;
            stats.verify.blocks_checked += blocks - unknown;
        }
    }
    if (setup_.io_log != nullptr) {
        std::fprintf(
            setup_.io_log,
            "%" PRIu64 ",%" PRIu64 ",%" PRIu64 ",%s,%" PRIu32 ",%" PRIu64 ",%" PRIu32 ",%" PRIu32 ",%s\n",
            io.slot->submitted_ns, now, latency, io.write ? "write" : "read", io.target, io.lba * kBlockSize,
            options.bs, static_cast<uint32_t>(transferred), SrbStatusName(status).c_str());
    }
    shared_.busy.erase(Key(io.target, io.lba));
    ++shared_.done;
    // The record stays with the slot whatever the request ended with, as the
    // port driver's pool of records does: after a bus reset the controller
    // may still complete the request, and the driver must never post that
    // record's Context again while it may.
    if (shared_.progress != nullptr && shared_.done % kProgressEvery == 0) {
        shared_.progress->update(shared_.done);
    }
}

// `io` is lost: the bus reset after its timeout did not complete it, or
// nothing will ever complete it. Its record is given up (a completion that
// still comes goes nowhere) and it is counted as never completed.
void Job::abandon(Io& io) {
    unlink(io);
    io.slot->queue.store(nullptr, std::memory_order_release);
    io.slot->owner = nullptr;
    io.slot = nullptr;
    {
        std::lock_guard lock(shared_.mutex);
        ++shared_.stats->never_completed;
        // Only the error count rises: there was no completion, so there is no status, latency or
        // transfer to record.
        ++shared_.stats->directions[io.write ? 1 : 0].errors;
        // Whether the write reached the disk is not known, so later reads skip these blocks until
        // a write succeeds.
        if (io.write && setup_.options.verify) {
            const uint32_t blocks = setup_.options.bs / kBlockSize;
            for (uint32_t block = 0; block < blocks; ++block) {
                shared_.state->set(io.target, io.lba + block, DiskState::kUnknown);
            }
        }
        shared_.busy.erase(Key(io.target, io.lba));
        ++shared_.done;
    }
    free_.push_back(&io);
}

void Job::run() {
    for (;;) {
        while (!free_.empty() && issue(*free_.back())) {
            free_.pop_back();
        }
        Slot* done = queue_.take();
        if (done == nullptr && !sim_.threaded()) {
            sim_.service();
            done = queue_.take();
        }
        if (done != nullptr) {
            while (done != nullptr) {
                Slot* next = done->next_done;
                Io& io = *static_cast<Io*>(done->owner);
                complete(io);
                free_.push_back(&io);
                done = next;
            }
            continue;
        }
        if (in_flight_ == 0) {
            return;
        }
        const SimMachine::Step step = sim_.idle_step(*oldest_->slot, &Job::EarliestDeadline, this);
        if (step == SimMachine::Step::Busy) {
            std::this_thread::yield();
        } else if (step == SimMachine::Step::TimedOut && sim_.outstanding(*oldest_->slot)) {
            const std::optional<uint64_t> deadline = sim_.deadline(*oldest_->slot);
            if (deadline && *deadline <= sim_.now_ns()) {
                abandon(*oldest_);  // the reset that its timeout made did not complete it
            }
        } else if (step == SimMachine::Step::Stuck) {
            // Nothing is due and nothing can time out: none of these will
            // ever complete.
            while (oldest_ != nullptr) {
                {
                    std::lock_guard lock(shared_.mutex);
                    ++shared_.stats->stuck;
                }
                abandon(*oldest_);
            }
        }
    }
}

std::optional<uint64_t> Job::EarliestDeadline(void* context) {
    const Job& job = *static_cast<const Job*>(context);
    std::optional<uint64_t> earliest;
    for (const Io* io = job.oldest_; io != nullptr; io = io->newer) {
        if (const std::optional<uint64_t> deadline = job.sim_.deadline(*io->slot)) {
            earliest = earliest ? std::min(*earliest, *deadline) : *deadline;
        }
    }
    return earliest;
}

}  // namespace

uint64_t* DiskState::chunk(uint32_t target, uint64_t lba, bool make) const {
    const uint64_t index = lba >> kChunkBits;
    if (target < table_.size() && index < table_[target].size()) {
        if (Chunk* found = table_[target][index]) {
            return found->data();
        }
    }
    return make ? add_chunk(target, index) : nullptr;
}

uint64_t* DiskState::add_chunk(uint32_t target, uint64_t index) const {
    Chunk* made = make_chunk();
    try {
        if (target >= table_.size()) {
            table_.resize(target + 1);
        }
        std::vector<Chunk*>& chunks = table_[target];
        if (index >= chunks.size()) {
            chunks.resize(std::max<uint64_t>(index + 1, 2 * chunks.size()));
        }
    } catch (const std::bad_alloc&) {
        free_.push_back(made);
        throw;
    }
    table_[target][index] = made;
    return made->data();
}

DiskState::Chunk* DiskState::make_chunk() const {
    Chunk* made = nullptr;
    if (!free_.empty()) {
        made = free_.back();
        free_.pop_back();
    } else {
        made = slabs_.carve();
    }
    made->fill(0);  // a pooled slab, or a forgotten disk's chunk, holds what it held
    return made;
}

uint64_t* DiskState::span(uint32_t target, uint64_t lba, uint32_t count, bool make) {
    if (!InOneChunk(lba, count)) {
        return nullptr;
    }
    uint64_t* blocks = chunk(target, lba, make);
    // The low 12 bits index the chunk: block 4100 is entry 4 of chunk 1.
    return blocks == nullptr ? nullptr : blocks + (lba & ((1u << kChunkBits) - 1));
}

uint64_t DiskState::expected(uint32_t target, uint64_t lba) const {
    const uint64_t* blocks = chunk(target, lba, false);
    return blocks == nullptr ? 0 : blocks[lba & ((1u << kChunkBits) - 1)];
}

void DiskState::forget(uint32_t target) {
    if (target >= table_.size()) {
        return;
    }
    for (Chunk* chunk : table_[target]) {
        if (chunk != nullptr) {
            free_.push_back(chunk);
        }
    }
    std::vector<Chunk*>().swap(table_[target]);
}

void DiskState::set(uint32_t target, uint64_t lba, uint64_t sequence) {
    // With `make` set chunk() never returns null, so the result can be indexed directly.
    chunk(target, lba, true)[lba & ((1u << kChunkBits) - 1)] = sequence;
}

uint64_t PhaseStats::unhit() const {
    // A held or dropped completion ends its request with the bus reset of
    // the port driver's timeout, and that reset ends every other request in
    // flight on the path too, however many the timing puts there: every
    // request ended BUS_RESET counts as hit, with those short and overrun hit.
    uint64_t hit = 0;
    for (const Fault fault : {Fault::Short, Fault::Overrun}) {
        hit += faults[static_cast<size_t>(fault)].injected;
    }
    for (const DirectionStats& direction : directions) {
        hit += direction.statuses[SRB_STATUS_BUS_RESET];
    }
    const uint64_t ran = directions[0].total() + directions[1].total();
    return ran > hit ? ran - hit : 0;
}

PhaseStats RunWorkload(SimMachine& sim, const WorkloadSetup& setup, DiskState& state,
                       const std::string& name) {
    PhaseStats stats;
    stats.name = name;
    stats.verify.enabled = setup.options.verify;
    stats.requested = setup.options.number_ios;
    Shared shared(setup.options.iodepth);
    shared.state = &state;
    shared.stats = &stats;
    shared.total = setup.options.number_ios;
    std::optional<ProgressLine> progress;
    if (setup.progress) {
        progress.emplace(name, "requests", shared.total, true);
        shared.progress = &*progress;
    }

    // Fragmented data buffers, one per queue slot, in half-page pieces far apart.
    PhysicalMemory& memory = sim.machine().memory();
    const uint32_t bs = setup.options.bs;
    const uint64_t pieces = (bs + kPieceSize - 1) / kPieceSize;
    const uint64_t region = (pieces * kPieceStride + kPageSize - 1) / kPageSize * kPageSize;
    const uint64_t base = sim.config().dma64 ? kBufferPhysical64 : kBufferPhysical32;
    std::vector<uint8_t*> buffers;
    for (unsigned i = 0; i < setup.options.iodepth; ++i) {
        buffers.push_back(static_cast<uint8_t*>(memory.map_scattered(
            bs, kPieceSize, base + i * region, kPieceStride, name + " buffer " + std::to_string(i))));
    }

    struct DiskFault {
        Fault fault;
        FaultKind kind;
    };
    // The kinds the disks inject, from the one table of kinds.
    std::vector<DiskFault> disk_faults;
    for (const FaultKindInfo& info : FaultKinds()) {
        if (info.disk_kind) {
            disk_faults.push_back({info.fault, *info.disk_kind});
        }
    }
    for (const FaultRate& fault : setup.faults) {
        for (const DiskFault& disk : disk_faults) {
            if (disk.fault == fault.kind) {
                sim.disks().set_fault_rate(disk.kind, fault.rate);
            }
        }
    }

    const unsigned resets_before = sim.resets();
    const LaterCounters later_before = sim.adapter()->later_counters();
    const HeldState held_before = sim.held_state();
    sim.take_held_peak();
    shared.recoveries_before = sim.recoveries_seen();
    const DiskCounters counters_before = sim.disks().counters();
    const uint32_t dropped_before = sim.dropped_values();
    const uint64_t sim_start = sim.now_ns();
    const auto host_start = std::chrono::steady_clock::now();
    const unsigned jobs = std::max(1u, std::min(setup.jobs, setup.options.iodepth));
    auto share = [&](unsigned job) {
        const unsigned depth = setup.options.iodepth;
        const unsigned first = job * (depth / jobs) + std::min(job, depth % jobs);
        const unsigned count = depth / jobs + (job < depth % jobs ? 1 : 0);
        return std::vector<uint8_t*>(buffers.begin() + first, buffers.begin() + first + count);
    };
    if (jobs == 1) {
        Job job(sim, setup, shared, buffers, setup.options.seed);
        job.run();
    } else {
        std::vector<std::thread> threads;
        for (unsigned j = 0; j < jobs; ++j) {
            threads.emplace_back([&, j] {
                MachineScope scope(sim.machine());
                Job job(sim, setup, shared, share(j), setup.options.seed + j * kJobSeedStep);
                job.run();
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
    }
    stats.host_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - host_start).count();
    stats.sim_ns = sim.now_ns() - sim_start;
    stats.interrupted = shared.issued < shared.total;
    sim.disks().clear_faults();
    // Completions the controller still holds arrive late; the driver must drop them.
    sim.disks().release_held(sim.model());
    sim.advance_to(sim.now_ns() + 1);
    sim.service();
    stats.held_at_end = sim.held_state().held;
    // What the driver still holds it must release by itself: by the late
    // completions, or by its own recovery of the controller.
    const uint64_t settle_start = sim.now_ns();
    stats.settled = sim.settle(kSettleLimitNs);
    stats.settle_ns = sim.now_ns() - settle_start;
    stats.after_settle = sim.held_state();
    stats.held_peak = sim.take_held_peak();
    stats.recoveries = stats.after_settle.recoveries - held_before.recoveries;
    stats.recovery_failures = stats.after_settle.recovery_failures - held_before.recovery_failures;
    stats.recovery_resets = stats.after_settle.recovery_resets - held_before.recovery_resets;
    const LaterCounters later = sim.adapter()->later_counters();
    stats.busy_answers = later.busy_answers - later_before.busy_answers;
    stats.busy_retries = later.busy_retries - later_before.busy_retries;
    stats.busy_exhausted = later.busy_exhausted - later_before.busy_exhausted;
    stats.pauses = later.pauses - later_before.pauses;
    stats.paused_starts = later.paused_starts - later_before.paused_starts;
    stats.bus_resets = sim.resets() - resets_before;
    const DiskCounters counters = sim.disks().counters();
    for (const DiskFault& disk : disk_faults) {
        const size_t kind = static_cast<size_t>(disk.kind);
        stats.faults[static_cast<size_t>(disk.fault)].injected =
            counters.faults[kind] - counters_before.faults[kind];
    }
    stats.dropped_values = sim.dropped_values() - dropped_before;
    // Holds, drops, duplicates and garbage have no symptom of their own:
    // they show in timed_out and dropped_values, which the report gives
    // once, as shared.
    progress.reset();  // the line goes before the report
    for (uint8_t* buffer : buffers) {
        memory.unmap(buffer);
    }
    return stats;
}

}  // namespace zsim::cli
