// The RAID controller behind the messaging unit, as the bench's port driver
// sees it: a RegisterDevice whose registers, queues and interrupt line behave
// as the hardware does, with firmware that fetches every posted frame by DMA,
// checks it strictly and answers it.
//
// Timing. The model keeps virtual time from advance() and, when it was given
// a clock, from the clock at every register access. Readiness: from
// construction or from reset(), OutboundIntStatus reads the not-ready value
// until the configured delay has passed, then the ready value (1, or another
// value such as 3 to model a controller that never signals properly); or it
// never becomes ready.
//
// Frames are fetched and executed at the InboundQueue write that posts them.
// While the port driver opens PostingScopes (sim/device.h) for the model
// (set_posting_scopes) and no log is kept, a write inside one only queues
// its frame, as the hardware's doorbell does, and the poster carries it out
// when its scope ends: its frames in their order, while other posters carry
// out theirs. The frame's decode and its handler then run outside the model's
// state lock, so that the host's other accesses (the interrupt routine's)
// and other frames go on meanwhile. A write that posts or changes the
// messaging (InboundMessage0, HostState), reset() and every change of
// configuration, fault or held completion first wait for every frame
// queued before them; a register read and the observers below do not.
// Their completions are scheduled `completion_latency_ns` later (default 0:
// at once) and enter the outbound FIFO when virtual time reaches them, at
// advance() or at the next register access. A reply needs a lent reply frame:
// the oldest lent frame is filled by DMA and its value posted. When no frame
// is lent, the reply waits, in order, until the host lends one; completions
// that need no frame are not held up behind it.
//
// A handler's outcome can time its own completion (frame_handler.h): an extra
// delay, a duplicate, or a hold. Held completions wait, whole and in order,
// until release_held() delivers them; they survive reset(), so a test can
// have the controller answer a command after the host has given up on it.
//
// Events: an event-control frame switches notification on or off and is
// answered with a function-2 reply whose event data starts AA BB CC DD (the
// acknowledgement the host discards). Events injected while notification is
// on are delivered as reply frames; while it is off they are dropped, as the
// firmware does, and counted.
//
// Every breach of the host's rules goes to the ViolationSink with a short rule
// name. A frame with a violation is not executed and gets no completion.
//
// Logs: by default the model keeps every register access, every accepted
// post, every lending and every HostState and OutboundIntStatus write, for the
// tests to read. A long run (a benchmark, a workload) switches them off with
// ControllerConfig::keep_logs and keeps only the counts.
//
// Thread-safe: one lock guards all state. Frame handlers and the
// ViolationSink are called with it held, or, for a queued SCSI frame,
// without it, on several threads at once: a handler locks what it shares.
// Neither may call back into the model.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "sim/clock.h"
#include "sim/device.h"
#include "sim/fast_paths.h"
#include "sim/memory.h"
#include "sim/model/dma_access.h"
#include "sim/model/frame_decoder.h"
#include "sim/model/frame_handler.h"
#include "sim/model/frames.h"
#include "sim/spin_lock.h"

namespace zsim {

// A first-in first-out queue in one growing ring: pushing and popping reuse
// the same storage, so a queue that stays short never allocates again. Kept
// in an order (insert_ordered), it is a priority queue whose inserts come
// mostly near its back.
template <typename T>
class Ring {
public:
    bool empty() const { return size_ == 0; }
    size_t size() const { return size_; }
    T& front() { return slots_[head_]; }
    const T& at(size_t i) const { return slots_[(head_ + i) & mask_]; }
    void push_back(T value) {
        if (size_ == capacity_) grow();
        slots_[(head_ + size_) & mask_] = std::move(value);
        ++size_;
    }
    void pop_front() {
        head_ = (head_ + 1) & mask_;
        --size_;
    }
    // For a ring in the order `after` says (after(a, b): a comes after b):
    // puts `value` after every element it does not come before, moving the
    // ones it does up by one, when there are at most `max_moved` of them.
    // False, with nothing done, when there are more: in order, that is when
    // the element `max_moved` + 1 from the back comes after it.
    template <typename After>
    bool insert_ordered(const T& value, size_t max_moved, const After& after) {
        if (size_ > max_moved && after(at(size_ - 1 - max_moved), value)) return false;
        if (size_ == capacity_) grow();
        size_t hole = (head_ + size_) & mask_;
        for (size_t left = size_; left > 0; --left) {
            const size_t before = (hole - 1) & mask_;
            if (!after(slots_[before], value)) break;
            slots_[hole] = slots_[before];
            hole = before;
        }
        slots_[hole] = value;
        ++size_;
        return true;
    }
    void clear() {
        head_ = 0;
        size_ = 0;
    }

private:
    static constexpr size_t kFirstCapacity = 16;  // a power of two, as every later one
    [[gnu::noinline]] void grow() {
        std::vector<T> larger(slots_.empty() ? kFirstCapacity : 2 * slots_.size());
        for (size_t i = 0; i < size_; ++i) larger[i] = std::move(slots_[(head_ + i) & mask_]);
        slots_ = std::move(larger);
        head_ = 0;
        capacity_ = slots_.size();
        mask_ = capacity_ - 1;
    }
    std::vector<T> slots_;
    size_t capacity_ = 0;  // slots_.size(), kept beside the mask
    size_t mask_ = 0;      // capacity_ - 1 once there are slots
    size_t head_ = 0;
    size_t size_ = 0;
};

struct RegisterAccess {
    bool is_write = false;
    uint32_t offset = 0;
    uint32_t value = 0;  // value written, or value the read returned
    uint64_t time_ns = 0;
    unsigned width = 4;  // bytes; other than 4 only for a bad-width access
    bool operator==(const RegisterAccess&) const = default;
};

// How an injected event is marked in its reply frame.
enum class EventForm {
    Function2,  // ReplyFunction 2, ReplyFlags 0
    EventFlag,  // ReplyFlags bit 7 with ReplyFunction 0: the flag alone makes it an event
};

// One InboundQueue write the controller accepted as a frame.
struct InboundPost {
    uint32_t value = 0;
    uint64_t address = 0;
    uint8_t function = 0;
    uint64_t time_ns = 0;
};

struct ControllerConfig {
    std::optional<uint64_t> ready_delay_ns = 0;          // nullopt: never ready
    uint32_t ready_status = 1;                           // OutboundIntStatus once ready
    uint32_t not_ready_status = 0;                       // OutboundIntStatus before
    uint32_t outbound_message0 = 0;                      // what OutboundMessage0 reads
    uint32_t initial_interrupt_mask = fmt::kIntMaskAll;  // all sources masked at power-on
    uint64_t completion_latency_ns = 0;
    bool ack_event_control = true;
    bool check_record_layout = true;  // frames, Context and status block where a request record puts them
    bool keep_logs = true;            // false: the observation logs stay empty, only their counts grow
};

// How many entries each log has had, kept with or without the logs.
struct LogCounts {
    uint64_t accesses = 0;
    uint64_t host_states = 0;
    uint64_t int_status_writes = 0;
    uint64_t inbound_posts = 0;
    uint64_t lendings = 0;
    bool operator==(const LogCounts&) const = default;
};

class ControllerModel : public RegisterDevice {
public:
    ControllerModel(PhysicalMemory& memory, ViolationSink& sink, const VirtualClock* clock = nullptr,
                    ControllerConfig config = {});

    // ---- RegisterDevice ----
    uint32_t register_window() const override { return fmt::kRegisterWindow; }
    uint32_t read32(uint32_t offset) override;
    void write32(uint32_t offset, uint32_t value) override;
    void bad_width_access(uint32_t offset, unsigned width_bytes, bool is_write) override;
    void advance(uint64_t now_ns) override;
    bool wants_advance(uint64_t now_ns) const override;
    bool interrupt_asserted() const override;
    const std::atomic<bool>* interrupt_line() const override { return &line_; }
    bool serialises_calls() const override { return true; }  // lock_ around every entry point
    void run_posted() override;
    void set_posting_scopes(bool used) override {
        posts_deferred_.store(used && short_registers_, std::memory_order_relaxed);
        short_doorbell_.store(short_registers_ && !used, std::memory_order_relaxed);
    }

    // ---- Configuration ----
    void set_ready_after(uint64_t delay_ns);
    void set_never_ready();
    void set_ready_status(uint32_t value);
    void set_completion_latency(uint64_t ns);
    // nullptr restores the default handler. Not owned.
    void set_frame_handler(FrameHandler* handler);

    // A controller restart: readiness starts over from now, lent frames are
    // forgotten, the outbound FIFO, every scheduled completion and every
    // reply waiting for a frame are discarded, notification is off. The
    // interrupt mask, InboundMessage0, the logs and the completions a handler
    // asked to hold (see release_held) are kept.
    // A readiness handshake (a write of InboundMessage0) after the host wrote
    // HostState stopped does the same but for readiness, which stays, and
    // forgets the held completions too: the firmware restarts its messaging
    // without a power transition, and holds nothing afterwards.
    void reset();

    // ---- Events ----
    // Delivered as a reply frame while notification is on; dropped otherwise.
    void inject_event(const std::array<uint8_t, fmt::kEventDataSize>& data,
                      EventForm form = EventForm::Function2);
    bool events_enabled() const;
    uint32_t dropped_events() const;

    // ---- Fault injection ----
    void push_outbound(uint32_t value);  // straight into the outbound FIFO
    // A reply of arbitrary bytes, written into the oldest lent frame (or
    // waiting for one) and posted like any other reply.
    void inject_reply(const std::array<uint8_t, fmt::kReplyFrameSize>& reply);
    void duplicate_next_completion();  // the next completion value is posted twice

    // Completions whose outcome said `hold`, oldest first. release_held()
    // delivers all of them, release_held(n) the n oldest, each at once and as
    // it was built: a fast completion posts its Context, a reply takes the
    // oldest lent frame (or waits for one, in order). Returns how many were
    // released. Called by a test, never from inside a frame handler.
    size_t release_held();
    size_t release_held(size_t count);
    size_t held_count() const;

    // ---- Observation ----
    // The logs are empty when the model was made without keep_logs.
    std::vector<RegisterAccess> access_log() const;
    std::vector<uint32_t> host_states() const;        // HostState writes in order
    std::vector<uint32_t> int_status_writes() const;  // OutboundIntStatus writes in order
    std::vector<InboundPost> inbound_posts() const;
    std::vector<uint64_t> lending_history() const;  // accepted OutboundQueue writes, full addresses
    std::vector<uint64_t> lent_frames() const;      // currently lent, oldest first
    size_t outbound_pending() const;                // values waiting in the FIFO
    // Due time of the earliest scheduled completion; nullopt when none is
    // scheduled (held completions and replies waiting for a frame have none).
    std::optional<uint64_t> next_due_ns() const;
    uint32_t inbound_message0() const;
    uint32_t interrupt_mask() const;
    LogCounts log_counts() const;

private:
    struct Scheduled {
        bool is_reply = false;
        uint32_t value = 0;  // fast completion: the Context
        std::array<uint8_t, fmt::kReplyFrameSize> reply{};
        std::optional<std::array<uint8_t, fmt::kStatusBlockSize>> status_block;
        uint64_t status_address = 0;
        bool duplicate = false;  // answered twice at delivery
    };

    // What the timed queues hold of a scheduled completion: its due time, its
    // place in the order of scheduling (which breaks ties between completions
    // due at one time), and the completion itself in eight bytes: a fast
    // completion whole (its Context and whether it is answered twice), a
    // reply by the slot of parked_ that keeps it. Small, so that the ring and
    // the heap move a few words rather than a whole reply at each step.
    struct Timed {
        uint64_t due_ns = 0;
        uint64_t sequence = 0;
        uint32_t value = 0;  // fast completion: the Context; reply: its slot in parked_
        uint32_t kind = 0;   // kFastOnce, kFastTwice or kParkedReply
    };
    static constexpr uint32_t kFastOnce = 0;
    static constexpr uint32_t kFastTwice = 1;
    static constexpr uint32_t kParkedReply = 2;
    static_assert(sizeof(Timed) == 24, "a timed entry is three words");
    // Heap order for delayed_: the earliest due time, then the oldest, on top.
    // A type rather than a function, so that the heap's steps inline it.
    struct Later {
        bool operator()(const Timed& a, const Timed& b) const {
            return a.due_ns != b.due_ns ? a.due_ns > b.due_ns : a.sequence > b.sequence;
        }
    };
    static constexpr Later later{};

    // The fast paths of every register access are inline: a request touches
    // three registers, and the checks below cost less than the calls would.
    uint64_t now_locked() const {
        const uint64_t clock = clock_ ? clock_->now_ns() : 0;
        return last_advance_ns_ > clock ? last_advance_ns_ : clock;
    }
    // Time only moves on, so a controller once ready stays ready until its
    // readiness starts over (reset(), set_ready_after(), set_never_ready()):
    // from then on the answer is kept rather than worked out again.
    bool ready_locked() {
        if (ready_) [[likely]]
            return true;
        ready_ = config_.ready_delay_ns && now_locked() >= ready_base_ns_ + *config_.ready_delay_ns;
        return ready_;
    }
    // Something scheduled is due at `now`: next_due_ holds the earliest due
    // time of the two queues (UINT64_MAX with both empty), so one compare
    // says whether there is anything to deliver. scheduled_ says whether
    // they hold anything at all.
    bool due_locked(uint64_t now) const { return now >= next_due_.load(std::memory_order_relaxed); }
    bool nothing_scheduled_locked() const { return scheduled_ == 0; }
    // Something scheduled is due by now; with nothing scheduled there is no
    // time to read.
    bool something_due_locked() const { return !nothing_scheduled_locked() && due_locked(now_locked()); }
    // Delivers what is due.
    void catch_up_locked() {
        if (nothing_scheduled_locked()) return;
        const uint64_t now = now_locked();
        if (due_locked(now)) deliver_due_locked(now);
    }
    void deliver_due_locked(uint64_t now);
    void note_next_due_locked();
    void drain_waiting_replies_locked();
    void forget_after_stop_locked();
    void post_value_locked(uint32_t value) {
        outbound_fifo_.push_back(value);
        if (duplicate_next_ > 0) [[unlikely]]
            post_duplicate_locked(value);
        update_line_locked();
    }
    void post_duplicate_locked(uint32_t value);
    // A fast completion: its Context, and once more for a duplicate.
    void post_context_locked(uint32_t context, bool duplicate) {
        post_value_locked(context);
        if (duplicate) post_value_locked(context);
    }
    // What an OutboundQueue read takes: the oldest value, the line updated
    // to the FIFO left behind; the empty value with nothing queued.
    uint32_t pop_outbound_locked() {
        if (outbound_fifo_.empty()) return fmt::kOutboundQueueEmpty;
        const uint32_t value = outbound_fifo_.front();
        outbound_fifo_.pop_front();
        update_line_locked();
        return value;
    }
    // A completion `delay_ns` after now (on top of the configured latency)
    // is delivered at once, rather than queued, when it is due now and
    // nothing scheduled is due before it: as the queues would deliver it.
    bool due_at_once_locked(uint64_t delay_ns) const {
        return delay_ns == 0 && config_.completion_latency_ns == 0 && !something_due_locked();
    }
    // A completion not delivered at once goes into the queues as `timed`
    // (its due time and sequence filled in here), and whatever is due by now
    // leaves them.
    void queue_locked(Timed timed, uint64_t delay_ns);
    // A reply kept in parked_ while it waits in the queues; the slot it took.
    uint32_t park_locked(Scheduled item);
    Scheduled unpark_locked(uint32_t slot);
    void clear_queues_locked();
    // ---- Frames queued by a PostingScope ----
    // Into the calling thread's queue (controller_model.cpp).
    void queue_post(uint32_t value);
    // Carries out the calling thread's queued frames, oldest first.
    void carry_out_own_posts();
    // One queued value, taken as a write takes it, with only its SCSI
    // frame's decode (into `decoded`) and handler outside lock_.
    void carry_out(uint32_t value, DecodedScsiFrame& decoded);
    // Waits for the frames queued so far (the calling thread's carried out
    // first), then holds lock_: taken by every access that changes how a
    // frame is carried out or what becomes of its completion.
    class Settled {
    public:
        explicit Settled(const ControllerModel& model);
        ~Settled() { model_.lock_.unlock(); }
        Settled(const Settled&) = delete;
        Settled& operator=(const Settled&) = delete;

    private:
        ControllerModel& model_;
    };
    // Where a posted frame lies, read in place.
    struct PostedFrame {
        explicit PostedFrame(PhysicalMemory::CachedRuns cached) : runs(cached) {}
        PostedFrame(uint64_t at, const uint8_t* whole, PhysicalMemory::CachedRuns cached)
            : address(at), bytes(whole), runs(cached) {}
        uint64_t address = 0;
        const uint8_t* bytes = nullptr;  // the whole frame; null: it runs off its memory
        bool record_is_dma_memory = false;
        PhysicalMemory::CachedRuns runs;  // this thread's
    };
    // An InboundQueue value taken: everything but the execution of a SCSI
    // frame is done here (a refusal, a frame fetched piecewise, the other
    // functions); true, with `frame` filled and the post counted, for a
    // SCSI frame to execute.
    [[gnu::always_inline]] bool take_post_locked(uint32_t value, PostedFrame& frame);
    // A SCSI frame decoded into `decoded` and checked through `dma`, its
    // list adopted by `dma` for the handler; false when it breaks a rule (no
    // completion).
    [[gnu::always_inline]] static bool check_posted_scsi(DmaAccess& dma, const PostedFrame& posted,
                                                         uint32_t value, DecodeOptions options,
                                                         DecodedScsiFrame& decoded);
    [[gnu::always_inline]] void schedule_scsi_locked(const DecodedScsiFrame& frame,
                                                     const ScsiOutcome& outcome);
    [[gnu::noinline]] uint32_t read32_slow(uint32_t offset, bool locked);
    [[gnu::noinline]] void write32_other(uint32_t offset, uint32_t value);
    [[gnu::noinline]] void write32_slow(uint32_t offset, uint32_t value);
    void write_locked(uint32_t offset, uint32_t value);
    uint32_t read_other_locked(uint32_t offset);
    void write_other_locked(uint32_t offset, uint32_t value);
    void schedule_locked(Scheduled item, uint64_t delay_ns = 0, bool hold = false);
    void deliver_locked(Scheduled item);
    void schedule_reply_locked(const std::array<uint8_t, fmt::kReplyFrameSize>& reply);
    void log_access_locked(bool is_write, uint32_t offset, uint32_t value, unsigned width) {
        ++counts_.accesses;
        if (config_.keep_logs) keep_access_locked(is_write, offset, value, width);
    }
    void keep_access_locked(bool is_write, uint32_t offset, uint32_t value, unsigned width);
    bool schedule_context_locked(uint32_t context, uint64_t delay_ns, bool duplicate, bool hold);
    [[gnu::always_inline]] void schedule_fast_locked(uint32_t context, uint64_t delay_ns, bool duplicate);
    void post_inbound_locked(uint32_t value);
    void lend_reply_frame_locked(uint32_t value);
    [[gnu::always_inline]] void execute_scsi_locked(const PostedFrame& posted, uint32_t value);
    [[gnu::noinline]] static void report_short_scsi_frame(DmaAccess& dma, uint64_t address, uint32_t value,
                                                          DecodeOptions options);
    [[gnu::noinline]] void post_fetched_locked(uint64_t address, uint32_t value);
    [[gnu::noinline]] void post_other_locked(uint64_t address, uint32_t value, uint8_t function);
    [[gnu::always_inline]] void count_post_locked(uint32_t value, uint64_t address, uint8_t function);
    void execute_pass_through_locked(uint64_t address);
    void execute_event_control_locked(uint64_t address);

    PhysicalMemory& memory_;
    ViolationSink& sink_;
    const VirtualClock* clock_;
    ControllerConfig config_;
    // The short paths (sim/fast_paths.h): the OutboundQueue read and the
    // InboundQueue write answered inline when no log is kept and nothing is
    // due, a fast completion posted or queued without a Scheduled, and a posted frame
    // read where it lies (in place in its request record, or else in one
    // run). Off, every access takes read32_slow or write32_slow, every
    // completion schedule_locked, and every frame is fetched into fetch_.
    const bool fast_paths_ = FastPaths();
    const bool short_registers_ = !config_.keep_logs && fast_paths_;
    const bool view_records_ = config_.check_record_layout && fast_paths_;
    DmaAccess dma_;
    DefaultFrameHandler default_handler_;
    FrameHandler* handler_;

    // Register accesses come from the port driver's threads, which already
    // serialise them, and from tests on threads of their own: uncontended
    // almost always, hence a spin lock.
    mutable SpinLock lock_;
    // Frames queued on every thread and not yet carried out to the end.
    std::atomic<size_t> in_flight_{0};
    // The port driver opens PostingScopes for this model: only then is an
    // InboundQueue write looked at for one. Without logs only.
    std::atomic<bool> posts_deferred_{false};
    // The InboundQueue write's short way: no logs, and no scopes to look for.
    std::atomic<bool> short_doorbell_{short_registers_};
    uint64_t last_advance_ns_ = 0;
    uint64_t ready_base_ns_ = 0;
    bool ready_ = false;  // ready_locked() found the controller ready since readiness last started over
    // The host wrote HostState stopped: its next readiness handshake makes the
    // messaging start over (forget_after_stop_locked).
    bool stopped_ = false;
    uint32_t inbound_message0_ = 0;
    uint32_t interrupt_mask_;
    bool events_enabled_ = false;
    uint32_t dropped_events_ = 0;
    unsigned duplicate_next_ = 0;

    Ring<uint64_t> lent_;  // oldest first
    // The same addresses, sorted: a flat vector, since a start-up lends 512
    // frames in ascending order and a node per frame would cost 512 allocations.
    std::vector<uint64_t> lent_set_;
    // Scheduled completions, delivered by due time and, within a time, in the
    // order they were scheduled. A completion goes into due_ring_, kept in
    // that order, when it comes after all but a few of those there (a command
    // at about the latency of the ones before it: nearly every one); the
    // others wait in the heap delayed_. Delivery takes the earlier of the two
    // heads.
    static constexpr size_t kRingMovesMax = 16;  // entries an insert into due_ring_ may move
    Ring<Timed> due_ring_;
    std::vector<Timed> delayed_;
    // The replies in the two queues, each in a slot of its own until it is
    // delivered; free_parked_ lists the slots free for the next.
    std::vector<Scheduled> parked_;
    std::vector<uint32_t> free_parked_;
    // The earliest due time in due_ring_ and delayed_, UINT64_MAX when both
    // are empty: set under the lock whenever they change; wants_advance()
    // reads it without the lock.
    std::atomic<uint64_t> next_due_{UINT64_MAX};
    size_t scheduled_ = 0;  // entries in due_ring_ and delayed_
    uint64_t next_sequence_ = 0;
    Ring<Scheduled> waiting_replies_;  // due replies waiting for a lent frame
    Ring<Scheduled> held_;             // held by the handler until release_held()
    Ring<uint32_t> outbound_fifo_;
    // The interrupt line: the FIFO not empty and its source unmasked. Written
    // under lock_ at every change of either, read without it.
    std::atomic<bool> line_{false};
    void update_line_locked() {
        line_.store(!outbound_fifo_.empty() && !(interrupt_mask_ & fmt::kIntMaskOutboundQueue),
                    std::memory_order_release);
    }
    DecodedScsiFrame frame_;  // the SCSI frame being executed, reused for every post
    std::array<uint8_t, fmt::kScsiFrameSize> fetch_{};  // a posted frame that is not in one run

    LogCounts counts_;
    std::vector<RegisterAccess> log_;
    std::vector<uint32_t> host_states_;
    std::vector<uint32_t> int_status_writes_;
    std::vector<InboundPost> inbound_posts_;
    std::vector<uint64_t> lending_history_;
};

}  // namespace zsim
