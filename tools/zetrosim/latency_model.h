// The device's timing as a storage engineer models it: a command waits for
// one of a bounded number of service slots (the commands the device works on
// at once), takes its own service time (a fixed part for reads or writes and
// an exponential jitter), and moves its data over the one link the device
// has, at its bandwidth, behind the transfers of the commands before it. A
// read's data follows its service time (the medium first), a write's comes
// before it (into the cache). So depth raises throughput until the slots or
// the link are full, and from then on raises latency only.
//
// Thread-safe: the submitting threads of a full-duplex run share one model.
#pragma once

#include <cstdint>
#include <mutex>
#include <random>
#include <vector>

#include "sim/spin_lock.h"
#include "tools/zetrosim/options.h"

namespace zsim::cli {

class LatencyModel {
public:
    LatencyModel(const DeviceTiming& timing, uint64_t seed);

    // Virtual time at which a command posted at `now_ns` completes; the
    // command holds a slot and its share of the link until then.
    uint64_t complete_at(uint64_t now_ns, bool write, uint32_t bytes);
    // The transfer time alone of `bytes`, in ns.
    uint64_t transfer_ns(uint32_t bytes) const;
    const DeviceTiming& timing() const { return timing_; }

private:
    // Puts `ns` in place of the earliest time the slots fall free.
    void replace_earliest(uint64_t ns);

    DeviceTiming timing_;
    SpinLock mutex_;  // taken once a request
    std::mt19937_64 random_;
    std::exponential_distribution<double> jitter_;
    std::vector<uint64_t> slots_;  // min-heap of the times the slots fall free
    uint64_t link_free_ns_ = 0;
};

}  // namespace zsim::cli
