#include "sim/model/controller_model.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <mutex>

#include "sim/model/frame_decoder.h"

namespace zsim {

namespace {

constexpr uint32_t kUnclaimedRead = 0xFFFFFFFFu;  // what an unknown register reads
constexpr uint32_t kWriteOnlyRead = 0;            // what a write-only register reads

const char* register_name(uint32_t offset) {
    switch (offset) {
        case fmt::kRegInboundMessage0:
            return "InboundMessage0";
        case fmt::kRegOutboundMessage0:
            return "OutboundMessage0";
        case fmt::kRegOutboundIntStatus:
            return "OutboundIntStatus";
        case fmt::kRegOutboundIntMask:
            return "OutboundIntMask";
        case fmt::kRegInboundQueue:
            return "InboundQueue";
        case fmt::kRegOutboundQueue:
            return "OutboundQueue";
        case fmt::kRegHostState:
            return "HostState";
        default:
            return nullptr;
    }
}

bool write_only(uint32_t offset) {
    return offset == fmt::kRegInboundMessage0 || offset == fmt::kRegInboundQueue ||
           offset == fmt::kRegHostState;
}

std::array<uint8_t, fmt::kReplyFrameSize> reply_header(uint8_t flags, uint8_t completion_code,
                                                       uint8_t function, uint32_t context) {
    std::array<uint8_t, fmt::kReplyFrameSize> reply{};
    reply[fmt::kReplyFlags] = flags;
    reply[fmt::kReplyCompletionCode] = completion_code;
    reply[fmt::kReplyFunction] = function;
    fmt::store32(reply.data() + fmt::kReplyContext, context);
    return reply;
}

}  // namespace

ControllerModel::ControllerModel(PhysicalMemory& memory, ViolationSink& sink, const VirtualClock* clock,
                                 ControllerConfig config)
    : memory_(memory),
      sink_(sink),
      clock_(clock),
      config_(config),
      dma_(memory, sink),
      handler_(&default_handler_),
      ready_base_ns_(clock ? clock->now_ns() : 0),
      interrupt_mask_(config.initial_interrupt_mask) {}

// ---- Time ----

// A busy wait of the host advances the model thousands of times in a row:
// with the time already on the clock, which every register access reads, and
// nothing due by then, there is nothing to do. (Whatever the queues hold when
// the lock is let go is due after the model's time then, so nothing between
// that time and the clock's is missed.)
bool ControllerModel::wants_advance(uint64_t now_ns) const {
    if (clock_ == nullptr) return true;
    const uint64_t clock = clock_->now_ns();
    return now_ns > clock || clock >= next_due_.load(std::memory_order_acquire);
}

void ControllerModel::advance(uint64_t now_ns) {
    if (!wants_advance(now_ns)) {
        return;
    }
    std::lock_guard lock(lock_);
    last_advance_ns_ = std::max(last_advance_ns_, now_ns);
    catch_up_locked();
}

// ---- Registers ----

// The OutboundQueue, read twice at every completion (its value, then the
// empty queue), with nothing due and no log to keep, is answered
// without a call and so without a frame of its own; everything else, a wait
// for the lock included, goes the whole way out of line (read32_slow).
uint32_t ControllerModel::read32(uint32_t offset) {
    if (!lock_.try_lock()) [[unlikely]]
        return read32_slow(offset, false);
    if (offset != fmt::kRegOutboundQueue || !short_registers_ || something_due_locked()) [[unlikely]]
        return read32_slow(offset, true);
    const uint32_t value = pop_outbound_locked();
    ++counts_.accesses;
    lock_.unlock();
    return value;
}

// `locked`: the caller holds lock_ already; released here either way.
uint32_t ControllerModel::read32_slow(uint32_t offset, bool locked) {
    if (!locked) lock_.lock();
    std::lock_guard lock(lock_, std::adopt_lock);
    catch_up_locked();
    const uint32_t value =
        offset == fmt::kRegOutboundQueue ? pop_outbound_locked() : read_other_locked(offset);
    log_access_locked(false, offset, value, 4);
    return value;
}

uint32_t ControllerModel::read_other_locked(uint32_t offset) {
    uint32_t value = kUnclaimedRead;
    switch (offset) {
        case fmt::kRegOutboundMessage0:
            value = config_.outbound_message0;
            break;
        case fmt::kRegOutboundIntStatus:
            value = ready_locked() ? config_.ready_status : config_.not_ready_status;
            break;
        case fmt::kRegOutboundIntMask:
            value = interrupt_mask_;
            break;
        default:
            if (write_only(offset)) {
                value = kWriteOnlyRead;
                sink_.violation("read of write-only register",
                                std::string(register_name(offset)) + " at " + hex(offset));
            } else {
                sink_.violation("unknown register", "read at " + hex(offset));
            }
            break;
    }
    return value;
}

// The InboundQueue, written at every request, with nothing due, no log to
// keep and no posting scopes to look for, goes straight to the post;
// everything else, a wait for the lock included, the whole way out of line.
void ControllerModel::write32(uint32_t offset, uint32_t value) {
    if (offset != fmt::kRegInboundQueue || !short_doorbell_.load(std::memory_order_relaxed)) [[unlikely]]
        return write32_other(offset, value);
    if (!lock_.try_lock()) [[unlikely]]
        return write32_slow(offset, value);
    std::lock_guard lock(lock_, std::adopt_lock);
    if (something_due_locked()) [[unlikely]]
        return write_locked(offset, value);
    ++counts_.accesses;
    post_inbound_locked(value);
}

// Inside a PostingScope the InboundQueue write is queued; outside one, a
// write that finds frames queued before it takes the slow way, which waits
// for them where it must.
void ControllerModel::write32_other(uint32_t offset, uint32_t value) {
    if (offset == fmt::kRegInboundQueue && posts_deferred_.load(std::memory_order_relaxed) &&
        PostingScope::open_for(this)) {
        queue_post(value);
        return;
    }
    if (in_flight_.load(std::memory_order_acquire) != 0 || !lock_.try_lock())
        return write32_slow(offset, value);
    std::lock_guard lock(lock_, std::adopt_lock);
    write_locked(offset, value);
}

// A write that posts or changes the messaging waits for the frames queued
// before it; the others need only the state.
void ControllerModel::write32_slow(uint32_t offset, uint32_t value) {
    if (offset == fmt::kRegInboundQueue || offset == fmt::kRegInboundMessage0 ||
        offset == fmt::kRegHostState) {
        Settled settled(*this);
        write_locked(offset, value);
    } else {
        std::lock_guard lock(lock_);
        write_locked(offset, value);
    }
}

void ControllerModel::write_locked(uint32_t offset, uint32_t value) {
    catch_up_locked();
    log_access_locked(true, offset, value, 4);
    if (offset == fmt::kRegInboundQueue) {
        post_inbound_locked(value);
    } else {
        write_other_locked(offset, value);
    }
}

void ControllerModel::write_other_locked(uint32_t offset, uint32_t value) {
    switch (offset) {
        case fmt::kRegInboundMessage0:
            inbound_message0_ = value;
            if (stopped_) {
                forget_after_stop_locked();
            }
            break;
        case fmt::kRegOutboundIntStatus:
            ++counts_.int_status_writes;
            if (config_.keep_logs) int_status_writes_.push_back(value);
            break;
        case fmt::kRegOutboundIntMask:
            interrupt_mask_ = value;
            update_line_locked();
            break;
        case fmt::kRegOutboundQueue:
            lend_reply_frame_locked(value);
            break;
        case fmt::kRegHostState:
            ++counts_.host_states;
            if (config_.keep_logs) host_states_.push_back(value);
            if (value != fmt::kHostStateStopped && value != fmt::kHostStateRunning)
                sink_.violation("unknown host state", "HostState " + hex(value));
            if (value == fmt::kHostStateStopped) stopped_ = true;
            break;
        case fmt::kRegOutboundMessage0:
            sink_.violation("write of read-only register", "OutboundMessage0 written " + hex(value));
            break;
        default:
            sink_.violation("unknown register", "write of " + hex(value) + " at " + hex(offset));
            break;
    }
}

void ControllerModel::bad_width_access(uint32_t offset, unsigned width_bytes, bool is_write) {
    std::lock_guard lock(lock_);
    log_access_locked(is_write, offset, 0, width_bytes);
    sink_.violation("register access not 32 bits", std::string(is_write ? "write" : "read") + " of " +
                                                       std::to_string(width_bytes) + " bytes at " +
                                                       hex(offset));
}

// The time is read only for a log that keeps it.
void ControllerModel::keep_access_locked(bool is_write, uint32_t offset, uint32_t value, unsigned width) {
    log_.push_back({is_write, offset, value, now_locked(), width});
}

// The line is kept in line_ whenever the FIFO or the mask changes, so that
// the port driver's poll of it takes no lock.
bool ControllerModel::interrupt_asserted() const {
    return line_.load(std::memory_order_acquire);
}

// ---- Inbound queue ----

inline void ControllerModel::count_post_locked(uint32_t value, uint64_t address, uint8_t function) {
    ++counts_.inbound_posts;
    if (config_.keep_logs) [[unlikely]]
        inbound_posts_.push_back({value, address, function, now_locked()});
}

// A fast completion not held: into the outbound FIFO when it is due at once,
// else into the queues.
inline void ControllerModel::schedule_fast_locked(uint32_t context, uint64_t delay_ns, bool duplicate) {
    if (due_at_once_locked(delay_ns)) {
        post_context_locked(context, duplicate);
    } else {
        queue_locked(Timed{0, 0, context, duplicate ? kFastTwice : kFastOnce}, delay_ns);
    }
}

// A fast completion that is not held, as schedule_locked takes it (the same
// call), but without building a Scheduled for it. False, with nothing done,
// for a held one, and always with the fast paths off.
inline bool ControllerModel::schedule_context_locked(uint32_t context, uint64_t delay_ns, bool duplicate,
                                                     bool hold) {
    if (hold || !fast_paths_) return false;
    schedule_fast_locked(context, delay_ns, duplicate);
    return true;
}

// The decode and the handler, through `dma` into `decoded`: the model's own
// (lock_ held) for a frame executed at its write, the posting side's for a
// queued one.
inline bool ControllerModel::check_posted_scsi(DmaAccess& dma, const PostedFrame& posted, uint32_t value,
                                               DecodeOptions options, DecodedScsiFrame& decoded) {
    if (posted.bytes == nullptr) [[unlikely]] {
        report_short_scsi_frame(dma, posted.address, value, options);
        return false;
    }
    if (!check_scsi_frame(dma, posted.address, value, options, posted.bytes, decoded, posted.runs))
        return false;
    dma.adopt_checked_list(&decoded.list, decoded.data_length, &decoded.elements);
    return true;
}

inline void ControllerModel::schedule_scsi_locked(const DecodedScsiFrame& frame, const ScsiOutcome& outcome) {
    switch (outcome.kind) {
        case CompletionKind::FastSuccess:
            if (!schedule_context_locked(frame.context, outcome.delay_ns, outcome.duplicate, outcome.hold))
                schedule_locked(Scheduled{false, frame.context, {}, {}, 0, outcome.duplicate},
                                outcome.delay_ns, outcome.hold);
            break;
        case CompletionKind::Reply: {
            Scheduled item{true,
                           0,
                           reply_header(0, outcome.completion_code, fmt::kFunctionScsiIo, frame.context),
                           outcome.status_block,
                           frame.status_address,
                           outcome.duplicate};
            item.reply[fmt::kReplyDetailStatus] = outcome.scsi_status;
            fmt::store32(item.reply.data() + fmt::kReplyTransferCount, outcome.transfer_count);
            schedule_locked(std::move(item), outcome.delay_ns, outcome.hold);
            break;
        }
        case CompletionKind::None:
            break;
    }
}

inline void ControllerModel::execute_scsi_locked(const PostedFrame& posted, uint32_t value) {
    const DecodeOptions options{inbound_message0_, config_.check_record_layout, posted.record_is_dma_memory};
    if (!check_posted_scsi(dma_, posted, value, options, frame_)) return;
    ScsiOutcome outcome = handler_->scsi(frame_, dma_);  // not const: a const one is copied on the way
    dma_.forget_checked_list();
    schedule_scsi_locked(frame_, outcome);
}

// A frame that runs off its memory: the decoder's own fetch reports it; it
// is never executed.
void ControllerModel::report_short_scsi_frame(DmaAccess& dma, uint64_t address, uint32_t value,
                                              DecodeOptions options) {
    decode_scsi_frame(dma, address, value, {options.high_half, options.check_record_layout});
}

// The frame is read in one piece of a whole SCSI frame, which serves every
// function: in place when the 512 bytes lie in one run of host memory (the
// controller reads each byte once, as it decodes), else fetched into fetch_.
// A frame too close to the end of its memory for that is fetched again header
// first, so that each function reports a short frame its own way.
//
// Where frames live in request records, the whole record is looked up at
// once: found in one run of DMA memory, it holds the frame, and vouches for a
// status block in its place in the record (the decoder still checks any
// other).
inline bool ControllerModel::take_post_locked(uint32_t value, PostedFrame& frame) {
    if (!ready_locked()) [[unlikely]] {
        refuse(sink_, "queue used before controller ready",
               [value] { return "InboundQueue written " + hex(value); });
        return false;
    }
    const uint64_t address = fmt::windowed(inbound_message0_, value & ~fmt::kPostSgByReference);
    constexpr uint64_t kRecordBytes = fmt::kRecordStatusBlockOffset + fmt::kStatusBlockSize;
    static_assert(fmt::kRecordFrameOffset + fmt::kScsiFrameSize <= kRecordBytes,
                  "the record holds the frame");
    // The record, then the elements of its list: one look at this thread's cache.
    frame.address = address;
    if (view_records_ && address >= fmt::kRecordFrameOffset) {
        if (const uint8_t* record =
                memory_.dma_view(frame.runs, address - fmt::kRecordFrameOffset, kRecordBytes)) {
            frame.bytes = record + fmt::kRecordFrameOffset;
            frame.record_is_dma_memory = true;
        }
    }
    if (frame.bytes == nullptr) [[unlikely]] {
        if (fast_paths_) frame.bytes = memory_.dma_view(frame.runs, address, fetch_.size());
        if (frame.bytes == nullptr) {
            post_fetched_locked(address, value);
            return false;
        }
    }
    const uint8_t function = frame.bytes[fmt::kFrameFunction];
    if (function != fmt::kFunctionScsiIo) [[unlikely]] {
        post_other_locked(address, value, function);
        return false;
    }
    count_post_locked(value, address, function);
    return true;
}

void ControllerModel::post_inbound_locked(uint32_t value) {
    PostedFrame frame(memory_.cached_runs());
    if (take_post_locked(value, frame)) execute_scsi_locked(frame, value);
}

// ---- Frames queued by a PostingScope ----

namespace {

// The calling thread's queued InboundQueue values, oldest first, and the
// model they are for: a HwStartIo posts one frame, seldom more.
struct ThreadPosts {
    static constexpr unsigned kMax = 8;
    ControllerModel* model = nullptr;
    unsigned count = 0;
    std::array<uint32_t, kMax> values{};
};
thread_local constinit ThreadPosts tls_posts{};
// The room the thread decodes them in, made once rather than with every frame.
thread_local DecodedScsiFrame tls_decoded;

}  // namespace

void ControllerModel::queue_post(uint32_t value) {
    ThreadPosts& posts = tls_posts;
    if (posts.count != 0 && posts.model != this) [[unlikely]] {
        posts.model->carry_out_own_posts();  // another adapter's, from a scope within a scope
    }
    if (posts.count == ThreadPosts::kMax) [[unlikely]] {
        carry_out_own_posts();
    }
    posts.model = this;
    posts.values[posts.count++] = value;
    in_flight_.fetch_add(1, std::memory_order_relaxed);
}

void ControllerModel::run_posted() {
    if (tls_posts.count != 0 && tls_posts.model == this) carry_out_own_posts();
}

// They are counted off together once carried out, however that ends (the
// host out of memory included: one that throws takes the rest with it).
void ControllerModel::carry_out_own_posts() {
    ThreadPosts& posts = tls_posts;
    const unsigned count = std::exchange(posts.count, 0u);
    DecodedScsiFrame& decoded = tls_decoded;
    struct CountOff {
        std::atomic<size_t>& in_flight;
        unsigned count;
        ~CountOff() { in_flight.fetch_sub(count, std::memory_order_release); }
    } count_off{in_flight_, count};
    for (unsigned i = 0; i < count; ++i) carry_out(posts.values[i], decoded);
}

// What a queued SCSI frame is carried out with (InboundMessage0, the
// handler, the configuration) is read under lock_, as it stood then.
void ControllerModel::carry_out(uint32_t value, DecodedScsiFrame& decoded) {
    PostedFrame frame(memory_.cached_runs());
    DecodeOptions options;
    FrameHandler* handler = nullptr;
    {
        std::lock_guard lock(lock_);
        catch_up_locked();
        log_access_locked(true, fmt::kRegInboundQueue, value, 4);
        if (!take_post_locked(value, frame)) return;
        options = {inbound_message0_, config_.check_record_layout, frame.record_is_dma_memory};
        handler = handler_;
    }
    DmaAccess dma(memory_, sink_);
    if (!check_posted_scsi(dma, frame, value, options, decoded)) return;
    ScsiOutcome outcome = handler->scsi(decoded, dma);  // not const: a const one is copied on the way
    dma.forget_checked_list();
    std::lock_guard lock(lock_);
    schedule_scsi_locked(decoded, outcome);
}

ControllerModel::Settled::Settled(const ControllerModel& model)
    : model_(const_cast<ControllerModel&>(model)) {
    model_.run_posted();
    spin_detail::Acquire([this] { return model_.in_flight_.load(std::memory_order_acquire) == 0; },
                         [](const void* waited_for) {
                             return static_cast<const ControllerModel*>(waited_for)
                                        ->in_flight_.load(std::memory_order_relaxed) == 0;
                         },
                         &model_);
    model_.lock_.lock();
}

// A frame not in one run of host memory: fetched into fetch_, or, too close to
// the end of its memory for a whole SCSI frame, header first, so that each
// function reports a short frame its own way.
void ControllerModel::post_fetched_locked(uint64_t address, uint32_t value) {
    const bool fetched = memory_.dma_read(address, fetch_.data(), fetch_.size());
    if (!fetched && !memory_.dma_read(address, fetch_.data(), fmt::kFrameHeaderSize)) {
        sink_.violation("posted value designates no frame",
                        "InboundQueue " + hex(value) + " -> " + hex(address));
        return;
    }
    const uint8_t function = fetch_[fmt::kFrameFunction];
    if (function == fmt::kFunctionScsiIo) {
        count_post_locked(value, address, function);
        execute_scsi_locked(PostedFrame(address, fetched ? fetch_.data() : nullptr, memory_.cached_runs()),
                            value);
    } else {
        post_other_locked(address, value, function);
    }
}

// Every function but SCSI I/O.
void ControllerModel::post_other_locked(uint64_t address, uint32_t value, uint8_t function) {
    count_post_locked(value, address, function);
    if (value & fmt::kPostSgByReference) {
        sink_.violation("by-reference flag on a frame without a list",
                        "function " + std::to_string(function) + " posted as " + hex(value));
        return;
    }
    switch (function) {
        case fmt::kFunctionPassThrough:
            execute_pass_through_locked(address);
            break;
        case fmt::kFunctionEventControl:
            execute_event_control_locked(address);
            break;
        default:
            sink_.violation("unknown message function",
                            "function " + std::to_string(function) + " in frame at " + hex(address));
            break;
    }
}

void ControllerModel::execute_pass_through_locked(uint64_t address) {
    auto frame = decode_pass_through_frame(dma_, address, {inbound_message0_, config_.check_record_layout});
    if (!frame) return;
    PassThroughOutcome outcome = handler_->pass_through(*frame, dma_);
    switch (outcome.kind) {
        case CompletionKind::FastSuccess:
            schedule_locked(Scheduled{false, frame->context, {}, {}, 0, outcome.duplicate}, outcome.delay_ns,
                            outcome.hold);
            break;
        case CompletionKind::Reply: {
            Scheduled item{
                true,
                0,
                reply_header(0, outcome.completion_code, fmt::kFunctionPassThrough, frame->context),
                std::nullopt,
                0,
                outcome.duplicate};
            item.reply[fmt::kReplyDetailStatus] = outcome.detail_status;
            schedule_locked(std::move(item), outcome.delay_ns, outcome.hold);
            break;
        }
        case CompletionKind::None:
            break;
    }
}

void ControllerModel::execute_event_control_locked(uint64_t address) {
    auto frame = decode_event_control(dma_, address);
    if (!frame) return;
    events_enabled_ = frame->enable != 0;
    if (!config_.ack_event_control) return;
    auto reply = reply_header(0, 0, fmt::kReplyFunctionEvent, frame->context);
    std::memcpy(reply.data() + fmt::kReplyEventData, fmt::kEventAckPattern, sizeof fmt::kEventAckPattern);
    schedule_reply_locked(reply);
}

// ---- Outbound side ----

void ControllerModel::lend_reply_frame_locked(uint32_t value) {
    if (!ready_locked()) {
        sink_.violation("queue used before controller ready", "OutboundQueue written " + hex(value));
        return;
    }
    const uint64_t address = fmt::windowed(inbound_message0_, value);
    if (value & 1) {
        // The outbound value carries the address halved: an odd frame cannot be posted back.
        sink_.violation("reply frame address is odd", "OutboundQueue written " + hex(value));
        return;
    }
    if (!memory_.is_dma_memory(address, fmt::kReplyFrameSize)) {
        sink_.violation("reply frame address is not DMA memory",
                        "96 bytes at " + hex(address) + " (OutboundQueue written " + hex(value) + ")");
        return;
    }
    auto next = std::lower_bound(lent_set_.begin(), lent_set_.end(), address);
    if (next != lent_set_.end() && *next == address) {
        sink_.violation("reply frame lent twice", "frame at " + hex(address) + " is still lent");
        return;
    }
    const bool overlaps_next = next != lent_set_.end() && *next < address + fmt::kReplyFrameSize;
    const bool overlaps_prev = next != lent_set_.begin() && *std::prev(next) + fmt::kReplyFrameSize > address;
    if (overlaps_next || overlaps_prev) {
        sink_.violation("reply frames overlap", "frame at " + hex(address) + " overlaps a lent frame at " +
                                                    hex(overlaps_next ? *next : *std::prev(next)));
        return;
    }
    lent_.push_back(address);
    lent_set_.insert(next, address);
    ++counts_.lendings;
    if (config_.keep_logs) lending_history_.push_back(address);
    drain_waiting_replies_locked();
}

// A held completion is finished as far as the command goes: its status block
// is written now and only the posting waits for release_held().
void ControllerModel::schedule_locked(Scheduled item, uint64_t delay_ns, bool hold) {
    if (hold) {
        if (item.status_block) {
            dma_.write(item.status_address, *item.status_block, "status block address is not DMA memory");
            item.status_block.reset();
        }
        held_.push_back(std::move(item));
        return;
    }
    if (!item.is_reply) {
        schedule_fast_locked(item.value, delay_ns, item.duplicate);
    } else if (due_at_once_locked(delay_ns)) {
        deliver_locked(std::move(item));
    } else {
        queue_locked(Timed{0, 0, park_locked(std::move(item)), kParkedReply}, delay_ns);
    }
}

void ControllerModel::queue_locked(Timed timed, uint64_t delay_ns) {
    const uint64_t now = now_locked();
    const uint64_t after =
        config_.completion_latency_ns + std::min(delay_ns, UINT64_MAX - config_.completion_latency_ns);
    timed.due_ns = now > UINT64_MAX - after ? UINT64_MAX : now + after;
    timed.sequence = next_sequence_++;
    // The newest sequence of all: among equal due times it goes last, so
    // that its place in the ring is decided by the due times alone.
    const auto due_after = [](const Timed& a, const Timed& b) { return a.due_ns > b.due_ns; };
    if (!due_ring_.insert_ordered(timed, kRingMovesMax, due_after)) {
        delayed_.push_back(timed);
        std::push_heap(delayed_.begin(), delayed_.end(), later);
    }
    ++scheduled_;
    if (timed.due_ns < next_due_.load(std::memory_order_relaxed))
        next_due_.store(timed.due_ns, std::memory_order_release);
    if (due_locked(now)) deliver_due_locked(now);
}

uint32_t ControllerModel::park_locked(Scheduled item) {
    if (free_parked_.empty()) {
        parked_.push_back(std::move(item));
        return uint32_t(parked_.size() - 1);
    }
    const uint32_t slot = free_parked_.back();
    free_parked_.pop_back();
    parked_[slot] = std::move(item);
    return slot;
}

ControllerModel::Scheduled ControllerModel::unpark_locked(uint32_t slot) {
    free_parked_.push_back(slot);
    return std::move(parked_[slot]);
}

// A duplicated reply goes into a frame of its own; its status block was
// written with the first.
void ControllerModel::deliver_locked(Scheduled item) {
    if (!item.is_reply) {
        post_context_locked(item.value, item.duplicate);
        return;
    }
    if (item.duplicate) {
        Scheduled second = item;
        second.status_block.reset();
        waiting_replies_.push_back(std::move(item));
        waiting_replies_.push_back(std::move(second));
    } else {
        waiting_replies_.push_back(std::move(item));
    }
    drain_waiting_replies_locked();
}

void ControllerModel::schedule_reply_locked(const std::array<uint8_t, fmt::kReplyFrameSize>& reply) {
    schedule_locked(Scheduled{true, 0, reply, {}, 0});
}

// Takes the earlier of the two queues' heads, each time, while it is due.
void ControllerModel::deliver_due_locked(uint64_t now) {
    for (;;) {
        const bool ring_due = !due_ring_.empty() && due_ring_.front().due_ns <= now;
        const bool heap_due = !delayed_.empty() && delayed_.front().due_ns <= now;
        if (!ring_due && !heap_due) {
            note_next_due_locked();
            return;
        }
        Timed timed;
        if (ring_due && (!heap_due || later(delayed_.front(), due_ring_.front()))) {
            timed = due_ring_.front();
            due_ring_.pop_front();
        } else {
            std::pop_heap(delayed_.begin(), delayed_.end(), later);
            timed = delayed_.back();
            delayed_.pop_back();
        }
        --scheduled_;
        if (timed.kind == kParkedReply) {
            deliver_locked(unpark_locked(timed.value));
        } else {
            post_context_locked(timed.value, timed.kind == kFastTwice);
        }
    }
}

void ControllerModel::note_next_due_locked() {
    uint64_t next = due_ring_.empty() ? UINT64_MAX : due_ring_.front().due_ns;
    if (!delayed_.empty()) next = std::min(next, delayed_.front().due_ns);
    next_due_.store(next, std::memory_order_release);
}

// Nothing scheduled any more: the queues and the replies they kept.
void ControllerModel::clear_queues_locked() {
    due_ring_.clear();
    delayed_.clear();
    scheduled_ = 0;
    parked_.clear();
    free_parked_.clear();
    next_due_.store(UINT64_MAX, std::memory_order_release);
}

void ControllerModel::drain_waiting_replies_locked() {
    while (!waiting_replies_.empty() && !lent_.empty()) {
        const uint64_t frame = lent_.front();
        lent_.pop_front();
        lent_set_.erase(std::lower_bound(lent_set_.begin(), lent_set_.end(), frame));
        Scheduled item = std::move(waiting_replies_.front());
        waiting_replies_.pop_front();
        if (item.status_block)
            dma_.write(item.status_address, *item.status_block, "status block address is not DMA memory");
        if (!dma_.write(frame, item.reply, "reply frame address is not DMA memory")) continue;
        post_value_locked(uint32_t(frame) >> 1 | fmt::kOutboundReplyFrame);
    }
}

// duplicate_next_completion(): the value just posted goes in once more.
void ControllerModel::post_duplicate_locked(uint32_t value) {
    --duplicate_next_;
    outbound_fifo_.push_back(value);
}

// ---- Configuration, events, faults ----

void ControllerModel::set_ready_after(uint64_t delay_ns) {
    Settled settled(*this);
    config_.ready_delay_ns = delay_ns;
    ready_ = false;
}

void ControllerModel::set_never_ready() {
    Settled settled(*this);
    config_.ready_delay_ns.reset();
    ready_ = false;
}

void ControllerModel::set_ready_status(uint32_t value) {
    Settled settled(*this);
    config_.ready_status = value;
}

void ControllerModel::set_completion_latency(uint64_t ns) {
    Settled settled(*this);
    config_.completion_latency_ns = ns;
}

void ControllerModel::set_frame_handler(FrameHandler* handler) {
    Settled settled(*this);
    handler_ = handler ? handler : &default_handler_;
}

// A handshake after the host said it stopped: the firmware starts its
// messaging over, but stays ready. It forgets every frame lent to it, every
// completion it had not yet posted, held ones included, and what waited in
// the outbound queue: a driver may take the controller that has passed this
// handshake to hold nothing of its own.
void ControllerModel::forget_after_stop_locked() {
    stopped_ = false;
    held_.clear();
    lent_.clear();
    lent_set_.clear();
    clear_queues_locked();
    waiting_replies_.clear();
    outbound_fifo_.clear();
    update_line_locked();
    events_enabled_ = false;
    duplicate_next_ = 0;
}

void ControllerModel::reset() {
    Settled settled(*this);
    ready_base_ns_ = now_locked();
    ready_ = false;
    stopped_ = false;
    lent_.clear();
    lent_set_.clear();
    clear_queues_locked();
    waiting_replies_.clear();  // held_ stays: a late completion outlives the restart
    outbound_fifo_.clear();
    update_line_locked();
    events_enabled_ = false;
    duplicate_next_ = 0;
}

void ControllerModel::inject_event(const std::array<uint8_t, fmt::kEventDataSize>& data, EventForm form) {
    Settled settled(*this);
    catch_up_locked();
    if (!events_enabled_) {
        ++dropped_events_;
        return;
    }
    auto reply = form == EventForm::EventFlag ? reply_header(fmt::kReplyFlagEvent, 0, fmt::kFunctionScsiIo, 0)
                                              : reply_header(0, 0, fmt::kReplyFunctionEvent, 0);
    std::memcpy(reply.data() + fmt::kReplyEventData, data.data(), data.size());
    schedule_reply_locked(reply);
}

bool ControllerModel::events_enabled() const {
    std::lock_guard lock(lock_);
    return events_enabled_;
}

uint32_t ControllerModel::dropped_events() const {
    std::lock_guard lock(lock_);
    return dropped_events_;
}

void ControllerModel::inject_reply(const std::array<uint8_t, fmt::kReplyFrameSize>& reply) {
    Settled settled(*this);
    catch_up_locked();
    schedule_reply_locked(reply);
}

void ControllerModel::push_outbound(uint32_t value) {
    Settled settled(*this);
    outbound_fifo_.push_back(value);
    update_line_locked();
}

void ControllerModel::duplicate_next_completion() {
    Settled settled(*this);
    ++duplicate_next_;
}

size_t ControllerModel::release_held() {
    return release_held(SIZE_MAX);
}

size_t ControllerModel::release_held(size_t count) {
    Settled settled(*this);
    catch_up_locked();
    size_t released = 0;
    for (; released < count && !held_.empty(); ++released) {
        Scheduled item = std::move(held_.front());
        held_.pop_front();
        deliver_locked(std::move(item));
    }
    return released;
}

size_t ControllerModel::held_count() const {
    std::lock_guard lock(lock_);
    return held_.size();
}

// ---- Observation ----

std::vector<RegisterAccess> ControllerModel::access_log() const {
    std::lock_guard lock(lock_);
    return log_;
}

std::vector<uint32_t> ControllerModel::host_states() const {
    std::lock_guard lock(lock_);
    return host_states_;
}

std::vector<uint32_t> ControllerModel::int_status_writes() const {
    std::lock_guard lock(lock_);
    return int_status_writes_;
}

std::vector<InboundPost> ControllerModel::inbound_posts() const {
    std::lock_guard lock(lock_);
    return inbound_posts_;
}

std::vector<uint64_t> ControllerModel::lending_history() const {
    std::lock_guard lock(lock_);
    return lending_history_;
}

std::vector<uint64_t> ControllerModel::lent_frames() const {
    std::lock_guard lock(lock_);
    std::vector<uint64_t> frames;
    for (size_t i = 0; i < lent_.size(); ++i) frames.push_back(lent_.at(i));
    return frames;
}

size_t ControllerModel::outbound_pending() const {
    std::lock_guard lock(lock_);
    return outbound_fifo_.size();
}

std::optional<uint64_t> ControllerModel::next_due_ns() const {
    std::lock_guard lock(lock_);
    if (due_ring_.empty() && delayed_.empty()) return std::nullopt;
    return next_due_.load(std::memory_order_relaxed);
}

uint32_t ControllerModel::inbound_message0() const {
    std::lock_guard lock(lock_);
    return inbound_message0_;
}

uint32_t ControllerModel::interrupt_mask() const {
    std::lock_guard lock(lock_);
    return interrupt_mask_;
}

LogCounts ControllerModel::log_counts() const {
    std::lock_guard lock(lock_);
    return counts_;
}

}  // namespace zsim
