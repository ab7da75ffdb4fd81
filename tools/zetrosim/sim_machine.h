// The simulated machine zetrosim drives: one adapter of the controller model
// with virtual disks and the pass-through firmware behind it, placed on a PCI
// bus below an upstream PCI Express switch, and the port driver's side of
// every conversation with the driver (SCSI commands, control requests,
// pass-through, stop, restart, bus reset).
//
// Time: every command gets a service time from the bench's latency model
// (set on the controller model before the command is posted); the machine
// moves virtual time to the next due completion when nothing else can
// happen, so a run's simulated figures depend on its seed alone.
//
// One thread drives the machine unless the interrupt thread runs (full
// duplex); then several submitting threads may call submit() and poll().
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "driver/adapter_record.h"
#include "sim/controller/controller_model.h"
#include "sim/disks/disk_firmware.h"
#include "sim/firmware/pass_through_firmware.h"
#include "sim/image/driver_image.h"
#include "sim/machine.h"
#include "sim/port_driver.h"

namespace zsim::cli {

// Where the machine puts things.
constexpr uint32_t kAdapterBus = 3;  // the switch's port sits on bus 2, its upstream link on bus 1
constexpr uint32_t kSwitchBus = 2;
constexpr uint32_t kLinkBus = 1;
constexpr uint32_t kUpstreamSwitchId = 0x851810B5;
constexpr uint16_t kLinkStatus = 0x1083;             // 8 GT/s (speed 3), width x8, slot clock
constexpr uint16_t kLinkControl = 0x0040;            // common clock configuration
constexpr uint64_t kBufferPhysical32 = 0x40000000;   // data buffers with 32-bit addressing
constexpr uint64_t kBufferPhysical64 = 0x240000000;  // data buffers above 4 GiB
constexpr uint64_t kCommandBufferPhysical = 0x30000000;
constexpr uint32_t kCommandBufferSize = 64 * 1024;
constexpr uint32_t kPieceSize = 2048;                      // data buffers come in half-page pieces...
constexpr uint32_t kPieceStride = 3 * 4096;                // ...placed three pages apart
constexpr uint64_t kRequestTimeoutNs = 10'000'000'000ull;  // the port driver's request timeout
constexpr uint8_t kSenseBufferSize = 32;

struct MachineConfig {
    bool dump_mode = false;
    bool dma64 = true;
    unsigned disks = 2;
    uint64_t disk_size = 1ull << 30;
    uint64_t seed = 1;
    bool upstream_switch = true;
    // False for a machine that runs without end (a server): the controller
    // model and the port driver keep counts only, not every register access
    // and completion.
    bool keep_logs = true;
    // Told of each request the port driver hands back (AdapterOptions).
    RequestTracker::Observer completion_observer = nullptr;
    void* completion_observer_context = nullptr;
};

// One request of the port driver: the SRB, its record, its sense buffer.
struct Slot {
    Request* request = nullptr;
    std::array<uint8_t, kSenseBufferSize> sense{};
    uint64_t submitted_ns = 0;
    uint64_t due_ns = 0;
    bool busy = false;
    SCSI_REQUEST_BLOCK& srb() { return request->srb; }
};

// What one synchronous command ended with.
struct CommandResult {
    UCHAR srb_status = 0;  // as completed, qualifier bits included
    UCHAR scsi_status = 0;
    ULONG transferred = 0;      // DataTransferLength at completion
    bool completed = false;     // false: it timed out and the bus was reset
    std::vector<uint8_t> data;  // data-in bytes (up to transferred), or the control buffer
    std::vector<uint8_t> sense;
};

// Service time of a command in virtual nanoseconds, from the bench's model of
// a controller with a write-back cache: a fixed part, the transfer at 2 GB/s
// and an exponential jitter; reads take longer than cached writes. Shared by
// the submitting threads of a full-duplex run, hence the lock.
class LatencyModel {
public:
    explicit LatencyModel(uint64_t seed) : random_(seed) {}
    uint64_t next(bool write, uint32_t bytes);

private:
    std::mutex mutex_;
    std::mt19937_64 random_;
};

std::string SrbStatusName(UCHAR status);

class SimMachine {
public:
    explicit SimMachine(const MachineConfig& config);
    ~SimMachine();
    SimMachine(const SimMachine&) = delete;
    SimMachine& operator=(const SimMachine&) = delete;

    Machine& machine() { return *machine_; }
    ControllerModel& model() { return *model_; }
    DiskFirmware& disks() { return *disks_; }
    PassThroughFirmware& firmware() { return *firmware_; }
    const MachineConfig& config() const { return config_; }
    Adapter* adapter() { return adapter_; }
    DeviceExtension* record() { return adapter_ ? adapter_->record<DeviceExtension>() : nullptr; }

    // ---- The driver's life ----
    NTSTATUS load();
    ULONG find();          // offers the adapter and calls ZetroFindAdapter
    BOOLEAN initialize();  // ZetroHwInitialize, then the event-control acknowledgement is drained
    SCSI_ADAPTER_CONTROL_STATUS stop();
    SCSI_ADAPTER_CONTROL_STATUS restart();
    // The supported control types the driver answered (index = type).
    std::vector<bool> query_control_types();
    // ZetroResetBus on path 0, then the controller's held completions are let
    // go (late completions the driver must drop).
    void reset_bus();
    unsigned resets() const { return resets_; }

    // ---- Requests ----
    // A free slot (made on first use, reused afterwards).
    Slot& acquire();
    Slot& acquire_cleared();
    Slot& prepare_control(uint32_t code, uint8_t* buffer, uint32_t length);
    void release(Slot& slot);
    // Posts a SCSI command of `slot` through the port driver; `latency_ns`
    // is the service time the controller will take.
    void submit(Slot& slot, uint64_t latency_ns);
    // Delivers the controller's interrupts (single-thread mode) and says
    // whether `slot` is still outstanding.
    bool outstanding(const Slot& slot);
    void service();
    // In a full-duplex run: the controller's line is asserted and the
    // interrupt thread has yet to drain it. Virtual time must not run ahead
    // of it, or completions already posted would look late.
    bool interrupt_thread_behind();
    // Moves virtual time forward to `ns` (never back) and lets the device run.
    void advance_to(uint64_t ns);
    uint64_t now_ns();

    // Runs one command to its completion, waiting up to the request timeout
    // and resetting the bus after it. `data` is what a data-out command sends
    // or the size of what a data-in command may receive.
    CommandResult scsi(uint8_t target, const std::vector<uint8_t>& cdb, bool data_in, uint32_t length,
                       const std::vector<uint8_t>& out = {});
    // A control request (SRB_FUNCTION_IO_CONTROL) with `payload` after the
    // 28-byte header. With `wait` false the request is left outstanding in
    // `held` and the call returns at once (for the event wait).
    CommandResult control(uint32_t code, const std::vector<uint8_t>& payload, uint32_t length);
    // The event wait: started and left with the driver; collect() later.
    Slot& start_event_wait();
    // The held request's result once it completed; nullopt while outstanding.
    std::optional<CommandResult> collect(Slot& slot);
    // A pass-through command: opcode, parameters, data area of `data_length`
    // bytes (initialised from `data`).
    CommandResult pass_through(uint8_t opcode, const std::vector<uint8_t>& params, uint32_t data_length,
                               const std::vector<uint8_t>& data);

    // Interrupt thread for full duplex.
    void start_interrupt_thread();
    void stop_interrupt_thread();
    bool threaded() const { return threaded_; }

    LatencyModel& latency() { return latency_; }

private:
    void place_pci();
    CommandResult wait(Slot& slot, bool keep_data, uint32_t length);

    MachineConfig config_;
    std::shared_ptr<const image::DriverImage> driver_;  // null: the built-in driver; outlives machine_
    std::unique_ptr<Machine> machine_;
    std::unique_ptr<MachineScope> scope_;
    std::unique_ptr<ControllerModel> model_;
    std::unique_ptr<DiskFirmware> disks_;
    std::unique_ptr<PassThroughFirmware> firmware_;
    Adapter* adapter_ = nullptr;
    LatencyModel latency_;
    std::mutex slots_mutex_;
    std::vector<std::unique_ptr<Slot>> slots_;
    std::mutex submit_mutex_;  // latency set and post as one step
    uint8_t* command_buffer_ = nullptr;
    uint8_t* wait_buffer_ = nullptr;
    std::atomic<unsigned> resets_{0};  // submitting threads of a full-duplex run reset the bus
    bool threaded_ = false;
    std::string argument_;
};

}  // namespace zsim::cli
