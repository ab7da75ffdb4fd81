// The bench's port driver: registrations, adapters, the entry-point calls and
// the bookkeeping behind the services the miniport calls.

#include "sim/port_driver.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>

#include "platform/kernel.h"
#include "sim/explore/coop_hooks.h"
#include "sim/format.h"
#include "sim/machine.h"
#include "sim/pci.h"
#include "sim/thread_context.h"
#include "sim/verifier.h"

namespace zsim {

namespace {

// A slot number packs the device into bits 4..0 and the function into bits 7..5. Device 3,
// function 2 is 3 | (2 << 5) = 0x43; masking with 0x1F gives back 3, and shifting right by 5 gives
// 2.
constexpr uint32_t kSlotDeviceMask = 0x1F;
constexpr uint32_t kSlotFunctionShift = 5;
constexpr uint32_t kSlotFunctionMask = 0x7;
constexpr uint32_t kMaxBus = 255;
constexpr uint32_t kConfigSpaceSize = 4096;
constexpr uint32_t kBar0Offset = 0x10;
constexpr uint32_t kBar1Offset = 0x14;
constexpr uint32_t kBarIoSpace = 0x1;
constexpr uint32_t kBarTypeMask = 0x6;
constexpr uint32_t kBarType64 = 0x4;
constexpr uint32_t kBarMemoryMask = 0xFFFFFFF0u;
constexpr ULONG kAbsentFunctionCount = 2;  // the vendor ID alone, reading 0xFFFF
constexpr ULONG kUninitialized = 0xFFFFFFFFu;
constexpr ULONG kFloatingBus = 0xFFFFFFFFu;
constexpr size_t kExtensionAlignment = 64;
constexpr uintptr_t kRegisterAlignment = 4;
constexpr size_t kMaxIdentifierLength = 64;

// Guards the registry map, the count of running explorations and each change of the registry
// generation or the sole adapter. A function-local static is built on first use, so adapters made
// during static initialisation find it ready.
std::mutex& RegistryMutex() {
    static std::mutex mutex;
    return mutex;
}

// Keyed by the exact start address of a device extension; a pointer into the middle of one finds
// nothing. Touch it only with RegistryMutex() held.
std::map<const void*, Adapter*>& Registry() {
    static std::map<const void*, Adapter*> registry;
    return registry;
}

// A call of an entry point the driver did not register. Out of line: the
// entry-point calls are the request path.
[[noreturn, gnu::cold, gnu::noinline]] void NoEntryPoint(const char* name) {
    throw std::logic_error(std::string("the registration has no ") + name);
}

size_t PageSize() {
    return static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Marks the calling thread (`thread`) as inside HwStartIo of `srb`.
class StartIoMark {
public:
    // Saves the earlier mark instead of assuming there was none, so a nested HwStartIo on the same
    // thread restores the outer request when it returns, also when it leaves by an exception.
    // service_stall reads the mark to catch waits inside HwStartIo.
    StartIoMark(ThreadContext& thread, const SCSI_REQUEST_BLOCK* srb)
        : thread_(thread), previous_(thread.start_io) {
        thread.start_io = srb;
    }
    ~StartIoMark() { thread_.start_io = previous_; }
    StartIoMark(const StartIoMark&) = delete;
    StartIoMark& operator=(const StartIoMark&) = delete;

private:
    ThreadContext& thread_;
    const SCSI_REQUEST_BLOCK* previous_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Adapter

Adapter::Adapter(Machine& machine, const Registration& registration, AdapterOptions options, size_t index)
    : machine_(machine),
      memory_(machine.memory()),
      clock_(machine.clock()),
      init_(registration.data),
      calls_(*registration.calls),
      native_(registration.calls == &NativeEntryPoints()),
      options_(std::move(options)),
      index_(index),
      device_serialised_(options_.device != nullptr && options_.device->serialises_calls()),
      line_(options_.device != nullptr && FastPaths() ? options_.device->interrupt_line() : nullptr),
      tracker_(options_.completion_history,
               options_.completion_observer != nullptr ? &Adapter::HandBack : nullptr, this),
      later_summary_(later_summary_used_ ? kNothingLater : kLookUnderLock),
      next_request_physical_(options_.request_physical) {
    // A driver that asks for no extension still gets one byte: the address is the adapter's key in
    // the registry, so it must exist and differ from that of every other live adapter. The
    // miniport finds the memory zeroed.
    const size_t size = std::max<size_t>(init_.DeviceExtensionSize, 1);
    extension_ = ::operator new (size, std::align_val_t{kExtensionAlignment});
    std::memset(extension_, 0, size);
    {
        std::lock_guard lock(RegistryMutex());
        // The extension goes into sole_entry_ before update_sole_adapter_locked() can publish a
        // pointer to that entry; services read the entry without taking the lock.
        sole_entry_.extension = extension_;
        Registry()[extension_] = this;
        // Lookups that threads keep carry the generation they were made in, so each change of the
        // registry makes the older ones recognisably stale.
        registry_generation_.fetch_add(1, std::memory_order_release);
        update_sole_adapter_locked();
    }

    // The register address comes from the explicit option, else from BAR0 of the configured PCI
    // function, else from the default. BAR0 is passed over when it reads all-ones (absent
    // function), names I/O space or holds no address bits.
    uint64_t registers = kDefaultRegisterPhysical;
    if (options_.register_physical) {
        registers = *options_.register_physical;
    } else {
        const PciLocation where{options_.bus, options_.pci_device, options_.pci_function};
        const uint32_t bar0 = machine_.pci().read32(where, kBar0Offset);
        if (bar0 != kFloatingBus && (bar0 & kBarIoSpace) == 0 && (bar0 & kBarMemoryMask) != 0) {
            registers = bar0 & kBarMemoryMask;
            // A 64-bit BAR keeps its upper half in the next register. BAR0 = 0xF0000004 with BAR1
            // = 0x1 gives 0x1F0000000: the low four bits are flags and are masked off. The cast
            // comes before the shift because shifting a 32-bit value by 32 is undefined.
            if ((bar0 & kBarTypeMask) == kBarType64) {
                registers |= static_cast<uint64_t>(machine_.pci().read32(where, kBar1Offset)) << 32;
            }
        }
    }
    access_range_.RangeStart.QuadPart = static_cast<LONGLONG>(registers);
    access_range_.RangeLength = options_.register_length;
    access_range_.RangeInMemory = TRUE;

    // What HwFindAdapter receives. The capability fields start from what the driver registered,
    // and the miniport may change them in place, since find_adapter() passes config_ itself and
    // not a copy.
    std::memset(&config_, 0, sizeof(config_));
    config_.Length = sizeof(PORT_CONFIGURATION_INFORMATION);
    config_.SystemIoBusNumber = options_.bus;
    config_.AdapterInterfaceType = PCIBus;
    config_.InterruptMode = LevelSensitive;
    // All-ones stands for a limit nobody has set yet; a miniport that has a limit writes it here
    // during HwFindAdapter.
    config_.MaximumTransferLength = kUninitialized;
    config_.NumberOfPhysicalBreaks = kUninitialized;
    config_.NumberOfAccessRanges = 1;
    // Points into this object, so an Adapter must stay at one address for its whole life.
    // PortDriver holds each one through a unique_ptr for that reason among others.
    config_.AccessRanges = reinterpret_cast<ACCESS_RANGE(*)[]>(&access_range_);
    config_.InitiatorBusId[0] = 0;
    config_.MapBuffers = init_.MapBuffers;
    config_.NeedPhysicalAddresses = init_.NeedPhysicalAddresses;
    config_.TaggedQueuing = init_.TaggedQueuing;
    config_.AutoRequestSense = init_.AutoRequestSense;
    config_.MultipleRequestPerLu = init_.MultipleRequestPerLu;
    config_.ReceiveEvent = init_.ReceiveEvent;
    config_.SlotNumber = (options_.pci_device & kSlotDeviceMask) |
                         ((options_.pci_function & kSlotFunctionMask) << kSlotFunctionShift);
    config_.DeviceExtensionSize = init_.DeviceExtensionSize;
    config_.SpecificLuExtensionSize = init_.SpecificLuExtensionSize;
    config_.SrbExtensionSize = init_.SrbExtensionSize;
    config_.Dma64BitAddresses = SCSI_DMA64_SYSTEM_SUPPORTED;
    config_.SynchronizationModel = StorSynchronizeHalfDuplex;
}

Adapter::~Adapter() {
    // The thread has to be gone first: it calls into the miniport with the extension and uses the
    // locks and the device that the rest of the teardown leaves behind.
    stop_interrupt_thread();
    {
        std::lock_guard lock(RegistryMutex());
        // Unregistered before the memory is released. The allocator may give the same address to a
        // later adapter, and the generation step keeps a thread's old lookup from answering for
        // it.
        Registry().erase(extension_);
        registry_generation_.fetch_add(1, std::memory_order_release);
        update_sole_adapter_locked();
    }
    // Register windows are given back only here, not in service_free_device_base. While the
    // adapter lives, a freed window's addresses are therefore not handed out again, and a late
    // access can be told from a wild one.
    for (const Reservation& reservation : reservations_) {
        munmap(reservation.start, reservation.size);
    }
    for (void* block : memory_blocks_) {
        try {
            machine_.memory().unmap(block);
        } catch (const std::exception&) {
            // Already gone: the test unmapped it itself.
        }
    }
    ::operator delete (extension_, std::align_val_t{kExtensionAlignment});
}

// The entry published when no adapter may take the short way. Its extension is its own address,
// which no device extension can have, so a comparison fails for every real extension and for a
// null one too.
const Adapter::SoleAdapter Adapter::kNoSoleAdapter{&Adapter::kNoSoleAdapter, nullptr};

// Call with RegistryMutex() held, after each change of the registry or of the exploration count.
// An entry is published only for exactly one registered adapter with no exploration running; a
// second adapter, or the removal of the last one, puts the placeholder back.
void Adapter::update_sole_adapter_locked() {
    const SoleAdapter* sole = &kNoSoleAdapter;
    // With the fast paths off every service finds its adapter the long way.
    if (explorations_running_ == 0 && Registry().size() == 1 && FastPaths()) {
        sole = &Registry().begin()->second->sole_entry_;
    }
    sole_adapter_.store(sole, std::memory_order_release);
}

// A count and not a flag, so overlapping explorations work: the short way, which has no switch
// point, stays closed until the last one ends. Each call needs its matching exploration_ends().
void Adapter::exploration_begins() {
    std::lock_guard lock(RegistryMutex());
    ++explorations_running_;
    update_sole_adapter_locked();
}

void Adapter::exploration_ends() {
    std::lock_guard lock(RegistryMutex());
    --explorations_running_;
    update_sole_adapter_locked();
}

// The lookup under the lock. Returns null for an unknown extension and leaves the thread's kept
// lookup as it was, so a failure is not remembered.
Adapter* Adapter::from_extension_slow(const void* extension) {
    std::lock_guard lock(RegistryMutex());
    const auto found = Registry().find(extension);
    if (found == Registry().end()) {
        return nullptr;
    }
    // The generation cannot move while the registry's lock is held. A thread
    // of an exploration keeps no lookup: its every service call comes this
    // way, through its switch point (a thread joins an exploration when it
    // starts, before any service call).
    if (explore::tls_scheduler == nullptr && FastPaths()) {
        CurrentThread().last_adapter = {extension, found->second,
                                        registry_generation_.load(std::memory_order_relaxed)};
    }
    return found->second;
}

// Runs HwFindAdapter with no lock held and the interrupt level unchanged, unlike initialize(). The
// miniport's wish to be called again is received in `again` but not passed on to the caller.
ULONG Adapter::find_adapter() {
    if (init_.HwFindAdapter == nullptr) {
        NoEntryPoint("HwFindAdapter");
    }
    PCHAR argument = nullptr;
    // The miniport gets a writable, NUL-terminated copy held in a member, so the pointer stays
    // good after the call. No option gives a null pointer, while an empty string gives a pointer
    // to a single NUL.
    if (options_.argument_string) {
        argument_.assign(options_.argument_string->begin(), options_.argument_string->end());
        argument_.push_back('\0');
        argument = argument_.data();
    }
    BOOLEAN again = FALSE;
    return calls_.find_adapter(init_.HwFindAdapter, extension_, nullptr, nullptr, argument, &config_, &again);
}

BOOLEAN Adapter::initialize() {
    if (init_.HwInitialize == nullptr) {
        NoEntryPoint("HwInitialize");
    }
    // Holding the interrupt lock at device level keeps HwInterrupt out until HwInitialize returns,
    // even if the device raises its line halfway through. The lock is taken before the level is
    // raised, and both are undone in reverse order.
    std::lock_guard lock(interrupt_lock_);
    IrqlGuard level(kDeviceLevel);
    return calls_.initialize(init_.HwInitialize, extension_);
}

SCSI_ADAPTER_CONTROL_STATUS Adapter::adapter_control(SCSI_ADAPTER_CONTROL_TYPE type, void* parameters) {
    if (init_.HwAdapterControl == nullptr) {
        NoEntryPoint("HwAdapterControl");
    }
    // Stopping and restarting touch the hardware, so they exclude HwInterrupt as initialize()
    // does. Other control types run at the caller's own level without the lock.
    if (type == ScsiStopAdapter || type == ScsiRestartAdapter) {
        std::lock_guard lock(interrupt_lock_);
        IrqlGuard level(kDeviceLevel);
        return calls_.adapter_control(init_.HwAdapterControl, extension_, type, parameters);
    }
    return calls_.adapter_control(init_.HwAdapterControl, extension_, type, parameters);
}

BOOLEAN Adapter::reset_bus(ULONG path) {
    if (init_.HwResetBus == nullptr) {
        NoEntryPoint("HwResetBus");
    }
    // The start-I/O lock is the one HwStartIo and the miniport's timer run under, so a reset never
    // overlaps either of them. It does not exclude HwInterrupt, which has its own lock.
    std::lock_guard lock(start_io_lock_);
    IrqlGuard level(DISPATCH_LEVEL);
    return calls_.reset_bus(init_.HwResetBus, extension_, path);
}

// Makes a request block with its SRB extension mapped at a known physical address. An explicit
// address leaves the running cursor alone: with the cursor at P, a default request, an explicit
// one and another default one land at P, the given address and P + kRequestRecordStride.
Request& Adapter::new_request(std::optional<uint64_t> extension_physical) {
    std::lock_guard lock(state_mutex_);
    const uint64_t physical = extension_physical.value_or(next_request_physical_);
    void* extension = nullptr;
    // With no SRB extension asked for, nothing is mapped and the pointer stays null, yet the
    // physical address is still recorded and the cursor still moves.
    if (init_.SrbExtensionSize != 0) {
        const std::string label = Format("adapter %zu request record %zu", index_, requests_.size());
        extension = machine_.memory().map_contiguous(physical, init_.SrbExtensionSize, label);
        // The destructor unmaps what is listed here, so a block lives as long as the adapter, not
        // just as long as its request.
        memory_blocks_.push_back(extension);
    }
    if (!extension_physical) {
        next_request_physical_ += kRequestRecordStride;
    }
    Request& request = requests_.emplace_back();
    request.srb.Length = sizeof(SCSI_REQUEST_BLOCK);
    request.srb.SrbExtension = extension;
    request.extension = extension;
    request.extension_physical = physical;
    return request;
}

// Call with start_io_lock_ held. The tracker learns of the handover before the miniport runs,
// because HwStartIo may complete the request before it returns.
[[gnu::always_inline]] inline BOOLEAN Adapter::hand_to_start_io(ThreadContext& thread,
                                                                SCSI_REQUEST_BLOCK* srb, uint32_t entry) {
    // Only now is it the miniport's: a bus reset that held the lock until
    // here did not complete it.
    tracker_.handed_to_start_io(srb, entry, machine_.clock().now_ns());
    StartIoMark mark(thread, srb);
    return call_start_io(srb);
}

// Inlined into start(): the request path's one call into the miniport.
template <bool kPostsAfterStartIo>
[[gnu::always_inline]] inline BOOLEAN Adapter::start_in_miniport(SCSI_REQUEST_BLOCK* srb, uint32_t entry) {
    // The thread context is looked up once and passed down, which saves further thread-local
    // lookups on this path.
    ThreadContext& thread = CurrentThread();
    IrqlGuard level(thread, DISPATCH_LEVEL);
    // HwBuildIo runs at DISPATCH_LEVEL but before the start-I/O lock is taken, so several threads
    // may be in it at once. Only HwStartIo is serialised.
    if (init_.HwBuildIo != nullptr && !call_build_io(srb)) {
        return FALSE;  // the miniport completed it in HwBuildIo
    }
    if constexpr (kPostsAfterStartIo) {
        return start_io_then_posts(thread, srb, entry);
    }
    std::lock_guard lock(start_io_lock_);
    return hand_to_start_io(thread, srb, entry);
}

// Turns the run-time flag into the template argument, so the common instantiation carries no test
// for postponed device work.
BOOLEAN Adapter::start_in_miniport(SCSI_REQUEST_BLOCK* srb, uint32_t entry, uint8_t flags) {
    return (flags & kStartPostsAfterStartIo) != 0 ? start_in_miniport<true>(srb, entry)
                                                  : start_in_miniport<false>(srb, entry);
}

BOOLEAN Adapter::start_flagged(SCSI_REQUEST_BLOCK* srb, uint32_t entry, uint8_t flags) {
    // The flag is only a hint to look closer; hold_while_paused() decides under the lock. A held
    // request answers TRUE, as an accepted one does, and run_due_locking() starts it later.
    if ((flags & kStartPaused) != 0 && hold_while_paused(srb)) {
        return TRUE;
    }
    return start_in_miniport(srb, entry, flags);
}

BOOLEAN Adapter::start_io_then_posts(ThreadContext& thread, SCSI_REQUEST_BLOCK* srb, uint32_t entry) {
    // The scope opens before HwStartIo and finish() is called after the inner block has released
    // start_io_lock_. Removing those braces would run finish() with the lock held and keep other
    // starters waiting for it.
    PostingScope posting(options_.device);
    BOOLEAN started;
    {
        std::lock_guard lock(start_io_lock_);
        started = hand_to_start_io(thread, srb, entry);
    }
    posting.finish();
    return started;
}

BOOLEAN Adapter::start(SCSI_REQUEST_BLOCK* srb) {
    if (init_.HwStartIo == nullptr) {
        NoEntryPoint("HwStartIo");
    }
    // The request is pending before it is outstanding: once it is on the
    // outstanding list a bus reset on another thread may complete it, and
    // its status must not be overwritten afterwards.
    srb->SrbStatus = SRB_STATUS_PENDING;
    const uint32_t entry = tracker_.start(srb);  // a completed request is started afresh
    // The acquire pairs with the release in service_pause and service_resume. One load covers both
    // rare cases, so an ordinary start costs a single test of zero.
    const uint8_t flags = start_flags_.load(std::memory_order_acquire);
    if (flags != 0) [[unlikely]] {
        return start_flagged(srb, entry, flags);
    }
    return start_in_miniport<false>(srb, entry);
}

bool Adapter::hold_while_paused(SCSI_REQUEST_BLOCK* srb) {
    // The pause is checked again here, since it may have ended or timed out after start() read the
    // flags. In that case the caller goes on to start the request at once.
    LaterChange change(*this);
    if (!paused_locked(machine_.clock().now_ns())) {
        return false;
    }
    // Due time 0 means due as soon as the pause is over, whatever the clock says then.
    waiting_.push_back({srb, 0});
    ++later_.paused_starts;
    return true;
}

// Condenses the timer and the waiting list into one number that can be tested without the lock:
// nothing to do, look under the lock, or the time the timer falls due. A pause or any waiting
// request forces a look, because their state does not fit in one time.
uint64_t Adapter::later_summary_locked() const {
    if (!later_summary_used_ || paused_ || !waiting_.empty()) {
        return kLookUnderLock;
    }
    if (timer_routine_ == nullptr) {
        return kNothingLater;
    }
    // A due time that happens to equal one of the two reserved values would be misread as that
    // value, so it falls back to looking under the lock.
    return timer_due_ns_ == kLookUnderLock || timer_due_ns_ == kNothingLater ? kLookUnderLock : timer_due_ns_;
}

// Does the work that has fallen due: at most one timer call, then each waiting request whose time
// has come. Returns how many calls it made. The miniport is always called after the LaterChange
// scope has closed, because it may itself set a timer or pause, and those services open their own.
unsigned Adapter::run_due_locking() {
    unsigned done = 0;
    PHW_TIMER timer = nullptr;
    {
        LaterChange change(*this);
        if (timer_routine_ != nullptr && TimerDue(machine_.clock().now_ns(), timer_due_ns_)) {
            timer = timer_routine_;
            // Cleared before the call, so a routine that sets the timer again from inside itself
            // keeps its new setting.
            timer_routine_ = nullptr;
            ++later_.timer_calls;
        }
    }
    if (timer != nullptr) {
        // As the real port driver calls it: at DISPATCH_LEVEL, serialised
        // with HwStartIo and HwResetBus by the start-I/O lock.
        ThreadContext& thread = CurrentThread();
        IrqlGuard level(thread, DISPATCH_LEVEL);
        std::lock_guard lock(start_io_lock_);
        calls_.timer(timer, extension_);
        ++done;
    }
    // Queued requests, oldest first; each is taken out before it is started
    // (starting it may queue it again, or call StorPortPause).
    for (;;) {
        SCSI_REQUEST_BLOCK* srb = nullptr;
        {
            LaterChange change(*this);
            const uint64_t now = machine_.clock().now_ns();
            // paused_ is still set but its deadline has passed. Flag and member are cleared
            // together, so new starts stop taking the detour through hold_while_paused().
            if (paused_ && !paused_locked(now)) {
                paused_ = false;  // the pause timed out
                start_flags_.fetch_and(static_cast<uint8_t>(~kStartPaused), std::memory_order_release);
            }
            if (paused_) {
                break;
            }
            // Takes the first entry that is due, not simply the first: a busy retry waiting for
            // its time does not hold up a later entry. The search begins again each round, since
            // the call below may change the list.
            for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
                if (it->due_ns <= now) {
                    srb = it->srb;
                    waiting_.erase(it);
                    break;
                }
            }
        }
        if (srb == nullptr) {
            break;
        }
        // The waiting list does not keep the tracker's entry number, so UINT32_MAX is passed in
        // its place. The flags are read afresh because the previous request may have changed them.
        start_in_miniport(srb, UINT32_MAX, start_flags_.load(std::memory_order_acquire));
        ++done;
    }
    return done;
}

// The earliest time at which run_due has something to do, or nothing when idle. Under a pause each
// held request counts as due at the pause's end: paused until 5000 with a timer at 3000 gives
// 3000, and without the timer 5000. An overdue request counts as due now.
std::optional<uint64_t> Adapter::next_due_ns_locking() const {
    std::lock_guard lock(later_mutex_);
    std::optional<uint64_t> due;
    const auto consider = [&](uint64_t ns) { due = due ? std::min(*due, ns) : ns; };
    if (timer_routine_ != nullptr) {
        consider(timer_due_ns_);
    }
    const uint64_t now = machine_.clock().now_ns();
    const bool paused = paused_locked(now);
    for (const Waiting& waiting : waiting_) {
        consider(paused ? paused_until_ns_ : std::max(waiting.due_ns, now));
    }
    return due;
}

bool Adapter::paused() const {
    std::lock_guard lock(later_mutex_);
    return paused_locked(machine_.clock().now_ns());
}

size_t Adapter::queued() const {
    std::lock_guard lock(later_mutex_);
    return waiting_.size();
}

LaterCounters Adapter::later_counters() const {
    std::lock_guard lock(later_mutex_);
    return later_;
}

// Tells a request the tracker has no handover time for (nullopt) apart from one handed over at
// time 0.
std::optional<uint64_t> Adapter::handed_at_ns(const SCSI_REQUEST_BLOCK* srb) const {
    uint64_t ns = 0;
    if (!tracker_.handed_at(srb, &ns)) {
        return std::nullopt;
    }
    return ns;
}

// One timer per adapter: a new call replaces the earlier routine and time, and a null routine or a
// zero delay cancels it. The delay is widened before multiplying, because 32 bits of nanoseconds
// would overflow after about 4.29 seconds.
void Adapter::service_request_timer(PHW_TIMER routine, ULONG microseconds) {
    LaterChange change(*this);
    if (routine == nullptr || microseconds == 0) {
        timer_routine_ = nullptr;
        return;
    }
    timer_routine_ = routine;
    timer_due_ns_ = machine_.clock().now_ns() + static_cast<uint64_t>(microseconds) * 1000;
}

BOOLEAN Adapter::service_pause(ULONG seconds) {
    LaterChange change(*this);
    ++later_.pauses;
    // A second pause replaces the deadline of the first, even with an earlier one. Setting the
    // start flag is what makes start() look at the pause at all.
    paused_ = true;
    paused_until_ns_ = machine_.clock().now_ns() + static_cast<uint64_t>(seconds) * 1'000'000'000ull;
    start_flags_.fetch_or(kStartPaused, std::memory_order_release);
    return TRUE;
}

BOOLEAN Adapter::service_resume() {
    LaterChange change(*this);
    ++later_.resumes;
    // Read before paused_ is cleared. A pause that had already timed out counts as not paused, so
    // the miniport gets FALSE although the member was still set.
    const bool was_paused = paused_locked(machine_.clock().now_ns());
    paused_ = false;
    start_flags_.fetch_and(static_cast<uint8_t>(~kStartPaused), std::memory_order_release);
    // What the pause held is started by the next run_due.
    return was_paused ? TRUE : FALSE;
}

// Static so the tracker can hold it as a plain function pointer with the adapter as its context.
// The constructor passes it only when an observer is set, so the observer is called here without a
// null test.
void Adapter::HandBack(void* context, SCSI_REQUEST_BLOCK* srb) {
    auto* adapter = static_cast<Adapter*>(context);
    // in_interrupt_ is written only with interrupt_lock_ held, and read here
    // only by its holder: another thread that completes a request meanwhile
    // (start-I/O, a reset) hands it back at once.
    if (adapter->interrupt_lock_.held_by_caller() && adapter->in_interrupt_) {
        adapter->completed_in_interrupt_.push_back(srb);
        return;
    }
    adapter->options_.completion_observer(adapter->options_.completion_observer_context, srb);
}

inline BOOLEAN Adapter::interrupt_once() {
    std::lock_guard lock(interrupt_lock_);
    return interrupt_locked();
}

// Call with interrupt_lock_ held. Completions made during HwInterrupt are collected while
// in_interrupt_ is set and handed to the observer after the call, once the interrupt level is back
// down.
inline BOOLEAN Adapter::interrupt_locked() {
    if (init_.HwInterrupt == nullptr) {
        NoEntryPoint("HwInterrupt");
    }
    // Changed only with interrupt_lock_ held, so a load and a store do (no
    // locked add); the lock's release and the device's orders publish them.
    interrupts_running_.store(interrupts_running_.load(std::memory_order_relaxed) + 1,
                              std::memory_order_relaxed);
    BOOLEAN result;
    {
        IrqlGuard level(kDeviceLevel);
        in_interrupt_ = true;
        result = call_interrupt();
        in_interrupt_ = false;
    }
    // The observer runs with interrupt_lock_ still held and interrupts_running_ still raised, so a
    // count of zero also means that the hand-backs of the last call are done.
    if (!completed_in_interrupt_.empty()) [[unlikely]] {
        hand_back_completed();
    }
    interrupts_running_.store(interrupts_running_.load(std::memory_order_relaxed) - 1,
                              std::memory_order_release);
    return result;
}

BOOLEAN Adapter::interrupt() {
    return interrupt_once();
}

void Adapter::hand_back_completed() {
    // The completion DPC: what the call completed goes back to its requesters.
    for (SCSI_REQUEST_BLOCK* srb : completed_in_interrupt_) {
        options_.completion_observer(options_.completion_observer_context, srb);
    }
    completed_in_interrupt_.clear();
}

bool Adapter::interrupt_asserted() {
    return line_asserted();
}

template <bool kWaitForLock>
inline unsigned Adapter::service_line(unsigned limit) {
    if (options_.device == nullptr) {
        return 0;
    }
    unsigned calls = 0;
    // The limit ends the loop when the miniport leaves the line raised: with limit 3 and a line
    // that never drops, HwInterrupt runs three times and 3 is returned. The line is sampled again
    // before each call.
    while (calls < limit && line_asserted()) {
        if constexpr (kWaitForLock) {
            interrupt_once();
        } else {
            if (!interrupt_lock_.try_lock()) {
                break;  // its holder takes what the line has, or is about to let go
            }
            // try_lock() already took the lock; adopting it only arranges the release, also on an
            // exception. Locking again here would wait on ourselves.
            std::lock_guard lock(interrupt_lock_, std::adopt_lock);
            interrupt_locked();
        }
        ++calls;
    }
    return calls;
}

unsigned Adapter::service_line_waiting(unsigned limit) {
    return service_line<true>(limit);
}

unsigned Adapter::service_line_if_free(unsigned limit) {
    return service_line<false>(limit);
}

void Adapter::start_interrupt_thread() {
    // A second call while the thread runs does nothing. The run flag must be set before the thread
    // is created, or its loop could see false and end at once.
    if (interrupt_thread_.joinable()) {
        return;
    }
    interrupt_thread_run_ = true;
    interrupt_thread_ = std::thread([this] {
        // The current machine belongs to a thread, and several services the miniport calls find
        // their machine that way, so this thread has to enter it first.
        MachineScope scope(machine_);
        // With idle sleep: polls that found the line low in a row, and the
        // sleep the next one will take.
        constexpr unsigned kIdlePollsBeforeSleep = 64;
        constexpr uint64_t kFirstSleepNs = 10'000;
        unsigned idle_polls = 0;
        uint64_t sleep_ns = kFirstSleepNs;
        while (interrupt_thread_run_.load()) {
            const bool asserted = interrupt_asserted();
            if (asserted) {
                interrupt();
                ++threaded_interrupts_;
                idle_polls = 0;
                sleep_ns = kFirstSleepNs;
            } else if (idle_sleep_ns_ == 0 || ++idle_polls < kIdlePollsBeforeSleep) {
                std::this_thread::yield();
            } else {
                std::this_thread::sleep_for(std::chrono::nanoseconds(sleep_ns));
                sleep_ns = std::min(sleep_ns * 2, std::max(idle_sleep_ns_, kFirstSleepNs));
            }
        }
    });
}

// Harmless when no thread was started or it was stopped before. Not to be called from the
// interrupt thread, which cannot join itself; a sleeping thread is waited for until its sleep
// ends.
void Adapter::stop_interrupt_thread() {
    interrupt_thread_run_ = false;
    if (interrupt_thread_.joinable()) {
        interrupt_thread_.join();
    }
}

std::vector<Completion> Adapter::completions() const {
    return tracker_.completions();
}

uint64_t Adapter::completion_count() const {
    return tracker_.completion_count();
}

std::vector<SCSI_REQUEST_BLOCK*> Adapter::outstanding() const {
    return tracker_.outstanding();
}

std::vector<ErrorLogEntry> Adapter::error_log() const {
    // Returned by value, like the lists below: the caller gets a snapshot that later service calls
    // do not change under it.
    std::lock_guard lock(state_mutex_);
    return error_log_;
}

std::vector<UCHAR> Adapter::bus_changes() const {
    std::lock_guard lock(state_mutex_);
    return bus_changes_;
}

std::vector<CompleteRequestCall> Adapter::complete_request_calls() const {
    std::lock_guard lock(state_mutex_);
    return complete_request_calls_;
}

std::vector<void*> Adapter::freed_device_bases() const {
    std::lock_guard lock(state_mutex_);
    return freed_bases_;
}

std::vector<DeviceMapping> Adapter::mappings() const {
    std::lock_guard lock(state_mutex_);
    std::vector<DeviceMapping> result;
    // Slots are added and freed with state_mutex_ held, so relaxed loads see the latest values
    // here. Freed mappings are listed as well, with their live mark false.
    const uint32_t count = mapping_count_.load(std::memory_order_relaxed);
    for (uint32_t i = 0; i < count; ++i) {
        const MappingSlot& slot = mappings_[i];
        result.push_back({reinterpret_cast<void*>(slot.base), slot.length, slot.physical,
                          slot.live.load(std::memory_order_relaxed)});
    }
    return result;
}

void Adapter::override_translation(const void* virtual_address, uint64_t physical, uint32_t contiguous) {
    std::lock_guard lock(state_mutex_);
    // The entry is in the map before the flag is raised, so a thread that sees the flag finds it.
    // Only this exact address is overridden; one byte further on is translated as usual.
    translation_overrides_[virtual_address] = Translation{physical, contiguous};
    has_overrides_.store(true, std::memory_order_release);
}

// --- services --------------------------------------------------------------

ULONG Adapter::service_get_bus_data(ULONG bus_data_type, ULONG bus, ULONG slot, void* buffer, ULONG length) {
    // Requests for another kind of bus data, a bus past 255 or no buffer answer 0 bytes and write
    // nothing.
    if (bus_data_type != PCIConfiguration || bus > kMaxBus || buffer == nullptr) {
        return 0;
    }
    const PciLocation where{bus, slot & kSlotDeviceMask, (slot >> kSlotFunctionShift) & kSlotFunctionMask};
    const bool present = machine_.pci().present(where);
    // An absent function answers at most 2 bytes, both 0xFF; a present one answers up to the 4096
    // bytes of its configuration space.
    ULONG count = present ? std::min(length, kConfigSpaceSize) : std::min(length, kAbsentFunctionCount);
    if (options_.bus_data_count) {
        count = *options_.bus_data_count;
    }
    // The option may make the returned count differ from what is copied, but the copy never passes
    // the caller's buffer. An option of 8 with a length of 4 returns 8 and writes 4 bytes.
    const ULONG copied = std::min({count, length, kConfigSpaceSize});
    machine_.pci().read_bytes(where, 0, buffer, copied);  // an absent function reads all-ones
    return count;
}

// Reserves an address range that stands for the device's registers, and records it in the next
// free slot. Nothing is stored there: an address in it is only turned back into a register offset.
void* Adapter::service_get_device_base(uint64_t physical, ULONG length, BOOLEAN in_io_space) {
    (void)in_io_space;
    if (options_.device_base_fails || length == 0) {
        return nullptr;
    }
    const size_t page = PageSize();
    // Rounds up to whole pages: 5000 bytes with 4096-byte pages take 8192. The slot keeps the
    // length asked for, so the tail of the last page does not count as registers.
    const size_t size = (static_cast<size_t>(length) + page - 1) / page * page;
    std::lock_guard lock(state_mutex_);
    const uint32_t count = mapping_count_.load(std::memory_order_relaxed);
    if (count == kMaxMappings) {
        std::fprintf(stderr, "bench port driver: adapter %zu has %zu device bases mapped already\n", index_,
                     kMaxMappings);
        return nullptr;
    }
    // PROT_NONE makes a direct load or store through the pointer fault in native code, so
    // registers are reachable only through the register services.
    void* start = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (start == MAP_FAILED) {
        return nullptr;
    }
    // Code that is not called through the native table may access its registers with plain
    // instructions, so its window gets an EmulatedWindow that passes them to window_access_. If
    // that fails, the range is returned and no slot is used.
    if (!native_) {
        try {
            emulated_windows_.push_back(std::make_unique<image::EmulatedWindow>(start, size, window_access_));
        } catch (const std::runtime_error& error) {
            std::fprintf(stderr, "bench port driver: adapter %zu: %s\n", index_, error.what());
            munmap(start, size);
            return nullptr;
        }
    }
    reservations_.push_back({start, size});
    MappingSlot& slot = mappings_[count];
    slot.base = reinterpret_cast<uintptr_t>(start);
    slot.length = length;
    slot.physical = physical;
    // The number of offsets at which a whole register still fits. For 4-byte registers a length of
    // 256 gives 253, offsets 0 to 252; a mapping shorter than one register gives 0 instead of
    // wrapping round.
    slot.register_limit = length >= kRegisterWidth ? length - (kRegisterWidth - 1) : 0;
    // Every other field of the slot is written before these two release stores, because readers of
    // the slot take no lock. Filling a field after them would let a reader see it half made.
    slot.live.store(true, std::memory_order_release);            // publishes the slot to first_mapping_offset
    mapping_count_.store(count + 1, std::memory_order_release);  // publishes the slot
    return start;
}

uint32_t Adapter::WindowAccess::read_register(uintptr_t address) {
    // Goes through the public service and not straight to the adapter, so an access from an
    // emulated window meets the same switch point and checks as a call by the miniport.
    return StorPortReadRegisterUlong(adapter_.extension(), reinterpret_cast<PULONG>(address));
}

void Adapter::WindowAccess::write_register(uintptr_t address, uint32_t value) {
    StorPortWriteRegisterUlong(adapter_.extension(), reinterpret_cast<PULONG>(address), value);
}

void Adapter::service_free_device_base(void* base) {
    bool found = false;
    {
        std::lock_guard lock(state_mutex_);
        const uint32_t count = mapping_count_.load(std::memory_order_relaxed);
        // Only the exact start of a live mapping matches, so freeing twice or freeing an inner
        // address is a violation. The slot stays in place, marked dead, and the address is logged
        // in either case.
        for (uint32_t i = 0; i < count; ++i) {
            MappingSlot& slot = mappings_[i];
            if (slot.live.load(std::memory_order_relaxed) && slot.base == reinterpret_cast<uintptr_t>(base)) {
                slot.live.store(false, std::memory_order_release);
                found = true;
                break;
            }
        }
        freed_bases_.push_back(base);
    }
    // Reported after the lock is released, so the verifier never runs under state_mutex_.
    if (!found) {
        machine_.verifier().violation(
            rules::kOutsideRegisters,
            Format("StorPortFreeDeviceBase(%p): no live mapping starts there", base));
    }
}

void* Adapter::service_get_uncached_extension(ULONG length) {
    if (!options_.shared_area_physical || length == 0) {
        return nullptr;
    }
    std::lock_guard lock(state_mutex_);
    // There is one shared area per adapter. After a first call for 4096 bytes, a call for 2048
    // returns the same pointer, and a call for 8192 returns null because the area does not grow.
    if (shared_area_ != nullptr) {
        return length <= shared_area_size_ ? shared_area_ : nullptr;
    }
    try {
        shared_area_ = machine_.memory().map_contiguous(*options_.shared_area_physical, length,
                                                        Format("adapter %zu shared area", index_));
    } catch (const std::exception&) {
        return nullptr;
    }
    memory_blocks_.push_back(shared_area_);
    shared_area_size_ = length;
    shared_area_physical_ = *options_.shared_area_physical;
    return shared_area_;
}

PHYSICAL_ADDRESS Adapter::translate_with_overrides(const SCSI_REQUEST_BLOCK* srb, const void* va,
                                                   ULONG* length) const {
    // The override is copied out under the lock and used after it. It is returned as it stands:
    // neither the request's buffer bounds nor its remaining length applies to it.
    std::optional<Translation> translation;
    {
        std::lock_guard lock(state_mutex_);
        const auto found = translation_overrides_.find(va);
        if (found != translation_overrides_.end()) {
            translation = found->second;
        }
    }
    if (!translation) {
        return translate(srb, va, length);
    }
    if (length != nullptr) {
        *length = translation->contiguous;
    }
    PHYSICAL_ADDRESS result;
    result.QuadPart = static_cast<LONGLONG>(translation->physical);
    return result;
}

void Adapter::report_completion(SCSI_REQUEST_BLOCK* srb, RequestTracker::Outcome outcome, UCHAR status) {
    using Outcome = RequestTracker::Outcome;
    // A busy answer is either put back on the waiting list for a later retry or, when the tracker
    // reports it completed, final. busy_exhausted counts the final ones only if a retry limit is
    // set. A requeued request returns early, since it is not a completion to check.
    if (status == SRB_STATUS_BUSY && (outcome == Outcome::Completed || outcome == Outcome::Requeued)) {
        LaterChange change(*this);
        ++later_.busy_answers;
        if (outcome == Outcome::Requeued) {
            ++later_.busy_retries;
            waiting_.push_back({srb, machine_.clock().now_ns() + options_.busy_retry_pause_ns});
            return;
        }
        if (options_.busy_retry_limit != 0) {
            ++later_.busy_exhausted;
        }
    }
    switch (outcome) {
        case Outcome::Requeued:
            break;
        case Outcome::Completed:
            if (!IsCompletionStatus(status)) {
                machine_.verifier().violation(
                    rules::kBadStatus,
                    Format("request %p completed with SrbStatus 0x%02x", (void*)srb, status));
            }
            break;
        case Outcome::Twice:
            machine_.verifier().violation(rules::kCompletedTwice,
                                          Format("request %p was already completed", (void*)srb));
            break;
        case Outcome::NeverStarted:
            machine_.verifier().violation(rules::kNeverStarted,
                                          Format("request %p was never started", (void*)srb));
            break;
    }
}

void Adapter::service_bus_change(UCHAR path) {
    std::lock_guard lock(state_mutex_);
    bus_changes_.push_back(path);
}

void Adapter::service_complete_request(UCHAR path, UCHAR target, UCHAR lun, UCHAR status) {
    {
        std::lock_guard lock(state_mutex_);
        complete_request_calls_.push_back({path, target, lun, status});
    }
    // The path must match exactly, while target and LUN may each be the wildcard. Path 0, target 2
    // with SRB_ALL_LUNS completes every outstanding request of that target and leaves target 3
    // alone.
    tracker_.complete_matching(
        [&](const SCSI_REQUEST_BLOCK& srb) {
            return srb.PathId == path && (target == SRB_ALL_TARGETS || srb.TargetId == target) &&
                   (lun == SRB_ALL_LUNS || srb.Lun == lun);
        },
        status);
    // Checked once for the call and not for each request, so a bad status is reported even when
    // nothing matched.
    if (!IsCompletionStatus(status)) {
        machine_.verifier().violation(rules::kBadStatus,
                                      Format("StorPortCompleteRequest with status 0x%02x", status));
    }
}

void Adapter::service_log_error(SCSI_REQUEST_BLOCK* srb, UCHAR path, UCHAR target, UCHAR lun, ULONG code,
                                ULONG unique_id) {
    std::lock_guard lock(state_mutex_);
    error_log_.push_back({srb, path, target, lun, code, unique_id});
}

BOOLEAN Adapter::service_synchronize(PSTOR_SYNCHRONIZED_ACCESS routine, void* context) {
    if (routine == nullptr) {
        return FALSE;
    }
    // The same lock and level as HwInterrupt, which is what the miniport relies on: the routine
    // can change data shared with its interrupt handler without being interrupted by it.
    std::lock_guard lock(interrupt_lock_);
    IrqlGuard level(kDeviceLevel);
    return calls_.synchronized(routine, extension_, context);
}

// Only builds the report. A freed mapping that covers the address wins over the other
// explanations, which is possible because freed slots keep their base and length.
void Adapter::report_register_access(PULONG reg, const char* what) {
    const auto address = reinterpret_cast<uintptr_t>(reg);
    bool dead = false;
    {
        std::lock_guard lock(state_mutex_);
        const uint32_t count = mapping_count_.load(std::memory_order_relaxed);
        for (uint32_t i = 0; i < count; ++i) {
            const MappingSlot& mapping = mappings_[i];
            if (mapping.whole_register_at(address) != kNoRegister &&
                !mapping.live.load(std::memory_order_relaxed)) {
                dead = true;
            }
        }
    }
    machine_.verifier().violation(
        rules::kOutsideRegisters,
        Format("%s at %p: %s", what, (void*)reg,
               dead ? "the mapping was freed"
                    : (address % kRegisterAlignment != 0 ? "not 4-byte aligned or outside every live mapping"
                                                         : "outside every live mapping")));
}

PHYSICAL_ADDRESS Adapter::service_get_physical_address(const SCSI_REQUEST_BLOCK* srb, const void* va,
                                                       ULONG* length) {
    // The flag spares the lock and the map search while no override was ever set.
    return has_overrides_.load(std::memory_order_acquire) ? translate_with_overrides(srb, va, length)
                                                          : translate(srb, va, length);
}

// Translates an address, within the request's data buffer when a request is given and anywhere in
// simulated memory when not. An address that is refused or not mapped gives physical 0 and length
// 0.
PHYSICAL_ADDRESS Adapter::translate(const SCSI_REQUEST_BLOCK* srb, const void* va, ULONG* length) const {
    PHYSICAL_ADDRESS result;
    result.QuadPart = 0;
    ULONG contiguous = 0;
    uint64_t limit = UINT32_MAX;
    bool allowed = true;
    if (srb != nullptr) {
        const auto start = reinterpret_cast<uintptr_t>(srb->DataBuffer);
        // Unsigned arithmetic makes one comparison cover both ends: 16 bytes below the buffer
        // wraps to a huge offset and fails. A transfer length of 0 admits no address.
        const uintptr_t offset = reinterpret_cast<uintptr_t>(va) - start;  // wraps below the buffer
        allowed = start != 0 && offset < srb->DataTransferLength;
        // The run reported stops at the end of the buffer even if memory goes on: 4096 bytes of
        // data at offset 1000 give at most 3096.
        limit = srb->DataTransferLength - offset;
    }
    if (allowed) {
        if (const std::optional<Translation> translation = memory_.to_physical(va)) {
            result.QuadPart = static_cast<LONGLONG>(translation->physical);
            contiguous =
                static_cast<ULONG>(translation->contiguous < limit ? translation->contiguous : limit);
        }
    }
    if (length != nullptr) {
        *length = contiguous;
    }
    return result;
}

ULONG Adapter::read_register_slow(PULONG reg) {
    const std::optional<uint32_t> offset = register_offset(reg, "register read");
    // A read that hits no register, or an adapter without a device, gives all-ones, as a bus with
    // nothing on it does. The write below is dropped in the same cases.
    if (!offset || options_.device == nullptr) {
        return kFloatingBus;
    }
    return call_device([&](RegisterDevice& device) { return device.read32(*offset); });
}

void Adapter::write_register_slow(PULONG reg, ULONG value) {
    const std::optional<uint32_t> offset = register_offset(reg, "register write");
    if (!offset || options_.device == nullptr) {
        return;
    }
    call_device([&](RegisterDevice& device) { device.write32(*offset, value); });
}

// ---------------------------------------------------------------------------
// PortDriver

PortDriver::PortDriver(Machine& machine) : machine_(machine) {}

PortDriver::~PortDriver() = default;

NTSTATUS PortDriver::load_driver(void* driver_object, void* registry_path) {
    // The driver is copied out so that mutex_ is free during the call: DriverEntry calls
    // StorPortInitialize, which ends in service_initialize() and takes the same lock.
    DriverCode driver;
    {
        std::lock_guard lock(mutex_);
        driver = driver_;
    }
    if (driver.driver_entry == nullptr) {
        // A program that loads before it names a driver: nothing to call.
        return static_cast<NTSTATUS>(0xC0000001u);  // STATUS_UNSUCCESSFUL
    }
    // StorPortInitialize finds its port driver through the thread's current machine, so this
    // machine is entered for the call unless the thread is already in it.
    if (Machine::current() == &machine_) {
        return driver.calls->driver_entry(driver.driver_entry, driver_object, registry_path);
    }
    MachineScope scope(machine_);
    return driver.calls->driver_entry(driver.driver_entry, driver_object, registry_path);
}

void PortDriver::use_driver(DriverCode driver) {
    std::lock_guard lock(mutex_);
    driver_ = driver;
}

void PortDriver::set_initialize_results(std::vector<ULONG> results) {
    std::lock_guard lock(mutex_);
    // Replaces what was left of an earlier list. Each registration uses up one result in order,
    // and when none remain the answer is STATUS_SUCCESS.
    initialize_results_.assign(results.begin(), results.end());
}

std::vector<Registration> PortDriver::registrations() const {
    std::lock_guard lock(mutex_);
    return registrations_;
}

Adapter& PortDriver::add_adapter(AdapterOptions options) {
    std::lock_guard lock(mutex_);
    // The bound is checked and the registration copied before `options` is moved from; afterwards
    // its fields must not be read.
    if (options.registration >= registrations_.size()) {
        throw std::out_of_range(
            Format("no registration %zu (the driver made %zu)", options.registration, registrations_.size()));
    }
    const Registration registration = registrations_[options.registration];
    const size_t index = adapters_.size();
    adapters_.push_back(std::make_unique<Adapter>(machine_, registration, std::move(options), index));
    // Set only while there is exactly one adapter, and cleared when a second joins, so
    // service_stall then goes through them all. The unique_ptr keeps the returned reference good
    // when the vector grows.
    only_adapter_.store(adapters_.size() == 1 && FastPaths() ? adapters_.back().get() : nullptr,
                        std::memory_order_release);
    return *adapters_.back();
}

std::vector<Adapter*> PortDriver::adapters() const {
    std::lock_guard lock(mutex_);
    std::vector<Adapter*> result;
    for (const auto& adapter : adapters_) {
        result.push_back(adapter.get());
    }
    return result;
}

uint64_t PortDriver::stall_calls() const {
    return stall_calls_.load(std::memory_order_relaxed);
}

uint64_t PortDriver::stalled_us() const {
    return stalled_us_.load(std::memory_order_relaxed);
}

ULONG PortDriver::service_initialize(void* argument1, void* argument2, const HW_INITIALIZATION_DATA* data,
                                     void* hw_context) {
    std::lock_guard lock(mutex_);
    Registration registration{};
    // Without data the registration is still recorded, with its data all zero and no identifiers.
    // A forced failure status is recorded in the same way, so the list shows every attempt.
    if (data != nullptr) {
        std::memcpy(&registration.data, data, sizeof(HW_INITIALIZATION_DATA));
        // The identifiers are read through their pointers, at most kMaxIdentifierLength bytes each.
        if (data->VendorId != nullptr) {
            registration.vendor_id.assign(static_cast<const char*>(data->VendorId),
                                          std::min<size_t>(data->VendorIdLength, kMaxIdentifierLength));
        }
        if (data->DeviceId != nullptr) {
            registration.device_id.assign(static_cast<const char*>(data->DeviceId),
                                          std::min<size_t>(data->DeviceIdLength, kMaxIdentifierLength));
        }
    }
    registration.driver_object = argument1;
    registration.registry_path = argument2;
    registration.hw_context = hw_context;
    // A registration made with no driver loaded (a test's own miniport
    // calling StorPortInitialize) names routines of this process.
    registration.calls = driver_.calls != nullptr ? driver_.calls : &NativeEntryPoints();
    registration.status = static_cast<ULONG>(STATUS_SUCCESS);
    if (!initialize_results_.empty()) {
        registration.status = initialize_results_.front();
        initialize_results_.pop_front();
    }
    registrations_.push_back(registration);
    return registration.status;
}

// Called for every 500 us of every busy wait, thousands of times per
// start-up: the common case (one adapter, not in HwStartIo, a device with
// nothing due) takes no lock and allocates nothing; the rest is in the two
// routines below.
void PortDriver::service_stall(ULONG microseconds) {
    stall_calls_.fetch_add(1, std::memory_order_relaxed);
    stalled_us_.fetch_add(microseconds, std::memory_order_relaxed);
    if (CurrentThread().start_io != nullptr) {
        check_stall_in_start_io(microseconds);
    }
    // The clock moves before the device is advanced, so work due within the stall is seen as due:
    // 500 us adds 500000 ns. Time passes only on the simulated clock; the thread does not sleep.
    machine_.clock().advance_ns(static_cast<uint64_t>(microseconds) * 1000);
    const uint64_t now = machine_.clock().now_ns();
    if (Adapter* only = only_adapter_.load(std::memory_order_acquire)) {
        only->advance_device(now);
    } else {
        advance_devices(now);
    }
}

void PortDriver::check_stall_in_start_io(ULONG microseconds) {
    const SCSI_REQUEST_BLOCK* in_start_io = CurrentThread().start_io;
    // Shutdown requests may wait inside HwStartIo; for the rest it is a violation. It is only
    // reported, and the stall then takes place as usual.
    if (in_start_io != nullptr && in_start_io->Function != SRB_FUNCTION_SHUTDOWN) {
        machine_.verifier().violation(
            rules::kWaitInStartIo,
            Format("StorPortStallExecution(%u) inside HwStartIo of a request with function 0x%02x",
                   microseconds, in_start_io->Function));
    }
}

void PortDriver::advance_devices(uint64_t now_ns) {
    // adapters() returns a copy and lets go of mutex_, so a device advanced here may lead back
    // into this class without blocking on it.
    for (Adapter* adapter : adapters()) {
        adapter->advance_device(now_ns);
    }
}

}  // namespace zsim
