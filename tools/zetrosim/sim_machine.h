// The simulated machine zetrosim drives: one adapter of the controller model
// with virtual disks and the pass-through firmware behind it, placed on a PCI
// bus below an upstream PCI Express switch, and the port driver's side of
// every conversation with the driver (SCSI commands, control requests,
// pass-through, stop, restart, bus reset).
//
// Time: every command gets a service time from the device's latency model
// (latency_model.h, set on the controller model before the command is
// posted); the machine moves virtual time to the next due completion, or to
// the next work of the port driver (the driver's timer, a request queued
// again after a BUSY answer or held by a pause: Adapter::run_due), when
// nothing else can happen, so a run's simulated figures depend on its seed
// alone. Whatever moves virtual time also does the port driver's work that
// has come due. A request is timed out (the port driver resets the bus) only
// when it is overdue in virtual time, counted from its hand-over to the
// driver's HwStartIo (a request waiting in the port driver's queue is never
// timed out), and the interrupt path holds nothing: no value in the outbound
// queue, the line low, no HwInterrupt running.
//
// Completions: the port driver calls back on the completing thread (the
// interrupt thread in full duplex); a slot with a CompletionQueue is handed
// to it, so a workload learns of each completion without searching.
//
// One thread drives the machine unless the interrupt thread runs (full
// duplex); then several submitting threads may call submit() and idle_step().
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
#include "sim/disks/disk_firmware.h"
#include "sim/firmware/pass_through_firmware.h"
#include "sim/image/driver_image.h"
#include "sim/machine.h"
#include "sim/model/controller_model.h"
#include "sim/native/held_state.h"
#include "sim/port_driver.h"
#include "sim/scsi.h"
#include "sim/spin_lock.h"
#include "tools/zetrosim/latency_model.h"
#include "tools/zetrosim/options.h"
#include "tools/zetrosim/register_log.h"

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
constexpr uint32_t kPieceSize = 2048;        // data buffers come in half-page pieces...
constexpr uint32_t kPieceStride = 3 * 4096;  // ...placed three pages apart
constexpr uint64_t kNsPerSecond = 1'000'000'000ull;
constexpr uint64_t kRequestTimeoutNs = 10 * kNsPerSecond;  // the port driver's request timeout, by default
constexpr uint8_t kSenseBufferSize = 32;

struct MachineConfig {
    bool dump_mode = false;
    bool dma64 = true;
    unsigned disks = 2;
    uint64_t disk_size = 1ull << 30;
    uint64_t seed = 1;
    bool upstream_switch = true;
    DeviceTiming timing;
    unsigned busy_retries = 50;                       // AdapterOptions::busy_retry_limit
    uint64_t request_timeout_ns = kRequestTimeoutNs;  // --timeout
    FILE* regs_log = nullptr;  // the register and frame log (register_log.h); nullptr: none
    bool regs_json = false;
    // True keeps every register access and completion in the controller
    // model and the port driver, for tests that read them; a run keeps
    // counts only.
    bool keep_logs = false;
    // Also told of each request the port driver hands back (AdapterOptions),
    // before the machine marks the request's slot done (from then on its
    // owner may reuse it).
    RequestTracker::Observer completion_observer = nullptr;
    void* completion_observer_context = nullptr;
};

struct Slot;

// Slots whose requests completed, in the order they completed. Filled on the
// completing thread, emptied by the slots' owner.
class CompletionQueue {
public:
    void push(Slot* slot);
    // Everything completed since the last take, oldest first (linked through
    // Slot::next_done); nullptr when nothing did.
    Slot* take();

private:
    SpinLock lock_;
    std::atomic<Slot*> head_{nullptr};  // written under lock_, read without it to see an empty queue
    Slot* tail_ = nullptr;
};

// One request of the port driver: the SRB, its record, its sense buffer.
// srb().OriginalRequest points back at the slot.
struct Slot {
    Request* request = nullptr;
    std::array<uint8_t, kSenseBufferSize> sense{};
    uint64_t submitted_ns = 0;
    uint64_t due_ns = 0;
    uint64_t completed_ns = 0;  // virtual time of the completion call
    bool busy = false;
    std::atomic<bool> done{true};                  // set by the port driver's completion call
    std::atomic<CompletionQueue*> queue{nullptr};  // where the completion goes; nullptr: nowhere
    void* owner = nullptr;                         // for the queue's reader
    Slot* next_done = nullptr;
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

std::string SrbStatusName(UCHAR status);

// Whether a sense buffer whose first byte was cleared before the request
// holds fixed- or descriptor-format sense (response code 70h..73h).
inline bool SenseFilled(const std::array<uint8_t, kSenseBufferSize>& sense) {
    return (sense[0] & scsi::kSenseResponseCodeMask) == scsi::kFixedSenseCurrent;
}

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
    unsigned resets() const { return resets_.load(); }
    // The driver's DroppedControllerValues, read in step with the interrupt
    // routine (the interrupt lock held).
    uint32_t dropped_values();
    // What the driver holds for the controller now (sim/native/held_state.h), its
    // table included: only while no request is being started.
    HeldState held_state();
    // The most held entries seen since the last call (sampled after every bus
    // reset and every run of the driver's timer, where they grow), then
    // starts over from what is held now.
    uint32_t take_held_peak();
    // Recoveries of the controller the driver completed so far, as seen after
    // the port driver's work, and the virtual time at which the n-th one
    // (from 0) was seen; UINT64_MAX for one not seen yet.
    uint64_t recoveries_seen() const { return recoveries_seen_.load(std::memory_order_acquire); }
    uint64_t recovery_seen_at(uint64_t n);
    // The port driver's timeout of `slot`'s request: its hand-over to
    // HwStartIo plus the request timeout; nullopt while the request waits in
    // the port driver's queue or is not outstanding.
    std::optional<uint64_t> deadline(const Slot& slot) const;

    // ---- Requests ----
    // A free slot (made on first use, reused afterwards).
    Slot& acquire();
    Slot& acquire_cleared();
    // The SRB of `slot` cleared for a new request, its record kept.
    static void clear_request(Slot& slot);
    Slot& prepare_control(uint32_t code, uint8_t* buffer, uint32_t length);
    void release(Slot& slot);
    // Posts a SCSI command of `slot` through the port driver; `latency_ns`
    // is the service time the controller will take.
    void submit(Slot& slot, uint64_t latency_ns);
    // Service time of a command posted now, from the device's latency model.
    uint64_t service_time(bool write, uint32_t bytes);
    // Whether `slot`'s request is still outstanding.
    bool outstanding(const Slot& slot) const { return !slot.done.load(std::memory_order_acquire); }
    // Delivers the controller's interrupts (single-thread mode).
    void service();
    // In a full-duplex run: the interrupt path holds a completion (the line
    // asserted, or HwInterrupt and its hand-back running). Virtual
    // time must not run ahead of it, or completions already posted would
    // look late.
    bool interrupt_thread_behind();
    // When nothing is left to deliver: does the port driver's work due by
    // now, else moves virtual time to the next due completion or work of the
    // port driver, or, when none comes before it, to the earliest timeout of
    // the caller's requests, and resets the bus once that has passed. Busy
    // while the interrupt path holds a completion or `oldest` (the caller's
    // oldest request) has completed: the caller has a completion to take
    // first. Stuck when requests are outstanding but nothing is due and none
    // of them can time out (none is the driver's, and the port driver has no
    // work left): nothing will ever complete them.
    //
    // `earliest_deadline` gives the earliest deadline() of the caller's
    // requests, or nullopt; it is asked only when that timeout could come
    // before the next due work (no request of the caller was handed to the
    // driver before `oldest` was submitted). Without it, `oldest` alone.
    enum class Step { Busy, Advanced, TimedOut, Stuck };
    using EarliestDeadline = std::optional<uint64_t> (*)(void* context);
    Step idle_step(const Slot& oldest, EarliestDeadline earliest_deadline = nullptr, void* context = nullptr);
    // Moves virtual time forward to `ns` (never back) and lets the device
    // and the port driver do what has come due.
    void advance_to(uint64_t ns);
    // With no request of the caller's outstanding: lets virtual time run
    // through the controller's and the port driver's due work, at most
    // `limit_ns`, until the driver holds nothing for the controller (no held
    // entry, no filled slot, the bounce buffer free, no recovery under way)
    // and the port driver holds no request. True when it got there.
    bool settle(uint64_t limit_ns);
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
    static void on_complete(void* context, SCSI_REQUEST_BLOCK* srb);
    void place_pci();
    void reset_bus_locked();
    void advance_to_locked(uint64_t ns);
    // The port driver's work due by now (Adapter::run_due), and what the
    // driver's held state became when it did any. Called with time_lock_ held.
    unsigned run_due_locked();
    void note_held_locked();
    CommandResult wait(Slot& slot, bool keep_data, uint32_t length);

    MachineConfig config_;
    std::shared_ptr<const image::DriverImage> driver_;  // null: the built-in driver; outlives machine_
    std::unique_ptr<Machine> machine_;
    std::unique_ptr<MachineScope> scope_;
    std::unique_ptr<ControllerModel> model_;
    std::unique_ptr<DiskFirmware> disks_;
    std::unique_ptr<PassThroughFirmware> firmware_;
    Adapter* adapter_ = nullptr;
    std::unique_ptr<RegisterLog> regs_log_;
    LatencyModel latency_;
    std::mutex slots_mutex_;
    std::vector<std::unique_ptr<Slot>> slots_;
    std::vector<Slot*> free_slots_;
    SpinLock submit_lock_;  // latency set and post as one step
    // Taken by whoever moves virtual time or decides a timeout, so that the
    // time seen and the completions it made due are seen together. Never
    // held by the interrupt path.
    SpinLock time_lock_;
    uint8_t* command_buffer_ = nullptr;
    uint8_t* wait_buffer_ = nullptr;
    std::atomic<unsigned> resets_{0};
    // Sampled by note_held_locked (under time_lock_); read under recovery_mutex_.
    std::mutex recovery_mutex_;
    uint32_t held_peak_ = 0;
    std::vector<uint64_t> recovery_times_;  // virtual time each recovery was first seen
    std::atomic<uint64_t> recoveries_seen_{0};
    bool threaded_ = false;
    std::string argument_;
};

}  // namespace zsim::cli
