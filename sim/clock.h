// Virtual time of the simulated machine. Busy waits of the driver advance it;
// nothing on the bench ever sleeps.
#pragma once

#include <atomic>
#include <cstdint>

namespace zsim {

class VirtualClock {
public:
    uint64_t now_ns() const { return now_ns_.load(std::memory_order_acquire); }
    void advance_ns(uint64_t ns) { now_ns_.fetch_add(ns, std::memory_order_acq_rel); }

private:
    std::atomic<uint64_t> now_ns_{0};
};

}  // namespace zsim
