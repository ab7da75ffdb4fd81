#include "tools/zetrosim/latency_model.h"

#include <algorithm>

namespace zsim::cli {

namespace {

constexpr uint64_t kNsPerUs = 1000;
constexpr uint64_t kNsPerSecond = 1'000'000'000;
constexpr uint64_t kBytesPerMB = 1'000'000;

}  // namespace

LatencyModel::LatencyModel(const DeviceTiming& timing, uint64_t seed)
    : timing_(timing),
      random_(seed),
      jitter_(timing.jitter_us == 0 ? 1.0 : 1.0 / static_cast<double>(timing.jitter_us * kNsPerUs)),
      slots_(std::max(1u, timing.queue), 0) {}

uint64_t LatencyModel::transfer_ns(uint32_t bytes) const {
    const uint64_t rate = timing_.bandwidth_mbs * kBytesPerMB;  // bytes per second
    return (static_cast<uint64_t>(bytes) * kNsPerSecond + rate - 1) / rate;
}

uint64_t LatencyModel::complete_at(uint64_t now_ns, bool write, uint32_t bytes) {
    const uint64_t fixed = (write ? timing_.write_us : timing_.read_us) * kNsPerUs;
    const uint64_t transfer = transfer_ns(bytes);
    std::lock_guard lock(mutex_);
    const uint64_t jitter = timing_.jitter_us == 0 ? 0 : static_cast<uint64_t>(jitter_(random_));
    const uint64_t start = std::max(now_ns, slots_.front());
    // The link is booked in arrival order: each command's transfer takes
    // its time after the transfers booked before it, so the link never moves
    // more than its bandwidth. A read's data follows its service time; a
    // write's comes first.
    link_free_ns_ = std::max(start, link_free_ns_) + transfer;
    const uint64_t done =
        write ? link_free_ns_ + fixed + jitter : std::max(link_free_ns_, start + fixed + jitter + transfer);
    replace_earliest(done);
    return done;
}

void LatencyModel::replace_earliest(uint64_t ns) {
    // The earliest slot's place is taken by `ns`, moved down the heap past
    // every child earlier than it: one walk instead of a pop and a push.
    const size_t size = slots_.size();
    size_t at = 0;
    for (;;) {
        size_t child = 2 * at + 1;
        if (child >= size) {
            break;
        }
        if (child + 1 < size && slots_[child + 1] < slots_[child]) {
            ++child;
        }
        if (slots_[child] >= ns) {
            break;
        }
        slots_[at] = slots_[child];
        at = child;
    }
    slots_[at] = ns;
}

}  // namespace zsim::cli
