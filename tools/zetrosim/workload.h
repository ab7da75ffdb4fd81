// A verified workload of block requests against the virtual disks, in the
// style of fio: a pattern, a block size, a queue depth, a count of requests,
// and, with verification, every block written carrying its stamp and every
// block read checked against the last completed write.
//
// Writes in flight never overlap other requests: a request whose range is
// busy is drawn again, so what a read must find is always known. A write
// that did not complete with success leaves its blocks unknown (not
// checked) until the next successful write.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "tools/zetrosim/options.h"
#include "tools/zetrosim/sim_machine.h"

namespace zsim::cli {

struct DirectionStats {
    uint64_t requests = 0;
    uint64_t bytes = 0;                  // bytes the requests asked for
    std::vector<uint64_t> latencies_ns;  // simulated, one per request
    std::map<UCHAR, uint64_t> statuses;  // SRB_STATUS values, qualifiers masked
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
    uint64_t garbage_injected = 0;
    uint64_t duplicates_injected = 0;
};

// What the disks hold, as far as the workload knows: the sequence of the
// last completed write of each block (absent: never written; kUnknown: a
// write did not complete cleanly).
class DiskState {
public:
    static constexpr uint64_t kUnknown = UINT64_MAX;
    uint64_t expected(uint32_t target, uint64_t lba) const;
    void set(uint32_t target, uint64_t lba, uint64_t sequence);

private:
    std::unordered_map<uint64_t, uint64_t> blocks_;  // (target << 48 | lba) -> sequence
};

struct WorkloadSetup {
    WorkloadOptions options;
    std::vector<FaultRate> faults;
    unsigned targets = 1;
    uint64_t disk_size = 0;
    unsigned jobs = 1;  // submitting threads (full duplex)
    bool progress = false;
};

// Runs one phase. The disk state carries over between phases.
PhaseStats RunWorkload(SimMachine& sim, const WorkloadSetup& setup, DiskState& state,
                       const std::string& name);

// Percentile of sorted latencies (0..100).
uint64_t Percentile(const std::vector<uint64_t>& sorted, double percent);

}  // namespace zsim::cli
