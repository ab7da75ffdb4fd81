// The bench's port driver: loads the miniport, offers it adapters, calls its
// entry points at the levels and under the locks the real port driver uses,
// and implements the services the miniport calls (sim/platform_services.cpp).
//
// Levels and locks of the entry points:
//   HwFindAdapter                       PASSIVE_LEVEL, no lock
//   HwInitialize, HwInterrupt           kDeviceLevel, interrupt lock held
//   HwAdapterControl stop/restart       kDeviceLevel, interrupt lock held
//   HwAdapterControl other types        PASSIVE_LEVEL, no lock
//   HwBuildIo                           DISPATCH_LEVEL, no lock
//   HwStartIo, HwResetBus, HwTimer      DISPATCH_LEVEL, start-I/O lock held
//   StorPortSynchronizeAccess routines  kDeviceLevel, interrupt lock held
// The two locks are distinct (full duplex): start-I/O and the interrupt
// routine may run at the same time on different threads.
//
// Lock order of the bench, outermost first; a lock is only ever taken with
// locks above it held, never below:
//   1. start_io_lock_         an adapter's start-I/O side (HwStartIo, HwResetBus, HwTimer)
//   2. interrupt_lock_        HwInterrupt, StorPortSynchronizeAccess, start-up, stop, restart
//   3. device_lock_, or the device's own lock (ControllerModel::lock_, then
//      DiskFirmware::lock_ inside it, the firmware being called by the model)
//   4. the request tracker's lock; a completion observer runs under it and
//      takes only locks of its own, never the port driver's
//   5. later_mutex_, state_mutex_, the registry's mutex, PhysicalMemory's
//      locks, the verifier's and the trace's mutexes: leaves, never held
//      while the miniport, the device or another of these is called
// PortDriver::mutex_ guards its lists only and is never held while an
// adapter's locks are taken.
//
// Every outstanding request is tracked; a completion is checked against the
// verifier's rules and recorded in order.
//
// The services on the request path (translation, register access, request
// completion, the adapter lookup behind every service) take no mutex: the
// adapter of an extension is remembered per thread and revalidated by the
// registry's generation, the register mappings are a table whose entries
// never change once published, the entry-point and device locks are spin
// locks, and requests are tracked in an indexed table (sim/request_tracker.h).
// Whoever moves virtual time asks run_due and next_due_ns several times a
// request: while nothing is queued and no pause is on, they answer from a
// one-word summary of the work for later, and take later_mutex_ only when
// there is more to it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "platform/storport.h"
#include "sim/clock.h"
#include "sim/device.h"
#include "sim/entry_point_caller.h"
#include "sim/fast_paths.h"
#include "sim/image/privileged_emulation.h"
#include "sim/memory.h"
#include "sim/request_tracker.h"
#include "sim/spin_lock.h"
#include "sim/thread_context.h"
#include "sim/verifier.h"

namespace zsim {

class Machine;
class PortDriver;

// The level at which the adapter's interrupt is delivered.
constexpr KIRQL kDeviceLevel = 5;

// Default placement of what the port driver allocates for an adapter.
constexpr uint64_t kDefaultRegisterPhysical = 0xFEB00000;  // used when BAR0 reads 0 or all-ones
constexpr uint32_t kDefaultRegisterLength = 0x1000;
constexpr uint64_t kDefaultSharedAreaPhysical = 0x10000000;
constexpr uint64_t kDefaultRequestPhysical = 0x20000000;
constexpr uint64_t kRequestRecordStride = 0x2000;  // each new record this far after the last one

// One StorPortInitialize call, kept by value.
struct Registration {
    HW_INITIALIZATION_DATA data;  // copied when the call was made
    std::string vendor_id;        // read through VendorId / VendorIdLength
    std::string device_id;        // read through DeviceId / DeviceIdLength
    void* driver_object = nullptr;
    void* registry_path = nullptr;
    void* hw_context = nullptr;
    ULONG status = 0;  // what the call returned
    // How the entry points are called: the caller of the driver that registered.
    const EntryPointCaller* calls = &NativeEntryPoints();
};

struct AdapterOptions {
    size_t registration = 0;  // index into PortDriver::registrations()
    uint32_t bus = 0;
    uint32_t pci_device = 0;                     // SlotNumber bits 0..4
    uint32_t pci_function = 0;                   // SlotNumber bits 5..7
    std::optional<std::string> argument_string;  // nullopt: the miniport gets a null pointer

    RegisterDevice* device = nullptr;  // what answers register accesses; null: nothing (reads 0xFFFFFFFF)
    uint32_t register_length = kDefaultRegisterLength;  // access range 0 length
    // Access range 0 start; nullopt: BAR0 of the function (memory BAR, low bits masked).
    std::optional<uint64_t> register_physical;
    bool device_base_fails = false;  // StorPortGetDeviceBase returns null

    // Physical address of the shared DMA area; nullopt: StorPortGetUncachedExtension fails.
    std::optional<uint64_t> shared_area_physical = kDefaultSharedAreaPhysical;
    // Count StorPortGetBusData returns instead of the real one (it still copies
    // at most that many bytes of the function's configuration space).
    std::optional<ULONG> bus_data_count;
    // Physical address of the first request record; later ones follow every
    // kRequestRecordStride bytes (Adapter::new_request may place one anywhere).
    uint64_t request_physical = kDefaultRequestPhysical;
    // Keep every completion for completions(). Off, the completions are only
    // counted (completion_count()) and still checked: for benchmarks that run
    // millions of requests.
    bool completion_history = true;
    // Told of every request the port driver hands back to its requester (the
    // interleaving explorer watches requests this way), with the port
    // driver's request lock held: it must not call back into the port driver.
    // As the port driver completes requests in its completion DPC, a request
    // that HwInterrupt completes is handed back only when HwInterrupt has
    // returned; one completed on any other path at once.
    RequestTracker::Observer completion_observer = nullptr;
    void* completion_observer_context = nullptr;
    // A request the miniport answers SRB_STATUS_BUSY is not handed back: as
    // the real port driver does, it is queued again and started afresh once
    // busy_retry_pause_ns of virtual time have passed (by run_due), at most
    // busy_retry_limit times since its requester started it; the answer
    // after the last retry is handed back with its status. 0: every BUSY
    // answer is handed back at once.
    uint64_t busy_retry_pause_ns = 100'000'000;
    unsigned busy_retry_limit = 50;
};

// What the port driver did with requests of its own accord: BUSY answers
// retried or handed back, the miniport's timer, pauses.
struct LaterCounters {
    uint64_t busy_answers = 0;    // SRB_STATUS_BUSY answers of the miniport
    uint64_t busy_retries = 0;    // of them, queued again
    uint64_t busy_exhausted = 0;  // handed back BUSY after the last retry
    uint64_t timer_calls = 0;     // HwTimer routines called
    uint64_t pauses = 0;          // StorPortPause calls
    uint64_t resumes = 0;         // StorPortResume calls
    uint64_t paused_starts = 0;   // requests held by a pause before HwStartIo
};

// A request: an SRB in host memory and its extension in physical memory.
struct Request {
    SCSI_REQUEST_BLOCK srb{};
    void* extension = nullptr;  // == srb.SrbExtension; null when SrbExtensionSize is 0
    uint64_t extension_physical = 0;
};

struct ErrorLogEntry {
    SCSI_REQUEST_BLOCK* srb;
    UCHAR path;
    UCHAR target;
    UCHAR lun;
    ULONG error_code;
    ULONG unique_id;
    bool operator==(const ErrorLogEntry&) const = default;
};

struct CompleteRequestCall {
    UCHAR path;
    UCHAR target;
    UCHAR lun;
    UCHAR status;
    bool operator==(const CompleteRequestCall&) const = default;
};

struct DeviceMapping {
    void* base = nullptr;  // inside a PROT_NONE reservation: never dereference
    uint32_t length = 0;
    uint64_t physical = 0;
    bool live = true;
};

class Adapter {
public:
    Adapter(Machine& machine, const Registration& registration, AdapterOptions options, size_t index);
    ~Adapter();
    Adapter(const Adapter&) = delete;
    Adapter& operator=(const Adapter&) = delete;

    // The port configuration HwFindAdapter will receive, filled as the port
    // driver fills it; change any field before find_adapter().
    PORT_CONFIGURATION_INFORMATION& config() { return config_; }
    ACCESS_RANGE& access_range() { return access_range_; }
    const AdapterOptions& options() const { return options_; }
    void* extension() const { return extension_; }
    // The adapter record, for tests that look inside it.
    template <typename T>
    T* record() const {
        return static_cast<T*>(extension_);
    }

    // Entry points, each at its level and under its lock (see above).
    ULONG find_adapter();
    BOOLEAN initialize();
    SCSI_ADAPTER_CONTROL_STATUS adapter_control(SCSI_ADAPTER_CONTROL_TYPE type, void* parameters);
    BOOLEAN reset_bus(ULONG path);

    // A new request with a zero SRB (Length set, SrbExtension pointing at a
    // zero-filled extension of the registered size). The extension goes at
    // `extension_physical` when given, else at the next default placement.
    Request& new_request(std::optional<uint64_t> extension_physical = std::nullopt);
    // Marks the request outstanding with SrbStatus PENDING, then HwBuildIo
    // and, when it returns TRUE, HwStartIo. Returns what the last one returned.
    BOOLEAN start(SCSI_REQUEST_BLOCK* srb);
    // Requesters start on several threads at once (full duplex): a device
    // that may carry out what HwStartIo posts later (sim/device.h,
    // PostingScope) does so once the start-I/O lock is let go, as the
    // controller does after its doorbell, so that one command's work does
    // not hold up the next start. With one requester, at the doorbell. Set
    // while no request runs; not with the fast paths off.
    void set_concurrent_starts(bool on) {
        const bool posts_after = on && short_registers_;
        if (posts_after) {
            start_flags_.fetch_or(kStartPostsAfterStartIo, std::memory_order_release);
        } else {
            start_flags_.fetch_and(static_cast<uint8_t>(~kStartPostsAfterStartIo), std::memory_order_release);
        }
        if (options_.device != nullptr) options_.device->set_posting_scopes(posts_after);
    }
    // One HwInterrupt call; returns its result.
    BOOLEAN interrupt();

    // Work the port driver does later, on the virtual clock: the miniport's
    // timer (StorPortNotification RequestTimerCall), requests held by a
    // pause (StorPortPause) and requests queued again after a BUSY answer.
    // run_due does what is due by now: calls the timer routine (at
    // DISPATCH_LEVEL with the start-I/O lock held), then, unless paused,
    // starts every queued request that is due, oldest first. Called by
    // whoever moves virtual time, from outside every entry point, on any
    // thread; returns how many things it did. next_due_ns is the earliest
    // virtual time at which run_due will have something to do (nullopt:
    // nothing waits).
    // Both answer the common case, nothing queued and no pause on, from a
    // summary of the work for later (later_summary_), without its mutex.
    unsigned run_due() {
        const uint64_t summary = later_summary_.load(std::memory_order_acquire);
        if (summary != kLookUnderLock && !TimerDue(clock_.now_ns(), summary)) {
            return 0;  // at most a timer, not due yet
        }
        return run_due_locking();
    }
    std::optional<uint64_t> next_due_ns() const {
        const uint64_t summary = later_summary_.load(std::memory_order_acquire);
        if (summary == kNothingLater) {
            return std::nullopt;
        }
        if (summary != kLookUnderLock) {
            return summary;  // the timer's time, all there is
        }
        return next_due_ns_locking();
    }
    // The adapter is paused now (a pause that has timed out counts as over).
    bool paused() const;
    // Requests waiting in the port driver's queue (paused or retried).
    size_t queued() const;
    LaterCounters later_counters() const;
    // When `srb` was last handed to HwStartIo, while it is the miniport's:
    // the port driver's timeout of a request runs from there. nullopt while
    // it waits in the port driver's queue (not yet started, paused or about
    // to be retried) or is not outstanding.
    std::optional<uint64_t> handed_at_ns(const SCSI_REQUEST_BLOCK* srb) const;
    // Runs `work`, bench code rather than the miniport's, with the interrupt
    // routine excluded, as StorPortSynchronizeAccess runs a miniport routine:
    // for reading what the interrupt path writes.
    template <typename Work>
    void exclude_interrupt(Work work) {
        std::lock_guard lock(interrupt_lock_);
        work();
    }
    // Whether the device asserts its interrupt line now.
    bool interrupt_asserted();
    // HwInterrupt while the device asserts its line, at most `limit` calls.
    // Returns the number of calls. A line kept as a flag that is low now is
    // answered here, without a call: the common case of a poll.
    unsigned service_interrupts(unsigned limit = 1000) {
        if (line_ != nullptr && !line_asserted()) {
            return 0;
        }
        return service_line_waiting(limit);
    }
    // The same on a processor that finds the line up but does not wait for
    // the interrupt lock: while another thread holds it (its HwInterrupt
    // takes what the line has, or it runs a synchronised routine), this
    // returns at once, with the calls made so far. For a requester that
    // takes the completion of its own request where it started it, as a
    // real processor takes the interrupt it raised: any thread may run the
    // interrupt routine, the interrupt thread included.
    unsigned service_interrupts_if_free(unsigned limit = 1000) {
        if (line_ != nullptr && !line_asserted()) {
            return 0;
        }
        return service_line_if_free(limit);
    }

    // Full duplex: a thread of its own (with this machine current) calls
    // HwInterrupt whenever the device asserts its line, while the test's
    // thread starts requests. It polls the line and yields between polls.
    // Stopped by stop_interrupt_thread() or the adapter's destruction.
    void start_interrupt_thread();
    // For requesters that take their own interrupts (service_interrupts_if_free):
    // the interrupt thread, after a run of polls that found the line low,
    // sleeps between polls, in steps growing to `longest_ns` of real time,
    // rather than keeping a processor busy; 0 (the default) never sleeps.
    // Set before start_interrupt_thread().
    void set_interrupt_thread_idle_sleep(uint64_t longest_ns) { idle_sleep_ns_ = longest_ns; }
    void stop_interrupt_thread();
    // HwInterrupt calls made by the interrupt thread so far.
    uint64_t threaded_interrupts() const { return threaded_interrupts_.load(); }
    // HwInterrupt calls, with the hand-back of what they completed, running
    // now on any thread.
    unsigned interrupts_running() const { return interrupts_running_.load(); }

    // What the miniport did through the services.
    std::vector<Completion> completions() const;  // empty without completion_history
    uint64_t completion_count() const;
    std::vector<SCSI_REQUEST_BLOCK*> outstanding() const;  // in the order they were started
    std::vector<ErrorLogEntry> error_log() const;
    std::vector<UCHAR> bus_changes() const;  // path of each BusChangeDetected
    std::vector<CompleteRequestCall> complete_request_calls() const;
    std::vector<void*> freed_device_bases() const;
    std::vector<DeviceMapping> mappings() const;
    void* shared_area() const { return shared_area_; }
    size_t shared_area_size() const { return shared_area_size_; }
    uint64_t shared_area_physical() const { return shared_area_physical_; }

    // Makes StorPortGetPhysicalAddress answer `physical` with `contiguous`
    // bytes for exactly this virtual address.
    void override_translation(const void* virtual_address, uint64_t physical, uint32_t contiguous);

    // --- Used by the platform services; not for tests. ---------------------
    // The adapter whose device extension is `extension`; nullptr for none.
    static Adapter* from_extension(const void* extension) {
        if (Adapter* sole = sole_adapter_of(extension)) {
            return sole;
        }
        if (last_lookup_holds(extension)) {
            return CurrentThread().last_adapter.adapter;
        }
        return from_extension_slow(extension);
    }
    // The adapter of `extension` when it is the only adapter registered and
    // no exploration runs; nullptr otherwise. One load and one compare, no
    // thread-local state: the common case of every service call. (A thread
    // of an exploration must take the long way, through its switch point: an
    // exploration turns this off while it runs.)
    static Adapter* sole_adapter_of(const void* extension) {
        const SoleAdapter* sole = sole_adapter_.load(std::memory_order_acquire);
        if (sole->extension != extension) {
            return nullptr;
        }
        // Only a sole adapter's entry names an extension a driver can hold.
        if (sole->adapter == nullptr) {
            __builtin_unreachable();
        }
        return sole->adapter;
    }
    // An exploration (sim/explore) starts or has ended.
    static void exploration_begins();
    static void exploration_ends();
    // True when this thread's last lookup was of `extension` and no adapter
    // has joined or left the registry since: its adapter (never null) is
    // then the one of CurrentThread().last_adapter. A thread that never
    // looked up has generation 0, which the registry never has; a thread of
    // an exploration never keeps a lookup (from_extension_slow).
    static bool last_lookup_holds(const void* extension) {
        const AdapterLookup& last = CurrentThread().last_adapter;
        return last.extension == extension &&
               last.generation == registry_generation_.load(std::memory_order_acquire);
    }
    Machine& machine() { return machine_; }
    ULONG service_get_bus_data(ULONG bus_data_type, ULONG bus, ULONG slot, void* buffer, ULONG length);
    void* service_get_device_base(uint64_t physical, ULONG length, BOOLEAN in_io_space);
    void service_free_device_base(void* base);
    void* service_get_uncached_extension(ULONG length);
    // StorPortGetPhysicalAddress, the whole of it.
    PHYSICAL_ADDRESS service_get_physical_address(const SCSI_REQUEST_BLOCK* srb, const void* va,
                                                  ULONG* length);
    // Its common case, for the service to try first: no translation
    // overridden, an address the request may translate, and a translation
    // this thread's cache holds. Then the contiguous length is stored and
    // the physical address returned. Otherwise it returns kNotCached (having
    // stored a length or not), and service_get_physical_address must answer.
    static constexpr uint64_t kNotCached = PhysicalMemory::kNotCached;
    uint64_t cached_physical_address(const SCSI_REQUEST_BLOCK* srb, const void* va, ULONG* length) const {
        if (has_overrides_.load(std::memory_order_acquire)) [[unlikely]] {
            return kNotCached;
        }
        const auto address = reinterpret_cast<uintptr_t>(va);
        // Unsigned: an address below the buffer wraps to far beyond its length.
        if (srb != nullptr &&
            (srb->DataBuffer == nullptr || address - reinterpret_cast<uintptr_t>(srb->DataBuffer) >=
                                               srb->DataTransferLength)) [[unlikely]] {
            return kNotCached;
        }
        const PhysicalMemory::CachedRun run = memory_.cached_run_of(va);
        if (length != nullptr) {
            // At most to the end of the request's buffer, and at most
            // UINT32_MAX (which no buffer's remainder exceeds).
            const uint64_t limit =
                srb != nullptr
                    ? srb->DataTransferLength - (address - reinterpret_cast<uintptr_t>(srb->DataBuffer))
                    : UINT32_MAX;
            *length = static_cast<ULONG>(run.left < limit ? run.left : limit);
        }
        return run.physical;
    }
    void* service_get_virtual_address(uint64_t physical) { return memory_.to_host(physical); }
    // A request the miniport completed: checked against what was started
    // and for its status. The common case, a request outstanding with a
    // completion status, costs the tracker's probe and nothing more.
    void service_request_complete(SCSI_REQUEST_BLOCK* srb) {
        UCHAR status = 0;
        const RequestTracker::Outcome outcome = tracker_.complete(srb, &status, options_.busy_retry_limit);
        if (outcome != RequestTracker::Outcome::Completed || !IsPlainCompletionStatus(status)) [[unlikely]] {
            report_completion(srb, outcome, status);
        }
    }
    void service_bus_change(UCHAR path);
    void service_complete_request(UCHAR path, UCHAR target, UCHAR lun, UCHAR status);
    void service_log_error(SCSI_REQUEST_BLOCK* srb, UCHAR path, UCHAR target, UCHAR lun, ULONG code,
                           ULONG unique_id);
    BOOLEAN service_synchronize(PSTOR_SYNCHRONIZED_ACCESS routine, void* context);
    // StorPortNotification RequestTimerCall: `routine` once, `microseconds`
    // from now; a new call replaces the one before, 0 cancels.
    void service_request_timer(PHW_TIMER routine, ULONG microseconds);
    BOOLEAN service_pause(ULONG seconds);
    BOOLEAN service_resume();
    // A register access. The common case, a live register of the first
    // mapping and a device that locks itself, goes straight to the device.
    ULONG service_read_register(PULONG reg) {
        const uint64_t offset = first_mapping_offset(reg);
        if (!short_registers_ || offset == kNoRegister) [[unlikely]] {
            return read_register_slow(reg);
        }
        return options_.device->read32(static_cast<uint32_t>(offset));
    }
    void service_write_register(PULONG reg, ULONG value) {
        const uint64_t offset = first_mapping_offset(reg);
        if (!short_registers_ || offset == kNoRegister) [[unlikely]] {
            return write_register_slow(reg, value);
        }
        options_.device->write32(static_cast<uint32_t>(offset), value);
    }
    // The device's work due by `now_ns`, when it says it has any (asked
    // without a lock). Inline: called once or twice a request by whoever
    // moves virtual time, and on every 500 us of every busy wait.
    void advance_device(uint64_t now_ns) {
        if (options_.device == nullptr || !options_.device->wants_advance(now_ns)) {
            return;
        }
        call_device([&](RegisterDevice& device) { device.advance(now_ns); });
    }

private:
    // What later_summary_ holds besides a timer's due time.
    static constexpr uint64_t kLookUnderLock = 0;  // requests queued, a pause on, or the fast paths off
    static constexpr uint64_t kNothingLater = UINT64_MAX;  // no timer set, nothing queued, no pause
    // The timer rule: a timer set for `due_ns` is due from then on.
    static bool TimerDue(uint64_t now_ns, uint64_t due_ns) { return now_ns >= due_ns; }
    static constexpr size_t kMaxMappings = 64;
    static constexpr uint32_t kRegisterWidth = 4;
    static constexpr uint64_t kNoRegister = UINT64_MAX;
    // One StorPortGetDeviceBase mapping. Filled before it is published by
    // mapping_count_ and never changed afterwards, except `live`.
    struct MappingSlot {
        uintptr_t base = 0;
        uint32_t length = 0;
        uint64_t physical = 0;
        // Offsets below this leave room for a whole register: length - 3, or
        // 0 for a mapping shorter than one register.
        uintptr_t register_limit = 0;
        std::atomic<bool> live{false};

        // The register rule, for every path that decodes an address (the
        // common case, the long way and the report): the offset of `address`
        // when a whole register starting there lies in the mapping, aligned
        // or not; kNoRegister otherwise.
        uint64_t whole_register_at(uintptr_t address) const {
            // Unsigned: an address below the base wraps to far beyond the limit.
            const uintptr_t at = address - base;
            return at < register_limit ? at : kNoRegister;
        }
        // The same, and the register aligned: what an access may reach.
        uint64_t register_at(uintptr_t address) const {
            static_assert(kNoRegister % kRegisterWidth != 0, "no register is never aligned");
            const uint64_t at = whole_register_at(address);
            return at % kRegisterWidth == 0 ? at : kNoRegister;
        }
    };

    static Adapter* from_extension_slow(const void* extension);
    // The tracker's observer: hands a completed request back, or keeps it
    // for the end of the HwInterrupt call it was completed in.
    static void HandBack(void* context, SCSI_REQUEST_BLOCK* srb);
    // One HwInterrupt call with its hand-back (interrupt() and the loop of
    // service_interrupts(), which it is compiled into).
    BOOLEAN interrupt_once();
    // The same with interrupt_lock_ already held by the caller.
    BOOLEAN interrupt_locked();
    // HwInterrupt while the line is up, at most `limit` calls: each call
    // waits for the interrupt lock, or, without kWaitForLock, the loop ends
    // at the first call whose lock another thread holds.
    template <bool kWaitForLock>
    unsigned service_line(unsigned limit);
    // Its two forms, for service_interrupts and service_interrupts_if_free.
    unsigned service_line_waiting(unsigned limit);
    unsigned service_line_if_free(unsigned limit);
    // The end of an HwInterrupt call that completed requests: hands them back.
    void hand_back_completed();
    // A request started while the adapter is paused waits in the port
    // driver's queue (true); false when the pause is over.
    [[gnu::noinline, gnu::cold]] bool hold_while_paused(SCSI_REQUEST_BLOCK* srb);
    // Hands a started request to HwBuildIo and HwStartIo (start() and the
    // queued requests run_due starts). `entry` is the tracker's.
    template <bool kPostsAfterStartIo>
    BOOLEAN start_in_miniport(SCSI_REQUEST_BLOCK* srb, uint32_t entry);
    // The same, as start_flags_ (`flags`) says.
    [[gnu::noinline]] BOOLEAN start_in_miniport(SCSI_REQUEST_BLOCK* srb, uint32_t entry, uint8_t flags);
    // start() with a start flag set: a pause may hold the request.
    [[gnu::noinline]] BOOLEAN start_flagged(SCSI_REQUEST_BLOCK* srb, uint32_t entry, uint8_t flags);
    // HwStartIo of the request, with the start-I/O lock held.
    BOOLEAN hand_to_start_io(ThreadContext& thread, SCSI_REQUEST_BLOCK* srb, uint32_t entry);
    // The same, and then, the lock let go, what HwStartIo posted carried out
    // (set_concurrent_starts).
    [[gnu::noinline]] BOOLEAN start_io_then_posts(ThreadContext& thread, SCSI_REQUEST_BLOCK* srb,
                                                  uint32_t entry);
    // The violation, if any, of a completion the tracker did not simply accept.
    void report_completion(SCSI_REQUEST_BLOCK* srb, RequestTracker::Outcome outcome, UCHAR status);

    // The request path's entry points: the native build is called directly,
    // an image through its caller.
    BOOLEAN call_build_io(SCSI_REQUEST_BLOCK* srb) {
        return native_ ? init_.HwBuildIo(extension_, srb) : calls_.build_io(init_.HwBuildIo, extension_, srb);
    }
    BOOLEAN call_start_io(SCSI_REQUEST_BLOCK* srb) {
        return native_ ? init_.HwStartIo(extension_, srb) : calls_.start_io(init_.HwStartIo, extension_, srb);
    }
    BOOLEAN call_interrupt() {
        return native_ ? init_.HwInterrupt(extension_) : calls_.interrupt(init_.HwInterrupt, extension_);
    }

    // Physical address of `va` by the memory map. For a request (`srb` not
    // null) only its own data buffer translates, and never past its end.
    PHYSICAL_ADDRESS translate(const SCSI_REQUEST_BLOCK* srb, const void* va, ULONG* length) const;
    PHYSICAL_ADDRESS translate_with_overrides(const SCSI_REQUEST_BLOCK* srb, const void* va,
                                              ULONG* length) const;
    // Offset of `reg` in the first mapping, when it is a whole, aligned
    // register there and the mapping is live; kNoRegister otherwise (without
    // a report: register_offset looks again).
    uint64_t first_mapping_offset(PULONG reg) const {
        // A slot is filled before it goes live (released), and never changes
        // afterwards but for going dead: live, it may be read.
        const MappingSlot& mapping = mappings_[0];
        if (!mapping.live.load(std::memory_order_acquire)) {
            return kNoRegister;
        }
        return mapping.register_at(reinterpret_cast<uintptr_t>(reg));
    }
    // Every other register access: through register_offset and, for a
    // device that does not lock itself, under the device lock.
    ULONG read_register_slow(PULONG reg);
    void write_register_slow(PULONG reg, ULONG value);
    // Offset of `reg` inside a live mapping; nullopt (after a violation) otherwise.
    // Mappings never overlap (each is a reservation of its own, kept until
    // the adapter goes), so at most one holds the register.
    std::optional<uint32_t> register_offset(PULONG reg, const char* what) {
        const auto address = reinterpret_cast<uintptr_t>(reg);
        const uint32_t count = mapping_count_.load(std::memory_order_acquire);
        for (uint32_t i = 0; i < count; ++i) {
            const MappingSlot& mapping = mappings_[i];
            const uint64_t offset = mapping.register_at(address);
            if (offset != kNoRegister && mapping.live.load(std::memory_order_acquire)) {
                return static_cast<uint32_t>(offset);
            }
        }
        report_register_access(reg, what);
        return std::nullopt;
    }
    // The violation of a register access that register_offset refused.
    void report_register_access(PULONG reg, const char* what);

    // Bumped whenever an adapter joins or leaves the registry.
    static inline std::atomic<uint64_t> registry_generation_{1};
    // What sole_adapter_of reads: the sole adapter's sole_entry_, or
    // kNoSoleAdapter, whose extension is no device extension (its own
    // address). Changed with the registry's lock held, by
    // update_sole_adapter_locked.
    struct SoleAdapter {
        const void* extension;
        Adapter* adapter;
    };
    static const SoleAdapter kNoSoleAdapter;
    // Hidden: read where it is, not through the global offset table, in the
    // position-independent build.
    [[gnu::visibility("hidden")]] static inline std::atomic<const SoleAdapter*> sole_adapter_{
        &kNoSoleAdapter};
    static inline unsigned explorations_running_ = 0;  // under the registry's lock
    static void update_sole_adapter_locked();

    Machine& machine_;
    PhysicalMemory& memory_;     // the machine's
    const VirtualClock& clock_;  // the machine's
    HW_INITIALIZATION_DATA init_;
    const EntryPointCaller& calls_;
    const bool native_;  // calls_ is NativeEntryPoints()
    AdapterOptions options_;
    size_t index_;
    PORT_CONFIGURATION_INFORMATION config_{};
    ACCESS_RANGE access_range_{};
    std::vector<char> argument_;
    void* extension_ = nullptr;
    SoleAdapter sole_entry_{nullptr, this};  // {extension_, this} once extension_ is set

    SpinLock start_io_lock_;
    RecursiveSpinLock interrupt_lock_;
    RecursiveSpinLock device_lock_;  // serialises calls into the device model
    // The device serialises its own calls: device_lock_ is not taken for it.
    const bool device_serialised_;
    // Register accesses in the first mapping go straight to such a device:
    // not with the fast paths off (sim/fast_paths.h).
    const bool short_registers_ = device_serialised_ && FastPaths();
    // The device's interrupt line as a flag it keeps, polled without a call;
    // null when it keeps none, or with the fast paths off.
    const std::atomic<bool>* const line_;
    // Runs `call` on the device, under device_lock_ unless the device locks itself.
    // (Its type spelt out: advance_device, above, calls it inline.)
    template <typename Call>
    std::invoke_result_t<Call, RegisterDevice&> call_device(Call call) {
        if (device_serialised_) return call(*options_.device);
        std::lock_guard lock(device_lock_);
        return call(*options_.device);
    }
    // The one poll of the line (interrupt_asserted, service_interrupts).
    bool line_asserted() {
        if (line_ != nullptr) {
            return line_->load(std::memory_order_acquire);
        }
        if (options_.device == nullptr) {
            return false;
        }
        return call_device([](RegisterDevice& device) { return device.interrupt_asserted(); });
    }

    RequestTracker tracker_;
    // Requests completed by the HwInterrupt call running now, handed back
    // when it returns. Touched only with interrupt_lock_ held.
    std::vector<SCSI_REQUEST_BLOCK*> completed_in_interrupt_;
    bool in_interrupt_ = false;  // HwInterrupt runs; interrupt_lock_ held
    std::array<MappingSlot, kMaxMappings> mappings_;
    std::atomic<uint32_t> mapping_count_{0};  // slots published; grows under state_mutex_
    std::atomic<bool> has_overrides_{false};  // translation_overrides_ is not empty

    // Off with the fast paths: the summary of the work for later (below)
    // then always says kLookUnderLock.
    const bool later_summary_used_ = FastPaths();
    // Work for later (run_due). Guarded by later_mutex_, which is taken
    // after the start-I/O lock (StorPortPause from HwStartIo or HwTimer) and
    // never held while the miniport is called.
    struct Waiting {
        SCSI_REQUEST_BLOCK* srb;
        uint64_t due_ns;  // 0: as soon as the adapter is not paused
    };
    mutable std::mutex later_mutex_;
    std::deque<Waiting> waiting_;  // in the order they were queued
    PHW_TIMER timer_routine_ = nullptr;
    uint64_t timer_due_ns_ = 0;
    bool paused_ = false;
    uint64_t paused_until_ns_ = 0;
    // What start() reads without a lock, in one byte, so that the common
    // start tests it once: kStartPaused mirrors paused_ (set before a pause
    // holds anything, cleared after it ended, with later_mutex_ held);
    // kStartPostsAfterStartIo is set_concurrent_starts'.
    static constexpr uint8_t kStartPaused = 1;
    static constexpr uint8_t kStartPostsAfterStartIo = 2;
    std::atomic<uint8_t> start_flags_{0};
    LaterCounters later_;
    // Called with later_mutex_ held: a pause whose time is up ends.
    bool paused_locked(uint64_t now_ns) const { return paused_ && now_ns < paused_until_ns_; }
    // The later work in one word, for run_due and next_due_ns to read
    // without later_mutex_: kNothingLater, or the due time of a timer that
    // is all there is, or kLookUnderLock (also for a timer due at either of
    // those two values). Stored with later_mutex_ held, by every change of
    // the later work (LaterChange) before the mutex is let go.
    std::atomic<uint64_t> later_summary_;
    uint64_t later_summary_locked() const;
    // later_mutex_ held for a change of the later work, the summary stored
    // at the end of it.
    class LaterChange {
    public:
        explicit LaterChange(Adapter& adapter) : adapter_(adapter), lock_(adapter.later_mutex_) {}
        ~LaterChange() {
            adapter_.later_summary_.store(adapter_.later_summary_locked(), std::memory_order_release);
        }
        LaterChange(const LaterChange&) = delete;
        LaterChange& operator=(const LaterChange&) = delete;

    private:
        Adapter& adapter_;
        std::lock_guard<std::mutex> lock_;
    };
    // run_due and next_due_ns when the summary does not answer.
    unsigned run_due_locking();
    std::optional<uint64_t> next_due_ns_locking() const;

    mutable std::mutex state_mutex_;  // guards everything below
    std::deque<Request> requests_;
    uint64_t next_request_physical_;
    std::vector<ErrorLogEntry> error_log_;
    std::vector<UCHAR> bus_changes_;
    std::vector<CompleteRequestCall> complete_request_calls_;
    std::vector<void*> freed_bases_;
    struct Reservation {
        void* start;
        size_t size;
    };
    std::vector<Reservation> reservations_;
    // A driver image reaches its register windows with plain 32-bit moves
    // (the kernel's register access is inline code): each window is
    // registered for emulation, and every move to it carried out by the
    // register services, exactly as the native build's calls are.
    class WindowAccess final : public image::RegisterWindowTarget {
    public:
        explicit WindowAccess(Adapter& adapter) : adapter_(adapter) {}
        uint32_t read_register(uintptr_t address) override;
        void write_register(uintptr_t address, uint32_t value) override;

    private:
        Adapter& adapter_;
    };
    WindowAccess window_access_{*this};
    std::vector<std::unique_ptr<image::EmulatedWindow>> emulated_windows_;
    std::vector<void*> memory_blocks_;  // PhysicalMemory allocations to undo
    std::map<const void*, Translation> translation_overrides_;
    std::thread interrupt_thread_;
    std::atomic<bool> interrupt_thread_run_{false};
    uint64_t idle_sleep_ns_ = 0;  // set_interrupt_thread_idle_sleep
    std::atomic<uint64_t> threaded_interrupts_{0};
    std::atomic<unsigned> interrupts_running_{0};  // written with interrupt_lock_ held
    void* shared_area_ = nullptr;
    size_t shared_area_size_ = 0;
    uint64_t shared_area_physical_ = 0;
};

class PortDriver {
public:
    explicit PortDriver(Machine& machine);
    ~PortDriver();
    PortDriver(const PortDriver&) = delete;
    PortDriver& operator=(const PortDriver&) = delete;

    // Calls DriverEntry with this machine current on the calling thread.
    NTSTATUS load_driver(void* driver_object, void* registry_path);
    // The driver load_driver() calls: the native build (NativeDriver()) or a
    // loaded image; none until given. Its caller is kept with every
    // registration made while it runs.
    void use_driver(DriverCode driver);

    // Statuses the next StorPortInitialize calls return, in order; after
    // them, STATUS_SUCCESS.
    void set_initialize_results(std::vector<ULONG> results);
    std::vector<Registration> registrations() const;

    // A new adapter of a registration, not yet found. Stable until the port
    // driver is destroyed.
    Adapter& add_adapter(AdapterOptions options = {});
    std::vector<Adapter*> adapters() const;

    uint64_t stall_calls() const;
    uint64_t stalled_us() const;

    // --- Used by the platform services; not for tests. ---------------------
    ULONG service_initialize(void* argument1, void* argument2, const HW_INITIALIZATION_DATA* data,
                             void* hw_context);
    void service_stall(ULONG microseconds);

private:
    void check_stall_in_start_io(ULONG microseconds);
    void advance_devices(uint64_t now_ns);

    Machine& machine_;
    mutable std::mutex mutex_;
    DriverCode driver_;
    std::deque<ULONG> initialize_results_;
    std::vector<Registration> registrations_;
    std::deque<std::unique_ptr<Adapter>> adapters_;
    // The stall path reads these without mutex_: it runs for every 500 us of
    // every busy wait. only_adapter_ is the adapter while there is exactly one.
    std::atomic<uint64_t> stall_calls_{0};
    std::atomic<uint64_t> stalled_us_{0};
    std::atomic<Adapter*> only_adapter_{nullptr};
};

}  // namespace zsim
