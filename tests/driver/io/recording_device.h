// A scriptable messaging unit for the request-path tests: records every
// register access in order, answers OutboundQueue reads from a script and then
// with the empty value, and reads 0 elsewhere.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "sim/device.h"

namespace zsim::iotest {

// Plays the controller's registers so that a test can see what the driver wrote and decide what it
// reads back. Each access goes into one ordered log, from which posts() and lent_frames() pick the
// writes to the two queue registers. Reads of the outbound queue use up the scripted values first.
// One mutex guards log and script, while the post hook runs outside it. clear() empties the log
// alone, so script and hook outlive it.
constexpr uint32_t kInboundQueue = 0x40;
constexpr uint32_t kOutboundQueue = 0x44;
constexpr uint32_t kQueueEmpty = 0xFFFFFFFF;

struct Access {
    bool write;
    uint32_t offset;
    uint32_t value;
    bool operator==(const Access&) const = default;
};

class RecordingDevice : public RegisterDevice {
public:
    uint32_t register_window() const override { return 0x1000; }

    uint32_t read32(uint32_t offset) override {
        std::lock_guard lock(mutex_);
        uint32_t value = 0;
        if (offset == kOutboundQueue) {
            value = kQueueEmpty;
            if (!outbound_.empty()) {
                value = outbound_.front();
                outbound_.pop_front();
            }
        }
        accesses_.push_back({false, offset, value});
        return value;
    }

    void write32(uint32_t offset, uint32_t value) override {
        {
            std::lock_guard lock(mutex_);
            accesses_.push_back({true, offset, value});
        }
        // The lock is already released here because std::mutex is not recursive: a hook that calls
        // script_outbound() to answer the post would otherwise deadlock.
        if (offset == kInboundQueue && on_post_) {
            on_post_(value);
        }
    }

    void bad_width_access(uint32_t offset, unsigned, bool is_write) override {
        std::lock_guard lock(mutex_);
        // Logged with 0xBADBAD in place of the data, so such a write to 0x40 also shows up in
        // posts() and breaks an exact comparison.
        accesses_.push_back({is_write, offset, 0xBADBADu});
    }

    // Values the next OutboundQueue reads return, in order.
    void script_outbound(std::vector<uint32_t> values) {
        std::lock_guard lock(mutex_);
        outbound_.insert(outbound_.end(), values.begin(), values.end());
    }

    // Called, without the device's lock, for each InboundQueue write.
    void on_post(std::function<void(uint32_t)> hook) { on_post_ = std::move(hook); }

    std::vector<Access> accesses() const {
        std::lock_guard lock(mutex_);
        return accesses_;
    }
    std::vector<uint32_t> writes_to(uint32_t offset) const {
        std::lock_guard lock(mutex_);
        std::vector<uint32_t> values;
        for (const Access& access : accesses_) {
            if (access.write && access.offset == offset) {
                values.push_back(access.value);
            }
        }
        return values;
    }
    std::vector<uint32_t> posts() const { return writes_to(kInboundQueue); }
    std::vector<uint32_t> lent_frames() const { return writes_to(kOutboundQueue); }
    void clear() {
        std::lock_guard lock(mutex_);
        accesses_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::deque<uint32_t> outbound_;
    std::vector<Access> accesses_;
    // Set and read without the mutex, so install it before another thread can write registers.
    std::function<void(uint32_t)> on_post_;
};

}  // namespace zsim::iotest
