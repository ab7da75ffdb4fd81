// A small scriptable messaging unit for the controller tests: every register
// access is recorded in order with the number of stalls that preceded it,
// OutboundIntStatus reads follow a script, and OutboundIntMask keeps what was
// last written to it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "driver/messaging/registers.h"
#include "sim/device.h"

namespace zsim::test {

struct RegisterAccess {
    bool write;
    uint32_t offset;
    uint32_t value;
    uint64_t stalls_before;  // stalls since the previous access

    bool operator==(const RegisterAccess& other) const {
        return write == other.write && offset == other.offset && value == other.value &&
               stalls_before == other.stalls_before;
    }
};

inline void PrintTo(const RegisterAccess& access, std::ostream* out) {
    char text[96];
    std::snprintf(text, sizeof(text), "%s 0x%x = 0x%x after %llu stalls", access.write ? "write" : "read",
                  access.offset, access.value, static_cast<unsigned long long>(access.stalls_before));
    *out << text;
}

inline RegisterAccess Read(uint32_t offset, uint32_t value, uint64_t stalls = 0) {
    return {false, offset, value, stalls};
}
inline RegisterAccess Write(uint32_t offset, uint32_t value, uint64_t stalls = 0) {
    return {true, offset, value, stalls};
}

class ScriptedDevice : public RegisterDevice {
public:
    // Value of the n-th read (1-based) of OutboundIntStatus.
    std::function<uint32_t(unsigned)> status_script = [](unsigned) { return CONTROLLER_READY; };
    uint32_t outbound_message0 = 0x00C0FFEE;
    uint32_t mask = INTERRUPT_MASK_ALL;
    std::vector<RegisterAccess> accesses;

    uint32_t register_window() const override { return 0x1000; }

    uint32_t read32(uint32_t offset) override {
        uint32_t value = 0;
        switch (offset) {
            case REG_OUTBOUND_INT_STATUS:
                value = status_script(++status_reads_);
                break;
            case REG_OUTBOUND_MESSAGE0:
                value = outbound_message0;
                break;
            case REG_OUTBOUND_INT_MASK:
                value = mask;
                break;
            case REG_OUTBOUND_QUEUE:
                value = 0xFFFFFFFFu;
                break;
            default:
                ADD_FAILURE() << "read of register 0x" << std::hex << offset;
                break;
        }
        record(false, offset, value);
        return value;
    }

    void write32(uint32_t offset, uint32_t value) override {
        if (offset == REG_OUTBOUND_INT_MASK) {
            mask = value;
        }
        record(true, offset, value);
    }

    void bad_width_access(uint32_t offset, unsigned width_bytes, bool is_write) override {
        ADD_FAILURE() << (is_write ? "write" : "read") << " of " << width_bytes << " bytes at 0x" << std::hex
                      << offset;
    }

    void advance(uint64_t) override { ++stalls_; }

    // Stalls since the last register access (the waits at the end of a routine).
    uint64_t stalls_since_last_access() const { return stalls_; }

    // The values written to one register, in order.
    std::vector<uint32_t> writes_to(uint32_t offset) const {
        std::vector<uint32_t> values;
        for (const RegisterAccess& access : accesses) {
            if (access.write && access.offset == offset) {
                values.push_back(access.value);
            }
        }
        return values;
    }

    // Every access except the writes to one register (to look past the 512
    // reply-frame writes).
    std::vector<RegisterAccess> accesses_without_writes_to(uint32_t offset) const {
        std::vector<RegisterAccess> kept;
        for (const RegisterAccess& access : accesses) {
            if (!(access.write && access.offset == offset)) {
                kept.push_back(access);
            }
        }
        return kept;
    }

    void clear() {
        accesses.clear();
        stalls_ = 0;
        status_reads_ = 0;
    }

private:
    void record(bool write, uint32_t offset, uint32_t value) {
        accesses.push_back({write, offset, value, stalls_});
        stalls_ = 0;
    }

    uint64_t stalls_ = 0;
    unsigned status_reads_ = 0;
};

}  // namespace zsim::test
