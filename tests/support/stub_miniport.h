// A miniport of the test's own making, for tests of the bench itself: each
// entry point runs a std::function the test sets, and a register device that
// records every access. One StubMiniport may be registered at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/storport.h"
#include "sim/device.h"
#include "sim/port_driver.h"

namespace zsim::test {

class StubMiniport {
public:
    StubMiniport();
    ~StubMiniport();
    StubMiniport(const StubMiniport&) = delete;
    StubMiniport& operator=(const StubMiniport&) = delete;

    std::function<ULONG(void* extension, PCHAR argument, PPORT_CONFIGURATION_INFORMATION config)>
        find_adapter;
    std::function<BOOLEAN(void* extension)> initialize;
    std::function<BOOLEAN(void* extension, PSCSI_REQUEST_BLOCK srb)> start_io;
    std::function<BOOLEAN(void* extension, PSCSI_REQUEST_BLOCK srb)> build_io;
    std::function<BOOLEAN(void* extension)> interrupt;
    std::function<BOOLEAN(void* extension, ULONG path)> reset_bus;
    std::function<SCSI_ADAPTER_CONTROL_STATUS(void* extension, SCSI_ADAPTER_CONTROL_TYPE type,
                                              void* parameters)>
        adapter_control;

    ULONG device_extension_size = 128;
    ULONG srb_extension_size = 256;

    // Registers through StorPortInitialize on the calling thread's current
    // machine; returns the registration's index.
    size_t Register(PortDriver& port);

    static StubMiniport& active();
};

struct StubAccess {
    bool is_write;
    uint32_t offset;
    uint32_t value;
    bool operator==(const StubAccess&) const = default;
};

// Reads return `read_value`; the line stays asserted while `pending_interrupts`
// is above 0, and each read of `acknowledge_offset` takes one away.
class StubDevice : public RegisterDevice {
public:
    uint32_t register_window() const override { return 0x1000; }
    uint32_t read32(uint32_t offset) override;
    void write32(uint32_t offset, uint32_t value) override;
    void bad_width_access(uint32_t offset, unsigned width_bytes, bool is_write) override;
    void advance(uint64_t now_ns) override;
    bool interrupt_asserted() const override;

    void pending_interrupts_add(int count);

    std::vector<StubAccess> accesses() const;
    std::vector<uint64_t> advances() const;

    uint32_t read_value = 0x12345678;
    uint32_t acknowledge_offset = 0x44;
    int pending_interrupts = 0;  // set before the device is shared between threads

private:
    mutable std::mutex mutex_;
    std::vector<StubAccess> accesses_;
    std::vector<uint64_t> advances_;
};

}  // namespace zsim::test
