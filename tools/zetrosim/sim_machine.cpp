/*
 * Builds a simulated machine with a storage controller, its disks and a port driver, and runs
 * requests through it on a simulated clock. The calls go in order: construct, load, find, which
 * creates the adapter, then initialize. A request then takes a slot from the pool, is submitted,
 * and is finished by on_complete, which marks the slot done and may queue it. Waiters drain
 * interrupts and, when nothing is ready, step the clock to the next due event or to a timeout,
 * which resets the bus. Functions ending in _locked expect time_lock_ to be held already.
 */
#include "tools/zetrosim/sim_machine.h"

#include <cstring>
#include <thread>

#include "driver/management/management.h"
#include "driver/management/pass_through.h"
#include "sim/native/native_driver.h"
#include "tools/zetrosim/driver_option.h"

namespace zsim::cli {

namespace {

constexpr uint16_t kControllerVendor = 0x1AB6;
constexpr uint16_t kControllerDevice = 0x6201;
constexpr uint32_t kControllerBar0 = 0xFEB00000;
constexpr uint8_t kInterruptLine = 0x0B;
constexpr size_t kStatusOffset = 0x06;
constexpr uint16_t kStatusCapabilities = 0x0010;
constexpr size_t kCapabilityPointerOffset = 0x34;
constexpr uint8_t kPcieCapabilityOffset = 0x40;
constexpr uint8_t kPcieCapabilityId = 0x10;
constexpr size_t kLinkControlOffset = 0x10;  // from the capability's start
constexpr size_t kLinkStatusOffset = 0x12;
constexpr uint8_t kPcieCapabilityVersion = 0x02;

constexpr uint64_t kSyncLatencyNs = 10'000;  // a management or scan command
constexpr unsigned kInterruptLimit = 100000;
constexpr uint32_t kControlHeaderSize = sizeof(SRB_IO_CONTROL);
constexpr uint32_t kWaitBufferSize = 4096;
constexpr char kSignature[] = "ZETROSIM";

// Stores the low byte first, as PCI configuration space expects: 0x1234 becomes 0x34 at offset and
// 0x12 at offset + 1. The image must reach at least offset + 2 bytes, as nothing here checks it.
void Put16(std::vector<uint8_t>& image, size_t offset, uint16_t value) {
    image[offset] = static_cast<uint8_t>(value);
    image[offset + 1] = static_cast<uint8_t>(value >> 8);
}

// A type-0 or type-1 header with a vendor/device dword and, optionally, a
// PCI Express capability holding the link registers.
std::vector<uint8_t> ConfigImage(uint32_t id, bool with_link) {
    // The dword holds the vendor in its low half and the device in its high half, so 0x12345678
    // gives vendor 0x5678 and device 0x1234.
    std::vector<uint8_t> image =
        PciConfigSpace::type0_header(static_cast<uint16_t>(id), static_cast<uint16_t>(id >> 16));
    if (with_link) {
        // Software walks the capability list only if this status bit is set, so the bit and the
        // pointer below have to be written together. The link registers then land at 0x40 + 0x10 =
        // 0x50 and 0x40 + 0x12 = 0x52.
        Put16(image, kStatusOffset, kStatusCapabilities);
        image[kCapabilityPointerOffset] = kPcieCapabilityOffset;
        image[kPcieCapabilityOffset] = kPcieCapabilityId;
        image[kPcieCapabilityOffset + 1] = 0;  // last capability
        image[kPcieCapabilityOffset + 2] = kPcieCapabilityVersion;
        Put16(image, kPcieCapabilityOffset + kLinkControlOffset, kLinkControl);
        Put16(image, kPcieCapabilityOffset + kLinkStatusOffset, kLinkStatus);
    }
    return image;
}

}  // namespace

// Appends to a singly linked list threaded through the slots themselves, so a push allocates
// nothing. A slot can be in one queue at a time, because it has a single next_done. A null tail_
// means the queue is empty.
void CompletionQueue::push(Slot* slot) {
    std::lock_guard lock(lock_);
    slot->next_done = nullptr;
    if (tail_ == nullptr) {
        head_.store(slot, std::memory_order_relaxed);  // the lock's release publishes it
    } else {
        tail_->next_done = slot;
    }
    tail_ = slot;
}

// Detaches the whole chain at once and returns its oldest slot; the caller follows next_done to
// the later ones. Returns null when there is nothing to take.
Slot* CompletionQueue::take() {
    // An empty queue is seen without the lock: a push under way is taken
    // the next time, as if it had come a moment later.
    if (head_.load(std::memory_order_relaxed) == nullptr) {
        return nullptr;
    }
    std::lock_guard lock(lock_);
    Slot* all = head_.load(std::memory_order_relaxed);
    head_.store(nullptr, std::memory_order_relaxed);
    // Cleared together with the head: otherwise the next push would link its slot behind one
    // already handed out, and the head would stay null.
    tail_ = nullptr;
    return all;
}

// Turns a status byte into text. SRB_STATUS masks off the flag bits before the lookup, and the
// autosense flag is added back as a suffix: 0x84 gives "ERROR+AUTOSENSE". A value that is not in
// the table is shown in hex.
std::string SrbStatusName(UCHAR status) {
    struct Name {
        UCHAR value;
        const char* text;
    };
    static const Name kNames[] = {{SRB_STATUS_PENDING, "PENDING"},
                                  {SRB_STATUS_SUCCESS, "SUCCESS"},
                                  {SRB_STATUS_ABORTED, "ABORTED"},
                                  {SRB_STATUS_ERROR, "ERROR"},
                                  {SRB_STATUS_BUSY, "BUSY"},
                                  {SRB_STATUS_INVALID_REQUEST, "INVALID_REQUEST"},
                                  {SRB_STATUS_NO_DEVICE, "NO_DEVICE"},
                                  {SRB_STATUS_TIMEOUT, "TIMEOUT"},
                                  {SRB_STATUS_SELECTION_TIMEOUT, "SELECTION_TIMEOUT"},
                                  {SRB_STATUS_BUS_RESET, "BUS_RESET"},
                                  {SRB_STATUS_DATA_OVERRUN, "DATA_OVERRUN"},
                                  {SRB_STATUS_INTERNAL_ERROR, "INTERNAL_ERROR"}};
    std::string text = "0x??";
    for (const Name& name : kNames) {
        if (name.value == SRB_STATUS(status)) {
            text = name.text;
        }
    }
    if (text == "0x??") {
        char hex[8];
        std::snprintf(hex, sizeof(hex), "0x%02X", SRB_STATUS(status));
        text = hex;
    }
    if (status & SRB_STATUS_AUTOSENSE_VALID) {
        text += "+AUTOSENSE";
    }
    return text;
}

SimMachine::SimMachine(const MachineConfig& config)
    : config_(config),
      driver_(DriverImageInUse()),
      machine_(std::make_unique<Machine>()),
      latency_(config.timing, config.seed ^ 0x5A5A5A5Aull) {
    scope_ = std::make_unique<MachineScope>(*machine_);
    // A loaded driver image takes precedence; with none in use, the natively built driver runs.
    machine_->port().use_driver(driver_ ? driver_->code() : NativeDriver());
    // Violations are collected and reported at the end of the run.
    machine_->verifier().set_handler({});
    ControllerConfig controller;
    controller.keep_logs = config.keep_logs;  // else counted, or streamed by the register log
    model_ = std::make_unique<ControllerModel>(machine_->memory(), machine_->verifier(), &machine_->clock(),
                                               controller);
    disks_ = std::make_unique<DiskFirmware>(config.seed);
    firmware_ = std::make_unique<PassThroughFirmware>();
    firmware_->set_expected_width(config.dma64);
    disks_->set_pass_through_handler(firmware_.get());
    model_->set_frame_handler(disks_.get());
    // With a register log, the log replaces the disks as the model's frame handler and is given
    // the disks itself. find() likewise hands the log to the driver as its device, so both
    // register accesses and frames meet it.
    if (config.regs_log != nullptr) {
        regs_log_ = std::make_unique<RegisterLog>(*model_, *disks_, machine_->memory(), machine_->clock(),
                                                  config.regs_log, config.regs_json);
        model_->set_frame_handler(regs_log_.get());
    }
    for (unsigned target = 0; target < config.disks; ++target) {
        disks_->add_disk(target, config.disk_size);
    }
    place_pci();
    command_buffer_ = static_cast<uint8_t*>(
        machine_->memory().map_contiguous(kCommandBufferPhysical, kCommandBufferSize, "command buffer"));
    // The event wait has its own buffer, mapped right behind the command buffer, because scsi()
    // and control() clear the command buffer while a wait may still be pending.
    wait_buffer_ = static_cast<uint8_t*>(machine_->memory().map_contiguous(
        kCommandBufferPhysical + kCommandBufferSize, kWaitBufferSize, "event-wait buffer"));
}

SimMachine::~SimMachine() {
    // The thread works on the adapter, which belongs to the machine destroyed below, so it has to
    // end first.
    stop_interrupt_thread();
    // The port driver (inside the machine) goes before the model it calls.
    machine_.reset();
}

void SimMachine::place_pci() {
    PciConfigSpace& pci = machine_->pci();
    pci.add_function({kAdapterBus, 0, 0}, PciConfigSpace::type0_header(kControllerVendor, kControllerDevice,
                                                                       kControllerBar0, kInterruptLine));
    if (config_.upstream_switch) {
        pci.add_function({kSwitchBus, 0, 0}, ConfigImage(kUpstreamSwitchId, false));
        pci.add_function({kLinkBus, 0, 0}, ConfigImage(kUpstreamSwitchId, true));
    }
}

NTSTATUS SimMachine::load() {
    // Both arrays serve as addresses to hand over; static storage keeps them valid after this call
    // returns.
    static char driver_object[16];
    static char registry_path[16];
    return machine_->port().load_driver(driver_object, registry_path);
}

// Creates the adapter and runs the driver's find routine. Until this has been called adapter_ is
// null, and methods such as initialize(), submit() and stop() use it without a check.
ULONG SimMachine::find() {
    AdapterOptions options;
    options.bus = kAdapterBus;
    options.device = regs_log_ ? static_cast<RegisterDevice*>(regs_log_.get()) : model_.get();
    options.completion_history = config_.keep_logs;
    options.busy_retry_limit = config_.busy_retries;
    options.completion_observer = &SimMachine::on_complete;
    options.completion_observer_context = this;
    if (config_.dump_mode) {
        options.argument_string = "dump=1";
    }
    adapter_ = &machine_->port().add_adapter(options);
    // Set before find_adapter(), so that the driver's find routine already sees whether the system
    // supports 64-bit DMA.
    adapter_->config().Dma64BitAddresses = config_.dma64 ? SCSI_DMA64_SYSTEM_SUPPORTED : 0;
    return adapter_->find_adapter();
}

BOOLEAN SimMachine::initialize() {
    const BOOLEAN result = adapter_->initialize();
    // Moves the clock on by 10,000 ns so that work the initialization started can come due, then
    // takes the interrupts it raised. restart() and the bus reset do the same.
    advance_to(now_ns() + kSyncLatencyNs);
    service();
    return result;
}

SCSI_ADAPTER_CONTROL_STATUS SimMachine::stop() {
    const SCSI_ADAPTER_CONTROL_STATUS status = adapter_->adapter_control(ScsiStopAdapter, nullptr);
    service();
    return status;
}

SCSI_ADAPTER_CONTROL_STATUS SimMachine::restart() {
    // Power came back: the controller starts over, forgetting its lent frames.
    model_->reset();
    const SCSI_ADAPTER_CONTROL_STATUS status = adapter_->adapter_control(ScsiRestartAdapter, nullptr);
    advance_to(now_ns() + kSyncLatencyNs);
    service();
    return status;
}

std::vector<bool> SimMachine::query_control_types() {
    // The list type ends in an array without a size of its own, so `more` supplies the storage
    // behind it. MaxControlType tells the driver how many entries it may fill; those it leaves
    // alone stay FALSE from the zero initialization.
    struct {
        SCSI_SUPPORTED_CONTROL_TYPE_LIST list;
        BOOLEAN more[ScsiAdapterControlMax];
    } types{};
    types.list.MaxControlType = ScsiAdapterControlMax;
    adapter_->adapter_control(ScsiQuerySupportedControlTypes, &types.list);
    std::vector<bool> result;
    const BOOLEAN* list = types.list.SupportedTypeList;
    for (unsigned type = 0; type < ScsiAdapterControlMax; ++type) {
        result.push_back(list[type] != FALSE);
    }
    return result;
}

void SimMachine::reset_bus() {
    std::lock_guard lock(time_lock_);
    reset_bus_locked();
}

// Needs time_lock_ held; idle_step() calls it directly because it already owns the lock. The held
// state is noted before release_held(), so that the peak includes the requests this reset made
// held.
void SimMachine::reset_bus_locked() {
    adapter_->reset_bus(0);
    ++resets_;
    note_held_locked();  // the reset made the path's posted requests held
    disks_->release_held(*model_);
    advance_to_locked(now_ns() + kSyncLatencyNs);
    service();
}

// Runs for each request the port driver completes; context is the machine that find() registered.
// Requests without a slot reach the observer and go no further.
void SimMachine::on_complete(void* context, SCSI_REQUEST_BLOCK* srb) {
    auto* machine = static_cast<SimMachine*>(context);
    // Read before the observer is told: once it knows, its requester may
    // write the request afresh for its next command.
    auto* slot = static_cast<Slot*>(srb->OriginalRequest);
    if (machine->config_.completion_observer != nullptr) {
        machine->config_.completion_observer(machine->config_.completion_observer_context, srb);
    }
    if (slot == nullptr) {
        return;
    }
    // Read before done is set: from then on the owner may release the slot, and release() clears
    // the queue pointer. The completion time is also written before the release store, so a thread
    // that sees done with acquire order sees the time too.
    CompletionQueue* queue = slot->queue.load(std::memory_order_acquire);
    slot->completed_ns = machine->now_ns();
    slot->done.store(true, std::memory_order_release);
    if (queue != nullptr) {
        queue->push(slot);
    }
}

uint32_t SimMachine::dropped_values() {
    if (adapter_ == nullptr || record() == nullptr) {
        return 0;
    }
    // The interrupt routine counts them: read with it excluded. Not through
    // StorPortSynchronizeAccess, whose routines are the driver's own code
    // (on the loaded image, in the Microsoft calling convention).
    uint32_t value = 0;
    adapter_->exclude_interrupt([&] { value = record()->DroppedControllerValues; });
    return value;
}

HeldState SimMachine::held_state() {
    if (adapter_ == nullptr || record() == nullptr) {
        return {};
    }
    return ReadHeldState(*adapter_);
}

// Samples the driver's held count and recovery counter, and is called after a bus reset and after
// timer work. recovery_mutex_ is taken inside time_lock_ here, so code holding recovery_mutex_
// must not go on to take time_lock_.
void SimMachine::note_held_locked() {
    if (adapter_ == nullptr || record() == nullptr) {
        return;
    }
    // Without the table: a builder may be filling a slot on another thread.
    const HeldState state = ReadHeldState(*adapter_, false);
    std::lock_guard lock(recovery_mutex_);
    held_peak_ = std::max(held_peak_, state.held);
    // Recoveries since the last look all get the current time. If two are recorded and the driver
    // now counts four, entries 2 and 3 are both stamped with now.
    while (recovery_times_.size() < state.recoveries) {
        recovery_times_.push_back(now_ns());
    }
    recoveries_seen_.store(recovery_times_.size(), std::memory_order_release);
}

// Returns the highest held count since the previous call and starts the next period at the present
// count. With a noted peak of 7 and 2 held now, it returns 7 and the new peak begins at 2.
uint32_t SimMachine::take_held_peak() {
    const uint32_t now =
        adapter_ != nullptr && record() != nullptr ? ReadHeldState(*adapter_, false).held : 0;
    std::lock_guard lock(recovery_mutex_);
    const uint32_t peak = std::max(held_peak_, now);
    held_peak_ = now;
    return peak;
}

// n counts from zero. UINT64_MAX stands for a recovery not seen yet, so it compares as later than
// any real time.
uint64_t SimMachine::recovery_seen_at(uint64_t n) {
    std::lock_guard lock(recovery_mutex_);
    return n < recovery_times_.size() ? recovery_times_[n] : UINT64_MAX;
}

// The timeout runs from the moment the request was handed to the driver, not from its submission.
// A request with no such moment yet has no deadline.
std::optional<uint64_t> SimMachine::deadline(const Slot& slot) const {
    const std::optional<uint64_t> handed = adapter_->handed_at_ns(&slot.request->srb);
    if (!handed) {
        return std::nullopt;
    }
    return *handed + config_.request_timeout_ns;
}

// Reuses the slot released last, or makes a new one when none is free. Slots are held by pointer,
// so their addresses stay the same as slots_ grows; OriginalRequest relies on that. The contents
// of a reused request are left as they were, which is why acquire_cleared() exists.
Slot& SimMachine::acquire() {
    std::lock_guard lock(slots_mutex_);
    if (!free_slots_.empty()) {
        Slot* slot = free_slots_.back();
        free_slots_.pop_back();
        slot->busy = true;
        return *slot;
    }
    auto slot = std::make_unique<Slot>();
    slot->request = &adapter_->new_request();
    slot->request->srb.OriginalRequest = slot.get();
    slot->busy = true;
    slots_.push_back(std::move(slot));
    // Room for each existing slot is reserved here, so release() can put one back without
    // allocating.
    free_slots_.reserve(slots_.size());
    return *slots_.back();
}

void SimMachine::release(Slot& slot) {
    std::lock_guard lock(slots_mutex_);
    slot.busy = false;
    slot.queue.store(nullptr, std::memory_order_relaxed);
    slot.owner = nullptr;
    free_slots_.push_back(&slot);
}

// The lock keeps the latency setting and the start that uses it together; otherwise another thread
// could change the latency in between. done is cleared before the start, because the request may
// complete before start() returns.
void SimMachine::submit(Slot& slot, uint64_t latency_ns) {
    std::lock_guard lock(submit_lock_);
    slot.submitted_ns = now_ns();
    slot.due_ns = slot.submitted_ns + latency_ns;
    slot.done.store(false, std::memory_order_relaxed);
    model_->set_completion_latency(latency_ns);
    adapter_->start(&slot.srb());
}

uint64_t SimMachine::service_time(bool write, uint32_t bytes) {
    const uint64_t now = now_ns();
    // complete_at() gives a point in time, while submit() wants a duration: at 50,000 ns, a
    // completion at 130,000 ns gives 80,000 ns.
    return latency_.complete_at(now, write, bytes) - now;
}

// Without the interrupt thread, interrupts are handled here on the caller's thread, up to a fixed
// limit. With the thread running this does nothing, as the thread does that work.
void SimMachine::service() {
    if (!threaded_ && adapter_ != nullptr) {
        adapter_->service_interrupts(kInterruptLimit);
    }
}

bool SimMachine::interrupt_thread_behind() {
    // The line first: HwInterrupt is entered while the line is still high,
    // so a drain that began after the look at it is seen running below. A
    // queue the driver keeps masked holds nothing the interrupt thread will take.
    return threaded_ && (model_->interrupt_asserted() || adapter_->interrupts_running() != 0);
}

// Makes one move for a caller whose requests are still outstanding: run work already due, advance
// the clock to the next event, or time out. Busy means the caller should look again without the
// clock having moved, and Stuck means that neither an event nor a timeout lies ahead.
SimMachine::Step SimMachine::idle_step(const Slot& oldest, EarliestDeadline earliest_deadline,
                                       void* context) {
    std::lock_guard lock(time_lock_);
    if (interrupt_thread_behind() || !outstanding(oldest)) {
        return Step::Busy;
    }
    if (run_due_locked() != 0) {
        return Step::Advanced;
    }
    const uint64_t now = now_ns();
    std::optional<uint64_t> due = model_->next_due_ns();
    if (const std::optional<uint64_t> later = adapter_->next_due_ns()) {
        due = due ? std::min(*due, *later) : *later;
    }
    // No request of the caller was handed to the driver before its oldest
    // was submitted: no timeout comes before this.
    const uint64_t no_timeout_before = oldest.submitted_ns + config_.request_timeout_ns;
    // A shortcut that avoids asking for the exact deadline. With the oldest request submitted at
    // 1,000 ns and a timeout of 30,000 ns, nothing can time out before 31,000 ns, so an event due
    // at 5,000 ns is simply stepped to.
    if (due && *due < no_timeout_before && now < no_timeout_before) {
        advance_to_locked(std::max(*due, now + 1));
        return Step::Advanced;
    }
    // A caller with several requests passes a callback that finds the earliest deadline among
    // them; without one, the oldest request alone decides.
    const std::optional<uint64_t> timeout =
        earliest_deadline != nullptr ? earliest_deadline(context) : deadline(oldest);
    if (timeout && now >= *timeout) {
        // The port driver's timeout: it resets the bus, which completes
        // every request of the path the driver holds.
        reset_bus_locked();
        return Step::TimedOut;
    }
    if (!due && !timeout) {
        return Step::Stuck;
    }
    const uint64_t next = due && timeout ? std::min(*due, *timeout) : (due ? *due : *timeout);
    // The clock moves by at least 1 ns even if the event is overdue: due at 3,000 with now at
    // 4,000 steps to 4,001. Without this a waiting loop could spin at the same instant.
    advance_to_locked(std::max(next, now + 1));
    return Step::Advanced;
}

// Runs the machine until the driver holds nothing and the adapter is neither queueing nor paused.
// The limit is simulated time, counted from the call. Returns false when the next event lies
// beyond the limit or there is none.
bool SimMachine::settle(uint64_t limit_ns) {
    if (adapter_ == nullptr) {
        return true;
    }
    const uint64_t end = now_ns() + limit_ns;
    for (;;) {
        service();
        if (held_state().clear() && adapter_->queued() == 0 && !adapter_->paused()) {
            return true;
        }
        {
            std::lock_guard lock(time_lock_);
            if (!interrupt_thread_behind()) {
                if (run_due_locked() != 0) {
                    continue;
                }
                std::optional<uint64_t> due = model_->next_due_ns();
                if (const std::optional<uint64_t> later = adapter_->next_due_ns()) {
                    due = due ? std::min(*due, *later) : *later;
                }
                if (!due || *due > end) {
                    return false;  // nothing left that could release it in time
                }
                advance_to_locked(std::max(*due, now_ns() + 1));
                continue;
            }
        }
        std::this_thread::yield();  // the interrupt thread has a completion to take
    }
}

void SimMachine::advance_to(uint64_t ns) {
    std::lock_guard lock(time_lock_);
    advance_to_locked(ns);
}

// Never turns the clock back: a time already passed leaves it alone but still runs due work. Going
// from 0 to 10,000 with work due at 4,000, it stops at 4,000, runs that work, and goes on; work
// due exactly at 10,000 is left to the final run below.
void SimMachine::advance_to_locked(uint64_t ns) {
    // The port driver's work that comes due on the way is done at its own
    // time: the driver's timer routine sets its next call from when it runs.
    while (adapter_ != nullptr) {
        const std::optional<uint64_t> due = adapter_->next_due_ns();
        if (!due || *due >= ns) {
            break;
        }
        const uint64_t now = now_ns();
        if (*due > now) {
            machine_->clock().advance_ns(*due - now);
        }
        adapter_->advance_device(now_ns());
        // If nothing ran, the same due time would be found again and the loop would not end.
        if (run_due_locked() == 0) {
            break;
        }
    }
    const uint64_t now = now_ns();
    if (ns > now) {
        machine_->clock().advance_ns(ns - now);
    }
    if (adapter_ != nullptr) {
        adapter_->advance_device(now_ns());
        run_due_locked();
    }
}

unsigned SimMachine::run_due_locked() {
    if (adapter_ == nullptr) {
        return 0;
    }
    const unsigned done = adapter_->run_due();
    if (done != 0) {
        // The driver's timer may have moved its held entries or completed a
        // recovery; a restarted request may have been posted.
        note_held_locked();
        service();
    }
    return done;
}

uint64_t SimMachine::now_ns() {
    return machine_->clock().now_ns();
}

// Blocks until the slot is done, the bus is reset on a timeout, or nothing more can happen. A
// request finished by a bus reset counts as not completed, though its status is still reported.
// The slot stays with the caller, who must release it.
CommandResult SimMachine::wait(Slot& slot, bool keep_data, uint32_t length) {
    CommandResult result;
    service();
    while (outstanding(slot)) {
        const Step step = idle_step(slot);
        if (step == Step::TimedOut || step == Step::Stuck) {
            break;
        }
        if (step == Step::Busy) {
            std::this_thread::yield();
        }
        service();
    }
    SCSI_REQUEST_BLOCK& srb = slot.srb();
    result.completed = !outstanding(slot) && SRB_STATUS(srb.SrbStatus) != SRB_STATUS_BUS_RESET;
    result.srb_status = srb.SrbStatus;
    result.scsi_status = srb.ScsiStatus;
    result.transferred = srb.DataTransferLength;
    if (keep_data && srb.DataBuffer != nullptr) {
        const auto* bytes = static_cast<const uint8_t*>(srb.DataBuffer);
        result.data.assign(bytes, bytes + std::min(length, kCommandBufferSize));
    }
    // Sense data is kept if the status flags it or if the buffer holds any, so bytes written
    // without the flag still reach the caller.
    if ((srb.SrbStatus & SRB_STATUS_AUTOSENSE_VALID) || SenseFilled(slot.sense)) {
        result.sense.assign(slot.sense.begin(), slot.sense.begin() + srb.SenseInfoBufferLength);
    }
    return result;
}

// A free slot whose request is cleared, its own record kept.
Slot& SimMachine::acquire_cleared() {
    Slot& slot = acquire();
    clear_request(slot);
    return slot;
}

// The extension pointer belongs to the request's allocation and must survive the clearing.
// OriginalRequest is set again because on_complete() finds the slot through it; without it the
// slot would never be marked done.
void SimMachine::clear_request(Slot& slot) {
    SCSI_REQUEST_BLOCK& srb = slot.srb();
    void* extension = srb.SrbExtension;
    std::memset(&srb, 0, sizeof(srb));
    srb.Length = sizeof(SCSI_REQUEST_BLOCK);
    srb.SrbExtension = extension;
    srb.OriginalRequest = &slot;
}

// Sends one SCSI command and waits for it. Data passes through the single shared command buffer,
// so calls to this and to control() must not overlap. Lengths beyond the buffer are cut to its
// size, and a CDB longer than the request's field is truncated.
CommandResult SimMachine::scsi(uint8_t target, const std::vector<uint8_t>& cdb, bool data_in, uint32_t length,
                               const std::vector<uint8_t>& out) {
    length = std::min(length, kCommandBufferSize);
    Slot& slot = acquire_cleared();
    SCSI_REQUEST_BLOCK& srb = slot.srb();
    srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
    srb.TargetId = target;
    srb.CdbLength = static_cast<UCHAR>(std::min<size_t>(cdb.size(), sizeof(srb.Cdb)));
    std::memcpy(srb.Cdb, cdb.data(), srb.CdbLength);
    srb.TimeOutValue = static_cast<ULONG>(config_.request_timeout_ns / kNsPerSecond);
    srb.SenseInfoBuffer = slot.sense.data();
    srb.SenseInfoBufferLength = kSenseBufferSize;
    slot.sense.fill(0);
    std::memset(command_buffer_, 0, length);
    if (length != 0) {
        srb.SrbFlags = data_in ? SRB_FLAGS_DATA_IN : SRB_FLAGS_DATA_OUT;
        srb.DataBuffer = command_buffer_;
        srb.DataTransferLength = length;
        if (!data_in && !out.empty()) {
            std::memcpy(command_buffer_, out.data(), std::min<size_t>(out.size(), length));
        }
    }
    submit(slot, kSyncLatencyNs);
    CommandResult result = wait(slot, data_in, length);
    if (data_in) {
        // Keeps just what was transferred: 4,096 bytes asked for and 36 delivered give 36 bytes of
        // data.
        result.data.resize(std::min<size_t>(result.data.size(), result.transferred));
    } else {
        result.data.clear();
    }
    // A request still outstanding keeps its slot, so a late completion cannot land on one already
    // reused.
    if (!outstanding(slot)) {
        // Its record goes back to the pool even after a bus reset: the
        // driver never posts a Context the controller may still complete.
        release(slot);
    }
    return result;
}

// A control request in a free slot: the request, and in `buffer` (cleared
// over `length` bytes) the control header for `code`.
Slot& SimMachine::prepare_control(uint32_t code, uint8_t* buffer, uint32_t length) {
    Slot& slot = acquire_cleared();
    SCSI_REQUEST_BLOCK& srb = slot.srb();
    srb.Function = SRB_FUNCTION_IO_CONTROL;
    srb.SrbFlags = SRB_FLAGS_DATA_IN | SRB_FLAGS_DATA_OUT;
    std::memset(buffer, 0, length);
    SRB_IO_CONTROL header{};
    header.HeaderLength = kControlHeaderSize;
    // The signature field is eight bytes and has no room for a terminator, so just the eight
    // letters are copied.
    std::memcpy(header.Signature, kSignature, sizeof(header.Signature));
    header.Timeout = static_cast<ULONG>(config_.request_timeout_ns / kNsPerSecond);
    header.ControlCode = code;
    header.Length = length - kControlHeaderSize;
    std::memcpy(buffer, &header, sizeof(header));
    srb.DataBuffer = buffer;
    srb.DataTransferLength = length;
    return slot;
}

CommandResult SimMachine::control(uint32_t code, const std::vector<uint8_t>& payload, uint32_t length) {
    length = std::min(std::max(length, kControlHeaderSize), kCommandBufferSize);
    Slot& slot = prepare_control(code, command_buffer_, length);
    if (!payload.empty()) {
        std::memcpy(command_buffer_ + kControlHeaderSize, payload.data(),
                    std::min<size_t>(payload.size(), length - kControlHeaderSize));
    }
    submit(slot, kSyncLatencyNs);
    CommandResult result = wait(slot, true, length);
    if (!outstanding(slot)) {
        release(slot);
    }
    return result;
}

// Starts a wait that may stay pending and returns without waiting for it; collect() picks up the
// result later. There is one wait buffer, cleared here, so a second wait must not start before the
// first is collected.
Slot& SimMachine::start_event_wait() {
    std::memset(wait_buffer_, 0, kWaitBufferSize);
    Slot& slot = prepare_control(CTL_EVENT_WAIT, wait_buffer_, kControlHeaderSize);
    submit(slot, kSyncLatencyNs);
    service();
    return slot;
}

// Polls without moving the clock. Once the wait is done, its header is copied out and the slot is
// released, so the reference must not be used after a result has been returned.
std::optional<CommandResult> SimMachine::collect(Slot& slot) {
    service();
    if (outstanding(slot)) {
        return std::nullopt;
    }
    CommandResult result;
    result.completed = true;
    result.srb_status = slot.srb().SrbStatus;
    result.data.assign(wait_buffer_, wait_buffer_ + kControlHeaderSize);
    release(slot);
    return result;
}

// Packs the payload as opcode, parameter count, parameters, then a data area of data_length bytes.
// Shorter data is padded with zeros and longer data is cut. Three parameters and 512 bytes of data
// make 2 + 3 + 512 = 517 bytes behind the header.
CommandResult SimMachine::pass_through(uint8_t opcode, const std::vector<uint8_t>& params,
                                       uint32_t data_length, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> payload;
    payload.push_back(opcode);
    payload.push_back(static_cast<uint8_t>(params.size()));
    payload.insert(payload.end(), params.begin(), params.end());
    std::vector<uint8_t> area(data_length, 0);
    std::copy_n(data.begin(), std::min<size_t>(data.size(), data_length), area.begin());
    payload.insert(payload.end(), area.begin(), area.end());
    return control(CTL_PASS_THROUGH, payload, static_cast<uint32_t>(kControlHeaderSize + payload.size()));
}

void SimMachine::start_interrupt_thread() {
    if (!threaded_ && adapter_ != nullptr) {
        adapter_->set_concurrent_starts(true);  // full duplex: requesters on their own threads
        adapter_->start_interrupt_thread();
        threaded_ = true;
    }
}

// The thread is stopped before threaded_ is cleared, since from then on service() handles
// interrupts on the caller's thread. Calling it with no thread running does nothing, so the
// destructor can call it in either case.
void SimMachine::stop_interrupt_thread() {
    if (threaded_ && adapter_ != nullptr) {
        adapter_->stop_interrupt_thread();
        adapter_->set_concurrent_starts(false);
        threaded_ = false;
    }
}

}  // namespace zsim::cli
