// A verified workload of block requests against the virtual disks, in the
// style of fio: a pattern, a block size, a queue depth, a count of requests,
// and, with verification, every block written carrying its stamp and every
// block read checked against the last completed write.
//
// Requests in flight never share a block: a request whose range is busy is
// drawn again, so what a read must find is always known. A write that did
// not complete with success leaves its blocks unknown (not checked) until the
// next successful write.
//
// Cost per request does not depend on the depth: completions arrive through
// a CompletionQueue, the requests in flight are a list in submission order
// (the oldest first, for the timeout), busy ranges an open-addressing set,
// and nothing is allocated once the queue slots are made.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/disks/chunk_table.h"
#include "tools/zetrosim/latency_stats.h"
#include "tools/zetrosim/options.h"
#include "tools/zetrosim/sim_machine.h"

namespace zsim::cli {

// Set by the SIGINT handler: stop issuing, drain what is in flight, report.
extern std::atomic<bool> g_stop_requested;

constexpr size_t kStatusCount = 64;  // SRB_STATUS values, qualifier bits masked

struct DirectionStats {
    uint64_t ios = 0;       // requests that completed with SUCCESS
    uint64_t io_bytes = 0;  // bytes those moved
    uint64_t errors = 0;    // requests that completed otherwise
    LatencyStats lat;       // simulated completion latency of the successful requests
    std::array<uint64_t, kStatusCount> statuses{};
    uint64_t total() const { return ios + errors; }
};

// Sense data seen in completions, decoded.
struct SenseCount {
    uint8_t key = 0;
    uint8_t asc = 0;
    uint8_t ascq = 0;
    uint64_t count = 0;
};

// What a fault kind did: how often it was injected, how often its own
// effect was seen in a completion (short, overrun, recovered; the others
// share their symptoms, counted in PhaseStats::timed_out and
// dropped_values).
struct FaultCounts {
    uint64_t injected = 0;
    uint64_t observed = 0;
};

struct VerifyStats {
    bool enabled = false;
    uint64_t blocks_checked = 0;
    uint64_t blocks_skipped = 0;  // unknown after a failed write, or the read itself failed
    uint64_t mismatches = 0;
    std::optional<std::string> first_mismatch;
};

struct PhaseStats {
    std::string name;
    std::array<DirectionStats, 2> directions;  // 0 read, 1 write
    VerifyStats verify;
    double host_seconds = 0;
    uint64_t sim_ns = 0;
    unsigned bus_resets = 0;
    uint64_t requested = 0;                         // requests the phase was to run
    uint64_t never_completed = 0;                   // completed with PENDING, or still outstanding at the end
    bool interrupted = false;                       // stopped early by SIGINT
    std::array<FaultCounts, kFaultCount> faults{};  // by Fault
    uint64_t timed_out = 0;                         // requests completed by a bus reset after a timeout
    uint64_t dropped_values = 0;                    // DroppedControllerValues gained during the phase
    std::vector<SenseCount> sense;                  // distinct sense triples, in the order first seen
    // The requests that no fault hit (short and overrun fail the requests
    // they hit; hold and drop end theirs with a bus reset, which ends every
    // request in flight on the path): what the success threshold is judged
    // against.
    uint64_t unhit() const;
    // The port driver's own work during the phase (later_counters).
    uint64_t busy_answers = 0;    // BUSY answers of the driver
    uint64_t busy_retries = 0;    // of them, started again after a pause
    uint64_t busy_exhausted = 0;  // handed back BUSY after the last retry
    uint64_t pauses = 0;          // StorPortPause calls
    uint64_t paused_starts = 0;   // requests a pause held before HwStartIo
    // The driver's held state and its recoveries of the controller.
    uint64_t held_peak = 0;              // most held entries seen during the phase
    uint64_t held_at_end = 0;            // held when its last request had completed
    bool settled = true;                 // nothing held, no recovery under way, after the settle
    uint64_t settle_ns = 0;              // virtual time the settle took
    HeldState after_settle;              // what the driver held then
    uint64_t recoveries = 0;             // recoveries completed during the phase (and its settle)
    uint64_t recovery_failures = 0;      // recoveries whose restart failed
    uint64_t recovery_resets = 0;        // live requests recoveries completed with BUS_RESET
    uint64_t served_after_recovery = 0;  // successful requests completed after the phase's first recovery
    uint64_t stuck = 0;                  // requests given up: outstanding with nothing due and no timeout
};

// What the disks hold, as far as the workload knows: the sequence of the
// last completed write of each block (0: never written; kUnknown: a write did
// not complete cleanly). Blocks live in chunks made on first touch, carved
// as the disks' own are (SlabCarver, sim/disks/chunk_table.h): from pooled
// slabs in huge pages where the kernel grants them, so that a random
// request's entries cost no TLB miss.
class DiskState {
public:
    static constexpr uint64_t kUnknown = UINT64_MAX;
    static constexpr unsigned kChunkBits = 12;  // 4096 blocks, 2 MiB of disk, per chunk
    uint64_t expected(uint32_t target, uint64_t lba) const;
    void set(uint32_t target, uint64_t lba, uint64_t sequence);
    // The entries of `count` blocks from `lba` when they lie in one chunk
    // (made on first touch with `make`), else nullptr; for reading, nullptr
    // also when no block of the chunk was ever written.
    uint64_t* span(uint32_t target, uint64_t lba, uint32_t count, bool make);
    // The sequence number of the next write: one count for the whole run,
    // so that a block written in two phases never carries one stamp twice.
    uint64_t next_sequence() { return next_sequence_++; }
    // Everything known of `target`'s blocks: its disk was removed, and the
    // one added in its place holds zeros.
    void forget(uint32_t target);
    static bool InOneChunk(uint64_t lba, uint32_t count) {
        return (lba & ((1u << kChunkBits) - 1)) + count <= (1u << kChunkBits);
    }

private:
    using Chunk = std::array<uint64_t, 1u << kChunkBits>;
    uint64_t* chunk(uint32_t target, uint64_t lba, bool make) const;
    // A new chunk of zeros for `target`'s chunk number `index`, entered in the table.
    [[gnu::noinline]] uint64_t* add_chunk(uint32_t target, uint64_t index) const;
    // A chunk of zeros: one a forgotten disk left, else a new one.
    Chunk* make_chunk() const;
    // By target, then by chunk number (the block address over the chunk's
    // size); nullptr for a chunk not made yet. Grown as chunks are made.
    mutable std::vector<std::vector<Chunk*>> table_;
    mutable SlabCarver<Chunk> slabs_;
    mutable std::vector<Chunk*> free_;  // of forgotten disks
    uint64_t next_sequence_ = 1;
};

struct WorkloadSetup {
    WorkloadOptions options;
    std::vector<FaultRate> faults;
    unsigned targets = 1;
    // The disks' target numbers when they are not 0..targets-1 (the shell's
    // disks after a removal or an addition), as many as `targets`.
    std::vector<uint32_t> target_numbers;
    uint64_t disk_size = 0;  // of each disk, or the smallest: the requests stay below it
    uint32_t target(uint64_t index) const {
        return target_numbers.empty() ? static_cast<uint32_t>(index) : target_numbers[index];
    }
    unsigned jobs = 1;  // submitting threads (full duplex)
    bool progress = false;
    FILE* io_log = nullptr;  // one line per request (see the README); nullptr: none
};

// Runs one phase. The disk state carries over between phases.
PhaseStats RunWorkload(SimMachine& sim, const WorkloadSetup& setup, DiskState& state,
                       const std::string& name);

// Header line of the per-request log.
extern const char kIoLogHeader[];

}  // namespace zsim::cli
