// The full-duplex exploration: a bench machine, cooperative threads playing
// the port driver's two sides, and the checks of every phase.

#include "tools/zetrosim/full_duplex.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <unordered_map>

#include "sim/explore/scheduler.h"
#include "sim/firmware/pass_through_firmware.h"
#include "sim/format.h"
#include "sim/machine.h"
#include "sim/model/controller_model.h"
#include "sim/native/held_state.h"
#include "sim/pci.h"
#include "sim/port_driver.h"
#include "sim/scsi.h"
#include "sim/thread_context.h"

namespace zsim::explore {

namespace {

// Transfers and the management application's control codes.
using scsi::kRead10;
using scsi::kWrite10;
constexpr uint32_t kBlockSize = 512;
constexpr uint32_t kTransferBytes = 1024;  // two blocks, in two pieces far apart
constexpr uint32_t kPieceBytes = 512;
constexpr uint32_t kBlocksPerTransfer = kTransferBytes / kBlockSize;
constexpr uint64_t kDiskBytes = 4u << 20;
constexpr uint32_t kSenseBytes = 32;

constexpr uint32_t kCtlPassThrough = 0x9C402400;
constexpr uint32_t kCtlEventsOn = 0x9C402404;
constexpr uint32_t kCtlEventsOff = 0x9C402408;
constexpr uint32_t kCtlEventWait = 0x9C402418;
constexpr uint32_t kCtlEventGet = 0x9C40242C;
constexpr uint32_t kControlHeaderBytes = sizeof(SRB_IO_CONTROL);
constexpr uint32_t kEventGetBytes = 60;
constexpr uint32_t kWaitBytes = kControlHeaderBytes + 32;
constexpr uint8_t kPtIdentify = 0x01;
constexpr uint8_t kPtLogRead = 0xCA;
constexpr uint32_t kPtHeaderBytes = 30;  // SRB_IO_CONTROL, opcode, parameter length
constexpr uint32_t kIdentifyBytes = 512;
constexpr uint32_t kLogReadBytes = 16;
constexpr uint32_t kControlBufferBytes = kPtHeaderBytes + 2 + kIdentifyBytes;

// Where things go in physical memory. Records follow the port driver's
// default placement, one every kRequestRecordStride bytes from
// kDefaultRequestPhysical, up to the data window; data buffers and control
// buffers have windows of their own below 4 GiB, so that 32-bit addressing
// works too.
constexpr uint64_t kDataPhysical = 0x40000000;
constexpr uint64_t kDataStride = 0x10000;  // per slot
constexpr uint64_t kControlPhysical = 0x50000000;
constexpr uint64_t kControlStride = 0x1000;

// Adapter identity in configuration space.
constexpr uint16_t kVendor = 0x1AB6;
constexpr uint16_t kDevice = 0x6201;
constexpr uint32_t kBar0 = 0xFEB00000;

// How far the world moves on when every thread waits: virtual time in steps,
// up to a limit, until the controller raises its line.
constexpr uint64_t kTimeStepNs = 100'000;
constexpr unsigned kTimeStepsWhenIdle = 40;
constexpr uint64_t kStepsPerRequest = 24;  // switch points of one request, roughly
// The liveness check at the end of a seed: after the faults stop, every new
// request must succeed and the driver hold nothing within this much virtual
// time (its own recovery of the controller takes 20 to 25 s, after 2 s of
// holding).
constexpr uint64_t kLivenessLimitNs = 60'000'000'000ull;

uint64_t Mix(uint64_t value) {  // splitmix64
    value += 0x9E3779B97F4A7C15ull;
    value = (value ^ (value >> 30)) * 0xBF58476D1CE4E5B9ull;
    value = (value ^ (value >> 27)) * 0x94D049BB133111EBull;
    return value ^ (value >> 31);
}

// Word i of the stamp `stamp` of slot `slot`.
uint32_t StampWord(uint32_t slot, uint32_t stamp, uint32_t i) {
    return static_cast<uint32_t>(Mix((uint64_t{slot} << 40) ^ (uint64_t{stamp} << 16) ^ i));
}

enum class SlotKind { Transfer, EventWait, Control };

// One request slot of a submitter: the port driver's request (SRB and
// record), its buffers, and what the slot knows about its blocks.
struct Slot {
    SlotKind kind = SlotKind::Transfer;
    unsigned number = 0;  // across all submitters
    Request* request = nullptr;
    uint8_t* data = nullptr;
    uint32_t data_bytes = 0;
    std::array<uint8_t, kSenseBytes> sense{};
    uint32_t lba = 0;
    uint32_t sequence = 0;  // requests started on the slot
    bool in_flight = false;
    bool completed = false;              // set by the port driver's completion observer
    SCSI_REQUEST_BLOCK at_completion{};  // the request as the driver completed it
    bool writing = false;
    uint32_t stamp = 0;                 // of the write in flight
    std::optional<uint32_t> on_medium;  // stamp the slot's blocks hold, when known

    SCSI_REQUEST_BLOCK& srb() { return request->srb; }
};

class Exploration {
public:
    explicit Exploration(const ExploreOptions& options) : options_(options), random_(Mix(options.seed)) {}

    RunReport run();

private:
    bool set_up();
    void run_phase(unsigned phase);
    void end_phase(unsigned phase);
    void restart();

    // Cooperative thread bodies.
    void submitter(unsigned index);
    void interrupt_thread();
    void port_driver_thread();
    bool move_world_on();
    static bool LaterDue(const void* exploration);

    // The end of a seed: faults off, new requests on every path, nothing held.
    void check_liveness();
    // Runs `slot`'s request, prepared, to its completion on this thread (no
    // exploration runs): the interrupts, the port driver's due work, virtual
    // time to the next due thing, until `deadline`. False when it did not complete.
    bool run_alone(Slot& slot, uint64_t deadline);

    // Start-I/O side.
    Slot* free_transfer_slot(unsigned submitter);
    bool any_in_flight(unsigned submitter) const;
    void start_transfer(Slot& slot);
    void prepare_transfer(Slot& slot);
    void start_control(std::mt19937_64& random);
    // Prepares a pass-through in a control slot: identify (straight to the
    // data area) or a log read (through the bounce buffer).
    void prepare_pass_through(Slot& slot, bool identify);
    void start(Slot& slot);
    void finish_completed(unsigned submitter);
    void finish(Slot& slot);
    void reset_bus();

    // What a blocked submitter waits for: a completion of one of its
    // requests, or a timeout.
    struct Waiter {
        Exploration* exploration;
        unsigned submitter;
    };
    static bool CompletionsDue(const void* waiter);
    static bool InterruptDue(const void* exploration);
    void wait_for_completions(unsigned submitter, const char* why);

    void fail(std::string failure);
    static void Observe(void* context, SCSI_REQUEST_BLOCK* srb);

    ExploreOptions options_;
    std::mt19937_64 random_;  // set-up, phase boundaries and move_world_on
    RunReport report_;

    std::unique_ptr<Machine> machine_;
    std::unique_ptr<ControllerModel> model_;
    std::unique_ptr<DiskFirmware> disks_;
    std::unique_ptr<PassThroughFirmware> firmware_;
    Adapter* adapter_ = nullptr;

    std::vector<std::vector<Slot>> slots_;  // per submitter; the first one's control slots last
    std::unordered_map<SCSI_REQUEST_BLOCK*, Slot*> by_srb_;
    unsigned submitters_done_ = 0;
    bool timeout_ = false;     // a request timed out: the next waiting submitter resets the bus
    bool events_off_ = false;  // the last events on/off request sent was off
};

void Exploration::fail(std::string failure) {
    if (report_.failures.size() < 16) {
        report_.failures.push_back(std::move(failure));
    }
}

void Exploration::Observe(void* context, SCSI_REQUEST_BLOCK* srb) {
    auto* self = static_cast<Exploration*>(context);
    const auto found = self->by_srb_.find(srb);
    if (found == self->by_srb_.end()) {
        return;  // not the explorer's: the verifier judges it
    }
    Slot& slot = *found->second;
    slot.completed = true;
    slot.at_completion = *srb;
}

bool Exploration::set_up() {
    machine_ = std::make_unique<Machine>();
    MachineScope scope(*machine_);
    machine_->verifier().set_handler({});  // violations are collected and judged per phase
    model_ = std::make_unique<ControllerModel>(machine_->memory(), machine_->verifier(), &machine_->clock(),
                                               ControllerConfig{.keep_logs = false});
    disks_ = std::make_unique<DiskFirmware>(Mix(options_.seed ^ 0xD15C));
    firmware_ = std::make_unique<PassThroughFirmware>();
    disks_->set_pass_through_handler(firmware_.get());
    model_->set_frame_handler(disks_.get());
    if (!disks_->add_disk(0, kDiskBytes)) {
        fail("set-up: the disk was refused");
        return false;
    }
    for (size_t kind = 0; kind < kFaultKinds; ++kind) {
        disks_->set_fault_rate(static_cast<FaultKind>(kind), options_.fault_rates[kind]);
    }

    machine_->pci().add_function(PciLocation{0, 0, 0}, PciConfigSpace::type0_header(kVendor, kDevice, kBar0));
    machine_->port().use_driver(options_.driver);
    if (machine_->port().load_driver(nullptr, nullptr) != STATUS_SUCCESS) {
        fail("set-up: DriverEntry failed");
        return false;
    }
    AdapterOptions adapter_options;
    adapter_options.device = model_.get();
    adapter_options.completion_history = false;
    adapter_options.completion_observer = &Exploration::Observe;
    adapter_options.completion_observer_context = this;
    adapter_options.busy_retry_limit = options_.busy_retries;
    if (options_.dump_mode) {
        adapter_options.argument_string = "dump=1";
    }
    adapter_ = &machine_->port().add_adapter(adapter_options);
    adapter_->config().Dma64BitAddresses = options_.dma64 ? SCSI_DMA64_SYSTEM_SUPPORTED : 0;
    if (adapter_->find_adapter() != SP_RETURN_FOUND) {
        fail("set-up: ZetroFindAdapter did not find the adapter");
        return false;
    }
    if (adapter_->initialize() != TRUE) {
        fail("set-up: ZetroHwInitialize failed");
        return false;
    }
    adapter_->service_interrupts();
    // The submitters start requests at once, as a full-duplex machine's do.
    adapter_->set_concurrent_starts(true);

    PhysicalMemory& memory = machine_->memory();
    slots_.resize(options_.submitters);
    unsigned number = 0;
    for (unsigned s = 0; s < options_.submitters; ++s) {
        for (unsigned d = 0; d < options_.depth; ++d, ++number) {
            Slot& slot = slots_[s].emplace_back();
            slot.number = number;
            slot.data_bytes = kTransferBytes;
            slot.data = static_cast<uint8_t*>(
                memory.map_scattered(kTransferBytes, kPieceBytes, kDataPhysical + number * kDataStride,
                                     3 * kPieceBytes, Format("explorer slot %u data", number)));
            slot.lba = number * kBlocksPerTransfer;
        }
    }
    if (!options_.dump_mode && options_.submitters > 0) {
        for (SlotKind kind : {SlotKind::EventWait, SlotKind::Control}) {
            Slot& slot = slots_[0].emplace_back();
            slot.kind = kind;
            slot.number = number;
            slot.data_bytes = kControlBufferBytes;
            slot.data = static_cast<uint8_t*>(
                memory.map_contiguous(kControlPhysical + number * kControlStride, kControlBufferBytes,
                                      Format("explorer control buffer %u", number)));
            ++number;
        }
    }
    for (auto& list : slots_) {
        for (Slot& slot : list) {
            slot.request = &adapter_->new_request();
            ++report_.records;
            by_srb_[&slot.srb()] = &slot;
        }
    }
    return true;
}

RunReport Exploration::run() {
    if (!set_up()) {
        return report_;
    }
    for (unsigned phase = 0; phase < options_.phases && report_.failures.empty(); ++phase) {
        if (options_.stop != nullptr && options_.stop->load()) {
            report_.stopped = true;
            break;
        }
        run_phase(phase);
        if (report_.abandoned) {
            // Threads are parked inside the machine: it must outlive them.
            static_cast<void>(machine_.release());
            static_cast<void>(model_.release());
            static_cast<void>(disks_.release());
            static_cast<void>(firmware_.release());
            break;
        }
        end_phase(phase);
        if (report_.failures.empty() && phase + 1 < options_.phases &&
            std::bernoulli_distribution(options_.restart_rate)(random_)) {
            restart();
        }
    }
    if (report_.failures.empty() && !report_.abandoned) {
        check_liveness();
    }
    if (machine_ && adapter_ != nullptr) {
        const LaterCounters later = adapter_->later_counters();
        report_.busy_answers = later.busy_answers;
        report_.busy_retries = later.busy_retries;
        report_.busy_exhausted = later.busy_exhausted;
        report_.recoveries = ReadHeldState(*adapter_).recoveries;
    }
    return report_;
}

void Exploration::run_phase(unsigned phase) {
    submitters_done_ = 0;
    timeout_ = false;
    ScheduleOptions schedule;
    schedule.seed = Mix(options_.seed * 0x100 + phase);
    schedule.change_points = options_.change_points;
    schedule.max_steps = options_.max_steps;
    schedule.step_bound = options_.step_bound != 0
                              ? options_.step_bound
                              : uint64_t{options_.submitters} * options_.requests * kStepsPerRequest;
    Scheduler scheduler(schedule);

    std::vector<std::function<void()>> bodies;
    std::vector<std::string> names;
    for (unsigned s = 0; s < options_.submitters; ++s) {
        bodies.emplace_back([this, s] { submitter(s); });
        names.push_back(Format("submitter %u", s));
    }
    bodies.emplace_back([this] { interrupt_thread(); });
    names.emplace_back("interrupt");
    bodies.emplace_back([this] { port_driver_thread(); });
    names.emplace_back("port driver");
    const RunResult result =
        scheduler.run(std::move(bodies), std::move(names), [this] { return move_world_on(); });

    ++report_.interleavings;
    report_.steps += result.steps;
    report_.switches += result.switches;
    report_.schedule_hash = Mix(report_.schedule_hash ^ result.schedule_hash);
    if (result.end == RunEnd::Deadlock) {
        report_.abandoned = true;
        fail(Format("phase %u: deadlock: %s", phase, result.detail.c_str()));
    } else if (result.end != RunEnd::Finished) {
        report_.abandoned = true;
        report_.step_limit = true;
        fail(
            Format("phase %u: stopped at the explorer's limit of %llu switch points in one phase "
                   "(--max-steps): either the driver never finishes its requests (a livelock) or the "
                   "workload needs more; %u submitters of %u requests take about %llu",
                   phase, static_cast<unsigned long long>(options_.max_steps), options_.submitters,
                   options_.requests,
                   static_cast<unsigned long long>(uint64_t{options_.submitters} * options_.requests *
                                                   kStepsPerRequest)));
    }
}

void Exploration::submitter(unsigned index) {
    MachineScope scope(*machine_);
    std::mt19937_64 random(Mix(options_.seed ^ (0x5B00 + index) ^ (report_.interleavings << 20)));
    std::bernoulli_distribution resets(options_.reset_rate);
    std::bernoulli_distribution controls(options_.control_rate);
    unsigned started = 0;
    while (started < options_.requests) {
        finish_completed(index);
        if (resets(random)) {
            reset_bus();
        }
        if (index == 0 && !options_.dump_mode && controls(random)) {
            start_control(random);
            ++started;
            continue;
        }
        Slot* slot = free_transfer_slot(index);
        if (slot == nullptr) {
            if (timeout_) {
                timeout_ = false;
                reset_bus();
            } else {
                wait_for_completions(index, "a free slot");
            }
            continue;
        }
        start_transfer(*slot);
        ++started;
    }
    // Every request of this submitter completes before it is done.
    for (;;) {
        finish_completed(index);
        if (!any_in_flight(index)) {
            break;
        }
        if (timeout_) {
            timeout_ = false;
            reset_bus();
        } else {
            wait_for_completions(index, "its last completions");
        }
    }
    ++submitters_done_;
}

void Exploration::interrupt_thread() {
    MachineScope scope(*machine_);
    std::mt19937_64 random(Mix(options_.seed ^ 0x1A7E ^ (report_.interleavings << 20)));
    std::bernoulli_distribution garbage(options_.garbage_rate);
    std::bernoulli_distribution events(options_.dump_mode ? 0.0 : options_.event_rate);
    for (;;) {
        if (garbage(random)) {
            // A Context that names no request of ours, a reply-frame value of
            // a frame the controller does not hold, or anything at all.
            const uint64_t shared = adapter_->shared_area_physical();
            const uint32_t choice = static_cast<uint32_t>(random() % 3);
            uint32_t value = static_cast<uint32_t>(random());
            if (choice == 0) {
                // Near a record of ours but not its Context: inside it, just
                // before it, or its Context with a high bit flipped. (A
                // record's own Context would be a completion the driver
                // cannot tell from the controller's, whenever it holds a
                // request.)
                const std::vector<Slot>& list = slots_[random() % slots_.size()];
                const Slot& slot = list[random() % list.size()];
                const uint32_t context = static_cast<uint32_t>(slot.request->extension_physical >> 1);
                const uint32_t nudges[] = {context + 4, context - 4, context + 0x100, context ^ 0x40000000u};
                value = nudges[random() % 4];
            } else if (choice == 1) {
                // A frame the controller does not hold: one it has posted
                // already (a duplicate), frame 0, or one past the last. A
                // controller that posts a frame it holds would lend it to
                // the host twice itself; the host cannot tell.
                const uint64_t frame = shared + 96 * (random() % 520);
                const std::vector<uint64_t> lent = model_->lent_frames();
                if (std::find(lent.begin(), lent.end(), frame) != lent.end()) {
                    continue;
                }
                value = 0x80000000u | static_cast<uint32_t>((frame & 0xFFFFFFFFu) >> 1);
            }
            if (value != 0xFFFFFFFFu) {
                model_->push_outbound(value);
            }
        }
        if (garbage(random)) {
            model_->duplicate_next_completion();  // one value twice, back to back
        }
        if (events(random)) {
            std::array<uint8_t, fmt::kEventDataSize> data{};
            data[0] = static_cast<uint8_t>(random());
            model_->inject_event(data);
        }
        if (adapter_->interrupt_asserted()) {
            adapter_->interrupt();
            continue;
        }
        if (submitters_done_ == options_.submitters) {
            return;
        }
        tls_scheduler->wait_until(&Exploration::InterruptDue, this, "the interrupt line");
    }
}

// The port driver's work for later: the driver's timer routine, requests
// queued again after a BUSY answer and requests a pause held, each when it is
// due, as the real port driver does them from its timer and DPCs.
void Exploration::port_driver_thread() {
    MachineScope scope(*machine_);
    for (;;) {
        adapter_->run_due();
        if (submitters_done_ == options_.submitters) {
            return;
        }
        tls_scheduler->wait_until(&Exploration::LaterDue, this, "the port driver's due work");
    }
}

bool Exploration::LaterDue(const void* context) {
    auto* self = static_cast<Exploration*>(const_cast<void*>(context));
    if (self->submitters_done_ == self->options_.submitters) {
        return true;
    }
    const std::optional<uint64_t> due = self->adapter_->next_due_ns();
    return due && *due <= self->machine_->clock().now_ns();
}

bool Exploration::InterruptDue(const void* context) {
    auto* self = static_cast<Exploration*>(const_cast<void*>(context));
    return self->submitters_done_ == self->options_.submitters || self->adapter_->interrupt_asserted();
}

bool Exploration::CompletionsDue(const void* context) {
    const auto* waiter = static_cast<const Waiter*>(context);
    if (waiter->exploration->timeout_) {
        return true;
    }
    for (const Slot& slot : waiter->exploration->slots_[waiter->submitter]) {
        if (slot.in_flight && slot.completed) {
            return true;
        }
    }
    return false;
}

void Exploration::wait_for_completions(unsigned submitter, const char* why) {
    const Waiter waiter{this, submitter};
    tls_scheduler->wait_until(&Exploration::CompletionsDue, &waiter, why);
}

// Every thread waits. In order: let virtual time run to a delayed
// completion or to the port driver's next due work (a retry, the driver's
// timer, the end of a pause); now and then, let the controller deliver what
// it held back; else a request has timed out.
bool Exploration::move_world_on() {
    const std::optional<uint64_t> later = adapter_->next_due_ns();
    for (unsigned step = 0; step < kTimeStepsWhenIdle; ++step) {
        machine_->clock().advance_ns(kTimeStepNs);
        adapter_->advance_device(machine_->clock().now_ns());
        if (adapter_->interrupt_asserted() || (later && machine_->clock().now_ns() >= *later)) {
            return true;
        }
    }
    if (disks_->held_count() > 0 && std::bernoulli_distribution(0.5)(random_)) {
        disks_->release_held(*model_);
        if (adapter_->interrupt_asserted()) {
            return true;
        }
    }
    if (later) {
        // Nothing comes before it: the port driver's thread runs then.
        const uint64_t now = machine_->clock().now_ns();
        if (*later > now) {
            machine_->clock().advance_ns(*later - now);
        }
        adapter_->advance_device(machine_->clock().now_ns());
        return true;
    }
    for (unsigned s = 0; s < options_.submitters; ++s) {
        if (any_in_flight(s)) {
            timeout_ = true;
            return true;
        }
    }
    return false;
}

Slot* Exploration::free_transfer_slot(unsigned submitter) {
    for (Slot& slot : slots_[submitter]) {
        if (slot.kind == SlotKind::Transfer && !slot.in_flight) {
            return &slot;
        }
    }
    return nullptr;
}

bool Exploration::any_in_flight(unsigned submitter) const {
    for (const Slot& slot : slots_[submitter]) {
        if (slot.in_flight && slot.kind != SlotKind::EventWait) {
            return true;
        }
    }
    return false;
}

void Exploration::start(Slot& slot) {
    slot.in_flight = true;
    slot.completed = false;
    ++slot.sequence;
    ++report_.requests;
    adapter_->start(&slot.srb());
}

// The request is prepared afresh on the same record, as the port driver
// reuses one: everything but the extension and the length is set again.
SCSI_REQUEST_BLOCK& Fresh(Slot& slot) {
    SCSI_REQUEST_BLOCK& srb = slot.srb();
    void* extension = srb.SrbExtension;
    const USHORT length = srb.Length;
    std::memset(&srb, 0, sizeof(srb));
    srb.Length = length;
    srb.SrbExtension = extension;
    return srb;
}

void Exploration::start_transfer(Slot& slot) {
    prepare_transfer(slot);
    start(slot);
}

void Exploration::prepare_transfer(Slot& slot) {
    // Even requests write the next stamp, odd ones read the blocks back.
    slot.writing = slot.sequence % 2 == 0;
    SCSI_REQUEST_BLOCK& srb = Fresh(slot);
    srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
    srb.CdbLength = 10;
    srb.Cdb[0] = slot.writing ? kWrite10 : kRead10;
    srb.Cdb[2] = static_cast<UCHAR>(slot.lba >> 24);
    srb.Cdb[3] = static_cast<UCHAR>(slot.lba >> 16);
    srb.Cdb[4] = static_cast<UCHAR>(slot.lba >> 8);
    srb.Cdb[5] = static_cast<UCHAR>(slot.lba);
    srb.Cdb[8] = kBlocksPerTransfer;
    srb.SrbFlags = slot.writing ? SRB_FLAGS_DATA_OUT : SRB_FLAGS_DATA_IN;
    srb.DataTransferLength = kTransferBytes;
    srb.DataBuffer = slot.data;
    srb.SenseInfoBuffer = slot.sense.data();
    srb.SenseInfoBufferLength = kSenseBytes;
    if (slot.writing) {
        slot.stamp = slot.sequence;
        for (uint32_t i = 0; i < kTransferBytes / 4; ++i) {
            const uint32_t word = StampWord(slot.number, slot.stamp, i);
            std::memcpy(slot.data + 4 * i, &word, 4);
        }
        // Until it completes, the blocks may hold either stamp.
    } else {
        std::memset(slot.data, 0, kTransferBytes);
    }
}

// One control request of the management application's, on the first
// submitter's control slots.
void Exploration::start_control(std::mt19937_64& random) {
    Slot* wait = nullptr;
    Slot* control = nullptr;
    for (Slot& slot : slots_[0]) {
        if (slot.kind == SlotKind::EventWait) {
            wait = &slot;
        } else if (slot.kind == SlotKind::Control) {
            control = &slot;
        }
    }
    Slot* slot = nullptr;
    uint32_t code = 0;
    uint32_t length = 0;
    const unsigned choice = static_cast<unsigned>(random() % 5);
    if (choice == 0 && wait != nullptr && !wait->in_flight) {
        slot = wait;
        code = kCtlEventWait;
        length = kWaitBytes;
    } else if (control != nullptr && !control->in_flight) {
        slot = control;
        switch (choice) {
            case 1:
                code = events_off_ ? kCtlEventsOn : kCtlEventsOff;
                events_off_ = !events_off_;
                length = kControlHeaderBytes;
                break;
            case 2:
                code = kCtlEventGet;
                length = kEventGetBytes;
                break;
            default:
                code = kCtlPassThrough;
                break;
        }
    }
    if (slot == nullptr) {
        return;  // the slot it wanted is busy: nothing sent this time
    }
    if (code == kCtlPassThrough) {
        prepare_pass_through(*slot, random() % 2 == 0);
        start(*slot);
        return;
    }
    SCSI_REQUEST_BLOCK& srb = Fresh(*slot);
    std::memset(slot->data, 0, slot->data_bytes);
    SRB_IO_CONTROL header{};
    header.HeaderLength = kControlHeaderBytes;
    std::memcpy(header.Signature, "EXPLORER", sizeof(header.Signature));
    header.Timeout = 10;
    header.ControlCode = code;
    header.Length = length - kControlHeaderBytes;
    std::memcpy(slot->data, &header, sizeof(header));
    srb.Function = SRB_FUNCTION_IO_CONTROL;
    srb.DataBuffer = slot->data;
    srb.DataTransferLength = length;
    start(*slot);
}

void Exploration::prepare_pass_through(Slot& slot, bool identify) {
    SCSI_REQUEST_BLOCK& srb = Fresh(slot);
    std::memset(slot.data, 0, slot.data_bytes);
    const uint32_t data_bytes = identify ? kIdentifyBytes : kLogReadBytes;
    slot.data[0x1C] = identify ? kPtIdentify : kPtLogRead;
    slot.data[0x1D] = identify ? 1 : 2;
    if (identify) {
        slot.data[0x1E] = 0;
    } else {
        slot.data[0x1E] = static_cast<uint8_t>(kLogReadBytes);
        slot.data[0x1F] = static_cast<uint8_t>(kLogReadBytes >> 8);
    }
    const uint32_t length = kPtHeaderBytes + slot.data[0x1D] + data_bytes;
    SRB_IO_CONTROL header{};
    header.HeaderLength = kControlHeaderBytes;
    std::memcpy(header.Signature, "EXPLORER", sizeof(header.Signature));
    header.Timeout = 10;
    header.ControlCode = kCtlPassThrough;
    header.Length = length - kControlHeaderBytes;
    std::memcpy(slot.data, &header, sizeof(header));
    srb.Function = SRB_FUNCTION_IO_CONTROL;
    srb.DataBuffer = slot.data;
    srb.DataTransferLength = length;
}

void Exploration::finish_completed(unsigned submitter) {
    for (Slot& slot : slots_[submitter]) {
        if (slot.in_flight && slot.completed) {
            finish(slot);
        }
    }
}

void Exploration::finish(Slot& slot) {
    slot.in_flight = false;
    SCSI_REQUEST_BLOCK& srb = slot.srb();
    if (std::memcmp(&srb, &slot.at_completion, sizeof(srb)) != 0) {
        fail(Format("slot %u: request %p changed after its completion", slot.number, (void*)&srb));
    }
    // A BUSY answer here is final: the port driver retried it as often as it
    // does. The record stays the slot's either way.
    const UCHAR status = SRB_STATUS(srb.SrbStatus);
    ++report_.outcomes[status % report_.outcomes.size()];
    if (slot.kind != SlotKind::Transfer) {
        return;
    }
    const bool whole = status == SRB_STATUS_SUCCESS && srb.DataTransferLength == kTransferBytes;
    if (slot.writing) {
        // Known only when the write completed whole; otherwise the blocks
        // may hold anything the controller got to write.
        slot.on_medium = whole ? std::optional<uint32_t>(slot.stamp) : std::nullopt;
        return;
    }
    if (!whole || !slot.on_medium) {
        return;
    }
    ++report_.verified_reads;
    for (uint32_t i = 0; i < kTransferBytes / 4; ++i) {
        uint32_t word = 0;
        std::memcpy(&word, slot.data + 4 * i, 4);
        if (word != StampWord(slot.number, *slot.on_medium, i)) {
            // Which write's data it was, if any: tells a stale read from a
            // corrupt one.
            std::string found = "no write's";
            for (uint32_t stamp = 0; stamp <= slot.sequence; ++stamp) {
                if (word == StampWord(slot.number, stamp, i)) {
                    found = Format("request %u's", stamp);
                }
            }
            fail(Format("slot %u: read %u of block %u returned %s data at word %u, not request %u's",
                        slot.number, slot.sequence - 1, slot.lba, found.c_str(), i, *slot.on_medium));
            return;
        }
    }
}

void Exploration::reset_bus() {
    ++report_.bus_resets;
    adapter_->reset_bus(0);
}

void Exploration::end_phase(unsigned phase) {
    MachineScope scope(*machine_);
    // Only a held event wait may still be the driver's.
    for (SCSI_REQUEST_BLOCK* srb : adapter_->outstanding()) {
        const auto found = by_srb_.find(srb);
        if (found == by_srb_.end() || found->second->kind != SlotKind::EventWait) {
            fail(Format("phase %u: request %p never completed", phase, (void*)srb));
        }
    }
    // Tidy up as the port driver would before a pause: give the held wait
    // back with a reset, let the controller deliver what it held back (late
    // now, and dropped), and drain.
    adapter_->reset_bus(0);
    disks_->release_held(*model_);
    adapter_->service_interrupts();
    for (auto& list : slots_) {
        for (Slot& slot : list) {
            if (slot.in_flight && slot.completed) {
                finish(slot);
            }
            if (slot.in_flight) {
                fail(Format("phase %u: slot %u still in flight after a reset", phase, slot.number));
            }
        }
    }
    for (const Violation& violation : machine_->verifier().violations()) {
        fail(Format("phase %u: verifier: %s: %s", phase, violation.rule.c_str(), violation.detail.c_str()));
    }
    machine_->verifier().clear();
}

bool Exploration::run_alone(Slot& slot, uint64_t deadline) {
    start(slot);
    for (;;) {
        adapter_->service_interrupts();
        if (slot.completed) {
            return true;
        }
        if (adapter_->run_due() != 0) {
            continue;
        }
        std::optional<uint64_t> due = model_->next_due_ns();
        if (const std::optional<uint64_t> later = adapter_->next_due_ns()) {
            due = due ? std::min(*due, *later) : *later;
        }
        const uint64_t now = machine_->clock().now_ns();
        if (!due || *due > deadline) {
            return false;
        }
        machine_->clock().advance_ns(std::max(*due, now + 1) - now);
        adapter_->advance_device(machine_->clock().now_ns());
    }
}

// Liveness, as seeded simulation testing checks it: once the faults stop,
// the driver must come back by itself. Within a bounded virtual time, a new
// request on every path (each slot's write and its read back, a pass-through
// to the data area and one through the bounce buffer) succeeds, and the
// driver holds nothing any more: no held or posted table slot, the bounce
// buffer free, no recovery under way.
void Exploration::check_liveness() {
    MachineScope scope(*machine_);
    for (size_t kind = 0; kind < kFaultKinds; ++kind) {
        disks_->set_fault_rate(static_cast<FaultKind>(kind), 0);
    }
    disks_->release_held(*model_);  // what the controller held back it delivers now
    adapter_->service_interrupts();
    const uint64_t start = machine_->clock().now_ns();
    const uint64_t deadline = start + kLivenessLimitNs;
    const HeldState before = ReadHeldState(*adapter_);
    auto expect_success = [&](Slot& slot, const char* what) {
        if (!run_alone(slot, deadline)) {
            fail(
                Format("liveness: slot %u's %s did not complete within %.0f s of virtual time after the "
                       "faults stopped",
                       slot.number, what, static_cast<double>(kLivenessLimitNs) / 1e9));
            return false;
        }
        finish(slot);
        const UCHAR status = SRB_STATUS(slot.srb().SrbStatus);
        if (status != SRB_STATUS_SUCCESS) {
            const HeldState now = ReadHeldState(*adapter_);
            fail(Format(
                "liveness: slot %u's %s ended with status 0x%02x%s after the faults stopped; the driver "
                "holds %u held entries, %u posted and %u held table slots, the bounce buffer %s, "
                "recovery state %u (held entries %u when they stopped)",
                slot.number, what, status, status == SRB_STATUS_BUSY ? " (BUSY)" : "", now.held,
                now.posted_slots, now.held_slots, now.bounce_busy ? "taken" : "free", now.recovery_state,
                before.held));
            return false;
        }
        ++report_.liveness_requests;
        return true;
    };
    for (auto& list : slots_) {
        for (Slot& slot : list) {
            if (slot.in_flight) {
                fail(Format("liveness: slot %u still in flight when the faults stopped", slot.number));
                return;
            }
            if (slot.kind == SlotKind::Transfer) {
                // A write of the next stamp, then its read, verified by finish().
                if (slot.sequence % 2 != 0) {
                    ++slot.sequence;  // the next request on it is a write
                }
                prepare_transfer(slot);
                if (!expect_success(slot, "write")) {
                    return;
                }
                prepare_transfer(slot);
                const uint64_t verified = report_.verified_reads;
                if (!expect_success(slot, "read")) {
                    return;
                }
                if (report_.verified_reads == verified && report_.failures.empty()) {
                    fail(Format("liveness: slot %u's read was not verified", slot.number));
                    return;
                }
            } else if (slot.kind == SlotKind::Control) {
                for (const bool identify : {true, false}) {
                    prepare_pass_through(slot, identify);
                    if (!expect_success(slot,
                                        identify ? "pass-through identify" : "bounce-buffer log read")) {
                        return;
                    }
                }
            }
        }
    }
    if (!report_.failures.empty()) {
        return;
    }
    // What the controller still holds (dropped requests) the driver must
    // let go of by itself.
    HeldState held = ReadHeldState(*adapter_);
    while (!held.clear()) {
        adapter_->service_interrupts();
        if (adapter_->run_due() == 0) {
            std::optional<uint64_t> due = model_->next_due_ns();
            if (const std::optional<uint64_t> later = adapter_->next_due_ns()) {
                due = due ? std::min(*due, *later) : *later;
            }
            const uint64_t now = machine_->clock().now_ns();
            if (!due || *due > deadline) {
                break;
            }
            machine_->clock().advance_ns(std::max(*due, now + 1) - now);
            adapter_->advance_device(machine_->clock().now_ns());
        }
        held = ReadHeldState(*adapter_);
    }
    if (!held.clear()) {
        fail(Format(
            "liveness: %.1f s of virtual time after the faults stopped the driver still holds %u held "
            "entries, %u posted and %u held table slots, the bounce buffer %s, recovery state %u "
            "(held entries %u when they stopped)",
            static_cast<double>(machine_->clock().now_ns() - start) / 1e9, held.held, held.posted_slots,
            held.held_slots, held.bounce_busy ? "taken" : "free", held.recovery_state, before.held));
    }
    report_.liveness_ns = std::max(report_.liveness_ns, machine_->clock().now_ns() - start);
    for (const Violation& violation : machine_->verifier().violations()) {
        fail(Format("liveness: verifier: %s: %s", violation.rule.c_str(), violation.detail.c_str()));
    }
    machine_->verifier().clear();
}

void Exploration::restart() {
    MachineScope scope(*machine_);
    ++report_.restarts;
    if (adapter_->adapter_control(ScsiStopAdapter, nullptr) != ScsiAdapterControlSuccess) {
        fail("ScsiStopAdapter failed");
        return;
    }
    model_->reset();  // as at a power transition
    if (adapter_->adapter_control(ScsiRestartAdapter, nullptr) != ScsiAdapterControlSuccess) {
        fail("ScsiRestartAdapter failed");
        return;
    }
    events_off_ = false;
    adapter_->service_interrupts();
}

}  // namespace

RunReport ExploreFullDuplex(const ExploreOptions& options) {
    Exploration exploration(options);
    return exploration.run();
}

}  // namespace zsim::explore
